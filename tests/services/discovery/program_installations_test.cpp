// Program installations on the simulated gaming desktop: which stage finds what, the states a scan
// may answer (never "not_detected" for a search that could not finish), the cache and the
// non-blocking scan lock, App Paths in both views, the folder registrations with their refusals,
// the registration record's read rules, and which executable's version resource is read.
#include "velqora/services/discovery/program_installations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pe_images.hpp"
#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/programs/social_preferences.hpp"

namespace velqora::services::program_installations {
namespace {

namespace fsys = std::filesystem;
using settings_files::refusal;

constexpr const char* PF = "C:\\Program Files";
constexpr const char* LOCAL = "C:\\Users\\Lucas\\AppData\\Local";
constexpr const char* DATA = "C:\\ProgramData\\Velqora";

class Installations : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
    }
    void put(const std::string& path, const std::string& bytes = "MZ") {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    void folder(const std::string& path) { fsys::create_directories(sim_->host_path(path)); }
    void remove(const std::string& path) { fsys::remove(sim_->host_path(path)); }
    // Sources with the test's clock and process list and no App Paths of the image.
    Sources sources(std::vector<platform::ProcessEntry>* listed = nullptr) {
        Sources s;
        s.monotonic = [this] { return clock_; };
        s.processes = [this, listed](std::size_t) {
            platform::Listing<platform::ProcessEntry> out;
            if (on_processes_) on_processes_();
            if (listed != nullptr) out.entries = *listed;
            return out;
        };
        return s;
    }
    void run_process(std::uint32_t pid, const std::string& name, const std::string& image) {
        sim_->update_state([&](Json& state) {
            state["processes"].push_back(Json{{"pid", platform::sim::SIMULATED_PID_BASE + pid}, {"name", name}, {"image_path", image}});
            return true;
        });
    }
    static std::string state_of(const Json& rows, const char* id) { return rows.at(id).at("state").get<std::string>(); }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
    double clock_ = 100.0;
    std::function<void()> on_processes_;
};

TEST_F(Installations, EachStageFindsItsPrograms) {
    // The image holds Discord and VS Code under the per-user folders, packaged Spotify under
    // WindowsApps, Blender named by the local machine's App Paths (REG_SZ in quotes) and Krita
    // named only by the user's expandable string, which does not count.
    put(std::string(PF) + "\\obs-studio\\bin\\64bit\\obs64.exe");
    // A running helper of Steam marks Steam running through its own path.
    const std::string helper = "C:\\Program Files (x86)\\Steam\\bin\\cef\\cef.win7x64\\steamwebhelper.exe";
    put(helper);
    run_process(77, "steamwebhelper.exe", helper);
    // Krita runs elevated: the process denies access and tells nothing of its path.
    sim_->put_process(Json{{"pid", platform::sim::SIMULATED_PID_BASE + 79},
                           {"name", "krita.exe"},
                           {"image_path", std::string(LOCAL) + "\\Programs\\Krita\\bin\\krita.exe"},
                           {"query_denied", true}});
    std::vector<platform::ProcessEntry> listed = {{platform::sim::SIMULATED_PID_BASE + 77, "steamwebhelper.exe", 0},
                                                  {platform::sim::SIMULATED_PID_BASE + 78, "obs64.exe", 0},
                                                  {platform::sim::SIMULATED_PID_BASE + 79, "krita.exe", 0}};
    Sources s = sources(&listed);
    ProgramInstallations installations(*sim_, std::nullopt, s);

    const Json rows = installations.scan();
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(rows.begin().key(), "vscode");
    EXPECT_EQ((--rows.end()).key(), "spotify");
    for (const char* id : {"obs", "vscode", "spotify", "discord", "blender", "steam"}) EXPECT_EQ(state_of(rows, id), "installed") << id;
    EXPECT_EQ(rows.at("steam").at("running"), true);
    EXPECT_EQ(rows.at("obs").at("running"), false);  // a process that gives no path is skipped
    EXPECT_EQ(state_of(rows, "krita"), "not_detected");
    EXPECT_EQ(rows.at("krita").at("running"), false);
    EXPECT_EQ(state_of(rows, "figma"), "not_detected");

    EXPECT_TRUE(installations.confirm("blender"));
    EXPECT_TRUE(installations.confirm("spotify"));
    EXPECT_FALSE(installations.confirm("krita"));
    EXPECT_FALSE(installations.confirm("unknown"));
}

TEST_F(Installations, ASlowFolderSpendsTheBudgetOfTheFolderStage) {
    // The machine's own clock and process list: WindowsApps takes 4 s to list, so after the
    // first search base the folder stage stops and every program it did not reach is unknown.
    ProgramInstallations installations(*sim_, std::nullopt);
    const Json rows = installations.scan();
    EXPECT_EQ(state_of(rows, "spotify"), "installed");  // found in that very listing
    for (const char* id : {"discord", "vscode", "steam"}) {
        EXPECT_EQ(state_of(rows, id), "installed") << id;
        EXPECT_EQ(rows.at(id).at("running"), true) << id;
    }
    EXPECT_EQ(state_of(rows, "blender"), "installed");  // App Paths spend no folder time
    for (const char* id : {"idea", "krita", "figma", "xsplit"}) EXPECT_EQ(state_of(rows, id), "unknown") << id;
    // The image's OBS runs from a folder that holds no executable.
    EXPECT_EQ(state_of(rows, "obs"), "unknown");
}

TEST_F(Installations, IncompleteSearchesAreNeverNotDetected) {
    put(std::string(LOCAL) + "\\Discord\\app-1.0.9159\\Discord.exe");
    // The registry stage fails as a whole: every open row is unknown, found ones stay installed.
    Sources failing = sources();
    failing.registry = []() -> std::vector<std::string> { throw std::runtime_error("registry down"); };
    const Json a = ProgramInstallations(*sim_, std::nullopt, failing).scan();
    EXPECT_EQ(state_of(a, "discord"), "installed");
    EXPECT_EQ(state_of(a, "figma"), "unknown");

    // So does a failing process enumeration.
    Sources no_processes = sources();
    no_processes.registry = [] { return std::vector<std::string>{}; };
    no_processes.processes = [](std::size_t) -> platform::Listing<platform::ProcessEntry> { throw std::runtime_error("denied"); };
    EXPECT_EQ(state_of(ProgramInstallations(*sim_, std::nullopt, no_processes).scan(), "krita"), "unknown");

    // The folder budget runs out after the first programs: the rest are unknown.
    Sources slow = sources();
    slow.registry = [] { return std::vector<std::string>{}; };
    slow.monotonic = [this] { return clock_ += 0.2; };
    const Json c = ProgramInstallations(*sim_, std::nullopt, slow).scan();
    EXPECT_EQ(state_of(c, "discord"), "installed");
    EXPECT_EQ(state_of(c, "spotify"), "installed");
    EXPECT_EQ(state_of(c, "xsplit"), "unknown");
    EXPECT_EQ(state_of(c, "vscode"), "unknown");
}

TEST_F(Installations, CacheAndTheScanLock) {
    put(std::string(LOCAL) + "\\Discord\\app-1.0.9159\\Discord.exe");
    Sources s = sources();
    s.registry = [] { return std::vector<std::string>{}; };
    ProgramInstallations installations(*sim_, std::nullopt, s);

    // A scan started while one runs answers at once: every program unknown without an earlier
    // result, the earlier result with one.
    Json during;
    on_processes_ = [&] { std::thread([&] { during = installations.scan(true); }).join(); };
    const Json first = installations.scan();
    EXPECT_EQ(state_of(first, "discord"), "installed");
    EXPECT_EQ(state_of(during, "discord"), "unknown");
    EXPECT_EQ(state_of(during, "steam"), "unknown");
    const Json second = installations.scan(true);
    EXPECT_EQ(during, first);
    on_processes_ = nullptr;

    // Within 30 s the cached result stands even when the program went away.
    remove(std::string(LOCAL) + "\\Discord\\app-1.0.9159\\Discord.exe");
    clock_ += 29;
    EXPECT_EQ(state_of(installations.scan(), "discord"), "installed");
    clock_ += 2;
    EXPECT_EQ(state_of(installations.scan(), "discord"), "not_detected");
    EXPECT_EQ(second.size(), 24u);
}

TEST_F(Installations, RegistrationsAndTheRecord) {
    const std::string record = std::string(DATA) + "\\program_installations.json";
    folder(DATA);
    const std::string gimp = "D:\\Apps\\GIMP\\bin\\gimp-3.exe";
    put(gimp);
    Sources s = sources();
    s.registry = [] { return std::vector<std::string>{}; };
    {
        ProgramInstallations installations(*sim_, record, s);
        EXPECT_EQ(state_of(installations.scan(), "gimp"), "not_detected");
        EXPECT_EQ(installations.register_program("gimp", "D:\\Apps\\\\GIMP\\.\\bin\\gimp-3.exe"),
                  Json({{"selected", true}, {"program", "gimp"}}));
        // The registration drops the cache: the next scan finds it at once.
        EXPECT_EQ(state_of(installations.scan(), "gimp"), "installed");
        for (const auto& [id, path] : std::vector<std::pair<const char*, std::string>>{
                 {"gimp", "D:\\Apps\\GIMP\\bin\\krita.exe"}, {"unknown", gimp}, {"krita", gimp}, {"gimp", "gimp-3.exe"}}) {
            EXPECT_EQ(refusal([&] { (void)installations.register_program(id, path); }), "Executável não reconhecido para este programa.")
                << id << " " << path;
        }
    }
    EXPECT_EQ(Json::parse(sim_->fs().read_file(record, 4096)), Json({{"gimp", gimp}}));

    // Read again when the object is built; a deleted executable is ignored but kept.
    remove(gimp);
    ProgramInstallations again(*sim_, record, s);
    EXPECT_EQ(again.registered().at("gimp"), gimp);
    EXPECT_EQ(state_of(again.scan(), "gimp"), "not_detected");

    // Records that fail a reading rule give no registrations and stay as they are.
    const std::vector<std::pair<const char*, std::string>> ignored = {
        {"over 32,768 bytes", "{\"gimp\": \"" + gimp + "\", \"x\": \"" + std::string(33000, 'x') + "\"}"},
        {"not an object", "[\"gimp\"]"},
        {"not JSON", "{\"gimp\": "},
    };
    for (const auto& [name, bytes] : ignored) {
        put(record, bytes);
        EXPECT_TRUE(ProgramInstallations(*sim_, record, s).registered().empty()) << name;
        EXPECT_EQ(sim_->fs().read_file(record, 65536), bytes) << name;
    }
    put(record, "{\"gimp\": \"D:\\\\" + std::string(2045, 'a') + "\", \"krita\": \"D:\\\\" + std::string(2044, 'a') +
                    "\", \"nothing\": \"x\", \"obs\": 1}");
    const auto kept = ProgramInstallations(*sim_, record, s).registered();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->first, "krita");
}

TEST_F(Installations, FolderRegistrations) {
    ProgramInstallations installations(*sim_, std::nullopt, sources());
    put("D:\\OBS\\obs64.exe");
    put("D:\\OBS\\obs32.exe");
    put("D:\\Builds\\a\\bin\\64bit\\obs64.exe");
    put("D:\\Builds\\b\\bin\\64bit\\obs64.exe");
    put("D:\\Deep\\1\\2\\3\\blender.exe");
    put("D:\\Deeper\\1\\2\\3\\4\\blender.exe");
    put("D:\\Mixed\\readme.txt");
    for (int i = 0; i < 520; ++i) folder("D:\\Wide\\" + std::to_string(1000 + i));
    put("D:\\Wide\\zz\\krita.exe");
    struct Case {
        const char* id;
        const char* folder;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"obs", "D:\\OBS", "Há mais de um executável. Selecione a pasta exata da versão que deseja usar."},
        {"obs", "D:\\Builds", "Há mais de uma instalação. Selecione a pasta da versão que usa."},
        {"blender", "D:\\Deep", ""},
        {"blender", "D:\\Deeper", "Você não possui Blender nesta pasta. Selecione a pasta da instalação."},
        {"krita", "D:\\Wide", "Selecione uma pasta mais próxima do executável do programa."},
        {"tiktok", "D:\\Mixed", "Você não possui TikTok LIVE Studio nesta pasta. Selecione a pasta da instalação."},
        {"nothing", "D:\\OBS", "Programa não reconhecido."},
        {"obs", "D:\\Missing",
         "A pasta do programa não existe neste computador. Selecione a instalação atual ou abra o programa e atualize a análise."},
        {"obs", "OBS", "A pasta do programa não existe neste computador. Selecione a instalação atual ou abra o programa e atualize a análise."},
        {"obs", "D:\\OBS\\obs64.exe",
         "A pasta do programa não existe neste computador. Selecione a instalação atual ou abra o programa e atualize a análise."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { (void)installations.register_folder(c.id, c.folder); }), c.sentence) << c.id << " " << c.folder;
    }
    EXPECT_EQ(installations.registered().at("blender"), "D:\\Deep\\1\\2\\3\\blender.exe");
    EXPECT_EQ(installations.register_folder("obs", "D:\\Builds\\a\\bin\\64bit"), Json({{"selected", true}, {"program", "obs"}}));
}

TEST_F(Installations, ConcurrentCallsLeaveConsistentMaps) {
    put(std::string(LOCAL) + "\\Discord\\app-1.0.9159\\Discord.exe");
    put("D:\\Apps\\shotcut.exe");
    Sources s = sources();
    s.registry = [] { return std::vector<std::string>{}; };
    s.monotonic = [] { return 100.0; };
    ProgramInstallations installations(*sim_, std::nullopt, s);
    std::atomic<int> confirmed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (t == 0) (void)installations.scan(true);
                if (t == 1 && installations.confirm("discord")) ++confirmed;
                if (t == 2) (void)installations.register_program("shotcut", "D:\\Apps\\shotcut.exe");
                if (t == 3) (void)installations.scan();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(confirmed.load(), 5);
    EXPECT_EQ(installations.registered().at("shotcut"), "D:\\Apps\\shotcut.exe");
    const Json rows = installations.scan(true);
    EXPECT_EQ(state_of(rows, "shotcut"), "installed");
    EXPECT_EQ(state_of(rows, "discord"), "installed");
}

TEST_F(Installations, TheVersionOfTheOneRelevantExecutable) {
    const Json not_identified = {{"identified", false},
                                 {"version", nullptr},
                                 {"source", nullptr},
                                 {"message", "Versão não identificada; somente configurações reconhecidas podem ser oferecidas."}};
    const auto unsure = [&](bool ambiguous) {
        Json out = not_identified;
        out["ambiguous"] = ambiguous;
        return out;
    };
    const auto binary = [](const std::string& version) {
        return Json{{"identified", true},
                    {"version", version},
                    {"source", "binary"},
                    {"message", "Versão do executável: " + version +
                                    ". Preferências são conferidas separadamente; a versão não garante compatibilidade."}};
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // blender.exe folder → its bytes
        std::vector<std::string> app_paths;                       // folders named by App Paths
        std::vector<std::string> running;                         // folders whose blender.exe runs
        std::string registered;                                   // a folder the user picked
        Json expected;
    };
    const std::string v40 = pe_images::exe("4.0.0.0");
    const std::string v42 = pe_images::exe("4.2.1.0");
    const std::vector<Case> cases = {
        {"one executable", {{"D:\\One", v42}}, {"D:\\One"}, {}, "", binary("4.2.1.0")},
        {"nothing known", {}, {}, {}, "", unsure(false)},
        {"two installations running", {{"D:\\Run1", v40}, {"D:\\Run2", v42}}, {}, {"D:\\Run1", "D:\\Run2"}, "", unsure(true)},
        {"the running one before others", {{"D:\\Idle", v40}, {"D:\\Busy", v42}}, {"D:\\Idle"}, {"D:\\Busy"}, "", binary("4.2.1.0")},
        {"the registered one among known", {{"D:\\Old", v42}, {"D:\\Picked", v40}}, {"D:\\Old"}, {}, "D:\\Picked", binary("4.0.0.0")},
        {"two known, neither chosen", {{"D:\\Left", v40}, {"D:\\Right", v42}}, {"D:\\Left", "D:\\Right"}, {}, "", unsure(true)},
        {"a zero version", {{"D:\\Zero", pe_images::exe("0.0.0.0")}}, {"D:\\Zero"}, {}, "", not_identified},
        {"no version resource", {{"D:\\Bare", "MZ"}}, {"D:\\Bare"}, {}, "", not_identified},
    };
    std::uint32_t pid = 200;
    for (const auto& c : cases) {
        for (const auto& [folder, bytes] : c.files) put(folder + "\\blender.exe", bytes);
        std::vector<platform::ProcessEntry> listed;
        for (const auto& folder : c.running) {
            run_process(++pid, "blender.exe", folder + "\\blender.exe");
            listed.push_back({platform::sim::SIMULATED_PID_BASE + pid, "blender.exe", 0});
        }
        Sources s = sources(&listed);
        std::vector<std::string> candidates;
        for (const auto& folder : c.app_paths) candidates.push_back(folder + "\\blender.exe");
        s.registry = [candidates] { return candidates; };
        ProgramInstallations installations(*sim_, std::nullopt, s);
        if (!c.registered.empty()) (void)installations.register_program("blender", c.registered + "\\blender.exe");
        EXPECT_EQ(installations.inspect("blender"), c.expected) << c.name;
        for (const auto& entry : listed) sim_->remove_process(entry.pid);
    }

    // The one executable the last scan knew was deleted since: nothing is read, and it was single.
    put("D:\\Gone\\blender.exe", v42);
    Sources s = sources();
    s.registry = [] { return std::vector<std::string>{"D:\\Gone\\blender.exe"}; };
    ProgramInstallations installations(*sim_, std::nullopt, s);
    EXPECT_EQ(state_of(installations.scan(), "blender"), "installed");
    remove("D:\\Gone\\blender.exe");
    EXPECT_EQ(installations.inspect("blender"), not_identified);
    EXPECT_EQ(refusal([&] { (void)installations.inspect("blender2"); }), "Programa não reconhecido.");
}

TEST_F(Installations, SteamRootsAndAppPathsCandidates) {
    // The registered SteamPath first, then the program-files folders, each once.
    const auto roots = social_preferences::steam_roots(*sim_);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0], "c:/program files (x86)/steam");
    EXPECT_EQ(roots[1], "C:\\Program Files\\Steam");
    auto& reg = sim_->registry();
    ASSERT_EQ(reg.set(platform::Hive::hkcu, platform::RegView::key64, std::string(APP_PATHS) + "obs64.exe", "",
                      platform::RegValue::sz("D:\\OBS\\obs64.exe")),
              platform::RegStatus::ok);
    ASSERT_EQ(reg.set(platform::Hive::hklm, platform::RegView::key64, std::string(APP_PATHS) + "obs32.exe", "",
                      platform::RegValue::sz("D:\\OBS\\obs32.exe")),
              platform::RegStatus::ok);
    ProgramInstallations installations(*sim_, std::nullopt);
    // The image's Blender key loses its quotes; Krita's expandable string is no candidate.
    const std::string_view painting[] = {"blender", "krita"};
    EXPECT_EQ(installations.registry_candidates(painting),
              (std::vector<std::string>{"D:\\Ferramentas\\Blender 4.2\\blender.exe", "D:\\Ferramentas\\Blender 4.2\\blender.exe",
                                        "c:/program files (x86)/steam\\steam.exe", "C:\\Program Files\\Steam\\steam.exe"}));
    // Both keys read the same in both views: WOW64 shares App Paths, as it shares the user's keys.
    const std::string_view obs[] = {"obs"};
    EXPECT_EQ(installations.registry_candidates(obs),
              (std::vector<std::string>{"D:\\OBS\\obs64.exe", "D:\\OBS\\obs64.exe", "D:\\OBS\\obs32.exe", "D:\\OBS\\obs32.exe",
                                        "c:/program files (x86)/steam\\steam.exe", "C:\\Program Files\\Steam\\steam.exe"}));
    EXPECT_EQ(sim_->registry().get(platform::Hive::hklm, platform::RegView::key32, std::string(APP_PATHS) + "obs32.exe", "").value.text,
              "D:\\OBS\\obs32.exe");
}

}  // namespace
}  // namespace velqora::services::program_installations
