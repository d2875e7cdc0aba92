// The Minecraft requests of the page on the simulated notebook, whose player runs the official
// launcher's client: the combined review and its apply behind the game's protection with the
// selection table, the saved-state check and the diagnostic, the folder found by the running
// client (and its detection beside a change, which answers busy), the discovered and chosen
// folders, the launcher chosen in the dialog and opened as the desktop user, and the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge_harness.hpp"
#include "jar_files.hpp"
#include "lock_holder.hpp"
#include "velqora/platform/sim/restore_points.hpp"
#include "velqora/platform/sim/sim_shell.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/sodium_options.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;

// The folder constants carry no trailing backslash, because the path helpers append
// "\\options.txt" or "\\config\\..." to them. Replies and the saved root are compared with them as
// whole strings, so their spelling and case must stay equal to the notebook's.
constexpr const char* OFFICIAL = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft";
constexpr const char* INSTANCE = "C:\\Users\\maria\\AppData\\Roaming\\.sklauncher\\instances\\Fabric 1.20.1\\.minecraft";
// The expected answers are matched in full, so a change of wording or accent in a reply breaks
// these tests even when its behaviour stays the same.
constexpr const char* NO_PROTECTION = "Crie um ponto de restauração nesta proposta para liberar os ajustes do jogo.";
constexpr const char* OUTSIDE_OFFER = "Selecione apenas opções da proposta atual.";
constexpr const char* INVALID_SELECTION = "Seleção Minecraft inválida.";

// The fixture leaves build() to each test, because some must prepare the simulated machine first,
// with a restore point or launcher files. The helpers change the machine's processes, files and
// dialog answers, and the tests then look at replies, files and the bridge's own offers.
class MinecraftPage : public ::testing::Test {
public:
    MinecraftPage() : h("home-notebook") {
        // An empty inventory stands in for the hardware scan, so the analysis does not depend on
        // one here.
        h.options().analysis.inventory = [](const CancelToken&) { return Json::object(); };
        // The player chose the official folder before (the notebook has two).
        h.write_data_file("minecraft_options_location.json", Json{{"root", OFFICIAL}}.dump());
        // The client's process entry is kept before any test removes it; run_java() needs it to
        // bring the player back. With several javaw.exe entries the last one would be kept.
        const Json state = h.sim().read_state();
        for (const auto& p : state.at("processes")) {
            if (p.value("name", "") == "javaw.exe") client_ = p;
        }
    }
    // The bridge is taken down while the fixture's members still exist.
    ~MinecraftPage() override { h.destroy(); }

    // Binary mode keeps line endings as they are, so an equality check covers every byte. A file
    // that cannot be opened reads as an empty string, so two reads of a missing path compare
    // equal.
    std::string read(const std::string& path) {
        std::ifstream in(h.sim().host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Replaces the whole file and creates its parent folders first, since an output stream does
    // not make them. The temporary stream closes at the end of its statement, so the bytes are on
    // disk when the helper returns.
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = h.sim().host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    static std::string options(const char* folder) { return std::string(folder) + "\\options.txt"; }
    void close_java() {
        // The loop walks its own copy of the state, so removing processes from the machine does
        // not disturb the iteration.
        const Json state = h.sim().read_state();
        for (const auto& p : state.at("processes")) {
            const std::string name = p.value("name", "");
            if (name == "javaw.exe" || name == "java.exe") h.sim().remove_process(p.at("pid").get<std::uint32_t>());
        }
    }
    // The player's client again, with `arguments` instead of its own.
    void run_java(const std::string& arguments) {
        // The copied entry keeps its old pid, so the earlier process has to go first or two
        // entries would share one. This also leaves a single Java process for the folder detection
        // to look at.
        close_java();
        h.sim().update_state([&](Json& state) {
            // Only the arguments are replaced. The process name stays that of the saved client,
            // javaw.exe, even when the new command line begins with java.exe.
            Json p = client_;
            p["arguments"] = arguments;
            state["processes"].push_back(p);
            return true;
        });
    }
    // The quotes around the game folder are needed because INSTANCE has a space in "Fabric
    // 1.20.1"; without them the path would split into two arguments.
    void run_client_in(const std::string& folder) {
        run_java("javaw.exe -Xmx2G net.minecraft.client.main.Main --version 1.20.1 --gameDir \"" + folder +
                 "\" --assetsDir C:\\assets");
    }
    // The answers are used in order, one for each dialog opened: null is a cancelled dialog and an
    // array holds the chosen paths. A test must queue as many as the dialogs it opens.
    void answer_dialogs(const Json& answers) {
        h.sim().update_state([&](Json& state) {
            state["file_dialog_answers"] = answers;
            return true;
        });
    }
    // A null preference is still sent as an argument, so the request receives [null] and not an
    // empty list.
    Json analyze(const Json& preferences = nullptr) { return h.call("analyze_minecraft", Json::array({preferences})); }
    // A null selection means the default one, which takes the offered rows. It differs from an
    // empty array, which is a valid choice of nothing and writes no file.
    Json apply(const Json& result, const Json& selected = nullptr, const Json& consent = true) {
        return h.call("apply_minecraft", Json::array({result.at("id"), consent, selected}));
    }
    // Gives the consent that lets the apply go on without a restore point. It comes after
    // analyze(), since its reply names the proposal it was given for.
    Json approve() { return h.call("authorize_local_backups", Json::array({"minecraft", nullptr, true})); }
    // Leaves the machine with a single restore point made 3600 seconds before the simulated
    // present. The tests call it before build(), and their apply then needs no approve().
    void recent_point() {
        h.sim().update_state([&](Json& s) {
            s["system_restore"]["enabled"] = true;
            s["system_restore"]["points"] = Json::array(
                {{{"sequence", 7},
                  {"description", "Windows Update"},
                  {"type", "APPLICATION_INSTALL"},
                  {"creation_time", platform::sim::wmi_date(h.sim().clock().utc_now() - std::chrono::seconds(3600))}}});
            return true;
        });
    }
    // The official folder's options applied with the default selection.
    void applied() {
        // Java is closed first because a running client's folder would be selected by the analysis
        // in place of the saved one.
        close_java();
        const Json result = data_of(analyze());
        data_of(approve());
        // A fatal assertion returns only from this helper, so the calling test goes on after a
        // failure here. It also requires the helper to return void.
        ASSERT_FALSE(data_of(apply(result)).empty());
    }

    BridgeHarness h;
    Json client_;
};

TEST_F(MinecraftPage, TheApplyWaitsForTheGamesProtection) {
    h.build();
    close_java();
    // The bytes are taken before the first request, so the comparison after the refusal shows that
    // neither the analysis nor the refused apply touched the file.
    const std::string original = read(options(OFFICIAL));
    const Json result = data_of(analyze());
    EXPECT_EQ(result.at("folder"), OFFICIAL);
    EXPECT_FALSE(result.contains("point_confirmed"));
    ASSERT_FALSE(result.at("rows").empty());
    // The refusal does not use up the offer: the same result is applied again after the approval
    // and succeeds.
    EXPECT_EQ(error_of(apply(result)), NO_PROTECTION);
    EXPECT_EQ(read(options(OFFICIAL)), original);

    EXPECT_EQ(data_of(approve()).at("id"), result.at("id"));
    const Json rows = data_of(apply(result));
    // With no selection given, each offered row comes back as an applied row.
    EXPECT_EQ(rows.size(), result.at("rows").size());
    EXPECT_EQ(rows[0].at("status"), "done");
    EXPECT_NE(read(options(OFFICIAL)), original);
    // The offer is used: another apply of it is refused by the adapter.
    EXPECT_EQ(error_of(apply(result)), "Prévia expirada. Analise novamente.");
}

// Refused selections must cost the player nothing: the file stays as it was and the proposal stays
// usable, which the last apply of the test proves by succeeding with the same id.
TEST_F(MinecraftPage, TheSelectionHoldsOnlyKeysOfTheCurrentProposal) {
    h.build();
    close_java();
    const Json result = data_of(analyze());
    data_of(approve());
    const std::string first = result.at("rows")[0].at("id");
    const std::string original = read(options(OFFICIAL));
    // The first three cases are malformed: a bare string, a repeated key and a number among the
    // keys. The last two are well-formed lists naming a key that was not offered, and one such key
    // refuses the list even beside an offered one.
    const struct {
        Json selected;
        const char* answer;
    } cases[] = {
        {"renderDistance", INVALID_SELECTION},
        {Json::array({first, first}), INVALID_SELECTION},
        {Json::array({first, 3}), INVALID_SELECTION},
        {Json::array({"lang"}), OUTSIDE_OFFER},
        // No companion mod proposed anything in this folder.
        {Json::array({first, "sodium_use_entity_culling"}), OUTSIDE_OFFER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(apply(result, c.selected)), c.answer) << c.selected.dump();
        EXPECT_EQ(read(options(OFFICIAL)), original) << c.selected.dump();
    }
    // An empty selection writes nothing and gives no rows.
    EXPECT_EQ(data_of(apply(result, Json::array())), Json::array());
    EXPECT_EQ(read(options(OFFICIAL)), original);
    // The earlier refusals and the empty selection left the offer open, so one key can still be
    // applied and gives exactly one row.
    const Json rows = data_of(apply(result, Json::array({first})));
    EXPECT_EQ(rows.size(), 1u);
}

TEST_F(MinecraftPage, AReduceVramAnalysisHasNoModPart) {
    h.build();
    close_java();
    const Json result = data_of(analyze(Json{{"reduce_vram", true}}));
    // Both sides are checked, the reply sent to the page and the offer kept by the bridge, so that
    // a later apply finds no mod part to write.
    EXPECT_FALSE(result.contains("mods"));
    EXPECT_FALSE(h.api().offers().minecraft_mod_offer.has_value());
}

// The times show that the offer is renewed and not just left alone. The apply comes 200 + 250 =
// 450 seconds after the analysis, past the 300 allowed, but only 250 seconds after the point
// request.
TEST_F(MinecraftPage, APointForTheGameBindsAndRenewsItsOffer) {
    recent_point();
    h.build();
    close_java();
    const Json result = data_of(analyze());
    EXPECT_EQ(result.at("point_confirmed"), true);
    EXPECT_EQ(result.at("point_valid_seconds"), 300);
    h.advance_clock(200);
    // The recent point already serves, so the request confirms it and reports it as verified. Its
    // other effect is to set the offer's time to the present, checked below.
    const Json point = data_of(h.call("create_restore_point", Json::array({"minecraft"})));
    EXPECT_EQ(point.at("already_verified"), true);
    EXPECT_EQ(h.api().minecraft().offer->at, h.monotonic());
    h.advance_clock(250);
    EXPECT_EQ(data_of(apply(result))[0].at("status"), "done");
}

TEST_F(MinecraftPage, TheRunningClientsFolderIsSelectedBeforeTheAnalysis) {
    h.build();
    // The constructor saved OFFICIAL as the chosen folder, so the analysis has to replace that
    // choice to answer with INSTANCE.
    run_client_in(INSTANCE);
    const Json result = data_of(analyze());
    EXPECT_EQ(result.at("folder"), INSTANCE);
    // The stored file is read as well as the reply, because the switch has to outlast this one
    // analysis.
    EXPECT_EQ(Json::parse(*h.read_data_file("minecraft_options_location.json")).at("root"), INSTANCE);
}

// One applied record in OFFICIAL is checked against four situations in turn: Java closed, Java
// without a game folder, the client in the same folder, and the client in another. The record does
// not change between them; only the process does.
TEST_F(MinecraftPage, VerifyAnswersUnconfirmedWhileJavaRunsWithoutAClientFolder) {
    h.build();
    applied();
    const Json closed = data_of(h.call("verify_minecraft"));
    EXPECT_EQ(closed.at("state"), "saved");
    EXPECT_EQ(closed.at("java_running"), false);

    // This command line has no --gameDir, so Java is seen running but nothing tells which folder
    // it uses.
    run_java("java.exe -jar C:\\Tools\\servidor-local.jar");
    const Json unsure = data_of(h.call("verify_minecraft"));
    EXPECT_EQ(unsure.at("state"), "unconfirmed");
    EXPECT_EQ(unsure.at("java_running"), true);
    EXPECT_EQ(unsure.at("active_confirmed"), false);

    run_client_in(OFFICIAL);
    const Json confirmed = data_of(h.call("verify_minecraft"));
    EXPECT_EQ(confirmed.at("state"), "saved");
    EXPECT_EQ(confirmed.at("active_folder"), OFFICIAL);
    EXPECT_EQ(confirmed.at("active_confirmed"), true);

    run_client_in(INSTANCE);
    EXPECT_EQ(data_of(h.call("verify_minecraft")).at("state"), "different_folder");

    const Json diagnostic = data_of(h.call("minecraft_diagnostic"));
    // The diagnostic follows the running client for the active folder and the options file, while
    // its analysis part still names OFFICIAL, where the last analysis was made.
    EXPECT_EQ(diagnostic.at("options_file"), options(INSTANCE));
    EXPECT_EQ(diagnostic.at("active_folder"), INSTANCE);
    EXPECT_EQ(diagnostic.at("running"), true);
    EXPECT_EQ(diagnostic.at("analysis").at("folder"), OFFICIAL);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(diagnostic.at("current")[0], (Json{{"title", "Distância de renderização"}, {"value", "12 chunks"}}));
}

TEST_F(MinecraftPage, TheDetectionSwitchesOnlyWhenNothingIsPending) {
    h.build();
    close_java();
    // With Java closed there is no command line to read, so the answer is an error and the saved
    // folder is not offered as a guess.
    EXPECT_EQ(error_of(h.call("detect_active_minecraft_folder")),
              "Não consegui confirmar o diretório da instância em execução. Abra a instância correta até o menu "
              "principal e tente novamente. Não vou presumir que a pasta selecionada é a pasta ativa.");

    run_client_in(OFFICIAL);
    const Json same = data_of(h.call("detect_active_minecraft_folder"));
    // When the client already uses the saved folder the detection still reports it as selected;
    // matches_selected tells this case from a real switch, where it is false.
    EXPECT_EQ(same.at("matches_selected"), true);
    EXPECT_EQ(same.at("selected_automatically"), true);

    run_client_in(INSTANCE);
    const Json switched = data_of(h.call("detect_active_minecraft_folder"));
    EXPECT_EQ(switched.at("folder"), INSTANCE);
    EXPECT_EQ(switched.at("matches_selected"), false);
    EXPECT_EQ(switched.at("message"),
              "Diretório real da instância identificado e selecionado. Feche o Minecraft e clique em Analisar "
              "novamente antes de aplicar.");
    EXPECT_EQ(Json::parse(*h.read_data_file("minecraft_options_location.json")).at("root"), INSTANCE);

    // A record of the instance waits for restoration: a client in the official folder changes nothing.
    close_java();
    // The detection above saved INSTANCE, so this analysis and the record it leads to belong to
    // the instance and not to OFFICIAL.
    const Json result = data_of(analyze());
    data_of(approve());
    data_of(apply(result));
    const std::string location = *h.read_data_file("minecraft_options_location.json");
    run_client_in(OFFICIAL);
    EXPECT_EQ(error_of(h.call("detect_active_minecraft_folder")),
              "O Minecraft aberto usa outra pasta, mas há uma restauração pendente na instalação anterior. Restaure "
              "primeiro a instalação anterior; depois detecte novamente a instância ativa. Nenhuma pasta foi trocada.");
    // The whole text of the location file is compared, so even a rewrite with the same root but
    // other content would show.
    EXPECT_EQ(*h.read_data_file("minecraft_options_location.json"), location);
}

// The detection runs without the lock; its selection would race an apply on the selected folder,
// so it never waits for the lock and answers busy while a change holds it.
TEST_F(MinecraftPage, TheDetectionsSelectionAnswersBusyBesideAChange) {
    h.build();
    run_client_in(INSTANCE);
    {
        // The holder keeps the bridge's lock, as a running apply would, until the end of this
        // block.
        Holder apply(h.api(), "apply_minecraft");
        const Json reply = h.call("detect_active_minecraft_folder");
        EXPECT_EQ(reply.value("code", ""), "busy") << reply.dump();
        // The busy answer must leave the saved folder alone, or the change in progress would find
        // its folder switched under it.
        EXPECT_EQ(Json::parse(*h.read_data_file("minecraft_options_location.json")).at("root"), OFFICIAL);
        // Looking needs no lock: the folder already selected is confirmed beside the change.
        run_client_in(OFFICIAL);
        EXPECT_EQ(data_of(h.call("detect_active_minecraft_folder")).at("matches_selected"), true);
        // The check also answers beside the change. Nothing was applied in this test, so there is
        // no record to compare.
        EXPECT_EQ(data_of(h.call("verify_minecraft")).at("state"), "unregistered");
    }
    // The same detection that was busy succeeds once the block has ended, so the refusal left
    // nothing behind.
    run_client_in(INSTANCE);
    EXPECT_EQ(data_of(h.call("detect_active_minecraft_folder")).at("folder"), INSTANCE);
}

TEST_F(MinecraftPage, FoldersAreChosenFromTheDiscoveryOrTheDialog) {
    h.build();
    close_java();
    // The argument is a strict boolean: true looks for installations and false opens the folder
    // dialog, and the number 1 is not taken for true.
    EXPECT_EQ(error_of(h.call("select_minecraft_folder", Json::array({1}))), "Escolha de pasta inválida.");
    const Json offered = data_of(h.call("select_minecraft_folder", Json::array({true})));
    ASSERT_EQ(offered.at("selected"), false);
    ASSERT_EQ(offered.at("choices").size(), 2u);
    EXPECT_EQ(offered.at("message"), "Escolha a instalação que você usa no launcher.");
    for (const auto& c : offered.at("choices")) EXPECT_EQ(c.at("id").get<std::string>().size(), 24u) << c.dump();
    // Each discovery replaces the previous choices, so an id from the first list expires with the
    // second, although the same folders are offered again.
    const Json older = offered.at("choices")[0].at("id");
    const Json renewed = data_of(h.call("select_minecraft_folder", Json::array({true})));
    EXPECT_EQ(error_of(h.call("select_minecraft_candidate", Json::array({older}))),
              "Seleção expirada. Localize as instalações novamente.");
    // If the instance were not offered, this would stay null and the lookup of its id would throw,
    // which fails the test.
    Json pick;
    for (const auto& c : renewed.at("choices")) {
        if (c.at("folder") == INSTANCE) pick = c;
    }
    const Json chosen = data_of(h.call("select_minecraft_candidate", Json::array({pick.at("id")})));
    EXPECT_EQ(chosen.at("folder"), INSTANCE);
    // The choices go with a selection.
    EXPECT_EQ(error_of(h.call("select_minecraft_candidate", Json::array({pick.at("id")}))),
              "Seleção expirada. Localize as instalações novamente.");

    // The running client's folder is the only one that counts.
    run_client_in(OFFICIAL);
    EXPECT_EQ(data_of(h.call("select_minecraft_folder", Json::array({true}))).at("folder"), OFFICIAL);

    // Three dialogs follow in this order: cancelled, two folders and one folder. Only a single
    // folder is accepted; two are refused and not cut down to the first.
    answer_dialogs(Json::array({nullptr, Json::array({INSTANCE, OFFICIAL}), Json::array({INSTANCE})}));
    EXPECT_EQ(data_of(h.call("select_minecraft_folder", Json::array({false}))),
              (Json{{"selected", false}, {"message", "Seleção cancelada. Nenhuma opção do jogo foi alterada."}}));
    EXPECT_EQ(error_of(h.call("select_minecraft_folder", Json::array({false}))), "Seleção de pasta inválida.");
    EXPECT_EQ(data_of(h.call("select_minecraft_folder", Json::array({false}))).at("folder"), INSTANCE);

    // While a record waits, no folder is chosen.
    close_java();
    // Java is closed beforehand, so the analysis stays on the folder picked in the dialog and its
    // record is the one that blocks the next choice.
    const Json result = data_of(analyze());
    data_of(approve());
    data_of(apply(result));
    EXPECT_EQ(error_of(h.call("select_minecraft_folder", Json::array({true}))),
              "Restaure as opções registradas antes de escolher outra instalação.");
}

// The requests depend on the order of the queued answers: a cancel, two files, a file of the wrong
// type, and the launcher. Each refusal uses up one answer, so adding a dialog call here means
// adding an answer in the same place.
TEST_F(MinecraftPage, TheLauncherIsChosenInTheDialogAndOpenedAsTheDesktopUser) {
    const std::string launcher = std::string(OFFICIAL) + "\\MinecraftLauncher.exe";
    // The files are put on the simulated disk before the bridge is built, so each path given by
    // the dialog exists.
    put(launcher, "MZ");
    put("C:\\Users\\maria\\Desktop\\jogar.bat", "@echo off");
    h.build();
    EXPECT_EQ(error_of(h.call("open_minecraft_launcher")), "Escolha seu launcher primeiro.");
    answer_dialogs(Json::array({nullptr, Json::array({launcher, launcher}), Json::array({"C:\\Users\\maria\\Desktop\\jogar.bat"}),
                                Json::array({launcher})}));
    EXPECT_EQ(data_of(h.call("select_minecraft_launcher")),
              (Json{{"message", "Seleção cancelada. Nenhum programa foi aberto."}}));
    EXPECT_EQ(error_of(h.call("select_minecraft_launcher")), "Seleção inválida.");
    EXPECT_EQ(error_of(h.call("select_minecraft_launcher")),
              "Escolha o executável ou atalho do seu launcher (.exe ou .lnk).");
    EXPECT_EQ(data_of(h.call("select_minecraft_launcher")).at("name"), "MinecraftLauncher.exe");
    // The last recorded dialog belongs to the accepted choice; its filter and single selection are
    // what the player was shown.
    const Json dialog = h.sim().read_state().at("file_dialogs").back();
    EXPECT_EQ(dialog.at("filter"), "Launcher (*.exe;*.lnk)");
    EXPECT_EQ(dialog.at("multiple"), false);

    EXPECT_EQ(data_of(h.call("open_minecraft_launcher")).at("message"),
              "Abertura solicitada. No launcher, clique em Jogar na instalação otimizada.");
    const Json opened = platform::sim::SimShell::launches(h.sim()).back();
    // The launch goes through the desktop shell under the player's own account at medium
    // integrity, so the launcher does not inherit higher rights from this program.
    EXPECT_EQ(opened.at("how"), "desktop");
    EXPECT_EQ(opened.at("account"), "LAPTOP-K3F9H2UD\\maria");
    EXPECT_EQ(opened.at("integrity"), "medium");
    // A shell that does not take it is a failed request, pointed to the logs.
    h.sim().arm_fault(platform::sim::Fault{"fail_write", "shell:desktop_open", "", nullptr, 1, ""});
    // The raw reply is inspected here because the error's wording is not fixed by the test. It
    // must only fail and must not carry the success message.
    const Json failed = h.call("open_minecraft_launcher");
    EXPECT_EQ(failed.at("ok"), false);
    EXPECT_NE(failed.at("error"), "Abertura solicitada. No launcher, clique em Jogar na instalação otimizada.");

    h.destroy();
    // Built this way the bridge has no window to own a dialog, so the choice is refused with a
    // request to open one.
    h.build(false);
    EXPECT_EQ(error_of(h.call("select_minecraft_launcher")), "Abra a janela para escolher seu launcher.");
}

// The card's states come in order: available with no record, saved with Java closed, optimized
// with the client in the same folder, and review when the client, the file or the record no longer
// agrees.
TEST_F(MinecraftPage, TheCardFollowsTheRecordAndTheRunningClient) {
    h.build();
    close_java();
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "available");
    EXPECT_EQ(data_of(h.call("game_status", Json::array({"minecraft"}))), (Json{{"running", false}}));
    applied();
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "saved");
    run_client_in(OFFICIAL);
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "optimized");
    EXPECT_EQ(data_of(h.call("game_status", Json::array({"minecraft"}))), (Json{{"running", true}}));
    run_client_in(INSTANCE);
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "review");
    close_java();
    // A value changed outside the program.
    const std::string file = options(OFFICIAL);
    std::string bytes = read(file);
    const Json record = Json::parse(*h.read_data_file("minecraft_options.json"));
    // The key is taken from the record, so the edit hits an option the program itself changed; an
    // edit to another option would not test the record.
    const std::string key = record.at("changes").begin().key();
    // The newline and the colon make the match a whole key at the start of a line, so a longer key
    // ending in the same text is not hit.
    const auto at = bytes.find("\n" + key + ":");
    ASSERT_NE(at, std::string::npos);
    // The offset skips the newline, the key and the colon, which is the key's size plus 2. The
    // digit lands before the value, so 12 would become 112.
    bytes.insert(at + key.size() + 2, "1");
    put(file, bytes);
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "review");
    // A record that cannot be read.
    h.write_data_file("minecraft_options.json", "{");
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "review");
}

// ---- with Sodium in the official folder ----

const std::string SODIUM_TEXT =
    "{\n  \"performance\": {\n    \"animate_only_visible_textures\": false,\n    \"use_entity_culling\": true,\n"
    "    \"use_fog_occlusion\": false,\n    \"use_block_face_culling\": false\n  },\n  \"ui\": {\"scale\": 1.0}\n}";

// Adds the mod and its settings file to OFFICIAL before any test builds the bridge. The base
// constructor has already run, so the simulated machine is there to take the files.
class MinecraftWithSodium : public MinecraftPage {
public:
    MinecraftWithSodium() {
        // The metadata cache is not tied to one fixture, so it is emptied to keep an earlier
        // test's reading of a jar out of this one.
        services::sodium_options::clear_metadata_cache();
        put(std::string(OFFICIAL) + "\\mods\\sodium.jar", jars::mod_jar("sodium", "0.9.2+mc26.2"));
        put(sodium_file(), SODIUM_TEXT);
    }
    static std::string sodium_file() { return std::string(OFFICIAL) + "\\config\\sodium-options.json"; }
    // Divides the rows by the "sodium_" prefix of their ids: true returns the Sodium keys, false
    // the others. The order of the rows is kept, which the exact comparison in the next test
    // relies on.
    static Json split(const Json& result, bool sodium) {
        Json keys = Json::array();
        for (const auto& r : result.at("rows")) {
            if (r.at("id").get<std::string>().starts_with("sodium_") == sodium) keys.push_back(r.at("id"));
        }
        return keys;
    }
};

TEST_F(MinecraftWithSodium, OneReviewHoldsBothFiles) {
    h.build();
    close_java();
    const Json result = data_of(analyze());
    ASSERT_FALSE(split(result, false).empty());
    // Three of the four performance options are offered. The entity culling option is already true
    // in the prepared file, so it needs no change and gives no row.
    EXPECT_EQ(split(result, true), Json::array({"sodium_animate_only_visible_textures", "sodium_use_fog_occlusion",
                                                "sodium_use_block_face_culling"}));
    EXPECT_EQ(result.at("mods").at("supported"), true);
    // One id on the page stands for two offers. The bridge keeps the pair, the proposal's own id
    // and the Sodium adapter's id, so the apply can find both.
    const Json& bound = *h.api().offers().minecraft_mod_offer;
    EXPECT_EQ(bound.at("id"), result.at("id"));
    EXPECT_EQ(bound.at("mod_id"), h.api().sodium().offer->id);
    EXPECT_EQ(bound.at("changes"), true);
}

// Each selection writes only the files it names; a changed Sodium file stops both before either
// is written.
TEST_F(MinecraftWithSodium, TheApplyWritesOnlyWhatWasChosen) {
    h.build();
    close_java();
    const std::string options_before = read(options(OFFICIAL));
    const struct {
        const char* what;
        bool minecraft;
        bool sodium;
        // This hook runs between the approval and the apply, when the player could still change a
        // file by hand. An empty function means that nothing happens there.
        std::function<void()> meanwhile;
        const char* refusal;
    } cases[] = {
        {"Minecraft only", true, false, {}, nullptr},
        {"Sodium only", false, true, {}, nullptr},
        {"both", true, true, {}, nullptr},
        {"Sodium file changed", true, true, [&] { put(sodium_file(), SODIUM_TEXT + "\n"); },
         "Arquivo Sodium mudou. Analise novamente."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same Sodium text, and the restoration at the end of the loop
        // does the same for the game's options, so the cases do not depend on each other's values.
        put(sodium_file(), SODIUM_TEXT);
        const std::string sodium_before = read(sodium_file());
        const Json result = data_of(analyze());
        data_of(approve());
        Json selected = Json::array();
        for (const bool sodium : {false, true}) {
            if (!(sodium ? c.sodium : c.minecraft)) continue;
            const Json part = split(result, sodium);
            selected.insert(selected.end(), part.begin(), part.end());
        }
        if (c.meanwhile) c.meanwhile();
        // Read again after the hook, because a refused apply must keep the outside change and not
        // bring back the earlier text.
        const std::string sodium_now = read(sodium_file());
        const Json reply = apply(result, selected);
        if (c.refusal) {
            EXPECT_EQ(error_of(reply), c.refusal);
            EXPECT_EQ(read(options(OFFICIAL)), options_before);
            EXPECT_EQ(read(sodium_file()), sodium_now);
            // Earlier cases may have left a record, so its existence alone is no failure: it must
            // be missing or marked "restored". The && reads the file only when it exists.
            EXPECT_FALSE(h.data_file_exists("minecraft_options.json") &&
                         Json::parse(*h.read_data_file("minecraft_options.json")).value("state", "") != "restored");
            continue;
        }
        const Json rows = data_of(reply);
        std::size_t sodium_rows = 0;
        for (const auto& r : rows) sodium_rows += r.at("title").get<std::string>().starts_with("Sodium · ") ? 1 : 0;
        EXPECT_EQ(sodium_rows, c.sodium ? split(result, true).size() : 0u);
        EXPECT_EQ(rows.size() - sodium_rows, c.minecraft ? split(result, false).size() : 0u);
        // The comparison is against the flag, so it proves both directions: a chosen file did
        // change and a file not chosen did not.
        EXPECT_EQ(read(options(OFFICIAL)) != options_before, c.minecraft);
        EXPECT_EQ(read(sodium_file()) != sodium_before, c.sodium);
        EXPECT_FALSE(h.api().offers().minecraft_mod_offer.has_value());
        // While either record waits, no new review is made.
        if (c.sodium && !c.minecraft) {
            // The Sodium record alone is enough to refuse a new analysis, even though the game's
            // own options have nothing waiting.
            EXPECT_EQ(error_of(analyze()),
                      "Há opções Sodium pendentes. Confira Restauração antes de preparar outra proposta.");
            const Json saved = data_of(h.call("verify_minecraft"));
            EXPECT_EQ(saved.at("state"), "saved");
            EXPECT_EQ(saved.at("sodium_state"), "saved");
            EXPECT_EQ(saved.at("message"),
                      "Nenhum ajuste básico registrado nesta aplicação. As opções Sodium também continuam salvas.");
            EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "saved");
        }
        // The whole restoration is also what lets the next case analyze, since a waiting record
        // would refuse it.
        data_of(h.call("restore", Json::array({true})));
        EXPECT_EQ(read(options(OFFICIAL)), options_before);
        EXPECT_EQ(read(sodium_file()), sodium_before);
    }
}

TEST_F(MinecraftWithSodium, AChangedSodiumOptionIsReportedByTheCheckAndTheCard) {
    h.build();
    applied();
    EXPECT_EQ(data_of(h.call("verify_minecraft")).at("sodium_state"), "saved");
    std::string bytes = read(sodium_file());
    // The search expects the text exactly as the apply writes it, with one space after the colon.
    // The assertion stops the test if that layout changes, before replace() would throw on a
    // missing position.
    const auto at = bytes.find("\"use_fog_occlusion\": true");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, std::string("\"use_fog_occlusion\": true").size(), "\"use_fog_occlusion\": false");
    put(sodium_file(), bytes);
    const Json changed = data_of(h.call("verify_minecraft"));
    // Only the Sodium file was edited, yet the overall state turns to changed as well: one altered
    // file is enough.
    EXPECT_EQ(changed.at("state"), "changed");
    EXPECT_EQ(changed.at("sodium_state"), "changed");
    // Only the appended sentence is searched, leading space included, because the message begins
    // with a part about the basic options.
    EXPECT_NE(changed.at("message").get<std::string>().find(
                  " As opções Sodium mudaram: Sodium · ocultar terreno atrás da névoa. Confira Restauração."),
              std::string::npos)
        << changed.dump();
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "review");
}

// Both offers have to be renewed together. The apply comes 450 seconds after the analysis, so an
// offer left at its old time would be past the 300 seconds and stop the apply.
TEST_F(MinecraftWithSodium, APointForTheGameRenewsTheSodiumOfferToo) {
    recent_point();
    h.build();
    close_java();
    const Json result = data_of(analyze());
    EXPECT_EQ(result.at("point_confirmed"), true);
    h.advance_clock(200);
    data_of(h.call("create_restore_point", Json::array({"minecraft"})));
    EXPECT_EQ(h.api().minecraft().offer->at, h.monotonic());
    EXPECT_EQ(h.api().sodium().offer->at, h.monotonic());
    h.advance_clock(250);
    const Json rows = data_of(apply(result));
    // Sodium rows follow the game's own, and this is the title of the last key offered, so the
    // whole Sodium part was applied.
    EXPECT_EQ(rows.back().at("title"), "Sodium · ocultar faces de blocos");
    EXPECT_NE(read(sodium_file()), SODIUM_TEXT);
}

}  // namespace
}  // namespace velqora::testing
