// The manual game guidance (its rows from the RAM amount, the GPU names and the game-mode row)
// and the console guides' closed table of documentation pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/console_guides.hpp"
#include "velqora/services/game_config/manual_game_guidance.hpp"

namespace velqora::services {
namespace {

// The tests pass small JSON inputs to guidance and compare the returned rows by title and detail
// text, then look up documentation pages by id. The memory row is the one that comes and goes: a
// positive whole amount gives seven rows with it in third place, anything else tried here gives
// the six titles below. Two helpers read rows by title, so most checks do not depend on positions.
// The console checks walk the SOURCES table and then feed in ids that must end in a RefusalError.
const std::vector<std::string> SIX_TITLES = {"Energia", "Modo de Jogo", "Gráficos do jogo", "Monitor e limite de FPS",
                                             "Gravações e HAGS", "Inicialização e armazenamento"};
// Common ending of the graphics row: it stands alone when no adapter is reported and follows the
// adapter names otherwise.
const std::string GRAPHICS_ADVICE =
    "Comece com sombras e efeitos baixos. Ajuste texturas conforme a memória da placa; compare no mesmo lugar do jogo.";
const std::string GAME_MODE_PREFIX = "Configurações → Jogos → Modo de Jogo: ative se disponível. ";

std::vector<std::string> titles(const Json& rows) {
    std::vector<std::string> out;
    for (const Json& r : rows) out.push_back(r.at("title").get<std::string>());
    return out;
}

// Returns the detail of the first row with the title. A missing title records a failure and yields
// an empty text, so the test carries on and reports its other cases.
std::string detail(const Json& rows, const std::string& title) {
    for (const Json& r : rows) {
        if (r.at("title") == title) return r.at("detail").get<std::string>();
    }
    // ADD_FAILURE is used because the ASSERT macros need a function that returns void.
    ADD_FAILURE() << "no row " << title;
    return {};
}

// A null amount keeps the key in the record. The case of an absent key has to be built by hand.
Json hardware(Json ram, Json gpus = Json::array()) { return Json{{"ram_total_bytes", std::move(ram)}, {"gpus", std::move(gpus)}}; }

TEST(ManualGameGuidance, TheMemoryRowShowsTheAmountAndChoosesItsTextOnTheUnroundedAmount) {
    const std::string low =
        "Comece com distância de visão baixa e texturas baixas. Feche manualmente apps que não usa antes de jogar.";
    const std::string middle =
        "Comece com distância de visão moderada; reduza se houver travadas. Não reserve toda a RAM para o jogo.";
    const std::string high =
        "Não aumente todas as opções só pela quantidade de RAM. Compare distância de visão e texturas na mesma cena.";
    struct Case {
        Json bytes;
        const char* amount;
        // A reference to one of the three texts above, which outlive the table.
        const std::string& text;
    };
    // The amount shown is rounded but the text is chosen on the bytes: 8589934591 prints as 8.0
    // and still gets the low text, and 17179869183 prints as 16.0 with the middle one. The limits
    // of 8 and 16 GiB belong to the higher group. One byte is a known amount and prints as 0.0.
    const Case cases[] = {
        {Json(8589934592ull), "8.0", middle},
        {Json(8589934591ull), "8.0", low},
        {Json(4294967296ll), "4.0", low},
        {Json(17179869183ull), "16.0", middle},
        {Json(17179869184ull), "16.0", high},
        {Json(68719476736ull), "64.0", high},
        {Json(1), "0.0", low},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.dump());
        const Json rows = manual_game_guidance::guidance(hardware(c.bytes), Json::array(), nullptr);
        // ASSERT guards the index below, because reading past the end of a const JSON array is
        // undefined behaviour.
        ASSERT_EQ(rows.size(), 7u);
        EXPECT_EQ(rows[2]["title"], "Memória e distância de visão");
        EXPECT_EQ(detail(rows, "Memória e distância de visão"),
                  std::string("Foram detectados ") + c.amount + " GB de RAM. " + c.text);
    }
}

TEST(ManualGameGuidance, AnUnknownAmountOfMemoryLeavesTheMemoryRowOut) {
    // Null, missing, zero, negative, a fraction, a text and a boolean are no amount.
    for (const Json& hw : {hardware(nullptr), Json{{"gpus", Json::array()}}, hardware(0), hardware(-5),
                           hardware(8589934592.0), hardware("8589934592"), hardware(true), Json(), Json::array()}) {
        SCOPED_TRACE(hw.dump());
        // Comparing the whole title list also shows that the other rows keep their order and that
        // no placeholder takes the place of the memory row.
        EXPECT_EQ(titles(manual_game_guidance::guidance(hw, Json::array(), nullptr)), SIX_TITLES);
    }
}

TEST(ManualGameGuidance, TheGraphicsRowNamesTheReportedAdapters) {
    struct Case {
        Json gpus;
        std::string expected;
    };
    // Several names are joined with " · " and closed with a full stop before the advice. A null
    // list behaves like an empty one, without a dangling "GPU:" prefix.
    const Case cases[] = {
        {Json::array(), GRAPHICS_ADVICE},
        {nullptr, GRAPHICS_ADVICE},
        {Json::array({"NVIDIA GeForce RTX 4070 SUPER"}), "GPU: NVIDIA GeForce RTX 4070 SUPER. " + GRAPHICS_ADVICE},
        {Json::array({"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"}),
         "GPU: NVIDIA GeForce RTX 4070 SUPER · AMD Radeon(TM) Graphics. " + GRAPHICS_ADVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gpus.dump());
        EXPECT_EQ(detail(manual_game_guidance::guidance(hardware(nullptr, c.gpus), Json::array(), nullptr),
                         "Gráficos do jogo"),
                  c.expected);
    }
}

TEST(ManualGameGuidance, TheGameModeRowSaysAppliedOnlyForTheAlreadyStatus) {
    struct Case {
        Json settings;
        const char* ending;
    };
    // Both the id and the status must match in the same row: another setting with "already" does
    // not count, nor does game_mode with "ready". The second case puts the matching row last, so
    // its position does not matter. Null settings are read as none.
    const Case cases[] = {
        {Json::array({Json{{"id", "game_mode"}, {"status", "already"}}}), "Já está aplicado neste PC."},
        {Json::array({Json{{"id", "mouse_acceleration"}, {"status", "already"}}, Json{{"id", "game_mode"}, {"status", "already"}}}),
         "Já está aplicado neste PC."},
        {Json::array({Json{{"id", "game_mode"}, {"status", "ready"}}}), "Confira a opção no seu Windows."},
        {Json::array({Json{{"id", "mouse_acceleration"}, {"status", "already"}}}), "Confira a opção no seu Windows."},
        {Json::array(), "Confira a opção no seu Windows."},
        {nullptr, "Confira a opção no seu Windows."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        EXPECT_EQ(detail(manual_game_guidance::guidance(hardware(nullptr), c.settings, nullptr), "Modo de Jogo"),
                  GAME_MODE_PREFIX + c.ending);
    }
}

TEST(ManualGameGuidance, TheMainsStateChangesNoRow) {
    const Json hw = hardware(17179869184ull, Json::array({"Intel(R) Iris(R) Xe Graphics"}));
    const Json settings = Json::array({Json{{"id", "game_mode"}, {"status", "already"}}});
    // The answer for true is the reference, and whole row arrays are compared for false and null,
    // so a difference in any row would show.
    const Json on_mains = manual_game_guidance::guidance(hw, settings, true);
    EXPECT_EQ(manual_game_guidance::guidance(hw, settings, false), on_mains);
    EXPECT_EQ(manual_game_guidance::guidance(hw, settings, nullptr), on_mains);
    EXPECT_EQ(detail(on_mains, "Energia"),
              "Use Equilibrado. Na bateria, mantenha economia; na tomada, compare a estabilidade antes de mudar.");
}

TEST(ConsoleGuides, EveryIdOpensASecurePageOfItsMaker) {
    for (const auto& [id, address] : console_guides::SOURCES) {
        SCOPED_TRACE(std::string(id));
        const std::string page = console_guides::documentation(std::string(id));
        EXPECT_EQ(page, address);
        // The id prefix alone picks the host rule, so a new table entry whose id starts with "ps"
        // is held to the first host.
        const bool playstation = id.starts_with("ps");
        // The search starts at position 8, just past the secure scheme and its slashes, and so
        // finds the slash that ends the host. Keeping that slash makes the comparison cover the
        // scheme and the complete host name.
        const std::string host = page.substr(0, page.find('/', 8) + 1);
        if (playstation) {
            EXPECT_EQ(host, "https://www.playstation.com/");
        } else {
            EXPECT_TRUE(host == "https://support.xbox.com/" || host == "https://news.xbox.com/") << host;
        }
    }
    EXPECT_EQ(console_guides::documentation("ps5_video"),
              "https://www.playstation.com/pt-br/support/hardware/ps5-4k-resolution-guide/");
}

TEST(ConsoleGuides, AnythingButAnExactIdIsRefused) {
    // Case and trailing spaces are not normalised, and a valid id wrapped in an array is refused
    // as well. Values that are not text must give the same refusal, not a JSON type error.
    for (const Json& id : {Json("PS5_VIDEO"), Json("ps5_video "), Json(""), Json(5), Json(nullptr), Json(true),
                           Json::array({"ps5_video"})}) {
        SCOPED_TRACE(id.dump());
        try {
            (void)console_guides::documentation(id);
            // Reached when the call returns normally. An exception of another type passes the
            // handler and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const RefusalError& e) {
            EXPECT_STREQ(e.what(), "Orientação de console não reconhecida.");
        }
    }
}

}  // namespace
}  // namespace velqora::services
