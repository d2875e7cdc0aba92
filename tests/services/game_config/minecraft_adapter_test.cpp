// The Minecraft Java options adapter on the simulated drive: the targets each tier and preference
// proposes, the game folder it works on, the compare-and-swap write behind its one-object journal
// with the launcher-rewrite check, the check of saved values, the conflict review, the option by
// option restoration and the journal faults that block it; every crash point of an apply and a
// restoration ends with the original back.
#include "velqora/services/game_config/minecraft_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash_sweep.hpp"
#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/base64.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

namespace velqora::services::minecraft_options {
namespace {

namespace fsys = std::filesystem;
using settings_files::refusal;

// Fixture tests place a real options.txt under the simulated drive's host folder, drive an adapter
// through analyze, apply, verify or restore, and read file and journal back as raw bytes. An
// analysis leaves an offer whose id apply needs; a successful apply uses it up and leaves a
// journal record that blocks further analysis until a restoration closes it. Clock, pause and, by
// default, the check for a running game are replaced, so the tests decide how time passes and when
// the game is open. The last test works outside the fixture: it interrupts both flows at their
// crash points and recovers with a newly built adapter.
constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* JOURNAL = "C:\\ProgramData\\Velqora\\minecraft_options.json";
// No option passes this path to the adapter, which is given just the journal's. The tests thus
// also fix where the chosen folder is remembered.
constexpr const char* LOCATION = "C:\\ProgramData\\Velqora\\minecraft_options_location.json";
constexpr const char* ROOT = "C:\\Games\\MC";
constexpr const char* FILE_PATH = "C:\\Games\\MC\\options.txt";
// Expected for records that parse and carry a known state but contradict themselves or the folder
// in use. Unreadable, oversized and unknown-state journals have sentences of their own.
constexpr const char* BACKUP_INVALID = "Backup do Minecraft inválido; arquivo preservado.";

// A last line without its end and CR LF lines: nothing of it may be lost.
const std::string ORIGINAL =
    "version:3465\r\nrenderDistance:12\r\nsimulationDistance:10\r\nparticles:0\r\nentityShadows:true\r\n"
    "graphicsMode:1\r\nrenderClouds:\"true\"\r\ncloudRange:64\r\nmaxFps:120\r\nglintSpeed:0.5\r\nbobView:true\r\n"
    "lang:pt_br\r\nlastServer:mc.exemplo.com:25565";

// Builds a machine for each tier. The weak one sits on the inclusive 8 GiB limit with an
// integrated GPU, and the strong one is well above the limits. Any name other than "fraco" and
// "forte" falls through to the medium machine, so a misspelt tier would not be reported.
Json hardware(std::string_view tier) {
    if (tier == "fraco") {
        return Json{{"ram_total", 8589934592ull}, {"cpu_physical", 4}, {"cpu_logical", 8}, {"gpus", {"Intel UHD Graphics 620"}}};
    }
    if (tier == "forte") {
        return Json{{"ram_total", 68719476736ull}, {"cpu_physical", 8}, {"cpu_logical", 16}, {"gpus", {"NVIDIA GeForce RTX 4070"}}};
    }
    return Json{{"ram_total", 17179869184ull}, {"cpu_physical", 6}, {"cpu_logical", 12}, {"gpus", {"NVIDIA GeForce GTX 1660"}}};
}

class Minecraft : public platform::sim::testing::SimTest {
protected:
    // Leaves a recognised game folder and no running Java, so a test that wants a refusal has to
    // create its cause.
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // With a manual clock an offer or a review ages only by what the test or the adapter's
        // pause adds, so the expiry checks do not depend on how fast the test runs.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        // The loop walks a copy of the state, so removing processes from the machine does not
        // disturb the iteration.
        const Json state = sim_->read_state();
        for (const auto& p : state.at("processes")) {
            const std::string name = p.value("name", "");
            // A Java process left in the stock machine would make the adapter's own probe refuse
            // each write in the test that turns the probe on.
            if (name == "javaw.exe" || name == "java.exe") sim_->remove_process(p.at("pid").get<std::uint32_t>());
        }
        fsys::create_directories(sim_->host_path(DATA));
        put(FILE_PATH, ORIGINAL);
        // options.txt alone does not make a game folder. Without this folder, or a recognised
        // version, the analysis refuses the installation.
        folder(std::string(ROOT) + "\\saves");
    }
    // Binary mode keeps CR LF as written on any host. The temporary stream closes at the end of
    // its statement, so the bytes are in the file before the adapter looks at it.
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    void folder(const std::string& path) { fsys::create_directories(sim_->host_path(path)); }
    // Returns the raw bytes, line ends included. A file that cannot be opened reads as empty
    // instead of failing, so absence is tested with exists.
    std::string read(const std::string& path) {
        std::ifstream in(sim_->host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool exists(const std::string& path) { return fsys::exists(sim_->host_path(path)); }
    Json journal() { return Json::parse(read(JOURNAL)); }

    // Builds a new adapter and destroys the previous one: references from an earlier call dangle
    // and the old offer is lost. Tests that need an offer to survive keep using the one reference.
    MinecraftOptions& adapter(bool explicit_root = true, bool probe = false) {
        AdapterOptions o;
        o.journal = JOURNAL;
        // Without an explicit root the adapter has to work out the folder itself, from the saved
        // location or the official place.
        if (explicit_root) o.root = ROOT;
        // With probe set, running stays unset and the adapter looks at the simulated processes
        // itself.
        if (!probe) o.running = [this] { return running_; };
        // Waiting moves the simulated clock instead of sleeping, so a pause takes no real time but
        // still counts towards the age of an offer.
        o.pause = [this](double seconds) { sim_->advance_clock(seconds); };
        adapter_ = std::make_unique<MinecraftOptions>(*sim_, std::move(o));
        return *adapter_;
    }
    // The offer's changes for the file and the tier.
    Json changes(const std::string& data, std::string_view tier, const Json& prefs = nullptr) {
        put(FILE_PATH, data);
        auto& a = adapter();
        // The changes are read from the offer, not from an apply, so they include the extra
        // options that apply leaves out by default.
        a.analyze(nullptr, hardware(tier), prefs);
        return a.offer->changes;
    }
    // An applied record of the analysis' default selection.
    Json applied(MinecraftOptions& a) {
        // Needs an adapter without a pending record, since the analysis refuses otherwise. Callers
        // keep using that adapter for the check or the restoration that follows.
        const Json result = a.analyze(nullptr, hardware("fraco"));
        return a.apply(result.at("id"), true);
    }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<MinecraftOptions> adapter_;
    // Read through the captured pointer at each call, so a new value reaches an adapter that is
    // already built.
    bool running_ = false;
};

TEST_F(Minecraft, TargetsByTierAndPreference) {
    const std::string v = "version:3465\n";
    struct Case {
        const char* what;
        std::string data;
        const char* tier;
        Json prefs;
        // The exact set of options that move. An option in the file but not here must stay as it
        // is, and an empty object means that nothing is proposed.
        Json changes;
    };
    // Targets are ceilings, ranges or fixed values. On fraco renderDistance goes 12 to 2, but
    // simulationDistance 3 is raised to 5, the bottom of its range. An entityDistanceScaling of
    // 1.5 drops to 0.75 on medio, while 0.6 is already low enough on forte. The value's notation
    // is kept: ao:2 becomes 1 where ao:true would become false, and quoted values stay quoted. The
    // graphics preset turns custom only when another option moves with it.
    const std::vector<Case> cases = {
        {"fraco lowers distances and particles", v + "renderDistance:12\nsimulationDistance:3\nparticles:0\n", "fraco",
         nullptr, {{"renderDistance", "2"}, {"simulationDistance", "5"}, {"particles", "2"}}},
        {"forte keeps a distance of 8 and brings the simulation into 5 to 8",
         v + "renderDistance:8\nsimulationDistance:12\nparticles:1\n", "forte", nullptr, {{"simulationDistance", "8"}}},
        {"maxFps is raised only when asked", v + "renderDistance:8\nmaxFps:60\n", "medio", {{"raise_fps_limit", true}},
         {{"maxFps", "120"}}},
        {"maxFps stays without the preference", v + "renderDistance:8\nmaxFps:60\n", "medio", nullptr, Json::object()},
        {"clouds off keep their range on every tier", v + "renderDistance:2\nrenderClouds:false\ncloudRange:64\n", "fraco",
         nullptr, Json::object()},
        {"clouds on give a range of 8 on fraco", v + "renderDistance:2\nrenderClouds:true\ncloudRange:64\n", "fraco", nullptr,
         {{"renderClouds", "false"}, {"cloudRange", "8"}}},
        {"quoted clouds on forte turn fast with their quotes", v + "renderDistance:8\nrenderClouds:\"true\"\n", "forte",
         nullptr, {{"renderClouds", "\"fast\""}}},
        {"a fancy preset turns custom", v + "graphicsPreset:fancy\nrenderDistance:12\n", "medio", nullptr,
         {{"renderDistance", "8"}, {"graphicsPreset", "custom"}}},
        {"a quoted preset stays quoted", v + "graphicsPreset:\"fabulous\"\nrenderDistance:12\n", "medio", nullptr,
         {{"renderDistance", "8"}, {"graphicsPreset", "\"custom\""}}},
        {"an unmoved preset stays", v + "graphicsPreset:\"ultra\"\nrenderDistance:8\n", "medio", nullptr, Json::object()},
        {"medio's optional rows",
         v + "renderDistance:8\ngraphicsMode:2\nao:2\nbiomeBlendRadius:5\nentityDistanceScaling:1.5\ncutoutLeaves:true\n"
             "textureFiltering:2\nweatherRadius:10\nmenuBackgroundBlurriness:5\nchunkSectionFadeInTime:0\n",
         "medio", nullptr,
         {{"graphicsMode", "0"}, {"ao", "1"}, {"biomeBlendRadius", "1"}, {"entityDistanceScaling", "0.75"},
          {"cutoutLeaves", "false"}, {"textureFiltering", "0"}, {"weatherRadius", "5"}, {"menuBackgroundBlurriness", "0"}}},
        {"forte's optional rows",
         v + "renderDistance:8\ngraphicsMode:2\nao:true\nbiomeBlendRadius:5\nentityDistanceScaling:0.6\n"
             "chunkSectionFadeInTime:0.5\nweatherRadius:10\n",
         "forte", nullptr, {{"graphicsMode", "1"}, {"biomeBlendRadius", "2"}}},
        {"fraco's fade and smooth lighting", v + "renderDistance:2\nao:true\nchunkSectionFadeInTime:0.5\n", "fraco", nullptr,
         {{"ao", "false"}, {"chunkSectionFadeInTime", "0.0"}}},
        {"session rows follow their preferences",
         v + "renderDistance:2\nfullscreen:false\nenableVsync:true\ninactivityFpsLimit:\"minimized\"\n", "fraco",
         {{"fullscreen", true}, {"low_latency", true}},
         {{"fullscreen", "true"}, {"enableVsync", "false"}, {"inactivityFpsLimit", "\"afk\""}}},
        {"the extra rows", v + "renderDistance:2\nglintSpeed:0.5\nmipmapLevels:4\nbobView:true\n", "fraco", nullptr,
         {{"glintSpeed", "0.0"}, {"mipmapLevels", "0"}, {"bobView", "false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(changes(c.data, c.tier, c.prefs), c.changes);
    }
    // A quoted "ultra" preset passed above because renderDistance was already 8 and nothing moved.
    // Here 12 has to become 8, the preset would need rewriting too, and an unknown name is refused
    // rather than overwritten.
    put(FILE_PATH, v + "graphicsPreset:ultra\nrenderDistance:12\n");
    EXPECT_EQ(refusal([&] { adapter().analyze(nullptr, hardware("medio")); }),
              "Preset gráfico não reconhecido. Arquivo preservado; atualize o Velqora para esta versão do Minecraft.");
}

TEST_F(Minecraft, TheAnalysisResult) {
    // Each line has a role: renderDistance gives an ordinary change, maxFps an unreadable optional
    // value, fullscreen an unreadable value nobody asked about, and glintSpeed an extra.
    put(FILE_PATH, "version:3465\nrenderDistance:12\nmaxFps:abc\nfullscreen:maybe\nglintSpeed:0.5\n");
    auto& a = adapter();
    const Json result = a.analyze(nullptr, hardware("medio"));
    // Skipped: a bad optional value, then the newer keys the file lacks; a bad fullscreen value
    // only counts with its preference.
    const Json skipped = result.at("skipped");
    // Guards the fixed positions read below: index 0 is the bad value, and 1 to 8 are options this
    // file does not contain.
    ASSERT_GE(skipped.size(), 9u);
    EXPECT_EQ(skipped[0], "Limite de FPS");
    EXPECT_EQ(skipped[1], "Distância de simulação · não disponível nesta versão");
    EXPECT_EQ(skipped[8], "Transição dos chunks · não disponível nesta versão");
    // A bad value for a preference that was not requested would only be noise in the list. The
    // second analysis asks for full screen and then finds the same entry once.
    EXPECT_EQ(std::count(skipped.begin(), skipped.end(), Json("Tela cheia")), 0);
    EXPECT_EQ(result.at("format_version"), "3465");
    EXPECT_EQ(result.at("folder"), ROOT);
    EXPECT_EQ(result.at("versions"), Json::array());
    EXPECT_EQ(result.at("message"),
              "Menos distância e efeitos, em troca de qualidade visual. Feche o Minecraft e o launcher antes de aplicar.");
    const Json& rows = result.at("rows");
    // maxFps is in the file but gives no row, because its value cannot be read. The extra comes
    // after the ordinary change.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("title"), "Distância de renderização");
    EXPECT_EQ(rows[0].at("before"), "12 chunks");
    EXPECT_EQ(rows[0].at("after"), "8 chunks");
    EXPECT_EQ(rows[1].at("id"), "glintSpeed");
    // Marks a row that needs an explicit choice: an apply without a selection skips it, as the
    // apply test shows for this same option.
    EXPECT_EQ(rows[1].at("optional"), true);
    EXPECT_EQ(result.at("checked")[1].at("description"), "Reduz a animação do brilho; escolha visual, sem ganho medido.");
    EXPECT_EQ(result.at("id"), a.offer->id);

    const Json asked = a.analyze(nullptr, hardware("medio"), Json{{"fullscreen", true}});
    EXPECT_EQ(std::count(asked.at("skipped").begin(), asked.at("skipped").end(), Json("Tela cheia")), 1);

    // A recognised version takes the place of a game-data folder; without either, nothing.
    put(FILE_PATH, "version:3465\nrenderDistance:8\n");
    // The id inside the file equals the folder name, and that match is what makes the version
    // recognised.
    put(std::string(ROOT) + "\\versions\\1.21.1\\1.21.1.json", R"({"id": "1.21.1"})");
    // Takes away the other proof of a game folder, so the recognised version has to carry the
    // analysis alone.
    fsys::remove_all(sim_->host_path(std::string(ROOT) + "\\saves"));
    // No hardware is passed, which gives the medium targets. renderDistance is already 8, hence
    // the message that nothing is left to change.
    const Json known = a.analyze();
    EXPECT_EQ(known.at("versions"), Json::array({"1.21.1"}));
    EXPECT_EQ(known.at("message"), "O arquivo selecionado já contém os valores propostos. Abra o jogo para conferir.");
    // The id now disagrees with the folder name, so the version no longer counts, and with saves
    // gone too the installation is refused.
    put(std::string(ROOT) + "\\versions\\1.21.1\\1.21.1.json", R"({"id": "1.20"})");
    EXPECT_EQ(refusal([&] { a.analyze(); }),
              "Instalação não reconhecida. Escolha a pasta do jogo que contém options.txt e saves, resourcepacks ou mods.");
}

TEST_F(Minecraft, TheGameFolder) {
    auto& a = adapter(false);
    // Nothing discovered: the official folder, which holds no options.txt.
    EXPECT_EQ(a.root_folder(), "C:\\Users\\Lucas\\AppData\\Roaming\\.minecraft");
    // The official folder does not exist yet, so the platform's own error comes through. Once the
    // folder exists without options.txt, the user gets a sentence that explains what to do.
    EXPECT_THROW(a.options_file(), platform::FsError);
    const std::string official = "C:\\Users\\Lucas\\AppData\\Roaming\\.minecraft";
    folder(official);
    EXPECT_EQ(refusal([&] { a.options_file(); }),
              "Esta pasta não contém options.txt. Abra esta instalação do Minecraft, entre no menu e feche o jogo. Depois "
              "escolha a pasta que contém options.txt, sem entrar em saves, mods ou config.");
    struct Case {
        const char* what;
        std::string location;
        std::string sentence;
    };
    const std::string bad = "Pasta salva inválida. Preserve os dados de recuperação.";
    // The text that is not JSON has its own sentence, and the others share one. The oversized
    // record is valid JSON with an acceptable root, so its size is the only ground for refusing
    // it.
    for (const Case& c : std::vector<Case>{
             {"a network folder", R"({"root": "\\\\server\\share\\mc"})", bad},
             {"a relative folder", R"({"root": "Games\\MC"})", bad},
             {"no root", R"({"folder": "C:\\Games\\MC"})", bad},
             {"not JSON", "{", "Não foi possível ler a pasta salva. Preserve os dados de recuperação."},
             {"too large", R"({"root": "C:\\Games\\MC", "x": ")" + std::string(9000, 'x') + "\"}", bad},
         }) {
        SCOPED_TRACE(c.what);
        put(LOCATION, c.location);
        EXPECT_EQ(refusal([&] { a.root_folder(); }), c.sentence);
    }
    // A selection analyses the folder with its own root and keeps the previous one for a refusal.
    fsys::remove(sim_->host_path(LOCATION));
    // The file is valid, but nothing beside it marks a game folder, so the selection fails during
    // its analysis and not for a bad path.
    put("C:\\Games\\Empty\\options.txt", "version:3465\nrenderDistance:8\n");
    EXPECT_EQ(refusal([&] { a.select_folder(Json("C:\\Games\\Empty")); }),
              "Instalação não reconhecida. Escolha a pasta do jogo que contém options.txt e saves, resourcepacks ou mods.");
    // A failed selection must leave no trace: neither the saved location nor the root in memory
    // may point to the refused folder.
    EXPECT_FALSE(exists(LOCATION));
    EXPECT_FALSE(a.root.has_value());
    // Network paths and values that are not text are refused with sentences about the choice
    // itself, before the contents of a folder matter.
    EXPECT_EQ(refusal([&] { a.select_folder(Json("\\\\server\\mc")); }), "Escolha uma pasta local do Minecraft.");
    EXPECT_EQ(refusal([&] { a.select_folder(Json(3)); }), "Escolha uma pasta válida.");
    const Json chosen = a.select_folder(Json(ROOT));
    EXPECT_EQ(chosen, (Json{{"selected", true}, {"folder", ROOT}, {"name", "MC"},
                            {"message", "Pasta reconhecida. Agora analise a proposta."}}));
    // Choosing a folder runs an analysis, but no offer remains from it. A proposal has to be
    // requested before apply can be called.
    EXPECT_FALSE(a.offer.has_value());
    EXPECT_EQ(a.root_folder(), ROOT);
    // This record lets an adapter built later without a root find the same folder.
    EXPECT_EQ(Json::parse(read(LOCATION)), (Json{{"root", ROOT}}));
}

TEST_F(Minecraft, ApplyWritesTheChosenOptionsBehindItsJournal) {
    auto& a = adapter();
    const Json result = a.analyze(nullptr, hardware("fraco"));
    // Shows that the extra really is in the offer, so its absence from the file and the record
    // below comes from the selection rule.
    ASSERT_TRUE(a.offer->changes.contains("glintSpeed"));
    // An empty selection writes nothing.
    EXPECT_EQ(a.apply(result.at("id"), true, {}, Json::array()), Json::array());
    // With nothing selected there is nothing to undo, so no record may appear and later analyses
    // stay unblocked.
    EXPECT_FALSE(exists(JOURNAL));
    // Three refusals in a row: an option outside the offer, a consent of 1 instead of true, and a
    // wrong id. None of them uses up the offer, because the real apply below still works with the
    // same id.
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), true, {}, Json::array({"lang"})); }),
              "Selecione apenas opções da proposta atual.");
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), Json(1)); }), "Autorize a mudança das opções exibidas.");
    EXPECT_EQ(refusal([&] { a.apply(Json("other"), true); }), "Prévia expirada. Analise novamente.");
    int authorised = 0;
    const Json rows = a.apply(result.at("id"), true, [&] { ++authorised; });
    // The callback runs twice within one apply, so permission is asked for again and not just once
    // at the start. Callers must therefore accept repeated calls.
    EXPECT_EQ(authorised, 2);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].at("status"), "done");
    EXPECT_EQ(rows[0].at("message"),
              "Gravação conferida em C:\\Games\\MC. Confirme no jogo: mods e outra instalação podem usar opções diferentes.");
    // The extras stay without an explicit choice; every other byte too.
    const std::string now = read(FILE_PATH);
    EXPECT_NE(now.find("glintSpeed:0.5\r\n"), std::string::npos);
    // The new value is searched for with its CR LF, which shows that the line end survived the
    // change from 12 to 2.
    EXPECT_NE(now.find("renderDistance:2\r\n"), std::string::npos);
    // The original has no line end after its last line, and rewriting must not add one.
    EXPECT_TRUE(now.ends_with("lastServer:mc.exemplo.com:25565"));
    const Json record = journal();
    EXPECT_EQ(record.at("state"), "applied");
    EXPECT_EQ(record.at("write_verified"), true);
    EXPECT_TRUE(record.at("applied_at").is_number_float());
    // The record holds the complete original bytes in Base64, not just the changed values, so line
    // ends and the unfinished last line can be compared and brought back.
    EXPECT_EQ(base64::decode(record.at("original").get<std::string>()), ORIGINAL);
    EXPECT_FALSE(record.at("changes").contains("glintSpeed"));
    // The adapter got its root as an option, yet apply stores it too. A later start without that
    // option then finds the folder its record belongs to.
    EXPECT_EQ(Json::parse(read(LOCATION)), (Json{{"root", ROOT}}));
    // An offer is good for one successful apply, so repeating the call with the same id cannot
    // write again.
    EXPECT_FALSE(a.offer.has_value());
    EXPECT_EQ(a.pending(), (Json::array({Json{{"id", record.at("id")},
                                               {"name", "minecraft_options"},
                                               {"title", "Configurações do Minecraft Java"},
                                               {"state", "applied"},
                                               {"before_label", "Opções originais salvas"}}})));
    // A second record would replace the saved original with values that are already optimised.
    // Analysis and folder selection therefore both refuse until the restoration is done.
    EXPECT_EQ(refusal([&] { a.analyze(); }),
              "Há configurações do Minecraft registradas. Restaure antes de preparar outra seleção.");
    EXPECT_EQ(refusal([&] { a.select_folder(Json(ROOT)); }),
              "Restaure as opções da pasta anterior antes de escolher outra instalação.");
}

TEST_F(Minecraft, TheWriteRefusesWhatChangedOrRuns) {
    // Another user's javaw.exe blocks the write: the probe looks at every account.
    auto& a = adapter(true, true);
    const Json result = a.analyze(nullptr, hardware("fraco"));
    sim_->put_process(Json{{"pid", 4194304 + 7100}, {"name", "javaw.exe"}, {"user", "DESKTOP-7Q4M2KJ\\Visita"}});
    // Apply and preflight detect the same process but word the refusal differently, so both
    // sentences are pinned.
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), true); }), "Feche o Minecraft e os aplicativos Java antes de aplicar.");
    EXPECT_EQ(refusal([&] { a.preflight(result.at("id"), true); }), "Feche o Minecraft e outros aplicativos Java.");
    sim_->remove_process(4194304 + 7100);
    // The refusal came before anything was recorded. A record left here would block the analysis
    // further down.
    EXPECT_FALSE(exists(JOURNAL));

    // A file changed since the analysis.
    put(FILE_PATH, ORIGINAL + "\r\n");
    // The added line end changes no option, yet the offer is refused: it is bound to the file's
    // bytes, not to the values read from them.
    EXPECT_EQ(refusal([&] { a.preflight(result.at("id"), true); }), "As opções mudaram. Analise novamente.");
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), true); }), "As opções mudaram. Analise novamente.");
    // An offer past its 300 s.
    const Json again = a.analyze(nullptr, hardware("fraco"));
    // One second past the 300 the offer lives. The file is unchanged since that analysis, so age
    // is the only reason left to refuse.
    sim_->advance_clock(301);
    EXPECT_EQ(refusal([&] { a.preflight(again.at("id"), true); }), "Prévia Minecraft inválida ou expirada. Analise novamente.");
    EXPECT_FALSE(exists(JOURNAL));
}

TEST_F(Minecraft, ALauncherRewriteLeavesThePreparedRecordPending) {
    // Makes the simulated machine edit the file as soon as it has been replaced, turning
    // renderDistance:2 back into 12. To the adapter this looks like another program writing right
    // after it.
    sim_->update_state([](Json& state) {
        state["rewrites_after_replace"] =
            Json::array({Json{{"path", FILE_PATH}, {"from", "renderDistance:2"}, {"to", "renderDistance:12"}}});
        return true;
    });
    auto& a = adapter();
    const Json result = a.analyze(nullptr, hardware("fraco"));
    const std::string sentence = refusal([&] { a.apply(result.at("id"), true); });
    EXPECT_EQ(sentence,
              "Outro processo ou sincronização do launcher regravou options.txt logo após a otimização (Distância de "
              "renderização). Confira se esta é a pasta de jogo da instância e tente novamente pelo diretório de "
              "instalação do SKlauncher. O backup original foi preservado em Restauração.");
    // The write could not be confirmed, so the record does not advance to "applied". It is not
    // removed either, because it holds the original that the message promises.
    EXPECT_EQ(journal().at("state"), "prepared");
    EXPECT_EQ(a.pending().at(0).at("state"), "prepared");
    // Restoring it puts back what the launcher left alone.
    const Json rows = a.restore();
    EXPECT_EQ(rows.at(0).at("status"), "done");
    // renderDistance is already back at 12 through the rewrite and the remaining options are
    // reverted, so the whole file equals the original again. An option found at its original value
    // is no conflict.
    EXPECT_EQ(read(FILE_PATH), ORIGINAL);
    EXPECT_TRUE(a.pending().empty());
}

TEST_F(Minecraft, VerifySaved) {
    auto& a = adapter();
    EXPECT_EQ(a.verify_saved().at("state"), "unregistered");
    applied(a);
    // A record exists, but for another folder, so the answer names the mismatch and does not
    // compare values.
    EXPECT_EQ(a.verify_saved("C:\\Games\\Other").at("state"), "different_folder");
    const Json saved = a.verify_saved(std::string(ROOT));
    EXPECT_EQ(saved.at("state"), "saved");
    // Passing the recorded folder as the active one is what confirms it. That is still no proof of
    // what the game has in memory, so loaded_in_game stays false.
    EXPECT_EQ(saved.at("active_confirmed"), true);
    EXPECT_EQ(saved.at("loaded_in_game"), false);
    EXPECT_EQ(saved.at("message"),
              "Os ajustes registrados continuam salvos no options.txt. A pasta corresponde ao Minecraft aberto. A leitura "
              "do arquivo não confirma os valores carregados na memória do jogo. Confira Opções de vídeo; mods podem "
              "substituir preferências.");
    std::string changed = read(FILE_PATH);
    // 16 is the length of "renderDistance:2", so the replacement keeps the rest of the line. If
    // the option were missing, find would return npos and replace would throw, ending the test
    // visibly.
    changed.replace(changed.find("renderDistance:2"), 16, "renderDistance:9");
    put(FILE_PATH, changed);
    const Json after = a.verify_saved();
    EXPECT_EQ(after.at("state"), "changed");
    // The report names the option by its title and lists just the one that differs, although other
    // options were applied too.
    EXPECT_EQ(after.at("changed"), Json::array({"Distância de renderização"}));
    EXPECT_EQ(after.at("selected_values_match"), false);
    EXPECT_EQ(after.at("message"),
              "O arquivo mudou depois da otimização: Distância de renderização. O launcher, uma sincronização ou outra "
              "instância pode ter regravado o arquivo. Confira o diretório de jogo no SKlauncher e compare o caminho "
              "informado com a pasta da instância. Feche o jogo e revise Restauração.");
}

TEST_F(Minecraft, RestorationConflictsAndTheirReview) {
    auto& a = adapter();
    applied(a);
    // The user changed one option and deleted another.
    std::string changed = read(FILE_PATH);
    changed.replace(changed.find("renderDistance:2"), 16, "renderDistance:9");
    // 13 covers "particles:2" and its CR LF, so the line disappears completely and leaves no blank
    // one behind.
    changed.erase(changed.find("particles:2\r\n"), 13);
    put(FILE_PATH, changed);
    const Json rows = a.restore();
    // One row for the options that could be put back, then one for each conflict. A conflict does
    // not hold up the others.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("status"), "done");
    EXPECT_EQ(rows[1].at("title"), "Configurações do Minecraft Java · Distância de renderização");
    EXPECT_EQ(rows[1].at("message"),
              "Opção alterada depois da otimização ou ausente: renderDistance. Arquivo preservado para essa opção. Use "
              "Revisar conflitos para autorizar recuperar o original.");
    EXPECT_EQ(rows[2].at("title"), "Configurações do Minecraft Java · Partículas");
    // The record stays open while a conflict remains, because the original value is still needed
    // for the review.
    EXPECT_EQ(a.pending().size(), 1u);
    std::string now = read(FILE_PATH);
    EXPECT_NE(now.find("renderDistance:9"), std::string::npos);
    EXPECT_EQ(now.find("particles"), std::string::npos) << "a deleted option is never recreated";

    // The review offers the changed option only; its consent writes the original.
    const Json review = a.review_restore();
    // The deleted option is not offered, as it has no current value to replace. The row shows
    // three values, 12, 2 and 9, so that consent is given knowing what will be lost.
    ASSERT_EQ(review.at("rows").size(), 1u);
    EXPECT_EQ(review.at("rows")[0], (Json{{"id", "renderDistance"}, {"title", "Distância de renderização"},
                                         {"before", "12"}, {"applied", "2"}, {"current", "9"}}));
    // Consent covers only what the review listed. The deleted option is in the record but not in
    // the review, so it is refused.
    EXPECT_EQ(refusal([&] { a.restore_reviewed(review.at("id"), Json::array({"particles"}), true); }),
              "Revisão inválida ou expirada. Confira novamente.");
    // A review that is 121 seconds old is refused with the same sentence as a wrong selection.
    sim_->advance_clock(121);
    EXPECT_EQ(refusal([&] { a.restore_reviewed(review.at("id"), Json::array({"renderDistance"}), true); }),
              "Revisão inválida ou expirada. Confira novamente.");
    const Json second = a.review_restore();
    // The argument is read in full before put truncates the file. The added line end touches no
    // option, but the review is tied to the file as it was shown.
    put(FILE_PATH, read(FILE_PATH) + "\r\n");
    EXPECT_EQ(refusal([&] { a.restore_reviewed(second.at("id"), Json::array({"renderDistance"}), true); }),
              "O jogo ou o arquivo mudou. Revise novamente com o jogo fechado.");
    // The refused attempt must not have written anything: the user's 9 is still there.
    EXPECT_NE(read(FILE_PATH).find("renderDistance:9"), std::string::npos);
    const Json third = a.review_restore();
    const Json restored = a.restore_reviewed(third.at("id"), Json::array({"renderDistance"}), true);
    EXPECT_EQ(restored.at(0).at("status"), "done");
    // The reviewed option goes back to the recorded original, 12, in place of the user's 9.
    EXPECT_NE(read(FILE_PATH).find("renderDistance:12\r\n"), std::string::npos);
    // The deleted option stays a conflict.
    EXPECT_EQ(a.pending().size(), 1u);
    // With renderDistance settled, the deleted option is all that remains, so a plain restoration
    // has nothing to put back and its first row reports a failure.
    EXPECT_EQ(a.restore().at(0).at("status"), "failed");
}

TEST_F(Minecraft, AJournalThatFailsValidationBlocksEverythingAndStays) {
    auto& a = adapter();
    applied(a);
    // A good record is the base, and each variant copies it and alters one part, so a refusal can
    // be traced to that part.
    Json record = journal();
    struct Case {
        const char* what;
        std::string bytes;
        std::string sentence;
    };
    Json bad_hash = record;
    bad_hash["after_hash"] = std::string(64, '0');
    Json unknown_key = record;
    unknown_key["changes"]["lang"] = "en_us";
    Json other_root = record;
    other_root["root"] = "C:\\Games\\Other";
    // Differs from the refused record by its state alone. The last check therefore shows that
    // "restored" is what makes another folder acceptable.
    Json restored_elsewhere = other_root;
    restored_elsewhere["state"] = "restored";
    const std::vector<Case> cases = {
        {"a wrong after_hash", bad_hash.dump(2), BACKUP_INVALID},
        {"a key outside the titles", unknown_key.dump(2), BACKUP_INVALID},
        {"another folder", other_root.dump(2), BACKUP_INVALID},
        {"not JSON", "{", "Histórico do Minecraft ilegível; preserve para revisão."},
        {"an unknown state", R"({"id": "x", "state": "done"})", "Histórico do Minecraft inválido."},
        {"too large", std::string(MAX_JOURNAL_BYTES + 1, ' '), "Histórico do Minecraft muito grande; preserve para revisão."},
    };
    // The same adapter goes through all the bad journals, so each call has to read the file again
    // and not rely on the record it wrote itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(JOURNAL, c.bytes);
        // Reading, analysing and choosing a folder all stop with the same sentence, so a damaged
        // record cannot be bypassed by starting afresh.
        EXPECT_EQ(refusal([&] { a.pending(); }), c.sentence);
        EXPECT_EQ(refusal([&] { a.analyze(); }), c.sentence);
        EXPECT_EQ(refusal([&] { a.select_folder(Json(ROOT)); }), c.sentence);
        // Unlike the calls above, restore does not throw here. It reports the problem as one
        // failed row.
        const Json rows = a.restore();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at("status"), "failed");
        EXPECT_EQ(rows[0].at("message"), c.sentence);
        EXPECT_EQ(read(JOURNAL), c.bytes) << "the journal is kept for review";
    }
    // A finished record of another folder is history, not a fault.
    put(JOURNAL, restored_elsewhere.dump(2));
    // A closed record is not pending, and its folder is not held against the one now in use.
    EXPECT_TRUE(a.pending().empty());
}

// Ended at every point of an apply and of a restoration, the next start finds the record and
// restoring it leaves options.txt byte for byte as it was.
TEST(MinecraftCrashes, EveryPointOfApplyAndRestoreEndsWithTheOriginalBack) {
    // Builds an adapter without a root or an offer, as after a new start. It has to find the
    // folder from the saved location and the interrupted work from the journal.
    const auto closed = [](platform::sim::SimPlatform& m) {
        AdapterOptions o;
        o.journal = JOURNAL;
        o.running = [] { return false; };
        o.pause = [](double) {};
        return std::make_unique<MinecraftOptions>(m, std::move(o));
    };
    const auto file_of = [](platform::sim::SimPlatform& m) {
        std::ifstream in(m.host_path(FILE_PATH), std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    const auto arrange = [&](platform::sim::SimPlatform& m) {
        const fsys::path host = m.host_path(FILE_PATH);
        fsys::create_directories(host.parent_path());
        fsys::create_directories(m.host_path(std::string(ROOT) + "\\saves"));
        fsys::create_directories(m.host_path(DATA));
        std::ofstream(host, std::ios::binary) << ORIGINAL;
        // Selecting the folder through the adapter writes the saved location, on which the
        // adapters built later depend. Each earlier step is needed, because the selection checks
        // options.txt and saves.
        closed(m)->select_folder(Json(ROOT));
    };
    const auto apply = [&](platform::sim::SimPlatform& m) {
        auto a = closed(m);
        const Json result = a->analyze(nullptr, hardware("fraco"));
        a->apply(result.at("id"), true);
    };
    // Recovery is the same call whatever the point, so it must cope with a record not yet written,
    // one still prepared and one half closed.
    const auto recover = [&](platform::sim::SimPlatform& m, const testing::CrashPoint&) { closed(m)->restore(); };
    // Both conditions matter: the right bytes with a record left open would block the next
    // analysis, and a closed record with the wrong bytes would have lost the original.
    const auto check = [&](platform::sim::SimPlatform& m, const testing::CrashPoint& point) {
        EXPECT_EQ(file_of(m), ORIGINAL) << point.label();
        EXPECT_TRUE(closed(m)->pending().empty()) << point.label();
    };
    testing::CrashSweep applying;
    applying.on_open = [](platform::sim::SimPlatform& m) { m.set_manual_clock(100.0, std::chrono::system_clock::now()); };
    applying.arrange = arrange;
    applying.operation = apply;
    applying.recover = recover;
    applying.check = check;
    const auto applied_points = testing::labels(testing::sweep_crash_points(applying));
    // A sweep that reached no point would pass without testing anything. Finding these two steps
    // shows that the interruptions fell after the record was prepared and after the file was
    // renamed.
    for (const char* step : {"minecraft_options.prepared", "minecraft_options.renamed"}) {
        EXPECT_NE(std::find(applied_points.begin(), applied_points.end(), step), applied_points.end()) << step;
    }

    // Copies the clock setup, the recovery and the final check, then swaps the starting state and
    // the operation. An interrupted restoration is thus finished by another restoration.
    testing::CrashSweep restoring = applying;
    // The apply runs to its end as part of the preparation, so each restoration starts from an
    // optimised file and an applied record.
    restoring.arrange = [&](platform::sim::SimPlatform& m) {
        arrange(m);
        apply(m);
    };
    restoring.operation = [&](platform::sim::SimPlatform& m) { closed(m)->restore(); };
    const auto restored_points = testing::labels(testing::sweep_crash_points(restoring));
    // Shows that the sweep also stopped while the record was being closed, the late stage where
    // file and journal could disagree.
    EXPECT_NE(std::find(restored_points.begin(), restored_points.end(), "minecraft_options.closing"), restored_points.end());
}

}  // namespace
}  // namespace velqora::services::minecraft_options
