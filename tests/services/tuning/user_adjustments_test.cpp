/*
 * Checks the merged catalogue of user adjustments and the dispatcher that reads, writes and backs
 * up those settings on a simulated Windows machine. The catalogue tests need no machine: they
 * compare rows, valid values and labels with tables written out here. The machine tests share a
 * fixture whose start() opens an image and builds the settings object on it; a test then prepares
 * the machine or arms a fault, calls the settings object, and looks at the machine directly to see
 * what really happened. Refusals are compared by their exact sentence, caught by refusal(), and
 * refused writes are mostly followed by a check that the stored state did not move.
 */
#include "velqora/services/tuning/user_adjustments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_system_parameters.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/services/tuning/additional_user_settings.hpp"
#include "velqora/services/tuning/explorer_preferences.hpp"
#include "velqora/services/tuning/gaming_registry.hpp"
#include "velqora/services/tuning/machine_policies.hpp"
#include "velqora/services/tuning/user_windows_preferences.hpp"

namespace velqora::testing {
namespace {

namespace ua = services::user_adjustments;
namespace spi = platform::spi;
using platform::Hive;
using platform::RegRead;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;

// Path below the current user's hive, without the hive name; the fault target in the write-refusal
// test has to put HKCU in front of it.
constexpr const char* GAME_BAR = "Software\\Microsoft\\GameBar";
constexpr const char* GAME_MODE_VALUE = "AutoGameModeEnabled";
// Shared by two sources: the own row game_mode and the rows of the Explorer block, which get it
// during the merge. A change of this text has to match both.
constexpr const char* CATEGORY = "Preferências experimentais — escolha manual";

// Whether a backend module owns the row (every row but the sixteen own ones).
bool backend_row(const std::string& name) {
    // Own rows are found by exclusion. A backend module left out of this condition would have its
    // rows taken for own ones, and the count check against OWN_ROWS would fail.
    return services::additional_user_settings::is_row(name) || services::machine_policies::policy(name) ||
           ua::is_gaming_registry(name) || services::explorer_preferences::field(name) ||
           services::user_windows_preferences::field(name);
}

// The sentence of the AdjustmentError that `body` raises; empty when it raises none.
std::string refusal(const std::function<void()>& body) {
    // Only AdjustmentError is turned into text. Any other exception passes through and fails the
    // test, so a refusal of the wrong kind cannot be mistaken for the expected one.
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// ------------------------------------------------------------------ catalogue

struct RowCase {
    const char* name;
    const char* title;
    // The value the adjustment writes when applied. For most rows 0 means the effect is off, but
    // for game_mode and disable_overlapped_content the target is 1, and for menu_show_delay it is
    // 200 milliseconds.
    int target;
    Json flags;  // every field but title, description and target, in the row's order
};

// The own rows in catalogue order, around the backend blocks.
const std::vector<RowCase> OWN_ROWS = {
    {"disable_overlapped_content", "Reduzir fundos sobrepostos em apps compatíveis", 1,
     Json{{"optional", true}, {"manual_only", true}}},
    {"gradient_captions", "Simplificar cores dos títulos de janelas clássicas", 0,
     Json{{"optional", true}, {"manual_only", true}}},
    {"menu_show_delay", "Reduzir espera dos submenus para 200 ms", 200,
     Json{{"minimum", 0}, {"maximum", 10000}, {"optional", true}, {"manual_only", true}}},
    {"game_mode", "Ativar Modo de Jogo", 1, Json{{"experimental", true}, {"category", CATEGORY}}},
    {"window_animation", "Reduzir animação de janelas do Windows", 0, Json::object()},
    {"menu_animation", "Reduzir animação de menus do Windows", 0, Json::object()},
    {"client_animation", "Reduzir animações em controles do Windows", 0, Json::object()},
    {"combo_animation", "Simplificar abertura de listas do Windows", 0, Json::object()},
    {"tooltip_animation", "Simplificar dicas de botões do Windows", 0, Json::object()},
    {"selection_fade", "Reduzir efeito ao selecionar menus", 0, Json::object()},
    {"list_smooth_scroll", "Simplificar rolagem de listas do Windows", 0, Json{{"optional", true}}},
    {"drag_full_windows", "Simplificar o arraste de janelas", 0, Json::object()},
    {"menu_shadow", "Retirar sombras de menus compatíveis", 0, Json::object()},
    {"cursor_shadow", "Desativar sombra do ponteiro", 0, Json::object()},
    {"menu_fade", "Reduzir fade dos menus", 0, Json{{"optional", false}, {"manual_only", true}}},
    {"tooltip_fade", "Reduzir fade das dicas", 0, Json{{"optional", false}, {"manual_only", true}}},
};

// Rebuilds each own row as JSON from the table and compares the serialised text, so that an extra,
// missing or reordered field fails, not just a wrong value.
TEST(UserAdjustmentCatalogue, OwnRowsComeInOrderWithExactlyTheirFields) {
    // The own rows of the merged catalogue, the backend blocks between them left out.
    std::vector<ua::Spec> specs;
    for (const auto& spec : ua::SPECS()) {
        if (!backend_row(spec.name)) specs.push_back(spec);
    }
    // Stops the test on a different count, because the loop uses the same index for both lists and
    // would otherwise read past the end of OWN_ROWS.
    ASSERT_EQ(specs.size(), OWN_ROWS.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const RowCase& c = OWN_ROWS[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(specs[i].name, c.name);
        Json expected = Json::object();
        expected["title"] = c.title;
        // The description is copied from the row under test, so the comparison below says nothing
        // about its text. Only its length and its final full stop are checked here; a later test
        // compares three descriptions word for word.
        expected["description"] = specs[i].row.value("description", "");
        expected["target"] = c.target;
        // The flags are appended after the three common fields, in table order. For
        // menu_show_delay this gives title, description, target, minimum, maximum, optional,
        // manual_only.
        for (auto it = c.flags.begin(); it != c.flags.end(); ++it) expected[it.key()] = it.value();
        // Same members in the same order: a flag a row does not carry is absent, not false.
        EXPECT_EQ(specs[i].row.dump(), expected.dump());
        const std::string description = specs[i].row.value("description", "");
        // size() counts bytes, not letters; an accented letter takes two bytes in UTF-8.
        EXPECT_GT(description.size(), 40u);
        EXPECT_EQ(description.back(), '.');
        EXPECT_EQ(ua::spec(c.name)->dump(), specs[i].row.dump());
        EXPECT_TRUE(ua::valid_value(c.name, specs[i].row["target"])) << "the target is one of the row's values";
    }
}

// Walks the catalogue with one running index: fourteen own rows, then the five backend blocks,
// then the two last own rows. A block that moves, grows or loses a row shifts all that follows and
// shows up at the first row that no longer matches.
TEST(UserAdjustmentCatalogue, BackendBlocksFollowTheLeadingOwnRowsInTheirOrder) {
    const auto& specs = ua::SPECS();
    // 206 is 14 leading own rows, 190 backend rows and 2 closing own rows. Three blocks are
    // counted below as 61, 31 and 13, together 105, so machine policies and gaming registry share
    // the other 85.
    ASSERT_EQ(specs.size(), 206u);
    struct Block {
        const char* name;
        std::vector<ua::Spec> rows;
        bool experimental;  // marked experimental with the shared category by the merge
    };
    // Takes a block of any row type that has a name and a row, and turns it into the catalogue's
    // own type, so that the five modules fit in one list.
    const auto copy = [](const auto& block) {
        std::vector<ua::Spec> out;
        for (const auto& row : block) out.push_back({row.name, row.row});
        return out;
    };
    const std::vector<Block> blocks = {
        {"browser and input", copy(services::additional_user_settings::SPECS()), false},
        {"machine policies", copy(services::machine_policies::SPECS()), false},
        {"gaming registry", copy(services::gaming_registry::SPECS()), false},
        {"Explorer", copy(services::explorer_preferences::SPECS()), true},
        {"account", copy(services::user_windows_preferences::SPECS()), false},
    };
    // The sixteen own rows less menu_fade and tooltip_fade, which stand after the backend blocks.
    constexpr std::size_t LEADING = 14;
    std::size_t at = LEADING;
    for (const auto& block : blocks) {
        SCOPED_TRACE(block.name);
        for (const auto& row : block.rows) {
            SCOPED_TRACE(row.name);
            // Guards the index before specs[at] is used; a catalogue shorter than its blocks ends
            // the test here instead of reading out of bounds.
            ASSERT_LT(at, specs.size());
            EXPECT_EQ(specs[at].name, row.name);
            // The expected row starts as the module's own row. Only the Explorer block gains
            // fields in the merge; rows of the other blocks must arrive unchanged.
            Json expected = row.row;
            if (block.experimental) {
                expected["experimental"] = true;
                expected["category"] = CATEGORY;
            }
            EXPECT_EQ(specs[at].row, expected);
            // Compares addresses, not contents: spec() must hand out a pointer into the list that
            // SPECS() returns, so both calls have to refer to the same stored catalogue and not to
            // copies.
            EXPECT_EQ(ua::spec(row.name), &specs[at].row);
            ++at;
        }
    }
    EXPECT_EQ(blocks[0].rows.size(), 61u);
    EXPECT_EQ(blocks[3].rows.size(), 31u);
    EXPECT_EQ(blocks[4].rows.size(), 13u);
    EXPECT_EQ(specs[LEADING - 1].name, "cursor_shadow");
    EXPECT_EQ(specs[at].name, "menu_fade");
    // After the last block the index is 14 + 190 = 204, which leaves exactly menu_fade and
    // tooltip_fade to reach 206.
    EXPECT_EQ(at + 2, specs.size());
    // An experiment's original is its number; absent reads as not configured.
    EXPECT_EQ(ua::original_label("foreground_scheduling", 24), "24");
    // A policy's original is labelled as a local policy; absent as not configured.
    EXPECT_EQ(ua::original_label("delivery_bandwidth", 50), "política local 50");
    EXPECT_EQ(ua::original_label("privacy_camera", nullptr), "política não configurada");
    // Null is a valid value for a policy, where it stands for not configured. It is not valid for
    // game_mode or the system parameter rows tried in the value table.
    EXPECT_TRUE(ua::valid_value("privacy_camera", nullptr));
    EXPECT_FALSE(ua::valid_value("privacy_camera", 3));
}

// Compares the full text of three descriptions. The pieces of each literal are joined without
// anything between them, so the space at the end of a piece is part of the expected sentence.
TEST(UserAdjustmentCatalogue, DescriptionsAreTheUsersText) {
    EXPECT_EQ(ua::spec("game_mode")->at("description"),
              "Usa o modo de jogos do Windows. Pode ajudar na consistência, mas o resultado depende do PC e do jogo. "
              "Reabra o jogo após alterar.");
    EXPECT_EQ(ua::spec("cursor_shadow")->at("description"),
              "Retira somente a sombra visual do mouse. O ponteiro e sua velocidade são preservados.");
    EXPECT_EQ(ua::spec("disable_overlapped_content")->at("description"),
              "Preferência visual de acessibilidade: pede a programas compatíveis menos fundos decorativos, marcas "
              "dágua e sobreposição. Pode mudar a aparência de documentos; não é otimização de FPS nem desliga os "
              "gráficos do jogo. Deixe desmarcada se quiser manter esses elementos.");
}

TEST(UserAdjustmentCatalogue, NamesAndGroupsAreKnownByName) {
    EXPECT_TRUE(ua::is_catalogue_name(ua::WITHDRAWN)) << "old records of the withdrawn row stay restorable";
    // Names match exactly: another letter case or a trailing space makes a name unknown, and
    // spec() then gives a null pointer instead of the nearest row.
    for (const char* unknown : {"", "Game_Mode", "game_mode ", "chrome_autoplay ", "hags_enable ", "File_extensions"}) {
        EXPECT_FALSE(ua::is_catalogue_name(unknown)) << unknown;
        EXPECT_EQ(ua::spec(unknown), nullptr) << unknown;
    }
    // Twelve of the fifteen system parameter rows, in a fixed order. menu_show_delay is missing
    // because it holds a number; window_animation and drag_full_windows are missing too, and they
    // report a failed read with sentences of their own.
    EXPECT_EQ(std::vector<std::string_view>(ua::SPI_BOOLEAN_NAMES.begin(), ua::SPI_BOOLEAN_NAMES.end()),
              (std::vector<std::string_view>{"gradient_captions", "disable_overlapped_content", "menu_animation",
                                             "client_animation", "combo_animation", "tooltip_animation",
                                             "selection_fade", "list_smooth_scroll", "menu_fade", "tooltip_fade",
                                             "cursor_shadow", "menu_shadow"}));
    for (const auto& spec : ua::SPECS()) {
        const bool gaming = services::gaming_registry::field(spec.name) != nullptr;
        // An own row is a system parameter row unless it is game_mode, the only own row kept in
        // the registry. 16 - 1 gives the fifteen rows that SPI_ROWS lists further down.
        const bool spi_row = spec.name != "game_mode" && !backend_row(spec.name);
        EXPECT_EQ(ua::is_spi_row(spec.name), spi_row) << spec.name;
        EXPECT_EQ(ua::is_gaming_registry(spec.name), gaming) << spec.name;
    }
    EXPECT_FALSE(ua::is_spi_row("mouse_trails"));
    for (const char* gaming : {"foreground_scheduling", "game_mmcss_priority", "hags_enable", "mpo_disable"}) {
        EXPECT_TRUE(ua::is_gaming_registry(gaming)) << gaming;
    }
    EXPECT_FALSE(ua::is_gaming_registry("game_mode"));
}

struct ValueCase {
    const char* name;
    Json value;
    bool valid;
};

// The JSON type counts as much as the number. 200 is accepted for the menu delay, but 200.0, the
// text "200" and true are not, although each could be converted to a number.
TEST(UserAdjustmentCatalogue, ValidValueTellsIntegersFromLookAlikes) {
    // Whether an integer is stored signed or unsigned makes no difference, so an unsigned 1 is
    // valid. The largest unsigned 64-bit number is listed because a careless cast to a signed type
    // would turn it into -1; it has to be refused. The delay limits are inclusive: 10000 passes
    // and 10001 does not.
    const std::vector<ValueCase> table = {
        {"menu_show_delay", 0, true},
        {"menu_show_delay", 200, true},
        {"menu_show_delay", 10000, true},
        {"menu_show_delay", 10001, false},
        {"menu_show_delay", -1, false},
        {"menu_show_delay", 200.0, false},
        {"menu_show_delay", "200", false},
        {"menu_show_delay", true, false},
        {"menu_show_delay", Json(), false},
        {"game_mode", 0, true},
        {"game_mode", 1, true},
        {"game_mode", 2, false},
        {"game_mode", -1, false},
        {"game_mode", Json(), false},
        {"game_mode", true, false},
        {"game_mode", false, false},
        {"game_mode", 1.0, false},
        {"game_mode", Json::array({1}), false},
        {"window_animation", Json(std::uint64_t{1}), true},
        {"window_animation", Json(std::uint64_t{18446744073709551615ull}), false},
        {"cursor_shadow", 0, true},
        {"disable_overlapped_content", 1, true},
        {"no_such_row", 0, false},
        {"no_such_row", Json(), false},
    };
    for (const auto& c : table) {
        EXPECT_EQ(ua::valid_value(c.name, c.value), c.valid) << c.name << " = " << c.value.dump();
    }
}

struct LabelCase {
    const char* name;
    Json value;
    const char* label;
};

// The order of the rules matters. game_mode with null gets the "not configured" label, while
// game_mode with 1 matches no special rule and ends at the plain on/off label.
TEST(UserAdjustmentCatalogue, OriginalLabelsFollowTheFirstRuleThatApplies) {
    // Some labels do not follow the usual sense of 0 and 1: file_extensions at 0 means visible
    // extensions, and apps_dark_theme at 0 means the dark theme. mouse_trails shows no trail for
    // both 0 and 1 and starts counting at 2. The name is not validated: an unknown row with 3 gets
    // the on label, as nonzero.
    const std::vector<LabelCase> table = {
        {"game_mode", Json(), "política não configurada"},
        {"edge_autoplay", Json(), "política não configurada"},
        {"hags_enable", 2, "2"},
        {"foreground_scheduling", 0, "0"},
        {"menu_show_delay", 400, "400 ms"},
        {"menu_show_delay", 0, "0 ms"},
        {"disable_overlapped_content", 0, "fundos sobrepostos permitidos"},
        {"disable_overlapped_content", 1, "fundos sobrepostos reduzidos"},
        {"sync_provider_tips", 0, "sugestões ocultas"},
        {"sync_provider_tips", 1, "sugestões exibidas"},
        {"file_extensions", 0, "extensões visíveis"},
        {"file_extensions", 1, "extensões ocultas"},
        {"explorer_icons", 1, "somente ícones"},
        {"explorer_preview", 0, "visualizadores de prévia desligados"},
        {"explorer_infotips", 1, "dicas de arquivos ligadas"},
        {"transparency", 0, "transparência desligada"},
        {"apps_dark_theme", 0, "tema escuro para apps"},
        {"windows_dark_theme", 1, "tema claro do Windows"},
        {"recent_menus", 1, "arquivos recentes visíveis nos menus"},
        {"mouse_trails", 0, "sem rastro"},
        {"mouse_trails", 1, "sem rastro"},
        {"mouse_trails", 2, "2 rastros"},
        {"mouse_trails", 7, "7 rastros"},
        {"keyboard_repeat_delay", 1, "1 / 3"},
        {"keyboard_repeat_speed", 31, "31 / 31"},
        {"mouse_pointer_speed", 10, "10 / 20"},
        {"mouse_acceleration", 1, "nível de aceleração 1"},
        {"window_animation", 1, "ativado"},
        {"window_animation", 0, "desativado"},
        {"game_mode", 1, "ativado"},
        {"no_such_row", 3, "ativado"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(ua::original_label(c.name, c.value), c.label) << c.name << " = " << c.value.dump();
    }
}

// ------------------------------------------------------------------ the dispatcher on a machine

class UserSettings : public ::testing::Test {
protected:
    // Has to run before machine() or settings(), which dereference pointers that are null until
    // then. The platform is opened first because the settings object is built on it. A second call
    // replaces both objects and uses the same machine directory.
    void start(const std::string& image = "gaming-desktop") {
        sim_ = platform::sim::SimPlatform::open(temp_.path() + "/machine", image);
        settings_ = std::make_unique<ua::WindowsUserSettings>(*sim_);
    }
    platform::sim::SimPlatform& machine() { return *sim_; }
    ua::WindowsUserSettings& settings() { return *settings_; }

    // Asks the simulated machine instead of the settings object, so a test can tell a value that
    // Windows holds from one that the settings object merely reports.
    std::optional<std::int64_t> stored(std::uint32_t action) {
        return platform::sim::system_parameter(machine(), action);
    }
    // The change actions broadcast so far, oldest first. The tests compare the length before and
    // after a write and look at the last entry.
    std::vector<std::uint64_t> broadcasts() { return platform::sim::setting_broadcasts(machine()); }
    // The target is text: "system_parameters:" with the action's name, or "registry:" with hive,
    // path and value name. A fault is used up by the first operation it hits, so a test that
    // expects two failures arms it twice.
    void arm(const std::string& kind, const std::string& target) {
        platform::sim::Fault f;
        f.kind = kind;
        f.target = target;
        machine().arm_fault(f);
    }
    // Sets the kernel file version and the build number in one update, so the two never disagree
    // between calls.
    void set_build(const std::string& kernel_version, const std::string& build) {
        machine().update_state([&](Json& state) {
            state["windows"]["kernel_file_version"] = kernel_version;
            state["windows"]["current_build"] = build;
            return true;
        });
    }
    // Returns the whole read result, because the tests need to tell a missing value from a value
    // with the wrong type or number. It does not go through the settings object.
    RegRead game_mode_value() {
        return machine().registry().get(Hive::hkcu, RegView::key64, GAME_BAR, GAME_MODE_VALUE);
    }

    // The order of these members matters: they are destroyed from last to first, so the settings
    // object goes before the platform it refers to, and the platform before its directory.
    platform::sim::testing::TempDir temp_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<ua::WindowsUserSettings> settings_;
};

struct SpiCase {
    const char* name;
    // The read action is also the key under which the simulated machine stores the value; stored()
    // and set_system_parameter() take this one and not the write action.
    std::uint32_t get;
    std::uint32_t set;
};

// The fifteen own rows without game_mode, each with its pair of actions. The names have to match
// the catalogue, since the test looks up the target by name.
const std::vector<SpiCase> SPI_ROWS = {
    {"disable_overlapped_content", spi::GETDISABLEOVERLAPPEDCONTENT, spi::SETDISABLEOVERLAPPEDCONTENT},
    {"gradient_captions", spi::GETGRADIENTCAPTIONS, spi::SETGRADIENTCAPTIONS},
    {"menu_show_delay", spi::GETMENUSHOWDELAY, spi::SETMENUSHOWDELAY},
    {"window_animation", spi::GETANIMATION, spi::SETANIMATION},
    {"menu_animation", spi::GETMENUANIMATION, spi::SETMENUANIMATION},
    {"client_animation", spi::GETCLIENTAREAANIMATION, spi::SETCLIENTAREAANIMATION},
    {"combo_animation", spi::GETCOMBOBOXANIMATION, spi::SETCOMBOBOXANIMATION},
    {"tooltip_animation", spi::GETTOOLTIPANIMATION, spi::SETTOOLTIPANIMATION},
    {"selection_fade", spi::GETSELECTIONFADE, spi::SETSELECTIONFADE},
    {"list_smooth_scroll", spi::GETLISTBOXSMOOTHSCROLLING, spi::SETLISTBOXSMOOTHSCROLLING},
    {"drag_full_windows", spi::GETDRAGFULLWINDOWS, spi::SETDRAGFULLWINDOWS},
    {"menu_shadow", spi::GETDROPSHADOW, spi::SETDROPSHADOW},
    {"cursor_shadow", spi::GETCURSORSHADOW, spi::SETCURSORSHADOW},
    {"menu_fade", spi::GETMENUFADE, spi::SETMENUFADE},
    {"tooltip_fade", spi::GETTOOLTIPFADE, spi::SETTOOLTIPFADE},
};

// Runs a full round trip for each row: read, write another value, check it through both the
// settings object and the machine, then write the original back.
TEST_F(UserSettings, EverySystemParameterRowWritesReadsBackAndBroadcastsItsAction) {
    start();
    for (const auto& c : SPI_ROWS) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(settings().check_support(c.name));
        const Json original = settings().read(c.name);
        EXPECT_EQ(original, *stored(c.get));
        // The target, or another valid value where the image already holds the target.
        Json changed = ua::spec(c.name)->at("target");
        // Writing the value already in place would prove nothing, so another valid one is chosen.
        // With a target of 0 and an original of 0, 1 - 0 gives 1; the delay is no switch and takes
        // 300 instead.
        if (changed == original) changed = c.get == spi::GETMENUSHOWDELAY ? Json(300) : Json(1 - original.get<int>());
        const std::size_t before = broadcasts().size();

        settings().write(c.name, changed);
        EXPECT_EQ(settings().read(c.name), changed);
        EXPECT_EQ(*stored(c.get), changed.get<std::int64_t>()) << "Windows holds the new value";
        auto sent = broadcasts();
        // Stops the test if the write did not add exactly one broadcast, which also makes sure
        // that the list is not empty before back() is called.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), c.set) << "the broadcast names the change action";

        // Puts the original back, so one row's change does not carry over to the next. Restoring
        // is an ordinary write and sends its own broadcast, hence two more than before.
        settings().write(c.name, original);
        EXPECT_EQ(settings().read(c.name), original);
        EXPECT_EQ(broadcasts().size(), before + 2);
    }
}

// The limits and their inner neighbours come back exactly as written, so the delay is neither
// rounded nor clamped. 10001 is refused outright, and the machine still holds 10000 from the last
// accepted write.
TEST_F(UserSettings, MenuDelayIsWrittenAsGivenWithinItsRange) {
    start();
    for (const int value : {0, 1, 9999, 10000}) {
        settings().write("menu_show_delay", value);
        EXPECT_EQ(settings().read("menu_show_delay"), value);
    }
    EXPECT_EQ(refusal([&] { settings().write("menu_show_delay", 10001); }), "Ajuste ou estado inválido.");
    EXPECT_EQ(*stored(spi::GETMENUSHOWDELAY), 10000);
}

// A write looks at the current state first. Although 200 is a valid value, it is refused while
// Windows holds 20000, because that lies outside the recognised range of 0 to 10000.
TEST_F(UserSettings, ADelayOutsideTheRecognisedRangeIsPreservedUntouched) {
    start();
    platform::sim::set_system_parameter(machine(), spi::GETMENUSHOWDELAY, 20000);
    const std::string sentence = "Espera fora da faixa reconhecida; preservada.";
    EXPECT_EQ(refusal([&] { settings().read("menu_show_delay"); }), sentence);
    EXPECT_EQ(refusal([&] { settings().write("menu_show_delay", 200); }), sentence);
    EXPECT_EQ(*stored(spi::GETMENUSHOWDELAY), 20000) << "nothing was written";
    EXPECT_TRUE(broadcasts().empty());
}

struct UnreadableCase {
    const char* name;
    // The action's name as text, since fault targets are matched by name and not by the numeric
    // constant.
    const char* get_action;
    const char* sentence;
    Json value;  // a valid value to write
};

// Covers the three rows with their own read sentence and one of the twelve that share the general
// sentence.
TEST_F(UserSettings, AFailedReadStopsTheWriteBeforeWindowsIsTouched) {
    start();
    const std::vector<UnreadableCase> table = {
        {"window_animation", "SPI_GETANIMATION", "O Windows não informou o estado da animação de janelas.", 0},
        {"drag_full_windows", "SPI_GETDRAGFULLWINDOWS", "O Windows não informou o estado do arraste de janelas.", 0},
        {"menu_show_delay", "SPI_GETMENUSHOWDELAY", "O Windows não informou a espera dos submenus.", 200},
        {"menu_fade", "SPI_GETMENUFADE", "O Windows não informou o estado desse efeito visual.", 0},
    };
    // A snapshot of the whole section, so a write that landed on some other parameter would be
    // noticed as well.
    const Json section_before = machine().read_state()[platform::sim::SYSTEM_PARAMETERS_SECTION];
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        arm("fail_read", std::string("system_parameters:") + c.get_action);
        EXPECT_EQ(refusal([&] { settings().read(c.name); }), c.sentence);
        // Armed again because the read above used up the first fault.
        arm("fail_read", std::string("system_parameters:") + c.get_action);
        EXPECT_EQ(refusal([&] { settings().write(c.name, c.value); }), c.sentence);
    }
    EXPECT_EQ(machine().read_state()[platform::sim::SYSTEM_PARAMETERS_SECTION], section_before);
    EXPECT_TRUE(broadcasts().empty());
    // No fault is left over, so each write really reached its read and was stopped there, and not
    // by an earlier check.
    EXPECT_TRUE(machine().armed_faults().empty());
}

// Here the read succeeds and only the change fails. The sentence is the same for all four rows,
// the old value stays, and no broadcast goes out, as other programs would otherwise be told of a
// change that did not happen.
TEST_F(UserSettings, ARefusedChangeIsReportedAndNotBroadcast) {
    start();
    const std::vector<std::pair<const char*, const char*>> table = {
        {"window_animation", "SPI_SETANIMATION"},
        {"drag_full_windows", "SPI_SETDRAGFULLWINDOWS"},
        {"menu_show_delay", "SPI_SETMENUSHOWDELAY"},
        {"cursor_shadow", "SPI_SETCURSORSHADOW"},
    };
    for (const auto& [name, action] : table) {
        SCOPED_TRACE(name);
        const Json before = settings().read(name);
        arm("fail_write", std::string("system_parameters:") + action);
        EXPECT_EQ(refusal([&] { settings().write(name, ua::spec(name)->at("target")); }),
                  "O Windows não permitiu aplicar o efeito visual.");
        EXPECT_EQ(settings().read(name), before);
    }
    EXPECT_TRUE(broadcasts().empty());
}

// A nonzero number is not taken as on: 2 and -1 are both unrecognised. The write of 0 is refused
// for the same reason, although 0 itself is valid, and the odd value stays as it was.
TEST_F(UserSettings, OnlyZeroOrOneIsARecognisedOnOffState) {
    start();
    const std::vector<std::pair<std::uint32_t, const char*>> table = {
        {spi::GETANIMATION, "window_animation"},
        {spi::GETDRAGFULLWINDOWS, "drag_full_windows"},
        {spi::GETTOOLTIPFADE, "tooltip_fade"},
    };
    for (const auto& [action, name] : table) {
        for (const std::int64_t odd : {2, -1}) {
            SCOPED_TRACE(std::string(name) + " = " + std::to_string(odd));
            platform::sim::set_system_parameter(machine(), action, odd);
            EXPECT_EQ(refusal([&] { settings().read(name); }), "Estado do ajuste não reconhecido.");
            EXPECT_EQ(refusal([&] { settings().write(name, 0); }), "Estado do ajuste não reconhecido.");
            EXPECT_EQ(*stored(action), odd);
        }
    }
    EXPECT_TRUE(broadcasts().empty());
}

// Unlike the visual effects, game_mode is stored in the registry, so its writes must leave the
// broadcast list empty. The written value has to be a DWORD, which the comparison with
// RegValue::dword(0) checks together with the number.
TEST_F(UserSettings, GameModeIsTheGameBarValueAndIsNeverBroadcast) {
    start();
    EXPECT_EQ(settings().read("game_mode"), 1);
    settings().write("game_mode", 0);
    EXPECT_EQ(settings().read("game_mode"), 0);
    const RegRead read = game_mode_value();
    ASSERT_EQ(read.status, RegStatus::ok);
    EXPECT_TRUE(read.value == RegValue::dword(0));
    settings().write("game_mode", 1);
    EXPECT_EQ(settings().read("game_mode"), 1);
    EXPECT_TRUE(broadcasts().empty());
}

TEST_F(UserSettings, GameModeWithoutTheGameBarKeyCreatesNothing) {
    start("enterprise-workstation");
    // Confirms the starting point: this image has no such key. Without this check the test could
    // pass or fail for the wrong reason.
    ASSERT_EQ(machine().registry().key_exists(Hive::hkcu, RegView::key64, GAME_BAR), RegStatus::key_missing);
    const std::string sentence = "Modo de Jogo não disponível para leitura. Nenhuma chave será criada.";
    EXPECT_EQ(refusal([&] { settings().read("game_mode"); }), sentence);
    EXPECT_EQ(refusal([&] { settings().write("game_mode", 1); }), sentence);
    EXPECT_EQ(machine().registry().key_exists(Hive::hkcu, RegView::key64, GAME_BAR), RegStatus::key_missing);
}

// The key exists here and only the value is gone. The write still refuses to create it, so
// game_mode only ever changes a value that is already there.
TEST_F(UserSettings, GameModeWithoutItsValueWritesNothingEither) {
    start();
    ASSERT_EQ(machine().registry().remove_value(Hive::hkcu, RegView::key64, GAME_BAR, GAME_MODE_VALUE), RegStatus::ok);
    const std::string sentence = "Modo de Jogo não disponível para leitura. Nenhuma chave será criada.";
    EXPECT_EQ(refusal([&] { settings().write("game_mode", 1); }), sentence);
    EXPECT_EQ(game_mode_value().status, RegStatus::value_missing);
    // A key nobody may open reads the same way.
    machine().set_registry_access(Hive::hkcu, GAME_BAR, "read_denied");
    EXPECT_EQ(refusal([&] { settings().read("game_mode"); }), sentence);
}

TEST_F(UserSettings, GameModeValuesOtherThanADwordZeroOrOneAreNotRecognised) {
    start();
    const std::string sentence = "Estado do Modo de Jogo não reconhecido. Nenhuma mudança será feita.";
    // Three of these carry the number 1 in another type; the binary one even has the same four
    // bytes as a DWORD of 1 in little-endian order. They are still refused, so the type has to
    // match as well as the number.
    const std::vector<RegValue> foreign = {RegValue::dword(2), RegValue::sz("1"), RegValue::qword(1),
                                           RegValue::binary({1, 0, 0, 0})};
    for (const RegValue& odd : foreign) {
        SCOPED_TRACE(platform::reg_type_name(odd.type));
        // Written straight to the registry, as the settings object would never store such a value.
        ASSERT_EQ(machine().registry().set(Hive::hkcu, RegView::key64, GAME_BAR, GAME_MODE_VALUE, odd), RegStatus::ok);
        EXPECT_EQ(refusal([&] { settings().read("game_mode"); }), sentence);
        EXPECT_EQ(refusal([&] { settings().write("game_mode", 1); }), sentence);
        EXPECT_TRUE(game_mode_value().value == odd) << "the foreign value is preserved";
    }
}

// Tries two kinds of refusal, a single failed write and a key that denies writing, and expects one
// sentence for both. Reading stays possible each time and still gives the image's value of 1.
TEST_F(UserSettings, AGameBarKeyThatRefusesTheValueIsReported) {
    start();
    const std::string sentence = "O Windows não permitiu alterar o Modo de Jogo.";
    arm("fail_write", std::string("registry:HKCU\\") + GAME_BAR + "\\" + GAME_MODE_VALUE);
    EXPECT_EQ(refusal([&] { settings().write("game_mode", 0); }), sentence);
    EXPECT_EQ(settings().read("game_mode"), 1);
    machine().set_registry_access(Hive::hkcu, GAME_BAR, "write_denied");
    EXPECT_EQ(refusal([&] { settings().write("game_mode", 0); }), sentence);
    EXPECT_EQ(settings().read("game_mode"), 1);
}

// The two families have different lower limits. Build 15063 is enough for the visual effects but
// not for game_mode, which is accepted at 16299; on version 6.3 both are refused.
TEST_F(UserSettings, WindowsVersionGatesEachRowFamily) {
    start();
    set_build("10.0.15063.0", "15063");  // Windows 10 before the Fall Creators Update
    EXPECT_EQ(refusal([&] { settings().read("game_mode"); }),
              "Modo de Jogo exige Windows 10 atualizado ou Windows 11.");
    EXPECT_EQ(refusal([&] { settings().write("game_mode", 0); }),
              "Modo de Jogo exige Windows 10 atualizado ou Windows 11.");
    EXPECT_EQ(settings().read("window_animation"), 1) << "the visual effects need only Windows 10";

    set_build("10.0.16299.15", "16299");
    // This is the same settings object that refused game_mode just before, so the build is looked
    // at again on each call and not remembered from the first refusal.
    EXPECT_EQ(settings().read("game_mode"), 1);

    start();  // a fresh object, as the binding is obtained once per object
    set_build("6.3.9600.20000", "9600");
    EXPECT_EQ(refusal([&] { settings().read("window_animation"); }), "Disponível somente no Windows 10/11.");
    EXPECT_EQ(refusal([&] { settings().write("cursor_shadow", 0); }), "Disponível somente no Windows 10/11.");
    EXPECT_EQ(refusal([&] { settings().read("game_mode"); }),
              "Modo de Jogo exige Windows 10 atualizado ou Windows 11.");
    EXPECT_TRUE(game_mode_value().value == RegValue::dword(1));
    EXPECT_TRUE(broadcasts().empty());
}

TEST_F(UserSettings, NamesOutsideTheCatalogueAndInvalidValuesAreRefused) {
    start();
    for (const char* name :
         {"chrome_autoplay ", "gpu_priority", "File_extensions", "user_game", "nonsense", ""}) {
        SCOPED_TRACE(name);
        // check_support() says nothing about an unknown name; it is read() and write() that refuse
        // it. Code that calls only check_support() has not learned whether the name exists.
        EXPECT_NO_THROW(settings().check_support(name));
        EXPECT_EQ(refusal([&] { settings().read(name); }), "Ajuste não permitido.");
        // A write has one sentence for an unknown name and for an invalid value, while a read,
        // which has no value to judge, uses a different one.
        EXPECT_EQ(refusal([&] { settings().write(name, 0); }), "Ajuste ou estado inválido.");
    }
    // The gaming experiments go to their own module: no review yet, and only their own values.
    EXPECT_EQ(refusal([&] { settings().check_support("hags_enable"); }),
              "Use Revisar testes avançados para confirmar suporte nesta análise.");
    EXPECT_EQ(refusal([&] { settings().write("hags_enable", 0); }), "Transição não permitida.");
    // The right name with a value of the wrong range or type. 0.0 and true are refused although
    // they equal valid numbers once converted, and null is refused because these rows have no "not
    // configured" state to write.
    const std::vector<std::pair<const char*, Json>> invalid = {
        {"window_animation", 2}, {"window_animation", Json()}, {"game_mode", true},
        {"game_mode", Json()},   {"cursor_shadow", 0.0},       {"menu_show_delay", -5},
    };
    const Json section = machine().read_state()[platform::sim::SYSTEM_PARAMETERS_SECTION];
    for (const auto& [name, value] : invalid) {
        EXPECT_EQ(refusal([&] { settings().write(name, value); }), "Ajuste ou estado inválido.")
            << name << " = " << value.dump();
    }
    EXPECT_EQ(machine().read_state()[platform::sim::SYSTEM_PARAMETERS_SECTION], section);
    EXPECT_TRUE(game_mode_value().value == RegValue::dword(1));
    EXPECT_TRUE(broadcasts().empty());
}

// A backup is a .reg file named after the id given by the caller, in the folder given by the
// caller. The result describes the file: its path, whether the key was there, and a SHA-256
// digest, whose 32 bytes make 64 hexadecimal digits.
TEST_F(UserSettings, GameModeBackupExportsTheGameBarKey) {
    start();
    const std::string folder = *machine().fs().known_folder(platform::KnownFolder::local_app_data) +
                               "\\Velqora\\registry_backups";
    const std::string id = "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b";
    const auto backup = settings().export_backup("game_mode", id, folder);
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->at("file"), folder + "\\" + id + ".reg");
    EXPECT_EQ(backup->at("key_existed"), true);
    EXPECT_EQ(backup->at("sha256").get<std::string>().size(), 64u);
    EXPECT_TRUE(machine().fs().stat_nofollow(backup->at("file").get<std::string>()).exists);
    // The visual effects have no registry scope.
    EXPECT_FALSE(settings().export_backup("window_animation", "4f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b", folder));
}

// A missing key is not a failure: the backup is still returned, with key_existed set to false.
// That differs from the empty result of a row that has no registry key at all, and exporting must
// not create the key either.
TEST_F(UserSettings, GameModeBackupWithoutTheKeyRecordsThatItWasAbsent) {
    start("enterprise-workstation");
    const std::string folder = *machine().fs().known_folder(platform::KnownFolder::local_app_data) +
                               "\\Velqora\\registry_backups";
    const auto backup = settings().export_backup("game_mode", "5f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b", folder);
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->at("key_existed"), false);
    EXPECT_EQ(machine().registry().key_exists(Hive::hkcu, RegView::key64, GAME_BAR), RegStatus::key_missing);
}

}  // namespace
}  // namespace velqora::testing
