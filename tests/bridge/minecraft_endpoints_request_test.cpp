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
#include "lock_holder.hpp"
#include "velqora/platform/sim/restore_points.hpp"
#include "velqora/platform/sim/sim_shell.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;

constexpr const char* OFFICIAL = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft";
constexpr const char* INSTANCE = "C:\\Users\\maria\\AppData\\Roaming\\.sklauncher\\instances\\Fabric 1.20.1\\.minecraft";
constexpr const char* NO_PROTECTION = "Crie um ponto de restauração nesta proposta para liberar os ajustes do jogo.";
constexpr const char* OUTSIDE_OFFER = "Selecione apenas opções da proposta atual.";
constexpr const char* INVALID_SELECTION = "Seleção Minecraft inválida.";

Json data_of(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("data", Json());
}

std::string error_of(const Json& reply) {
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    return reply.value("error", std::string());
}

class MinecraftPage : public ::testing::Test {
public:
    MinecraftPage() : h("home-notebook") {
        h.options().analysis.inventory = [](const CancelToken&) { return Json::object(); };
        // The player chose the official folder before (the notebook has two).
        h.write_data_file("minecraft_options_location.json", Json{{"root", OFFICIAL}}.dump());
        const Json state = h.sim().read_state();
        for (const auto& p : state.at("processes")) {
            if (p.value("name", "") == "javaw.exe") client_ = p;
        }
    }
    ~MinecraftPage() override { h.destroy(); }

    std::string read(const std::string& path) {
        std::ifstream in(h.sim().host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = h.sim().host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    static std::string options(const char* folder) { return std::string(folder) + "\\options.txt"; }
    void close_java() {
        const Json state = h.sim().read_state();
        for (const auto& p : state.at("processes")) {
            const std::string name = p.value("name", "");
            if (name == "javaw.exe" || name == "java.exe") h.sim().remove_process(p.at("pid").get<std::uint32_t>());
        }
    }
    // The player's client again, with `arguments` instead of its own.
    void run_java(const std::string& arguments) {
        close_java();
        h.sim().update_state([&](Json& state) {
            Json p = client_;
            p["arguments"] = arguments;
            state["processes"].push_back(p);
            return true;
        });
    }
    void run_client_in(const std::string& folder) {
        run_java("javaw.exe -Xmx2G net.minecraft.client.main.Main --version 1.20.1 --gameDir \"" + folder +
                 "\" --assetsDir C:\\assets");
    }
    void answer_dialogs(const Json& answers) {
        h.sim().update_state([&](Json& state) {
            state["file_dialog_answers"] = answers;
            return true;
        });
    }
    Json analyze(const Json& preferences = nullptr) { return h.call("analyze_minecraft", Json::array({preferences})); }
    Json apply(const Json& result, const Json& selected = nullptr, const Json& consent = true) {
        return h.call("apply_minecraft", Json::array({result.at("id"), consent, selected}));
    }
    Json approve() { return h.call("authorize_local_backups", Json::array({"minecraft", nullptr, true})); }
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
        close_java();
        const Json result = data_of(analyze());
        data_of(approve());
        ASSERT_FALSE(data_of(apply(result)).empty());
    }

    BridgeHarness h;
    Json client_;
};

TEST_F(MinecraftPage, TheApplyWaitsForTheGamesProtection) {
    h.build();
    close_java();
    const std::string original = read(options(OFFICIAL));
    const Json result = data_of(analyze());
    EXPECT_EQ(result.at("folder"), OFFICIAL);
    EXPECT_FALSE(result.contains("point_confirmed"));
    ASSERT_FALSE(result.at("rows").empty());
    EXPECT_EQ(error_of(apply(result)), NO_PROTECTION);
    EXPECT_EQ(read(options(OFFICIAL)), original);

    EXPECT_EQ(data_of(approve()).at("id"), result.at("id"));
    const Json rows = data_of(apply(result));
    EXPECT_EQ(rows.size(), result.at("rows").size());
    EXPECT_EQ(rows[0].at("status"), "done");
    EXPECT_NE(read(options(OFFICIAL)), original);
    // The offer is used: another apply of it is refused by the adapter.
    EXPECT_EQ(error_of(apply(result)), "Prévia expirada. Analise novamente.");
}

TEST_F(MinecraftPage, TheSelectionHoldsOnlyKeysOfTheCurrentProposal) {
    h.build();
    close_java();
    const Json result = data_of(analyze());
    data_of(approve());
    const std::string first = result.at("rows")[0].at("id");
    const std::string original = read(options(OFFICIAL));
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
    const Json rows = data_of(apply(result, Json::array({first})));
    EXPECT_EQ(rows.size(), 1u);
}

TEST_F(MinecraftPage, AReduceVramAnalysisHasNoModPart) {
    h.build();
    close_java();
    const Json result = data_of(analyze(Json{{"reduce_vram", true}}));
    EXPECT_FALSE(result.contains("mods"));
    EXPECT_FALSE(h.api().offers().minecraft_mod_offer.has_value());
}

TEST_F(MinecraftPage, APointForTheGameBindsAndRenewsItsOffer) {
    recent_point();
    h.build();
    close_java();
    const Json result = data_of(analyze());
    EXPECT_EQ(result.at("point_confirmed"), true);
    EXPECT_EQ(result.at("point_valid_seconds"), 300);
    h.advance_clock(200);
    const Json point = data_of(h.call("create_restore_point", Json::array({"minecraft"})));
    EXPECT_EQ(point.at("already_verified"), true);
    EXPECT_EQ(h.api().minecraft().offer->at, h.monotonic());
    h.advance_clock(250);
    EXPECT_EQ(data_of(apply(result))[0].at("status"), "done");
}

TEST_F(MinecraftPage, TheRunningClientsFolderIsSelectedBeforeTheAnalysis) {
    h.build();
    run_client_in(INSTANCE);
    const Json result = data_of(analyze());
    EXPECT_EQ(result.at("folder"), INSTANCE);
    EXPECT_EQ(Json::parse(*h.read_data_file("minecraft_options_location.json")).at("root"), INSTANCE);
}

TEST_F(MinecraftPage, VerifyAnswersUnconfirmedWhileJavaRunsWithoutAClientFolder) {
    h.build();
    applied();
    const Json closed = data_of(h.call("verify_minecraft"));
    EXPECT_EQ(closed.at("state"), "saved");
    EXPECT_EQ(closed.at("java_running"), false);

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
    EXPECT_EQ(diagnostic.at("options_file"), options(INSTANCE));
    EXPECT_EQ(diagnostic.at("active_folder"), INSTANCE);
    EXPECT_EQ(diagnostic.at("running"), true);
    EXPECT_EQ(diagnostic.at("analysis").at("folder"), OFFICIAL);
    EXPECT_EQ(diagnostic.at("current")[0], (Json{{"title", "Distância de renderização"}, {"value", "12 chunks"}}));
}

TEST_F(MinecraftPage, TheDetectionSwitchesOnlyWhenNothingIsPending) {
    h.build();
    close_java();
    EXPECT_EQ(error_of(h.call("detect_active_minecraft_folder")),
              "Não consegui confirmar o diretório da instância em execução. Abra a instância correta até o menu "
              "principal e tente novamente. Não vou presumir que a pasta selecionada é a pasta ativa.");

    run_client_in(OFFICIAL);
    const Json same = data_of(h.call("detect_active_minecraft_folder"));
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
    const Json result = data_of(analyze());
    data_of(approve());
    data_of(apply(result));
    const std::string location = *h.read_data_file("minecraft_options_location.json");
    run_client_in(OFFICIAL);
    EXPECT_EQ(error_of(h.call("detect_active_minecraft_folder")),
              "O Minecraft aberto usa outra pasta, mas há uma restauração pendente na instalação anterior. Restaure "
              "primeiro a instalação anterior; depois detecte novamente a instância ativa. Nenhuma pasta foi trocada.");
    EXPECT_EQ(*h.read_data_file("minecraft_options_location.json"), location);
}

// The detection runs without the lock; its selection would race an apply on the selected folder,
// so it never waits for the lock and answers busy while a change holds it.
TEST_F(MinecraftPage, TheDetectionsSelectionAnswersBusyBesideAChange) {
    h.build();
    run_client_in(INSTANCE);
    {
        Holder apply(h.api(), "apply_minecraft");
        const Json reply = h.call("detect_active_minecraft_folder");
        EXPECT_EQ(reply.value("code", ""), "busy") << reply.dump();
        EXPECT_EQ(Json::parse(*h.read_data_file("minecraft_options_location.json")).at("root"), OFFICIAL);
        // Looking needs no lock: the folder already selected is confirmed beside the change.
        run_client_in(OFFICIAL);
        EXPECT_EQ(data_of(h.call("detect_active_minecraft_folder")).at("matches_selected"), true);
        EXPECT_EQ(data_of(h.call("verify_minecraft")).at("state"), "unregistered");
    }
    run_client_in(INSTANCE);
    EXPECT_EQ(data_of(h.call("detect_active_minecraft_folder")).at("folder"), INSTANCE);
}

TEST_F(MinecraftPage, FoldersAreChosenFromTheDiscoveryOrTheDialog) {
    h.build();
    close_java();
    EXPECT_EQ(error_of(h.call("select_minecraft_folder", Json::array({1}))), "Escolha de pasta inválida.");
    const Json offered = data_of(h.call("select_minecraft_folder", Json::array({true})));
    ASSERT_EQ(offered.at("selected"), false);
    ASSERT_EQ(offered.at("choices").size(), 2u);
    EXPECT_EQ(offered.at("message"), "Escolha a instalação que você usa no launcher.");
    for (const auto& c : offered.at("choices")) EXPECT_EQ(c.at("id").get<std::string>().size(), 24u) << c.dump();
    const Json older = offered.at("choices")[0].at("id");
    const Json renewed = data_of(h.call("select_minecraft_folder", Json::array({true})));
    EXPECT_EQ(error_of(h.call("select_minecraft_candidate", Json::array({older}))),
              "Seleção expirada. Localize as instalações novamente.");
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

    answer_dialogs(Json::array({nullptr, Json::array({INSTANCE, OFFICIAL}), Json::array({INSTANCE})}));
    EXPECT_EQ(data_of(h.call("select_minecraft_folder", Json::array({false}))),
              (Json{{"selected", false}, {"message", "Seleção cancelada. Nenhuma opção do jogo foi alterada."}}));
    EXPECT_EQ(error_of(h.call("select_minecraft_folder", Json::array({false}))), "Seleção de pasta inválida.");
    EXPECT_EQ(data_of(h.call("select_minecraft_folder", Json::array({false}))).at("folder"), INSTANCE);

    // While a record waits, no folder is chosen.
    close_java();
    const Json result = data_of(analyze());
    data_of(approve());
    data_of(apply(result));
    EXPECT_EQ(error_of(h.call("select_minecraft_folder", Json::array({true}))),
              "Restaure as opções registradas antes de escolher outra instalação.");
}

TEST_F(MinecraftPage, TheLauncherIsChosenInTheDialogAndOpenedAsTheDesktopUser) {
    const std::string launcher = std::string(OFFICIAL) + "\\MinecraftLauncher.exe";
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
    const Json dialog = h.sim().read_state().at("file_dialogs").back();
    EXPECT_EQ(dialog.at("filter"), "Launcher (*.exe;*.lnk)");
    EXPECT_EQ(dialog.at("multiple"), false);

    EXPECT_EQ(data_of(h.call("open_minecraft_launcher")).at("message"),
              "Abertura solicitada. No launcher, clique em Jogar na instalação otimizada.");
    const Json opened = platform::sim::SimShell::launches(h.sim()).back();
    EXPECT_EQ(opened.at("how"), "desktop");
    EXPECT_EQ(opened.at("account"), "LAPTOP-K3F9H2UD\\maria");
    EXPECT_EQ(opened.at("integrity"), "medium");
    // A shell that does not take it is a failed request, pointed to the logs.
    h.sim().arm_fault(platform::sim::Fault{"fail_write", "shell:desktop_open", "", nullptr, 1, ""});
    const Json failed = h.call("open_minecraft_launcher");
    EXPECT_EQ(failed.at("ok"), false);
    EXPECT_NE(failed.at("error"), "Abertura solicitada. No launcher, clique em Jogar na instalação otimizada.");

    h.destroy();
    h.build(false);
    EXPECT_EQ(error_of(h.call("select_minecraft_launcher")), "Abra a janela para escolher seu launcher.");
}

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
    const std::string key = record.at("changes").begin().key();
    const auto at = bytes.find("\n" + key + ":");
    ASSERT_NE(at, std::string::npos);
    bytes.insert(at + key.size() + 2, "1");
    put(file, bytes);
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "review");
    // A record that cannot be read.
    h.write_data_file("minecraft_options.json", "{");
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("minecraft"), "review");
}

}  // namespace
}  // namespace velqora::testing
