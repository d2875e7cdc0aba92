// The one Roblox review over the saved preferences and the optional fast flags: the newest version
// folder chosen within its bound, placeholder rows when the flags cannot be offered, the goal that
// neutralises them, an apply that writes the marks first and the base before the flags, and the
// card state judged from the marks and both journals.
#include "velqora/services/game_config/roblox_bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::services::roblox_bundle {
namespace {

namespace fsys = std::filesystem;
using platform::sim::Fault;
using settings_files::fixture;
using settings_files::refusal;

// Paths as the simulated Windows machine sees them; host_path turns them into places on the real
// disk.
constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* MARKS = "C:\\ProgramData\\Velqora\\roblox_bundle_marks.json";
constexpr const char* ROBLOX = "C:\\Users\\Lucas\\AppData\\Local\\Roblox";
constexpr const char* OLD = "C:\\Users\\Lucas\\AppData\\Local\\Roblox\\Versions\\version-0123456789ab";
constexpr const char* NEW = "C:\\Users\\Lucas\\AppData\\Local\\Roblox\\Versions\\version-fedcba987654";

// 16 GiB of memory. With this hardware the default analysis proposes six flags, a number that
// several tests rely on. The byte count does not fit in 32 bits, hence the suffix.
const Json MEDIUM = {{"ram_total", 17179869184ull}, {"cpu_physical", 6}, {"cpu_logical", 12}, {"gpus", {"NVIDIA GeForce GTX 1660"}}};
const Json STRONG = {{"ram_total", 68719476736ull}, {"cpu_physical", 8}, {"cpu_logical", 16}, {"gpus", {"NVIDIA GeForce RTX 4070"}}};

std::string flag_file(const std::string& version) { return version + "\\ClientSettings\\ClientAppSettings.json"; }

// Puts both adapters and the bundle on a simulated machine with two Roblox versions installed. No
// flag file is placed at the start, so a test either puts one there or lets apply create it.
class RobloxReview : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // Starts the simulated clock at the host's present time, because aged also counts its
        // hours back from the host's clock.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
        put(std::string(ROBLOX) + "\\GlobalBasicSettings_13.xml", fixture("GlobalBasicSettings_13.xml"));
        put(std::string(OLD) + "\\RobloxPlayerBeta.exe", "MZ");
        put(std::string(NEW) + "\\RobloxPlayerBeta.exe", "MZ");
        // The ages are set after the player files are written, since creating a file inside a
        // folder renews the folder's modification time and would make both look new.
        aged(OLD, 100);
        aged(NEW, 10);
        build();
    }
    // Creates the parent folders and replaces a file that is already there. Binary mode keeps line
    // endings as given, and the temporary stream closes at the end of the statement, so the bytes
    // can be read back at once.
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // A file that does not exist reads as an empty string, so tests that need to know about
    // absence use exists instead.
    std::string read(const std::string& path) {
        std::ifstream in(sim_->host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool exists(const std::string& path) { return fsys::exists(sim_->host_path(path)); }
    // The folder's modification time `hours` ago.
    void aged(const std::string& folder, int hours) {
        fsys::last_write_time(sim_->host_path(folder), fsys::file_time_type::clock::now() - std::chrono::hours(hours));
    }
    // The two adapters keep separate journals, which lets a test restore the flags while the
    // preferences stay applied. The bundle is bound to the same objects that the tests hold, so an
    // analysis through the bundle shows up in the adapters' own offers and selected file.
    void build() {
        roblox_options::AdapterOptions b;
        b.journal = std::string(DATA) + "\\roblox_options.json";
        // A fixed answer that the game is closed, so no process on the machine affects the
        // outcome.
        b.running = [] { return false; };
        base_ = std::make_unique<roblox_options::RobloxOptions>(*sim_, std::move(b));
        game_ini_options::AdapterOptions g;
        g.game = "robloxflags";
        g.journal = std::string(DATA) + "\\robloxflags_options.json";
        g.running = [] { return false; };
        flags_ = std::make_unique<game_ini_options::GameIniOptions>(*sim_, std::move(g));
        bundle_ = std::make_unique<RobloxBundle>(*sim_, MARKS);
        bundle_->bind(*base_, *flags_);
    }
    // Each call makes a new review and replaces the bundle's offer. The pixelated argument asks
    // for the preset that raises the flag rows from six to ten.
    Json analysed(const Json& goal = nullptr, bool pixelated = false) {
        return bundle_->analyze(MEDIUM, true, goal, false, pixelated);
    }
    // Lists the flag ids of a review. Placeholder rows carry changed as false, so a test that
    // counts them has to pass false here.
    static Json flags_of(const Json& review, bool changed_only = true) {
        Json out = Json::array();
        for (const auto& r : review.at("advanced").at("rows")) {
            if (!changed_only || r.value("changed", false)) out.push_back(r.at("id"));
        }
        return out;
    }
    // Builds the flag part of an apply. Its token is the id inside the advanced section; the
    // review's own id goes to apply separately.
    Json advanced(const Json& review, const Json& selected) {
        return Json{{"id", review.at("advanced").at("id")}, {"selected", selected}};
    }

    // Members are destroyed from last to first, so the bundle goes before the adapters it is bound
    // to, and the simulated machine goes last.
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<roblox_options::RobloxOptions> base_;
    std::unique_ptr<game_ini_options::GameIniOptions> flags_;
    std::unique_ptr<RobloxBundle> bundle_;
};

TEST_F(RobloxReview, TheNewestVersionFolderHoldsTheFlags) {
    const Json review = analysed();
    EXPECT_EQ(review.at("advanced").at("available"), true);
    // NEW is 10 hours old and OLD is 100, so the choice by age falls on NEW.
    EXPECT_EQ(flags_->selected_file(), flag_file(NEW));
    EXPECT_EQ(flags_of(review).size(), 6u);
    // Base rows first, then every flag row marked optional under "advanced:".
    const Json& rows = review.at("rows");
    EXPECT_EQ(rows[0].at("id"), "SavedQualityLevel");
    EXPECT_EQ(rows[rows.size() - 6].at("id"), "advanced:DFFlagTextureQualityOverrideEnabled");
    EXPECT_EQ(rows.back().at("optional"), true);
    EXPECT_EQ(bundle_->offer->id, review.at("id"));
    EXPECT_EQ(bundle_->offer->advanced_id, review.at("advanced").at("id").get<std::string>());
    // A folder without the player does not count, however new.
    fsys::remove(sim_->host_path(std::string(NEW) + "\\RobloxPlayerBeta.exe"));
    // Deleting the player file also renews the folder's modification time, so by age alone NEW
    // would win again. A new analysis is needed because the folder is chosen there.
    analysed();
    EXPECT_EQ(flags_->selected_file(), flag_file(OLD));
}

TEST_F(RobloxReview, FlagsThatCannotBeOfferedBecomePlaceholdersWhileTheBaseWorks) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string in_message;
    };
    // The cases share one machine, and each undo repairs it for the next. The case that deletes
    // both version folders has nothing to undo with, so it has to stay last.
    const std::vector<Case> cases = {
        {"129 entries in Versions", [&] {
             // 127 empty folders and the two real versions make 129 entries.
             for (int i = 0; i < 127; ++i) fsys::create_directories(sim_->host_path(std::string(ROBLOX) + "\\Versions\\x" + std::to_string(i)));
         }, [&] {
             for (int i = 0; i < 127; ++i) fsys::remove(sim_->host_path(std::string(ROBLOX) + "\\Versions\\x" + std::to_string(i)));
         }, "Instalações demais para confirmar a configuração."},
        {"a folder not named Roblox", [&] {
             // This copy has a valid preferences file and a version folder with the player in it,
             // so the folder's name is what stops the flags while the base can still be read.
             const std::string other = "C:\\Games\\RobloxCopia";
             put(other + "\\GlobalBasicSettings_13.xml", fixture("GlobalBasicSettings_13.xml"));
             put(other + "\\Versions\\version-0123456789ab\\RobloxPlayerBeta.exe", "MZ");
             base_->select_folder(Json(other));
         }, [&] { base_->select_folder(Json(ROBLOX)); }, "Escolha Roblox/Versions/version-.../ClientSettings."},
        {"no version folder", [&] {
             fsys::remove_all(sim_->host_path(OLD));
             fsys::remove_all(sim_->host_path(NEW));
         }, [] {}, "Configuração opcional não identificada."},
    };
    for (const auto& c : cases) {
        c.arrange();
        const Json review = analysed();
        const Json& adv = review.at("advanced");
        EXPECT_EQ(adv.at("available"), false) << c.what;
        // The reason is looked for inside the message, which may say more around it.
        EXPECT_NE(adv.at("message").get<std::string>().find(c.in_message), std::string::npos) << adv.at("message");
        EXPECT_EQ(flags_of(review, false).size(), 6u) << c.what;
        EXPECT_EQ(adv.at("rows")[0], Json({{"id", "DFFlagTextureQualityOverrideEnabled"},
                                           {"title", "Ativar controle manual de texturas"},
                                           {"before", "Não identificado"},
                                           {"after", "Indisponível nesta instalação"},
                                           {"changed", false},
                                           {"available", false},
                                           {"description", adv.at("message")}}))
            << c.what;
        // Without an advanced id there is no token with which to apply flags, while the base still
        // has changes to offer.
        EXPECT_FALSE(bundle_->offer->advanced_id.has_value()) << c.what;
        EXPECT_FALSE(base_->offer->changes.empty()) << c.what;
        c.undo();
    }
}

TEST_F(RobloxReview, TheQualityGoalNeutralisesTheFlagsAndThePresetShowsTen) {
    const Json review = bundle_->analyze(STRONG, false, "quality", false, false);
    const Json& adv = review.at("advanced");
    // Passes whether the id is left out or present as null; what matters is that no usable token
    // is given.
    EXPECT_FALSE(adv.contains("id") && adv.at("id").is_string());
    for (const auto& r : adv.at("checked")) {
        EXPECT_EQ(r.at("before"), r.at("after"));
        EXPECT_EQ(r.at("changed"), false);
    }
    EXPECT_FALSE(bundle_->offer->advanced_id.has_value());
    // A flag already at its target shows as a placeholder; the preset adds the mesh flags.
    put(flag_file(NEW), R"({"FIntDebugForceMSAASamples": 1})");
    const Json pixelated = analysed(nullptr, true);
    EXPECT_EQ(flags_of(pixelated, false).size(), 10u);
    // Stays null if the row is not found, and reading a field from null then throws, so a missing
    // row cannot pass unnoticed.
    Json msaa;
    for (const auto& r : pixelated.at("advanced").at("rows")) {
        if (r.at("id") == "FIntDebugForceMSAASamples") msaa = r;
    }
    EXPECT_EQ(msaa.at("after"), "Indisponível nesta instalação");
}

TEST_F(RobloxReview, ApplyWritesTheMarksTheBaseAndOnlyTheSelectedFlags) {
    const std::string xml = read(std::string(ROBLOX) + "\\GlobalBasicSettings_13.xml");
    // A flag token that is not the review's writes nothing.
    {
        // The last two selections lack their list or repeat a key, and they also carry the wrong
        // id, yet they get the sentence about the selection. The form is therefore checked before
        // the token. After the three refusals neither the marks nor the preferences have been
        // touched.
        const Json review = analysed();
        EXPECT_EQ(refusal([&] { bundle_->apply(review.at("id"), true, Json{{"id", "x"}, {"selected", Json::array({"FIntDebugForceMSAASamples"})}}); }),
                  "Analise novamente as opções do Roblox.");
        EXPECT_EQ(refusal([&] { bundle_->apply(review.at("id"), true, Json{{"id", "x"}}); }), "Seleção opcional Roblox inválida.");
        EXPECT_EQ(refusal([&] { bundle_->apply(review.at("id"), true, Json{{"id", "x"}, {"selected", Json::array({"a", "a"})}}); }),
                  "Seleção opcional Roblox inválida.");
        EXPECT_FALSE(exists(MARKS));
        EXPECT_EQ(read(std::string(ROBLOX) + "\\GlobalBasicSettings_13.xml"), xml);
    }
    // An empty selection writes the base only; the marks record an empty flag part.
    const Json review = analysed();
    const Json rows = bundle_->apply(review.at("id"), true, advanced(review, Json::array()));
    // One result row for each preference recorded in the base journal, and none for the flags.
    EXPECT_EQ(rows.size(), base_->read()->at("changes").size());
    EXPECT_FALSE(exists(flag_file(NEW)));
    const Json marks = Json::parse(read(MARKS));
    EXPECT_EQ(marks.at("advanced"), Json({{"id", review.at("advanced").at("id")}, {"keys", Json::array()}}));
    EXPECT_EQ(marks.at("base").at("id"), review.at("id"));
    // Choosing no flags counts as a complete choice: the marks record an empty list, so the card
    // says optimized and not partial.
    EXPECT_EQ(bundle_->status("available"), "optimized");
    // A finished apply uses up both offers.
    EXPECT_FALSE(base_->offer.has_value());
    EXPECT_FALSE(bundle_->offer.has_value());
}

TEST_F(RobloxReview, AFlagFailureAfterTheBaseIsOneFailedRow) {
    const Json review = analysed();
    // The fault names the flag file, so the preferences are written normally and the failure comes
    // after them.
    sim_->arm_fault(Fault{"fail_write", "file:" + flag_file(NEW) + ".*", "", nullptr, 5, "access_denied"});
    const Json rows = bundle_->apply(review.at("id"), true, advanced(review, Json::array({"FIntDebugForceMSAASamples"})));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("status"), "done");
    // The failure of the flags comes back as a row instead of an exception, so the rows of the
    // base, already written, still reach the caller.
    EXPECT_EQ(rows.back(), Json({{"title", "Roblox · controles opcionais"},
                                 {"status", "failed"},
                                 {"message", "Aplicação opcional não confirmada. Algumas preferências podem ter sido "
                                             "salvas; confira Restauração."}}));
    // The base is not rolled back. The card asks for review rather than showing partial, which is
    // the state after a deliberate restore of the flags.
    EXPECT_EQ(base_->read()->at("state"), "applied");
    EXPECT_EQ(bundle_->status("available"), "review");
}

TEST_F(RobloxReview, TheCardStateFollowsTheMarksAndBothJournals) {
    // The argument is the state to show when there is nothing applied to judge. It comes back here
    // before any apply, and again below once both journals are restored.
    EXPECT_EQ(bundle_->status("fallback"), "fallback");
    const Json review = analysed();
    bundle_->apply(review.at("id"), true, advanced(review, Json::array({"FIntDebugForceMSAASamples"})));
    EXPECT_EQ(bundle_->status("available"), "optimized");
    flags_->restore();
    EXPECT_EQ(bundle_->status("available"), "partial");
    base_->restore();
    EXPECT_EQ(bundle_->status("available"), "available");
    // A value changed outside the program, and a marks file that is not the bundle's.
    const Json again = analysed();
    bundle_->apply(again.at("id"), true, advanced(again, Json::array({"FIntDebugForceMSAASamples"})));
    // The apply recorded its own value for this flag; a 4 written from outside no longer agrees
    // with it.
    put(flag_file(NEW), R"({"FIntDebugForceMSAASamples": "4"})");
    EXPECT_EQ(bundle_->status("available"), "review");
    // In turn: a root that is not an object, a missing advanced part, an unknown key and a key
    // listed twice.
    for (const char* bad : {"[]", R"({"base": {"id": "a", "keys": []}})",
                            R"({"base": {"id": "a", "keys": ["Unknown"]}, "advanced": {"id": "", "keys": []}})",
                            R"({"base": {"id": "a", "keys": ["Fullscreen", "Fullscreen"]}, "advanced": {"id": "", "keys": []}})"}) {
        put(MARKS, bad);
        EXPECT_EQ(bundle_->status("available"), "review") << bad;
    }
}

}  // namespace
}  // namespace velqora::services::roblox_bundle
