// Finding and fingerprinting a game's settings files on the simulated drive, each against the
// least the same work needs, in the same run:
// - the locator's search for VALORANT's files at its entry bound (159 entries listed: a Config
//   folder of 80 entries, 79 of them account folders, each listed in turn; two hold a settings
//   file, so the answer is a choice list) against a plain listing of the same 80 folders;
// - the observation's snapshot of 16 settings files of 524,288 bytes each (the locator's search,
//   the adapter's validation, the read and the SHA-256 of each) against the SHA-256 of the same
//   bytes in memory.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/host_platform.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/discovery/game_config_activity.hpp"
#include "velqora/services/discovery/game_config_locator.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace {

using namespace velqora;
namespace ini = services::game_ini_options;
namespace locator = services::game_config_locator;
namespace activity = services::game_config_activity;

constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config";
constexpr const char* HEAD =
    "[/Script/ShooterGame.ShooterGameUserSettings]\r\nbUseVSync=False\r\nFrameRateLimit=144.000000\r\n"
    "[ScalabilityGroups]\r\nsg.ShadowQuality=2\r\n";

// A VALORANT settings file of `size` bytes: its keys, then filler lines and a closing comment.
std::string settings_file(std::size_t size, int account) {
    std::string out = HEAD;
    out += "[/Script/Engine.Other]\r\nAccount=" + std::to_string(account) + "\r\n";
    for (std::size_t i = 0; size > out.size() + 64; ++i) {
        out += "Setting" + std::to_string(i) + "=" + std::string(40, 'v') + "\r\n";
    }
    if (size > out.size() + 2) out += std::string(size - out.size() - 2, ';') + "\r\n";
    return out;
}

std::string account(int n) { return "acct-" + std::to_string(1000 + n); }

// One scratch folder for the program; each layout is a machine folder of its own inside it.
bench::ScratchDir& scratch() {
    static bench::ScratchDir dir;
    return dir;
}

struct Machine {
    explicit Machine(const std::string& name) : sim(platform::sim::SimPlatform::open(scratch().file(name), "gaming-desktop")) {
        init();
    }
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<ini::GameIniOptions> adapter;
    locator::GameConfigLocator finder{*sim};
    activity::GameConfigActivity observation{*sim, finder};
    std::vector<std::string> bytes;  // the settings files written, in account order

    void init() {
        sim->fs().create_directories(DATA);
        // The image's own VALORANT account goes: the folders laid out below are the whole tree.
        const std::string own = std::string(CONFIG) + "\\6c1f4e2a-na";
        sim->fs().remove_nofollow(own + "\\Windows\\GameUserSettings.ini");
        sim->fs().remove_directory(own + "\\Windows");
        sim->fs().remove_directory(own);
        ini::AdapterOptions o;
        o.game = "valorant";
        o.journal = std::string(DATA) + "\\valorant_options.json";
        o.running = [] { return false; };
        adapter = std::make_unique<ini::GameIniOptions>(*sim, std::move(o));
    }
    std::string windows_folder(int n) const { return std::string(CONFIG) + "\\" + account(n) + "\\Windows"; }
    void put(const std::string& path, const std::string& text) {
        std::ofstream(sim->host_path(path), std::ios::binary) << text;
    }
    // `accounts` account folders, each with its Windows folder; the first `files` of them hold a
    // settings file of `size` bytes; `extra` plain files beside them in the Config folder.
    void lay_out(int accounts, int files, std::size_t size, int extra) {
        for (int n = 0; n < accounts; ++n) {
            sim->fs().create_directories(windows_folder(n));
            if (n < files) {
                bytes.push_back(settings_file(size, n));
                put(platform::path::join(windows_folder(n), "GameUserSettings.ini"), bytes.back());
            }
        }
        for (int n = 0; n < extra; ++n) put(std::string(CONFIG) + "\\crash-" + std::to_string(n) + ".log", "x");
    }
};

// 80 entries in the Config folder and one in each of its 79 account folders: 159 listed.
constexpr int BOUND_ACCOUNTS = 79;
static_assert(locator::MAX_FOLDER_ENTRIES + BOUND_ACCOUNTS == locator::MAX_ENTRIES - 1);

Machine& at_entry_bound() {
    static Machine m("entry-bound");
    static const bool laid_out =
        (m.lay_out(BOUND_ACCOUNTS, 2, 4096, static_cast<int>(locator::MAX_FOLDER_ENTRIES) - BOUND_ACCOUNTS), true);
    (void)laid_out;
    return m;
}

void plain_listing(benchmark::State& state) {
    Machine& m = at_entry_bound();
    auto& fs = m.sim->fs();
    std::vector<std::string> folders = {CONFIG};
    for (int n = 0; n < BOUND_ACCOUNTS; ++n) folders.push_back(std::string(CONFIG) + "\\" + account(n));
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = 0;
        for (const auto& folder : folders) listed += fs.list(folder, locator::MAX_FOLDER_ENTRIES).entries.size();
        benchmark::DoNotOptimize(listed);
    }
    if (listed != locator::MAX_ENTRIES - 1) state.SkipWithError("the layout does not list 159 entries");
}

void find_at_entry_bound(benchmark::State& state) {
    Machine& m = at_entry_bound();
    for (auto _ : state) {
        const Json found = m.finder.find("valorant", *m.adapter);
        if (found.value("selected", true) != false || found.at("choices").size() != 2) {
            state.SkipWithError("the search did not answer with the two files");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel("baseline=plain_listing");
}

Machine& sixteen_large_files() {
    static Machine m("large-files");
    static const bool laid_out = (m.lay_out(static_cast<int>(locator::MAX_CANDIDATES),
                                            static_cast<int>(locator::MAX_CANDIDATES), activity::MAX_FILE_BYTES, 0),
                                  true);
    (void)laid_out;
    return m;
}

void hash_in_memory(benchmark::State& state) {
    Machine& m = sixteen_large_files();
    for (auto _ : state) {
        for (const auto& file : m.bytes) benchmark::DoNotOptimize(host::sha256_hex(file));
    }
}

void snapshot_of_sixteen(benchmark::State& state) {
    Machine& m = sixteen_large_files();
    for (auto _ : state) {
        const activity::Snapshot snapshot = m.observation.snapshot("valorant", *m.adapter, std::nullopt);
        if (snapshot.size() != locator::MAX_CANDIDATES) {
            state.SkipWithError("the snapshot did not hold the sixteen files");
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetLabel("baseline=hash_in_memory");
}

BENCHMARK(plain_listing)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(find_at_entry_bound)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(hash_in_memory)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(snapshot_of_sixteen)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
