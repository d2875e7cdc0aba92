// The INI game adapter at its bounds on the simulated drive: reading and validating a journal of
// 1,500,000 bytes (its original a 524,288-byte settings file), and an analysis of a 524,288-byte
// settings file, each against decoding the same Base64 and taking two SHA-256 of the decoded
// bytes in the same run, the least that a check of the stored original must do.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/base/base64.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace {

using namespace velqora;
namespace ini = services::game_ini_options;

constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* CONFIG =
    "C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";

// A Dead by Daylight file of exactly MAX_SIZE bytes: its recognised keys, then filler lines.
std::string settings_file() {
    std::string out = "[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\nFrameRateLimit=144.000000\r\n"
                      "[ScalabilityGroups]\r\n";
    for (const auto& key : services::adapter_catalog::QUALITY) {
        if (key.key != "sg.ResolutionQuality") out += std::string(key.key) + "=3\r\n";
    }
    out += "[/Script/Engine.Other]\r\n";
    for (std::size_t i = 0; ini::MAX_SIZE - out.size() > 64; ++i) {
        out += "Setting" + std::to_string(i) + "=" + std::string(40, 'v') + "\r\n";
    }
    // A comment line takes the last bytes.
    out += std::string(ini::MAX_SIZE - out.size() - 2, ';') + "\r\n";
    return out;
}

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
    std::string bytes = settings_file();
    std::string encoded = base64::encode(bytes);

    Machine() {
        sim->fs().create_directories(DATA);
        sim->fs().create_directories(platform::path::parent(CONFIG));
        put(CONFIG, bytes);
        put(std::string(DATA) + "\\dbd_options.location.json", Json{{"file", CONFIG}}.dump());
        put(std::string(DATA) + "\\fresh_options.location.json", Json{{"file", CONFIG}}.dump());
        // One applied record, padded with a member of its own to the journal's bound.
        const Json changes = {{"sg.ShadowQuality", "0"}};
        Json record = {{"game", "dbd"},
                       {"id", "bench"},
                       {"file", CONFIG},
                       {"state", "applied"},
                       {"original", encoded},
                       {"original_hash", ini::digest(bytes)},
                       {"after_hash", ini::digest(ini::replace(bytes, "dbd", changes))},
                       {"changes", changes},
                       {"original_file_existed", true},
                       {"padding", ""}};
        const std::size_t size = jsonutil::dump_state(record).size();
        record["padding"] = std::string(ini::MAX_JOURNAL_BYTES - size, ' ');
        put(std::string(DATA) + "\\dbd_options.json", jsonutil::dump_state(record));
    }
    void put(const std::string& path, const std::string& text) {
        std::ofstream(sim->host_path(path), std::ios::binary) << text;
    }
    std::unique_ptr<ini::GameIniOptions> adapter(const std::string& journal) {
        ini::AdapterOptions o;
        o.game = "dbd";
        o.journal = std::string(DATA) + "\\" + journal;
        o.running = [] { return false; };
        return std::make_unique<ini::GameIniOptions>(*sim, std::move(o));
    }
};

void decode_and_hash(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        const auto decoded = base64::decode(m.encoded);
        benchmark::DoNotOptimize(host::sha256_hex(*decoded));
        benchmark::DoNotOptimize(host::sha256_hex(*decoded));
    }
}

void read_journal(benchmark::State& state) {
    Machine m;
    auto adapter = m.adapter("dbd_options.json");
    for (auto _ : state) benchmark::DoNotOptimize(adapter->read());
    state.SetLabel("baseline=decode_and_hash");
}

void analyse_file(benchmark::State& state) {
    Machine m;
    auto adapter = m.adapter("fresh_options.json");
    for (auto _ : state) benchmark::DoNotOptimize(adapter->analyze());
    state.SetLabel("baseline=decode_and_hash");
}

BENCHMARK(decode_and_hash)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(read_journal)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(analyse_file)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
