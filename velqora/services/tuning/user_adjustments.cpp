/*
 * Merges this module's own visual-effect, submenu-delay and game-mode rows with the rows of five
 * other modules into one catalogue, and routes reads and writes to whichever module claims a name.
 * The catalogue is built on first use, checked for duplicate names and disallowed targets, then
 * shared by lookups, value checks and labels. Own rows go through SystemParametersInfo, except
 * game mode, which is a registry value. A write is followed by a settings broadcast where running
 * programs have to be told. Several write paths first read the current state, so a state that is
 * not recognised stops the change before anything is touched.
 */
#include "velqora/services/tuning/user_adjustments.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "velqora/base/errors.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/recovery/registry_backup.hpp"
#include "velqora/services/tuning/additional_user_settings.hpp"
#include "velqora/services/tuning/chrome_policy_permissions.hpp"
#include "velqora/services/tuning/explorer_preferences.hpp"
#include "velqora/services/tuning/gaming_registry.hpp"
#include "velqora/services/tuning/machine_policies.hpp"
#include "velqora/services/tuning/user_windows_preferences.hpp"

namespace velqora::services::user_adjustments {

namespace spi = platform::spi;

namespace {

// Rows that need a dedicated path in the dispatch below. The spelling has to match the catalogue
// rows, because the strings are compared directly.
constexpr std::string_view MENU_SHOW_DELAY = "menu_show_delay";
constexpr std::string_view WINDOW_ANIMATION = "window_animation";
constexpr std::string_view DRAG_FULL_WINDOWS = "drag_full_windows";
constexpr std::string_view GAME_MODE = "game_mode";
// Bounds the delay in both directions: valid_for_row refuses to write more, and read_own refuses
// to report more. The row's own "minimum" and "maximum" fields are not consulted, so a change here
// has to be repeated there.
constexpr std::int64_t MENU_SHOW_DELAY_MAX = 10000;

constexpr const char* EXPERIMENTAL_CATEGORY = "Preferências experimentais — escolha manual";

constexpr const char* GAME_BAR_KEY = "Software\\Microsoft\\GameBar";
constexpr const char* GAME_MODE_VALUE = "AutoGameModeEnabled";
// Below this build read_game_mode stops before it touches the registry.
constexpr std::int64_t GAME_MODE_MIN_BUILD = 16299;
// Windows 10 and 11 are major version 10, whose builds start at 10240.
constexpr std::int64_t MAJOR_VERSION_10_BUILD = 10240;

constexpr const char* NOT_ALLOWED = "Ajuste não permitido.";
// Covers an unknown name as well as a value outside the row's rule, since valid_value answers
// false for both.
constexpr const char* INVALID_WRITE = "Ajuste ou estado inválido.";
constexpr const char* ONLY_WINDOWS_10_11 = "Disponível somente no Windows 10/11.";
constexpr const char* UNRECOGNISED_STATE = "Estado do ajuste não reconhecido.";
constexpr const char* VISUAL_EFFECT_REFUSED = "O Windows não permitiu aplicar o efeito visual.";
constexpr const char* GAME_MODE_NEEDS_BUILD = "Modo de Jogo exige Windows 10 atualizado ou Windows 11.";
constexpr const char* GAME_MODE_UNRECOGNISED = "Estado do Modo de Jogo não reconhecido. Nenhuma mudança será feita.";
constexpr const char* GAME_MODE_UNREADABLE = "Modo de Jogo não disponível para leitura. Nenhuma chave será criada.";
constexpr const char* GAME_MODE_REFUSED = "O Windows não permitiu alterar o Modo de Jogo.";
constexpr const char* SUPPORT_UNCONFIRMED = "Não foi possível confirmar suporte a esta preferência.";

// The on/off visual effects and their read and change actions.
struct SpiBoolean {
    // Must equal the name of a catalogue row; spi_boolean finds the action codes by it.
    std::string_view name;
    std::uint32_t get;
    // Also sent as the broadcast's parameter after a successful change, so listeners can tell
    // which setting moved.
    std::uint32_t set;
};

// A row here only supplies the action codes. The effect also needs a row in leading_own_rows or
// trailing_own_rows, otherwise valid_value rejects every write to it. The size is repeated in
// SPI_BOOLEAN_NAMES and both have to change together.
constexpr std::array<SpiBoolean, 12> SPI_BOOLEAN = {{
    {"gradient_captions", spi::GETGRADIENTCAPTIONS, spi::SETGRADIENTCAPTIONS},
    {"disable_overlapped_content", spi::GETDISABLEOVERLAPPEDCONTENT, spi::SETDISABLEOVERLAPPEDCONTENT},
    {"menu_animation", spi::GETMENUANIMATION, spi::SETMENUANIMATION},
    {"client_animation", spi::GETCLIENTAREAANIMATION, spi::SETCLIENTAREAANIMATION},
    {"combo_animation", spi::GETCOMBOBOXANIMATION, spi::SETCOMBOBOXANIMATION},
    {"tooltip_animation", spi::GETTOOLTIPANIMATION, spi::SETTOOLTIPANIMATION},
    {"selection_fade", spi::GETSELECTIONFADE, spi::SETSELECTIONFADE},
    {"list_smooth_scroll", spi::GETLISTBOXSMOOTHSCROLLING, spi::SETLISTBOXSMOOTHSCROLLING},
    {"menu_fade", spi::GETMENUFADE, spi::SETMENUFADE},
    {"tooltip_fade", spi::GETTOOLTIPFADE, spi::SETTOOLTIPFADE},
    {"cursor_shadow", spi::GETCURSORSHADOW, spi::SETCURSORSHADOW},
    {"menu_shadow", spi::GETDROPSHADOW, spi::SETDROPSHADOW},
}};

// The pointer refers to the constant table, so it stays valid for the whole run; nullptr means the
// name is not one of these effects.
const SpiBoolean* spi_boolean(std::string_view name) {
    for (const auto& row : SPI_BOOLEAN) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// The own rows before the backend blocks, in catalogue order.
std::vector<Spec> leading_own_rows() {
    // Position in this list is position in the window. None of these rows carries "values", so
    // they accept 0 or 1, apart from menu_show_delay, which has its own range. "target" is the
    // value to apply, not always "off": disable_overlapped_content uses 1 because the setting
    // itself is the reduction, while most animations use 0.
    return {
    {"disable_overlapped_content",
     Json{{"title", "Reduzir fundos sobrepostos em apps compatíveis"},
          {"description",
           "Preferência visual de acessibilidade: pede a programas compatíveis menos fundos decorativos, marcas dágua e sobreposição. Pode mudar a aparência de documentos; não é otimização de FPS nem desliga os gráficos do jogo. Deixe desmarcada se quiser manter esses elementos."},
          {"target", 1},
          {"optional", true},
          {"manual_only", true}}},
    {"gradient_captions",
     Json{{"title", "Simplificar cores dos títulos de janelas clássicas"},
          {"description",
           "Retira o gradiente de cor de barras de título clássicas compatíveis. Efeito visual pequeno, sem ganho de FPS medido; temas modernos podem não usar esse efeito. Escolha opcional."},
          {"target", 0},
          {"optional", true},
          {"manual_only", true}}},
    {"menu_show_delay",
     Json{{"title", "Reduzir espera dos submenus para 200 ms"},
          {"description",
           "Muda a espera ao passar o mouse sobre submenus clássicos. É uma preferência de navegação, sem ganho de FPS. Pode abrir submenus involuntariamente; preserve sua configuração se usa uma espera maior. Original registrado para restauração."},
          {"target", 200},
          {"minimum", 0},
          {"maximum", 10000},
          {"optional", true},
          {"manual_only", true}}},
    {"game_mode",
     Json{{"title", "Ativar Modo de Jogo"},
          {"description",
           "Usa o modo de jogos do Windows. Pode ajudar na consistência, mas o resultado depende do PC e do jogo. Reabra o jogo após alterar."},
          {"target", 1},
          {"experimental", true}}},
    {"window_animation",
     Json{{"title", "Reduzir animação de janelas do Windows"},
          {"description",
           "Retira o efeito ao minimizar e restaurar janelas do Windows. Deixa essas ações mais diretas; não é um ganho de FPS comprovado."},
          {"target", 0}}},
    {"menu_animation",
     Json{{"title", "Reduzir animação de menus do Windows"},
          {"description",
           "Retira efeitos de menus do Windows. Pode deixar a navegação mais direta. Não muda as transições internas do Velqora nem garante FPS."},
          {"target", 0}}},
    {"client_animation",
     Json{{"title", "Reduzir animações em controles do Windows"},
          {"description",
           "Simplifica animações dentro de janelas de programas que respeitam essa preferência. Não muda os gráficos dos jogos. O efeito depende de cada programa."},
          {"target", 0}}},
    {"combo_animation",
     Json{{"title", "Simplificar abertura de listas do Windows"},
          {"description",
           "Retira a animação ao abrir listas de opções de programas compatíveis. Facilita a navegação direta, sem mudar os jogos."},
          {"target", 0}}},
    {"tooltip_animation",
     Json{{"title", "Simplificar dicas de botões do Windows"},
          {"description",
           "Retira a animação de pequenas dicas que aparecem ao passar o mouse em programas compatíveis. As dicas continuam disponíveis."},
          {"target", 0}}},
    {"selection_fade",
     Json{{"title", "Reduzir efeito ao selecionar menus"},
          {"description",
           "Retira o desaparecimento gradual de opções de menus do Windows. Não modifica jogos."},
          {"target", 0}}},
    {"list_smooth_scroll",
     Json{{"title", "Simplificar rolagem de listas do Windows"},
          {"description",
           "Deixa a rolagem de listas clássicas mais direta. Não muda a rolagem interna do Velqora."},
          {"target", 0},
          {"optional", true}}},
    {"drag_full_windows",
     Json{{"title", "Simplificar o arraste de janelas"},
          {"description",
           "Mostra o contorno enquanto você arrasta uma janela, em vez de redesenhar seu conteúdo. A janela completa reaparece ao soltar. Pode desmarcar se preferir ver o conteúdo durante o movimento."},
          {"target", 0}}},
    {"menu_shadow",
     Json{{"title", "Retirar sombras de menus compatíveis"},
          {"description",
           "Retira sombras de menus e janelas clássicas que respeitam essa preferência. Não desativa o compositor nem muda os gráficos dos jogos."},
          {"target", 0}}},
    {"cursor_shadow",
     Json{{"title", "Desativar sombra do ponteiro"},
          {"description",
           "Retira somente a sombra visual do mouse. O ponteiro e sua velocidade são preservados."},
          {"target", 0}}},
    };
}

// The own rows after the backend blocks.
std::vector<Spec> trailing_own_rows() {
    // Kept apart from the leading rows only because they come last in the catalogue order.
    return {
    {"menu_fade",
     Json{{"title", "Reduzir fade dos menus"},
          {"description",
           "Retira o efeito gradual de menus compatíveis. Preferência visual, sem alterar os jogos."},
          {"target", 0},
          {"optional", false},
          {"manual_only", true}}},
    {"tooltip_fade",
     Json{{"title", "Reduzir fade das dicas"},
          {"description",
           "Retira o aparecimento gradual de dicas compatíveis. Preserva o texto e a disponibilidade das dicas."},
          {"target", 0},
          {"optional", false},
          {"manual_only", true}}},
    };
}

void append(std::vector<Spec>& rows, const std::vector<Spec>& block) {
    rows.insert(rows.end(), block.begin(), block.end());
}

// Works for any range whose elements have `name` and `row` members, which lets every module keep
// its own row type.
template <class Block>
void append_block(std::vector<Spec>& rows, const Block& block) {
    for (const auto& row : block) rows.push_back({row.name, row.row});
}

// The single value rule, used both on each row's target at build time and on values passed to
// valid_value. For menu_show_delay, 0, 200 and 10000 pass and 10001 fails. Any other row accepts
// what its "values" array lists, or 0 and 1 when it has none, so 2 fails for menu_fade.
bool valid_for_row(std::string_view name, const Json& row, const Json& value) {
    if (name == MENU_SHOW_DELAY) {
        const auto n = jsonutil::integer_of(value);
        return n && *n >= 0 && *n <= MENU_SHOW_DELAY_MAX;
    }
    static const Json ON_OFF = Json::array({0, 1});
    const auto listed = row.find("values");
    // Both branches are existing const objects, so the reference binds to one of them without a
    // copy. ON_OFF is static for that reason as well as to be built once.
    const Json& values = listed != row.end() && listed->is_array() ? *listed : ON_OFF;
    // Null is allowed only where the row lists it. The 0/1 default contains no null, so a row
    // without "values" rejects it.
    if (value.is_null()) {
        return std::any_of(values.begin(), values.end(), [](const Json& v) { return v.is_null(); });
    }
    const auto n = jsonutil::integer_of(value);
    // Has to come before the comparison: a null entry in the list also yields no integer, and two
    // empty results would compare equal, letting a string or boolean through.
    if (!n) return false;
    return std::any_of(values.begin(), values.end(), [&](const Json& v) { return jsonutil::integer_of(v) == n; });
}

struct Catalogue {
    std::vector<Spec> rows;
    // Maps a name to its position in rows. Positions rather than pointers, so the map still holds
    // after the vector is moved into place; rows must not be reordered or removed afterwards.
    std::unordered_map<std::string, std::size_t> index;
};

// The merged catalogue, one line per backend block, each in its module's own order.
Catalogue build_catalogue() {
    std::vector<Spec> rows = leading_own_rows();
    append_block(rows, additional_user_settings::SPECS());  // browser and input preferences (61 rows)
    append_block(rows, machine_policies::SPECS());          // machine policies (81 rows)
    append_block(rows, gaming_registry::SPECS());           // gaming registry experiments (4 rows)
    // Marks the Explorer block as a half-open range of positions. With the block sizes noted here
    // and 14 leading rows, it begins at 14 + 61 + 81 + 4 = 160 and ends before 191. Only the
    // append between the two marks may add rows, or they would be labelled experimental too.
    const std::size_t explorer_begin = rows.size();
    append_block(rows, explorer_preferences::SPECS());      // Explorer preferences (31 rows)
    const std::size_t explorer_end = rows.size();
    append_block(rows, user_windows_preferences::SPECS());  // account preferences (13 rows)
    append(rows, trailing_own_rows());

    Catalogue out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Spec& spec = rows[i];
        const bool explorer = i >= explorer_begin && i < explorer_end;
        // Every Explorer row is put in the experimental category whatever its module set;
        // game_mode already has the flag and gains the category here.
        if (explorer || spec.name == GAME_MODE) {
            spec.row["experimental"] = true;
            spec.row["category"] = EXPERIMENTAL_CATEGORY;
        }
        // A broken block is a programming fault: refuse to offer any row rather than a wrong one.
        if (!out.index.emplace(spec.name, i).second) throw std::logic_error("duplicate adjustment " + spec.name);
        // The contains test must run first: indexing a mutable Json object with a missing key
        // would insert a null "target" instead of reporting the omission.
        if (!spec.row.contains("target") || !valid_for_row(spec.name, spec.row, spec.row["target"])) {
            throw std::logic_error("adjustment " + spec.name + " targets a value it does not allow");
        }
    }
    out.rows = std::move(rows);
    return out;
}

const Catalogue& catalogue() {
    // Built by the first caller, with concurrent callers waiting for it. If the build throws,
    // nothing is stored, so the next call builds again and meets the same error.
    static const Catalogue merged = build_catalogue();
    return merged;
}

// A value that is not an integer falls back to its JSON text, so a label can still be produced for
// an unexpected record.
std::string number_text(const Json& value) {
    if (const auto n = jsonutil::integer_of(value)) return std::to_string(*n);
    return value.dump();
}

// `off` is the wording for a stored 0 and `on` for a stored 1, whatever that means for the user.
struct OnOffLabel {
    std::string_view name;
    const char* off;
    const char* on;
};

// These rows need their own wording because the generic "desativado/ativado" would mislead. For
// example, file_extensions stores 1 when extensions are hidden, and apps_dark_theme stores 0 when
// the dark theme is in use.
constexpr std::array<OnOffLabel, 10> ON_OFF_LABELS = {{
    {"disable_overlapped_content", "fundos sobrepostos permitidos", "fundos sobrepostos reduzidos"},
    {"sync_provider_tips", "sugestões ocultas", "sugestões exibidas"},
    {"file_extensions", "extensões visíveis", "extensões ocultas"},
    {"explorer_icons", "miniaturas permitidas", "somente ícones"},
    {"explorer_preview", "visualizadores de prévia desligados", "visualizadores de prévia ligados"},
    {"explorer_infotips", "dicas de arquivos desligadas", "dicas de arquivos ligadas"},
    {"transparency", "transparência desligada", "transparência ligada"},
    {"apps_dark_theme", "tema escuro para apps", "tema claro para apps"},
    {"windows_dark_theme", "tema escuro do Windows", "tema claro do Windows"},
    {"recent_menus", "arquivos recentes ocultos nos menus", "arquivos recentes visíveis nos menus"},
}};

// A null row, a missing flag and a flag that is not a boolean all count as false, so the result of
// spec() can be passed in without checking it.
bool flagged(const Json* row, const char* flag) {
    if (!row) return false;
    const auto it = row->find(flag);
    return it != row->end() && it->is_boolean() && it->get<bool>();
}

// An on/off reading that must be exactly 0 or 1.
Json on_off(std::int32_t value) {
    // An odd reading such as 2 is refused rather than rounded to "on", because it could not be
    // written back exactly through the 0/1 rule.
    if (value != 0 && value != 1) throw AdjustmentError(UNRECOGNISED_STATE);
    return Json(value);
}

}  // namespace

// Publishes the table's names in the same order without exposing the action codes.
const std::array<std::string_view, 12> SPI_BOOLEAN_NAMES = [] {
    std::array<std::string_view, 12> names{};
    for (std::size_t i = 0; i < SPI_BOOLEAN.size(); ++i) names[i] = SPI_BOOLEAN[i].name;
    return names;
}();

// The reference points into the static catalogue and stays valid for the rest of the run. The
// first call may throw std::logic_error if a block breaks the build checks.
const std::vector<Spec>& SPECS() { return catalogue().rows; }

// The map is keyed by std::string, hence the temporary made from the view. The returned pointer
// leads into the static catalogue and must not be freed.
const Json* spec(std::string_view name) {
    const auto& merged = catalogue();
    const auto it = merged.index.find(std::string(name));
    return it == merged.index.end() ? nullptr : &merged.rows[it->second].row;
}

bool is_catalogue_name(std::string_view name) { return spec(name) != nullptr; }

// game_mode is left out although it is an own row, because it is held in the registry and not in
// SystemParametersInfo.
bool is_spi_row(std::string_view name) {
    return spi_boolean(name) || name == WINDOW_ANIMATION || name == DRAG_FULL_WINDOWS || name == MENU_SHOW_DELAY;
}

// Asks the module's own field table, so the answer does not depend on the catalogue having been
// built.
bool is_gaming_registry(std::string_view name) {
    return gaming_registry::field(name) != nullptr;
}

// The null test guards the dereference and is also what makes an unknown name allow nothing.
bool valid_value(std::string_view name, const Json& value) {
    const Json* row = spec(name);
    return row && valid_for_row(name, *row, value);
}

// The checks run from specific to general and the first match wins, so their order decides the
// text. A menu_show_delay of 400 gives "400 ms", keyboard_repeat_speed 31 gives "31 / 31", and a
// row no check names ends at "desativado" or "ativado".
std::string original_label(std::string_view name, const Json& value) {
    // Must precede number_text, which would turn null into the literal text "null".
    if (value.is_null()) return "política não configurada";
    const std::string number = number_text(value);
    // Shown as a bare number even for 0 and 1, so these rows never reach the on/off wording below.
    if (is_gaming_registry(name)) return number;
    if (name == MENU_SHOW_DELAY) return number + " ms";
    const auto n = jsonutil::integer_of(value);
    for (const auto& label : ON_OFF_LABELS) {
        // A number other than 0 or 1 does not fit either wording and falls through to the later
        // checks.
        if (label.name == name && n && (*n == 0 || *n == 1)) return *n == 0 ? label.off : label.on;
    }
    // 0 and 1 both read as no trail; 7 gives "7 rastros".
    if (name == "mouse_trails") return n && *n < 2 ? std::string("sem rastro") : number + " rastros";
    if (name == "keyboard_repeat_delay") return number + " / 3";
    if (name == "keyboard_repeat_speed") return number + " / 31";
    if (name == "mouse_pointer_speed") return number + " / 20";
    if (name == "mouse_acceleration") return "nível de aceleração " + number;
    // Reached only after the named rows, so a policy flag does not replace their more precise
    // labels. An unknown name has no row and simply skips this.
    if (flagged(spec(name), "policy")) return "política local " + number;
    return n && *n == 0 ? "desativado" : "ativado";
}

// --- WindowsUserSettings ---

struct WindowsUserSettings::State {
    explicit State(platform::Platform& p) : platform(p), machine(p), gaming(p) {}

    // Not owned: the platform has to outlive this object, and both writers below are built on the
    // same one.
    platform::Platform& platform;
    // SystemParametersInfoW, checked the first time a row needs it.
    platform::SystemParameters* parameters = nullptr;
    // The machine-policy and gaming registry writers, one each for the object's life.
    machine_policies::MachinePolicies machine;
    gaming_registry::Writer gaming;

    // Broadcasts a setting change for a row whose module wrote it; never fails.
    void broadcast(std::uintptr_t wparam) { platform.system_parameters().broadcast_setting_change(wparam); }

    // Gives access to SystemParametersInfo after checking for Windows, a known build of at least
    // 10240 and an available binding. A build of 9600, or one that cannot be determined, is
    // refused. Only success is remembered, so a failed check is repeated at the next call.
    platform::SystemParameters& binding() {
        if (parameters) return *parameters;
        const auto context = compatibility::windows_context(platform);
        if (!platform.system_info().is_windows() || !context.build || *context.build < MAJOR_VERSION_10_BUILD) {
            throw AdjustmentError(ONLY_WINDOWS_10_11);
        }
        platform::SystemParameters& found = platform.system_parameters();
        if (!found.available()) throw AdjustmentError(ONLY_WINDOWS_10_11);
        parameters = &found;
        return *parameters;
    }

    // Does its own platform checks instead of calling binding(), since game mode needs a higher
    // build and no SystemParametersInfo.
    Json read_game_mode() {
        if (!platform.system_info().is_windows()) throw AdjustmentError(ONLY_WINDOWS_10_11);
        const auto context = compatibility::windows_context(platform);
        // An undetermined build is treated like one that is too old.
        if (!context.build || *context.build < GAME_MODE_MIN_BUILD) throw AdjustmentError(GAME_MODE_NEEDS_BUILD);
        const auto read = platform.registry().get(platform::Hive::hkcu, platform::RegView::key64, GAME_BAR_KEY,
                                                  GAME_MODE_VALUE);
        // A missing value ends here as well, so absence is reported as an error and never taken
        // for 0.
        if (!read.ok()) throw AdjustmentError(GAME_MODE_UNREADABLE);
        // The type is tested before the number, so a string or other type is refused even if its
        // numeric field happens to hold 0 or 1.
        if (read.value.type != platform::RegType::dword || read.value.number > 1) {
            throw AdjustmentError(GAME_MODE_UNRECOGNISED);
        }
        return Json(static_cast<std::int64_t>(read.value.number));
    }

    // write() reads the value first, so an unreadable one stops before this point. The narrowing
    // cast loses nothing, as validation has limited the value to 0 or 1.
    void write_game_mode(std::int64_t value) {
        const auto dword = platform::RegValue::dword(static_cast<std::uint32_t>(value));
        const auto status = platform.registry().set_existing(platform::Hive::hkcu, platform::RegView::key64,
                                                             GAME_BAR_KEY, GAME_MODE_VALUE, dword);
        if (status != platform::RegStatus::ok) throw AdjustmentError(GAME_MODE_REFUSED);
    }

    // Last stop of read(), for names no module claimed. Everything except game_mode passes through
    // binding() and its version check, and a name that matches nothing is refused instead of
    // getting a default.
    Json read_own(std::string_view name) {
        if (name == GAME_MODE) return read_game_mode();
        if (name == WINDOW_ANIMATION) {
            const auto v = binding().get_animation();
            // Tests whether Windows answered at all; a reading of 0 is a valid state and passes.
            if (!v) throw AdjustmentError("O Windows não informou o estado da animação de janelas.");
            return on_off(*v);
        }
        if (name == DRAG_FULL_WINDOWS) {
            const auto v = binding().get_drag_full_windows();
            if (!v) throw AdjustmentError("O Windows não informou o estado do arraste de janelas.");
            return on_off(*v);
        }
        if (name == MENU_SHOW_DELAY) {
            const auto v = binding().get_menu_show_delay();
            if (!v) throw AdjustmentError("O Windows não informou a espera dos submenus.");
            // A longer delay, say 15000, is not reported because valid_for_row would later refuse
            // to write it back, leaving an original that could not be restored.
            if (*v > MENU_SHOW_DELAY_MAX) throw AdjustmentError("Espera fora da faixa reconhecida; preservada.");
            return Json(static_cast<std::int64_t>(*v));
        }
        if (const SpiBoolean* row = spi_boolean(name)) {
            const auto v = binding().get_boolean(row->get);
            if (!v) throw AdjustmentError("O Windows não informou o estado desse efeito visual.");
            return on_off(*v);
        }
        throw AdjustmentError(NOT_ALLOWED);
    }

    // The value was validated for the row; the current value was read just before.
    void write_own(std::string_view name, std::int64_t value) {
        // Handled before binding() because it is a registry write; it also returns without a
        // broadcast.
        if (name == GAME_MODE) {
            write_game_mode(value);
            return;
        }
        platform::SystemParameters& parameters = binding();
        bool accepted = false;
        // Holds the SET code of the chosen branch so that the broadcast at the end can name the
        // setting that changed.
        std::uint32_t action = 0;
        if (name == WINDOW_ANIMATION) {
            action = spi::SETANIMATION;
            accepted = parameters.set_animation(static_cast<std::int32_t>(value));
        } else if (name == MENU_SHOW_DELAY) {
            action = spi::SETMENUSHOWDELAY;
            accepted = parameters.set_menu_show_delay(static_cast<std::uint32_t>(value));
        } else if (name == DRAG_FULL_WINDOWS) {
            action = spi::SETDRAGFULLWINDOWS;
            accepted = parameters.set_drag_full_windows(static_cast<std::uint32_t>(value));
        } else if (const SpiBoolean* row = spi_boolean(name)) {
            action = row->set;
            accepted = parameters.set_boolean(row->set, static_cast<std::int32_t>(value));
        } else {
            throw AdjustmentError(INVALID_WRITE);
        }
        // Checked before the broadcast, so programs are told only about changes Windows accepted.
        if (!accepted) throw AdjustmentError(VISUAL_EFFECT_REFUSED);
        parameters.broadcast_setting_change(action);
    }
};

WindowsUserSettings::WindowsUserSettings(platform::Platform& platform) : state_(std::make_unique<State>(platform)) {}

// Defined here because destroying the unique_ptr needs the complete State type, which the header
// only declares.
WindowsUserSettings::~WindowsUserSettings() = default;

// Names claimed by none of these modules return without error, and that includes unknown ones;
// read() and write() are what reject those.
void WindowsUserSettings::check_support(const std::string& name) {
    platform::Platform& platform = state_->platform;
    if (user_windows_preferences::field(name)) {
        user_windows_preferences::support(platform, name);
        return;
    }
    if (gaming_registry::field(name)) {
        gaming_registry::support(platform, name);
        return;
    }
    if (machine_policies::policy(name)) {
        machine_policies::support(platform, name);
        return;
    }
    if (additional_user_settings::is_row(name)) {
        // Translated so that a failed Windows call reaches the caller as the same error type as
        // any other unsupported row. Other exceptions pass through unchanged.
        try {
            additional_user_settings::check_support(platform, name);
        } catch (const WindowsError&) {
            throw AdjustmentError(SUPPORT_UNCONFIRMED);
        }
    }
    // The Explorer preferences and the own rows have no separate check.
}

// The first module that claims the name answers, and an unclaimed name ends in read_own. Rows of
// additional_user_settings always go through binding(), so they share its Windows 10/11
// requirement even when they are browser policies.
Json WindowsUserSettings::read(const std::string& name) {
    platform::Platform& platform = state_->platform;
    if (user_windows_preferences::field(name)) return user_windows_preferences::read(platform, name);
    if (gaming_registry::field(name)) return gaming_registry::read(platform, name);
    if (machine_policies::policy(name)) return machine_policies::read(platform, name);
    if (explorer_preferences::field(name)) return explorer_preferences::read(platform, name);
    if (additional_user_settings::is_row(name)) return additional_user_settings::read(platform, name, state_->binding());
    return state_->read_own(name);
}

// Account, gaming and policy rows hand the value straight to their module; the catalogue check
// applies to the branches after them. Any failure is thrown, which also skips the broadcast that
// follows a write.
void WindowsUserSettings::write(const std::string& name, const Json& value) {
    platform::Platform& platform = state_->platform;
    if (user_windows_preferences::field(name)) {
        user_windows_preferences::write(platform, name, value);
        // Zero because the module wrote the setting itself and there is no SystemParametersInfo
        // action to name.
        state_->broadcast(0);
        return;
    }
    if (gaming_registry::field(name)) {
        // Goes through the writer kept in State, not a fresh one, so the same object handles each
        // gaming write.
        state_->gaming.write(name, value);
        return;
    }
    if (machine_policies::policy(name)) {
        state_->machine.write(name, value);
        return;
    }
    if (!valid_value(name, value)) throw AdjustmentError(INVALID_WRITE);  // an unknown name allows nothing
    if (explorer_preferences::field(name)) {
        explorer_preferences::write(platform, name, value);
        state_->broadcast(0);
        return;
    }
    if (additional_user_settings::is_row(name)) {
        // Called only for its exceptions; the value it returns is dropped.
        read(name);  // an unrecognised or foreign state stops the change here
        const bool browser = name.starts_with("chrome_") || name.starts_with("firefox_") ||
                             name.starts_with("brave_") || name.starts_with("edge_");
        // Null means returning a policy to "not configured". It skips the support check, so a
        // policy can still be cleared when support for the browser cannot be confirmed.
        if (browser && !value.is_null()) additional_user_settings::check_support(platform, name);
        additional_user_settings::write(platform, name, value, state_->binding(),
                                        chrome_policy_permissions::shared(platform));
        // Policy rows are excluded; the broadcast is for the preference rows of this module.
        if (!additional_user_settings::is_policy_row(name)) state_->broadcast(0);
        return;
    }
    state_->read_own(name);  // an unreadable or unrecognised state stops the change here
    // The dereference relies on valid_value above: own rows list no null, so whatever passed is an
    // integer.
    state_->write_own(name, *jsonutil::integer_of(value));
}

// When export_key produces no backup, the result is an empty optional and not a JSON null, so
// callers can tell "nothing exported" from a description.
std::optional<Json> WindowsUserSettings::export_backup(const std::string& name, const std::string& record_id,
                                                       const std::string& folder) {
    const auto backup = registry_backup::export_key(state_->platform, name, record_id, folder);
    if (!backup) return std::nullopt;
    return registry_backup::to_json(*backup);
}

}  // namespace velqora::services::user_adjustments
