/*
 * Works out lower graphics values for a Minecraft options.txt, writes the chosen ones after
 * consent, and can put the originals back. The analysis keeps an offer tied to the exact bytes it
 * read; the write accepts only that offer, stores the whole original file in a journal record,
 * changes the file, reads it back and only then marks the record applied. While that record is not
 * restored, a new analysis, another write and a change of folder are refused. A conflict review
 * likewise hands out an expiring token for a restoration that may overwrite later edits. The
 * folder override, the current offer and the review offer are the adapter's shared state, and its
 * refusals go out as AdjustmentError.
 */
#include "velqora/services/game_config/minecraft_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "velqora/base/base64.hpp"
#include "velqora/base/decimal.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/game_config/game_goals.hpp"
#include "velqora/services/game_config/game_latency.hpp"
#include "velqora/services/game_config/minecraft_locations.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"
#include "velqora/services/game_config/vram_options.hpp"
#include "velqora/services/game_config/settings_restore.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/services/tuning/task_tuning.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::minecraft_options {

namespace {

namespace path = platform::path;
using platform::FsErrc;
using platform::FsError;
using game_proposal::Targets;

// The root and the settings file.
constexpr std::string_view BAD_SAVED = "Pasta salva inválida. Preserve os dados de recuperação.";
constexpr std::string_view UNREADABLE_SAVED = "Não foi possível ler a pasta salva. Preserve os dados de recuperação.";
constexpr std::string_view OFF_WINDOWS = "Adaptador disponível no Windows, na pasta padrão .minecraft.";
constexpr std::string_view NO_OPTIONS =
    "Esta pasta não contém options.txt. Abra esta instalação do Minecraft, entre no menu e feche o jogo. Depois "
    "escolha a pasta que contém options.txt, sem entrar em saves, mods ou config.";
constexpr std::string_view NOT_REGULAR =
    "options.txt não encontrado na pasta padrão. Abra o Minecraft uma vez ou configure manualmente sua instalação "
    "personalizada.";
constexpr std::string_view FILE_TOO_LARGE = "Arquivo muito grande; preservado.";
// Selecting a folder.
constexpr std::string_view RESTORE_BEFORE_SWITCH = "Restaure as opções da pasta anterior antes de escolher outra instalação.";
constexpr std::string_view CHOOSE_VALID = "Escolha uma pasta válida.";
constexpr std::string_view CHOOSE_LOCAL = "Escolha uma pasta local do Minecraft.";
constexpr std::string_view FOLDER_RECOGNISED = "Pasta reconhecida. Agora analise a proposta.";
// The journal.
constexpr std::string_view HISTORY_TOO_LARGE = "Histórico do Minecraft muito grande; preserve para revisão.";
constexpr std::string_view HISTORY_UNREADABLE = "Histórico do Minecraft ilegível; preserve para revisão.";
constexpr std::string_view HISTORY_INVALID = "Histórico do Minecraft inválido.";
constexpr std::string_view BACKUP_INVALID = "Backup do Minecraft inválido; arquivo preservado.";
constexpr std::string_view HISTORY_UNWRITABLE = "Registro do Minecraft não gravado; confira Restauração.";
// The analysis.
constexpr std::string_view PENDING_ANALYSIS =
    "Há configurações do Minecraft registradas. Restaure antes de preparar outra seleção.";
constexpr std::string_view NOT_AN_INSTALLATION =
    "Instalação não reconhecida. Escolha a pasta do jogo que contém options.txt e saves, resourcepacks ou mods.";
constexpr std::string_view UNKNOWN_PRESET =
    "Preset gráfico não reconhecido. Arquivo preservado; atualize o Velqora para esta versão do Minecraft.";
constexpr std::string_view NOT_AVAILABLE = " · não disponível nesta versão";
constexpr std::string_view WITH_CHANGES =
    "Menos distância e efeitos, em troca de qualidade visual. Feche o Minecraft e o launcher antes de aplicar.";
constexpr std::string_view WITHOUT_CHANGES = "O arquivo selecionado já contém os valores propostos. Abra o jogo para conferir.";
// The pre-check and the write.
constexpr std::string_view PREVIEW_INVALID = "Prévia Minecraft inválida ou expirada. Analise novamente.";
constexpr std::string_view PENDING_RESTORE = "Há restauração pendente do Minecraft.";
constexpr std::string_view CLOSE_JAVA = "Feche o Minecraft e outros aplicativos Java.";
constexpr std::string_view OPTIONS_CHANGED = "As opções mudaram. Analise novamente.";
constexpr std::string_view AUTHORISE = "Autorize a mudança das opções exibidas.";
constexpr std::string_view PREVIEW_EXPIRED = "Prévia expirada. Analise novamente.";
constexpr std::string_view ONLY_OFFERED = "Selecione apenas opções da proposta atual.";
constexpr std::string_view CLOSE_BEFORE_APPLY = "Feche o Minecraft e os aplicativos Java antes de aplicar.";
constexpr std::string_view LAUNCHER_FOLDER_CHANGED =
    "A instalação selecionada no launcher mudou. Analise novamente antes de aplicar.";
constexpr std::string_view CHANGED_AFTER_JOURNAL =
    "Jogo aberto ou arquivo alterado. Nenhuma gravação autorizada; confira Restauração.";
constexpr std::string_view WRITE_UNCONFIRMED = "Gravação não confirmada; confira Restauração.";
constexpr std::string_view OPENED_DURING_WRITE =
    "O Minecraft/Java foi aberto durante a gravação. Confira Restauração antes de tentar novamente.";
constexpr std::string_view REWRITE_BEFORE =
    "Outro processo ou sincronização do launcher regravou options.txt logo após a otimização (";
constexpr std::string_view REWRITE_AFTER =
    "). Confira se esta é a pasta de jogo da instância e tente novamente pelo diretório de instalação do SKlauncher. "
    "O backup original foi preservado em Restauração.";
constexpr std::string_view DONE_BEFORE = "Gravação conferida em ";
constexpr std::string_view DONE_AFTER = ". Confirme no jogo: mods e outra instalação podem usar opções diferentes.";
// The check of saved values.
constexpr std::string_view UNREGISTERED =
    "A conferência automática ainda não encontrou alterações do Velqora nesta instalação.";
constexpr std::string_view DIFFERENT_FOLDER =
    "O Minecraft aberto usa outra pasta. Restaure os ajustes registrados antes de selecionar a instalação em uso.";
constexpr std::string_view OPTION_ABSENT = "Opção ausente";
constexpr std::string_view CHANGED_BEFORE = "O arquivo mudou depois da otimização: ";
constexpr std::string_view PRESET_ACTIVE_BEFORE = " O preset gráfico ";
constexpr std::string_view PRESET_ACTIVE_AFTER = " está ativo e pode substituir os ajustes individuais.";
constexpr std::string_view CHANGED_LAUNCHER =
    " O launcher, uma sincronização ou outra instância pode ter regravado o arquivo. Confira o diretório de jogo no "
    "SKlauncher e compare o caminho informado com a pasta da instância.";
constexpr std::string_view CHANGED_CLOSE = " Feche o jogo e revise Restauração.";
constexpr std::string_view SAVED = "Os ajustes registrados continuam salvos no options.txt.";
constexpr std::string_view SAVED_ACTIVE = " A pasta corresponde ao Minecraft aberto.";
constexpr std::string_view SAVED_UNCONFIRMED =
    " A pasta do jogo ativo ainda não foi confirmada; abra o Minecraft e confira novamente.";
constexpr std::string_view SAVED_MEMORY =
    " A leitura do arquivo não confirma os valores carregados na memória do jogo. Confira Opções de vídeo; mods podem "
    "substituir preferências.";
// The conflict review and the restoration.
constexpr std::string_view CLOSE_BEFORE_REVIEW = "Feche o Minecraft antes de revisar a restauração.";
constexpr std::string_view REVIEW_INVALID = "Revisão inválida ou expirada. Confira novamente.";
constexpr std::string_view GAME_OR_FILE_CHANGED = "O jogo ou o arquivo mudou. Revise novamente com o jogo fechado.";
constexpr std::string_view CLOSE_BEFORE_RESTORE = "Feche o Minecraft e outros aplicativos Java para restaurar.";
constexpr std::string_view REVIEW_CHANGED = "A revisão mudou; nenhuma opção foi sobrescrita.";
constexpr std::string_view CHANGED_DURING_RESTORE = "O arquivo mudou durante a restauração. Tente com o jogo fechado.";
constexpr std::string_view RESTORE_UNCONFIRMED = "Restauração não confirmada.";
constexpr std::string_view RESTORED = "Opções sem conflito restauradas. Outras preferências preservadas.";
constexpr std::string_view CONFLICT_BEFORE = "Opção alterada depois da otimização ou ausente: ";
constexpr std::string_view CONFLICT_AFTER =
    ". Arquivo preservado para essa opção. Use Revisar conflitos para autorizar recuperar o original.";
constexpr std::string_view PROBE_FAILED = "Não foi possível conferir se o jogo está fechado.";

// The analysis reports these keys as unavailable when the file lacks them, because propose passes
// over an absent key without a note. The array size is written out, so adding a key means raising
// it too.
constexpr std::array<std::string_view, 8> NEWER_KEYS = {"simulationDistance",  "cutoutLeaves", "improvedTransparency",
                                                        "textureFiltering",    "weatherRadius", "cloudRange",
                                                        "menuBackgroundBlurriness", "chunkSectionFadeInTime"};
// Second proof that a folder is a game installation, used when no version was recognised; one of
// them existing as a directory is enough.
constexpr std::array<std::string_view, 3> GAME_DATA_FOLDERS = {"saves", "resourcepacks", "mods"};
// Marked noreturn so that callers can dereference an optional or use an iterator right after a
// refusing check without a return of their own.
[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

// The tier's column: 0 fraco, 1 medio, 2 forte.
std::size_t column(std::string_view tier) { return tier == TIER_WEAK ? 0 : tier == TIER_STRONG ? 2 : 1; }

// Eight whole digits at most, which keeps the std::stoull call in digits_in far from overflow.
const decimal::Form DIGITS{.max_whole = 8};
const decimal::Form DECIMAL{.max_whole = 8, .max_fraction = 8, .minus = true};
const decimal::Form SCALE{.max_whole = 3, .max_fraction = 8};

// Option values are held as text, so a JSON number or null is turned away just like text that does
// not fit the form.
std::optional<decimal::Plain> read_number(const Json& value, const decimal::Form& form) {
    if (!value.is_string()) return std::nullopt;
    return decimal::Plain::read(value.get_ref<const std::string&>(), form);
}

decimal::Plain whole(std::uint64_t n) { return decimal::Plain::whole(n); }
// Dereferences the parse result unchecked, so pass only literals that fit DECIMAL, such as the
// caps in optional_targets.
decimal::Plain number(std::string_view text) { return *decimal::Plain::read(text, DECIMAL); }

// Both ends are included, and an empty number is never within range; callers may therefore
// dereference the number once this has returned true.
bool within(const std::optional<decimal::Plain>& n, const decimal::Plain& low, const decimal::Plain& high) {
    return n && *n >= low && *n <= high;
}

std::string digits_of(std::uint64_t n) { return std::to_string(n); }

// A value that is not text comes back as an empty string, so callers that must tell the two apart
// test is_string as well.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// One table row over the file's values: `rule` answers the target of an accepted value, or
// nothing for a value outside the accepted ones (its title is then skipped).
template <class Rule>
void propose(const Json& values, std::string_view key, Targets& out, Rule rule) {
    // A key the file does not have produces neither a target nor a skipped note, so these rules
    // never add an option to the file.
    const auto at = values.find(std::string(key));
    if (at == values.end()) return;
    if (auto target = rule(*at)) {
        out.targets[std::string(key)] = std::move(*target);
    } else {
        out.skipped.emplace_back(TITLES.at(key));
    }
}

// The match is exact and case-sensitive: "TRUE" or "01" is not accepted. The file's own text is
// returned, so callers can compare or reuse it as it stands.
std::optional<std::string> one_of(const Json& value, std::initializer_list<std::string_view> accepted) {
    const std::string v = text_of(value);
    if (!value.is_string()) return std::nullopt;
    for (const auto a : accepted) {
        if (v == a) return v;
    }
    return std::nullopt;
}

// A whole number of digits within [low, high].
std::optional<std::uint64_t> digits_in(const Json& value, std::uint64_t low, std::uint64_t high) {
    // The text is parsed twice: first as a bounded decimal to check form and range, then by
    // std::stoull, which by that point can neither throw nor overflow.
    const auto n = read_number(value, DIGITS);
    if (!within(n, whole(low), whole(high))) return std::nullopt;
    return std::stoull(value.get<std::string>());
}

// The first targets: render and simulation distance, particles, entity shadows.
Targets base_targets(const Json& values, std::string_view tier) {
    // The column picks the entry of each three-value table below, in the order weak, medium,
    // strong; a tier name that is neither weak nor strong lands in the middle column.
    const std::size_t c = column(tier);
    Targets out;
    propose(values, "renderDistance", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = digits_in(v, 2, 64);
        if (!n) return std::nullopt;
        // A cap, never a raise: a file at 16 goes to 2, 8 or 12 by tier, while a file at 6 on the
        // medium tier stays at 6.
        return digits_of(std::min<std::uint64_t>(*n, std::array<std::uint64_t, 3>{2, 8, 12}[c]));
    });
    propose(values, "simulationDistance", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = digits_in(v, 2, 64);
        if (!n) return std::nullopt;
        // Unlike the render distance this can go up: weak and medium get 5 whatever the file says,
        // so 3 becomes 5. Strong is held between 5 and 8, so 12 becomes 8 and 3 becomes 5.
        return digits_of(c < 2 ? 5 : std::clamp<std::uint64_t>(*n, 5, 8));
    });
    propose(values, "particles", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = one_of(v, {"0", "1", "2"});
        if (!n) return std::nullopt;
        // Comparing strings works here because one_of admits only single digits. Medium and strong
        // turn "0" into "1" and keep "1" and "2"; weak always takes "2".
        return c == 0 ? std::string("2") : std::max(*n, std::string("1"));
    });
    propose(values, "entityShadows", out, [](const Json& v) -> std::optional<std::string> {
        if (!one_of(v, {"true", "false"})) return std::nullopt;
        return std::string("false");
    });
    return out;
}

// Anything other than "false" or "fast" ranks highest, which can only be "true" because the caller
// has already turned other words away.
int cloud_rank(std::string_view bare) { return bare == "false" ? 0 : bare == "fast" ? 1 : 2; }

}  // namespace

// Two validators in a chain: the goal rules see this adapter's own flags first, and the latency
// rules then work on their result.
Json validate_preferences(const Json& preferences) {
    return game_latency::preferences(game_goals::validate(preferences, PREFERENCE_FLAGS));
}

// Apart from maxFps, no rule here goes above the value in the file. The strong tier mostly keeps
// what it finds, while the others drop to a low cap or switch the effect off.
Targets optional_targets(const Json& values, std::string_view tier) {
    const std::size_t c = column(tier);
    const bool strong = c == 2;
    Targets out;
    propose(values, "graphicsMode", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = one_of(v, {"0", "1", "2"});
        if (!n) return std::nullopt;
        return strong ? std::min(*n, std::string("1")) : std::string("0");
    });
    propose(values, "renderClouds", out, [&](const Json& v) -> std::optional<std::string> {
        const std::string raw = text_of(v);
        if (!v.is_string()) return std::nullopt;
        // The file may hold the word with or without quotes. The size test stops a lone quote
        // character, which is both front and back, from counting as a quoted value.
        const bool quoted = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"';
        const std::string_view bare = quoted ? std::string_view(raw).substr(1, raw.size() - 2) : std::string_view(raw);
        if (bare != "false" && bare != "fast" && bare != "true") return std::nullopt;
        // The quoting style of the file is kept. On the strong tier a quoted "true" has rank 2,
        // becomes fast and goes back with its quotes; "fast" and "false" stay. The view may point
        // into raw, so the result is built as a string before raw goes away.
        const std::string_view target = !strong ? "false" : cloud_rank(bare) > 1 ? "fast" : bare;
        return quoted ? "\"" + std::string(target) + "\"" : std::string(target);
    });
    propose(values, "ao", out, [&](const Json& v) -> std::optional<std::string> {
        // This option is accepted in two notations, true/false and 0 to 2, and the answer stays in
        // the notation found. On medium and strong "true" is kept but "2" comes down to "1"; weak
        // gives "false" or "0".
        if (const auto b = one_of(v, {"true", "false"})) return c == 0 ? std::string("false") : *b;
        const auto n = one_of(v, {"0", "1", "2"});
        if (!n) return std::nullopt;
        return c == 0 ? std::string("0") : std::min(*n, std::string("1"));
    });
    propose(values, "biomeBlendRadius", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = digits_in(v, 0, 7);
        if (!n) return std::nullopt;
        // A file at 5 goes to 0, 1 or 2 by tier; a value already at or below the cap is kept.
        return digits_of(std::min<std::uint64_t>(*n, std::array<std::uint64_t, 3>{0, 1, 2}[c]));
    });
    propose(values, "entityDistanceScaling", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = read_number(v, DECIMAL);
        if (!within(n, number("0.5"), whole(5))) return std::nullopt;
        const std::string_view cap = std::array<std::string_view, 3>{"0.5", "0.75", "1"}[c];
        // Compared as decimals, not as text or floating point. At or below the cap the file's own
        // spelling is returned: on medium "0.7" stays as it is and "1.25" becomes "0.75".
        return *n <= number(cap) ? v.get<std::string>() : std::string(cap);
    });
    // Both keys share one rule: the strong tier keeps the current choice, the other two switch it
    // off.
    for (const char* key : {"cutoutLeaves", "improvedTransparency"}) {
        propose(values, key, out, [&](const Json& v) -> std::optional<std::string> {
            const auto b = one_of(v, {"true", "false"});
            if (!b) return std::nullopt;
            return strong ? *b : std::string("false");
        });
    }
    propose(values, "textureFiltering", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = one_of(v, {"0", "1", "2"});
        if (!n) return std::nullopt;
        return strong ? *n : std::string("0");
    });
    propose(values, "maxFps", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = digits_in(v, 10, 260);
        if (!n) return std::nullopt;
        // The one rule that raises a value: on the medium tier 60 becomes 120 and 144 stays 144.
        // The analysis drops this target unless the preferences ask for a higher limit.
        return digits_of(std::max<std::uint64_t>(*n, std::array<std::uint64_t, 3>{60, 120, 240}[c]));
    });
    propose(values, "weatherRadius", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = digits_in(v, 3, 10);
        if (!n) return std::nullopt;
        // From 10, weak goes to 3 and medium to 5. The strong tier returns the file's text
        // untouched rather than the parsed number.
        return strong ? v.get<std::string>() : digits_of(std::min<std::uint64_t>(*n, c == 0 ? 3 : 5));
    });
    // Clouds the file has off (or no clouds key at all) keep their range: lowering it does nothing.
    const std::string clouds =
        values.contains("renderClouds") ? std::string(unquoted(text_of(values["renderClouds"]))) : std::string("false");
    propose(values, "cloudRange", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = digits_in(v, 2, 128);
        if (!n) return std::nullopt;
        // Returning the current value still creates a target, so the analysis lists the option as
        // checked while no change is made for it.
        if (strong || clouds == "false") return v.get<std::string>();
        return digits_of(std::min<std::uint64_t>(*n, c == 0 ? 8 : 16));
    });
    propose(values, "menuBackgroundBlurriness", out, [&](const Json& v) -> std::optional<std::string> {
        if (!digits_in(v, 0, 10)) return std::nullopt;
        return strong ? v.get<std::string>() : std::string("0");
    });
    propose(values, "chunkSectionFadeInTime", out, [&](const Json& v) -> std::optional<std::string> {
        const auto n = read_number(v, DECIMAL);
        if (!within(n, whole(0), whole(1))) return std::nullopt;
        // A value equal to zero keeps its own spelling, so "0" is not rewritten as "0.0" when
        // nothing would change in effect.
        return strong || *n == whole(0) ? v.get<std::string>() : std::string("0.0");
    });
    return out;
}

// Fullscreen and vertical sync are touched only when the matching preference is exactly true; the
// inactivity limit is proposed whatever the preferences say.
Targets session_targets(const Json& values, const Json& preferences) {
    Targets out;
    // The current value only has to be a recognisable boolean; it does not influence the target,
    // which each caller fixes.
    const auto boolean = [](const Json& v, const char* target) -> std::optional<std::string> {
        if (!one_of(v, {"true", "false"})) return std::nullopt;
        return std::string(target);
    };
    if (game_proposal::member_true(preferences, "fullscreen")) {
        propose(values, "fullscreen", out, [&](const Json& v) { return boolean(v, "true"); });
    }
    if (game_proposal::member_true(preferences, "disable_vsync")) {
        propose(values, "enableVsync", out, [&](const Json& v) { return boolean(v, "false"); });
    }
    // The quotes are part of the accepted text here: a bare afk does not match and is reported as
    // skipped.
    propose(values, "inactivityFpsLimit", out, [](const Json& v) -> std::optional<std::string> {
        if (!one_of(v, {"\"afk\"", "\"minimized\""})) return std::nullopt;
        return std::string("\"afk\"");
    });
    return out;
}

// Sends each extra option to its lowest setting without looking at the tier. These keys are
// opt-in: a write without an explicit selection leaves them out.
Targets extra_graphics_targets(const Json& values) {
    Targets out;
    // The loop follows EXTRA_GRAPHICS, and keys without a branch of their own are treated as a
    // scale from 0 to 1. A new key with another range needs its own branch, or its values will be
    // skipped.
    for (const auto& [key, description] : EXTRA_GRAPHICS) {
        (void)description;
        if (key == "mipmapLevels") {
            propose(values, key, out, [](const Json& v) -> std::optional<std::string> {
                if (!one_of(v, {"0", "1", "2", "3", "4"})) return std::nullopt;
                return std::string("0");
            });
        } else if (key == "bobView") {
            propose(values, key, out, [](const Json& v) -> std::optional<std::string> {
                if (!one_of(v, {"true", "false"})) return std::nullopt;
                return std::string("false");
            });
        } else {
            propose(values, key, out, [](const Json& v) -> std::optional<std::string> {
                if (!within(read_number(v, SCALE), whole(0), whole(1))) return std::nullopt;
                return std::string("0.0");
            });
        }
    }
    return out;
}

// Tells whether a Java program is running, and throws when it cannot tell. Answering false on a
// failed reading would let the file be written while the game is open.
bool java_running(platform::Platform& platform) {
    platform::Listing<platform::ProcessEntry> listing;
    try {
        listing = platform.metrics().processes(MAX_PROBED_PROCESSES);
    } catch (const platform::MetricsError&) {
        refuse(PROBE_FAILED);
    }
    // In a list that was cut short, the game's process could be among the entries left out, so it
    // counts as a failed reading.
    if (listing.truncated) refuse(PROBE_FAILED);
    for (const auto& p : listing.entries) {
        const std::string name = text::fold_ascii(p.name);
        // The test covers each java.exe or javaw.exe, whatever the letter case, and not just
        // Minecraft, which is why the messages ask for other Java applications to be closed too.
        if (name == "java.exe" || name == "javaw.exe") return true;
    }
    return false;
}

// ---- the adapter ----

namespace {

// Puts the saved folder's file next to the journal: C:\v\mc.json gives C:\v\mc_location.json.
std::string location_of(const std::string& journal) {
    const std::size_t slash = journal.find_last_of("\\/");
    const std::size_t dot = journal.rfind('.');
    // A dot before the last separator belongs to a folder name and is not an extension: C:\v.1\mc
    // gives C:\v.1\mc_location.json.
    const std::string stem =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? journal : journal.substr(0, dot);
    return stem + "_location.json";
}

Json row(const std::string& title, std::string_view status, const std::string& message) {
    return Json{{"title", title}, {"status", status}, {"message", message}};
}

bool network_path(std::string_view p) {
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// The record's own checks that need nothing but the record.
void check_record(const Json& record) {
    const auto text_member = [&](const char* key) {
        const auto at = record.find(key);
        return at != record.end() && at->is_string();
    };
    if (!text_member("id") || !text_member("root") || !text_member("original")) refuse(BACKUP_INVALID);
    // The original is decoded and parsed first because the checks on the changes and on both
    // hashes are made against it.
    const auto original = base64::decode(record.at("original").get_ref<const std::string&>());
    if (!original) refuse(BACKUP_INVALID);
    Json values;
    try {
        values = parse(*original).values;
    } catch (const AdjustmentError&) {
        refuse(BACKUP_INVALID);
    }
    const auto changes = record.find("changes");
    if (changes == record.end() || !changes->is_object() || changes->empty()) refuse(BACKUP_INVALID);
    for (const auto& [key, value] : changes->items()) {
        // A change is accepted only for a known option that the original file also holds, since
        // otherwise there would be no earlier value to go back to. Removing a key from TITLES
        // makes records that mention it invalid.
        if (!TITLES.contains(key) || !value.is_string() || !values.contains(key)) refuse(BACKUP_INVALID);
    }
    if (!text_member("original_hash") || record.at("original_hash") != digest(*original)) refuse(BACKUP_INVALID);
    std::string replaced;
    try {
        // The recorded changes are replayed over the original, and the result must have the
        // recorded after_hash. Original, changes and hash thus vouch for one another. If
        // replace_values starts to produce different bytes, records saved before that will fail
        // here.
        replaced = replace_values(*original, *changes);
        (void)parse(replaced);
    } catch (const std::exception&) {
        refuse(BACKUP_INVALID);
    }
    if (!text_member("after_hash") || record.at("after_hash") != digest(replaced)) refuse(BACKUP_INVALID);
}

// The journal is one object rather than a list, and only the restored state counts as finished.
// The sentences are matched by position, so their order matters.
journal::Schema journal_schema() {
    journal::Schema s;
    s.name = "minecraft_options";
    s.form = journal::Form::object;
    s.max_bytes = MAX_JOURNAL_BYTES;
    s.states = {journal::State::prepared, journal::State::applied, journal::State::restored};
    s.finished = {journal::State::restored};
    s.check_record = check_record;
    s.sentences = {std::string(HISTORY_UNREADABLE), std::string(HISTORY_INVALID), std::string(HISTORY_INVALID),
                   std::string(HISTORY_INVALID), std::string(HISTORY_UNWRITABLE)};
    return s;
}

// A record without a state counts as pending, and so does one left at "prepared" by an interrupted
// write; both keep the original from being replaced by a later record.
bool pending_state(const Json& record) { return record.value("state", "") != "restored"; }

// Wall-clock time, meant for the date kept in the record. Offers expire by the monotonic clock
// instead, which changes to the system time do not move.
double unix_seconds(platform::Clock& clock) {
    return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
}

}  // namespace

// The location path is computed from the member journal_path_, since options.journal has already
// been moved from. This relies on journal_path_ being declared before location_path_, because
// members are initialised in declaration order.
MinecraftOptions::MinecraftOptions(platform::Platform& platform, AdapterOptions options)
    : root(std::move(options.root)),
      running(std::move(options.running)),
      platform_(platform),
      journal_path_(std::move(options.journal)),
      location_path_(location_of(journal_path_)),
      pause_(std::move(options.pause)),
      schema_(journal_schema()) {
    // The default probe captures this, so a copied or moved adapter would carry a probe that still
    // points at the first object.
    if (!running) running = [this] { return java_running(platform_); };
    if (!pause_) {
        pause_ = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    }
}

// Keys without a title still get a readable one that includes the key itself, so rows and messages
// can always name the option.
std::string MinecraftOptions::key_title(const std::string& key) {
    if (const auto* title = TITLES.find(key)) return std::string(*title);
    return "Preferência registrada: " + key;
}

bool MinecraftOptions::is_running() { return running(); }

// Only an absent file means that no folder was saved. A damaged one refuses instead of falling
// back to the default folder, which could point the write or the restoration at another
// installation.
std::optional<std::string> MinecraftOptions::saved_root() {
    auto& fs = platform_.fs();
    if (!fs.stat_nofollow(location_path_).exists) return std::nullopt;
    std::string text;
    try {
        text = fs.read_file(location_path_, MAX_LOCATION_BYTES);
    } catch (const FsError& e) {
        if (e.code() == FsErrc::too_large) refuse(BAD_SAVED);
        refuse(UNREADABLE_SAVED);
    }
    Json saved;
    try {
        saved = jsonutil::parse(text, {.max_bytes = MAX_LOCATION_BYTES});
    } catch (const jsonutil::ParseError&) {
        refuse(UNREADABLE_SAVED);
    }
    const auto at = saved.is_object() ? saved.find("root") : saved.end();
    if (!saved.is_object() || at == saved.end() || !at->is_string()) refuse(BAD_SAVED);
    const std::string& folder = at->get_ref<const std::string&>();
    // Applies the same limits as select_folder, because the file's content may have been edited
    // since it was written.
    if (folder.empty() || text::characters(folder) > MAX_ROOT_CHARACTERS || !path::is_windows_absolute(folder) ||
        network_path(folder)) {
        refuse(BAD_SAVED);
    }
    return folder;
}

// The order decides which installation is used: the override in memory, then the saved folder,
// then the standard one, which exists only where a roaming folder can be found.
std::string MinecraftOptions::root_folder() {
    if (root) return *root;
    if (auto saved = saved_root()) return *saved;
    if (!minecraft_locations::roaming_folder(platform_)) refuse(OFF_WINDOWS);
    return minecraft_locations::default_folder(platform_);
}

std::string MinecraftOptions::options_file() {
    auto& fs = platform_.fs();
    const std::string folder = root_folder();
    const std::string file = path::join(folder, minecraft_runtime::OPTIONS_FILE);
    // When there is no options file, the folder's own chain is checked first, so a problem with
    // the path comes out before the advice to open the game and choose again.
    if (!fs.stat_nofollow(file).exists) {
        storage::validate_chain(fs, folder);
        refuse(NO_OPTIONS);
    }
    storage::validate_chain(fs, file);
    const auto st = fs.stat_nofollow(file);
    // The status is read without following links, so a link in place of the file is seen as a link
    // and refused rather than written through.
    if (st.is_directory || st.is_reparse()) refuse(NOT_REGULAR);
    if (st.size > MAX_OPTIONS_BYTES) refuse(FILE_TOO_LARGE);
    return file;
}

// The size limit is applied again while reading, since the file can grow after options_file
// measured it. Other file errors pass through as FsError and are not turned into an
// AdjustmentError.
std::string MinecraftOptions::read_options(const std::string& file) {
    try {
        return platform_.fs().read_file(file, MAX_OPTIONS_BYTES);
    } catch (const FsError& e) {
        if (e.code() == FsErrc::too_large) refuse(FILE_TOO_LARGE);
        throw;
    }
}

// ---- the journal ----

std::optional<Json> MinecraftOptions::raw_record() {
    // Gives nothing for an absent or empty journal; the size is tested before the content is read.
    const auto st = platform_.fs().stat_nofollow(journal_path_);
    if (!st.exists) return std::nullopt;
    if (st.size > MAX_JOURNAL_BYTES) refuse(HISTORY_TOO_LARGE);
    journal::Journal journal(platform_, journal_path_, schema_);
    journal::Records records = journal.read();
    if (records.empty()) return std::nullopt;
    return records[0].json();
}

std::optional<Json> MinecraftOptions::read() {
    auto record = raw_record();
    if (!record) return std::nullopt;
    // A pending record must belong to the folder in use, or its original could end up in another
    // installation; a restored record is let through whatever its folder. The call to
    // remaining_keys that follows drops its result, so only an exception from it matters.
    if (pending_state(*record) &&
        minecraft_runtime::resolved(record->at("root").get<std::string>()) != minecraft_runtime::resolved(root_folder())) {
        refuse(BACKUP_INVALID);
    }
    (void)restore_selection::remaining_keys(*record);
    return record;
}

// Writes a journal that holds just this record, replacing the one before. A caller that starts a
// new record must first make sure that none is pending.
void MinecraftOptions::write_record(const Json& record) {
    journal::Journal journal(platform_, journal_path_, schema_);
    journal::Records records(schema_);
    records.append(record);
    journal.write(records);
}

// Gives an empty array or a single row. It goes through read, so a damaged record or one from
// another folder throws here instead of looking like nothing pending.
Json MinecraftOptions::pending() {
    const auto record = read();
    if (!record || !pending_state(*record)) return Json::array();
    return Json::array({Json{{"id", record->at("id")},
                             {"name", "minecraft_options"},
                             {"title", TITLE},
                             {"state", record->at("state")},
                             {"before_label", "Opções originais salvas"}}});
}

// ---- the folder ----

void MinecraftOptions::pin_root(const std::string& folder) {
    // After this, root_folder resolves to the folder that was written to even if the default
    // changes, which the folder check in read depends on.
    storage::atomic_write_json(platform_, location_path_, Json{{"root", folder}});
}

// Accepts a folder only after a full trial analysis of it has succeeded, so an unusable choice
// never replaces the saved one.
Json MinecraftOptions::select_folder(const Json& folder) {
    if (!pending().empty()) refuse(RESTORE_BEFORE_SWITCH);
    if (!folder.is_string() || folder.get_ref<const std::string&>().empty()) refuse(CHOOSE_VALID);
    const std::string chosen = folder.get<std::string>();
    if (!path::is_windows_absolute(chosen) || text::characters(chosen) > MAX_ROOT_CHARACTERS || network_path(chosen)) {
        refuse(CHOOSE_LOCAL);
    }
    storage::validate_chain(platform_.fs(), chosen);
    // The override points at the new folder just for the trial. If the analysis throws, the
    // earlier override comes back and no offer is left behind.
    const auto previous = root;
    root = chosen;
    try {
        (void)analyze();
    } catch (...) {
        root = previous;
        offer.reset();
        throw;
    }
    // The override is put back before the location is saved, so a failed save leaves the adapter
    // on its earlier folder. The trial's offer is dropped because its id was never given to the
    // caller.
    root = previous;
    offer.reset();
    storage::atomic_write_json(platform_, location_path_, Json{{"root", chosen}});
    // With the override cleared, later calls read the folder that was just saved.
    root.reset();
    return Json{{"selected", true}, {"folder", chosen}, {"name", path::file_name(chosen)}, {"message", FOLDER_RECOGNISED}};
}

// Returns the first version folder whose own JSON file repeats its name as the id, such as
// versions\abc\abc.json with the id "abc". It shows that the folder is an installation, not which
// version is being played.
std::optional<std::string> MinecraftOptions::recognised_version(const std::string& folder) {
    auto& fs = platform_.fs();
    const std::string versions = path::join(folder, "versions");
    if (!fs.stat_nofollow(versions).exists) return std::nullopt;
    storage::validate_chain(fs, versions);
    auto& clock = platform_.clock();
    const double started = clock.monotonic();
    const auto listing = fs.list(versions, MAX_VERSION_ENTRIES);
    for (const auto& entry : listing.entries) {
        // The time limit is tested between entries, so one slow read can exceed it. Running out of
        // time gives the same answer as finding no version.
        if (clock.monotonic() - started > VERSION_SECONDS) break;
        // A failing entry is passed over by itself, so one broken version folder does not hide a
        // good one further on.
        try {
            if (!entry.is_directory || entry.is_reparse) continue;
            const std::string json = path::join(path::join(versions, entry.name), entry.name + ".json");
            storage::validate_chain(fs, json);
            const auto st = fs.stat_nofollow(json);
            if (!st.exists || st.is_directory || st.size > MAX_VERSION_BYTES) continue;
            const Json doc = jsonutil::parse(fs.read_file(json, MAX_VERSION_BYTES), {.max_bytes = MAX_VERSION_BYTES});
            if (!doc.is_object()) continue;
            const auto id = doc.find("id");
            if (id == doc.end() || !id->is_string() || id->get_ref<const std::string&>() != entry.name ||
                text::characters(entry.name) > MAX_VERSION_ID) {
                continue;
            }
            return entry.name;
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

// ---- the proposal ----

Json MinecraftOptions::analyze(const Json& ram_bytes, const Json& hardware, const Json& preferences) {
    // The preferences are checked before the old offer is dropped, so invalid ones throw and leave
    // the earlier offer usable.
    const Json prefs = validate_preferences(preferences);
    // From here on a refusal leaves no offer at all, so a write cannot go ahead on the result of
    // an older analysis.
    offer.reset();
    if (const auto record = read(); record && pending_state(*record)) refuse(PENDING_ANALYSIS);
    const std::string file = options_file();
    const std::string folder = root_folder();
    const std::string data = read_options(file);
    const Json values = parse(data).values;

    const auto version = recognised_version(folder);
    // A recognised version is proof enough. Without one, at least one of the game's data folders
    // must exist, because a folder with just an options.txt could be anything.
    if (!version) {
        auto& fs = platform_.fs();
        bool found = false;
        for (const auto name : GAME_DATA_FOLDERS) {
            const std::string inner = path::join(folder, name);
            if (!fs.stat_nofollow(inner).exists) continue;
            storage::validate_chain(fs, inner);
            if (fs.stat_nofollow(inner).is_directory) found = true;
        }
        if (!found) refuse(NOT_AN_INSTALLATION);
    }

    const Json tier = hardware_profile(hardware.is_object() ? hardware : Json::object(), ram_bytes);
    const Json goal = prefs.contains("goal") ? prefs.at("goal") : Json();
    // Without a goal the plan stays null, and the measured tier alone decides the targets.
    const Json plan = goal.is_null() ? Json() : game_goals::resolve("minecraft", tier, goal);
    // A plan may name a different tier for the proposal. The result still reports the measured
    // tier under hardware, so the two can differ.
    const std::string proposal_tier = plan.is_object() && plan.contains("proposal_tier") && plan["proposal_tier"].is_string()
                                          ? plan["proposal_tier"].get<std::string>()
                                          : tier.at("tier").get<std::string>();

    Targets collected = base_targets(values, proposal_tier);
    std::vector<std::string> skipped;
    // Merges one part into the collected targets: a later part wins over an earlier one for the
    // same key, while its notes are added to the list.
    const auto take = [&](Targets part) {
        for (auto& [key, value] : part.targets.items()) collected.targets[key] = value;
        for (auto& note : part.skipped) skipped.push_back(std::move(note));
    };
    Targets optional = optional_targets(values, proposal_tier);
    // Only the target is removed. If the limit in the file was not recognised, its skipped note is
    // still reported.
    if (!game_proposal::member_true(prefs, "raise_fps_limit")) optional.targets.erase("maxFps");
    take(std::move(optional));
    for (const auto key : NEWER_KEYS) {
        if (!values.contains(std::string(key))) skipped.push_back(std::string(TITLES.at(key)) + std::string(NOT_AVAILABLE));
    }
    take(session_targets(values, prefs));
    take(extra_graphics_targets(values));
    Json targets = game_goals::adjust("minecraft", values, collected.targets, plan);
    // The memory preference replaces the collected targets instead of adding to them, so the tier,
    // session and extra targets are gone from here on. The notes gathered so far are kept.
    if (game_proposal::member_true(prefs, "reduce_vram")) {
        Targets reduced = vram_options::minecraft_targets(values);
        targets = std::move(reduced.targets);
        for (auto& note : reduced.skipped) skipped.push_back(std::move(note));
    }

    // A named preset can override individual settings, so when one of its fields really changes,
    // the preset has to become custom as well. If those fields already match their targets, the
    // preset is left alone.
    if (values.contains("graphicsPreset")) {
        bool moved = false;
        for (const auto& [key, target] : targets.items()) {
            if (PRESET_FIELDS.contains(key) && values.contains(key) && !equivalent(key, values.at(key), target)) moved = true;
        }
        if (moved) {
            const std::string current = values.at("graphicsPreset").get<std::string>();
            const std::string_view bare = unquoted(current);
            // An unfamiliar preset name ends the analysis before an offer exists, and only when
            // the preset would have to change.
            if (bare != "fast" && bare != "fancy" && bare != "fabulous" && bare != "custom") refuse(UNKNOWN_PRESET);
            // Keeps the quoting style found in the file: "fancy" in quotes becomes "custom" in
            // quotes, and a bare fancy becomes a bare custom.
            targets["graphicsPreset"] = current.starts_with('"') ? "\"custom\"" : "custom";
        }
    }

    // Only real differences go in: a target that is spelled differently but equivalent is left out
    // here, yet still appears in the checked list as unchanged.
    Json changes = Json::object();
    for (const auto& [key, target] : targets.items()) {
        if (!values.contains(key) || !equivalent(key, values.at(key), target)) changes[key] = target;
    }

    // The offer keeps what the write will need: the changes, the folder, the hash of the bytes
    // read and a random id. The caller later sends back only the id and the option names, never
    // the values.
    Offer made;
    made.id = platform_.random().token(24);
    made.at = platform_.clock().monotonic();
    made.data = data;
    made.hash = digest(data);
    made.changes = changes;
    made.root = folder;
    offer = made;

    Json checked = Json::array();
    Json rows = Json::array();
    for (const auto& [key, target] : targets.items()) {
        const bool optional_row = EXTRA_GRAPHICS.contains(key) || key == "resourcePacks";
        const auto* description = EXTRA_GRAPHICS.find(key);
        // An option the file does not have is labelled from empty text, so this line does not
        // throw for it.
        const std::string before = label(key, text_of(values.value(key, Json())));
        const std::string after = label(key, target.get<std::string>());
        const bool changed = changes.contains(key);
        checked.push_back(Json{{"id", key},
                               {"title", key_title(key)},
                               {"before", before},
                               {"after", after},
                               {"changed", changed},
                               {"optional", optional_row},
                               {"description", description ? Json(*description) : Json(nullptr)}});
        if (changed) {
            rows.push_back(Json{{"id", key}, {"title", key_title(key)}, {"before", before}, {"after", after},
                                {"optional", optional_row}});
        }
    }
    Json result{{"id", made.id},
                {"game_version", game_version::detect(platform_, "minecraft", folder)},
                {"versions", version ? Json::array({*version}) : Json::array()},
                {"format_version", values.at(std::string(VERSION_KEY))},
                {"folder", folder},
                {"hardware", tier},
                {"goal_plan", plan},
                {"skipped", skipped},
                {"checked", checked},
                {"rows", rows},
                {"running", is_running()},
                {"message", changes.empty() ? WITHOUT_CHANGES : WITH_CHANGES}};
    task_tuning::game_internal(result, Json("minecraft"));
    return game_latency::annotate(std::move(result), prefs.value("low_latency", Json()));
}

// ---- the write ----

const Offer& MinecraftOptions::preflight(const Json& token, const Json& consent) {
    // Repeats the checks on token, journal, game and file without writing anything; apply makes
    // its own checks again. The returned reference points into the current offer and is no longer
    // valid once that offer is reset or replaced.
    const double now = platform_.clock().monotonic();
    if (!jsonutil::is_exactly_true(consent) || !offer || !token.is_string() || token.get<std::string>() != offer->id ||
        now - offer->at > OFFER_SECONDS || now < offer->at) {
        refuse(PREVIEW_INVALID);
    }
    if (!pending().empty()) refuse(PENDING_RESTORE);
    if (is_running()) refuse(CLOSE_JAVA);
    if (digest(read_options(options_file())) != offer->hash) refuse(OPTIONS_CHANGED);
    return *offer;
}

// Works in three stages: checks that write nothing, the journal record, then the file and its
// verification. A failure after the record is saved leaves it at "prepared", so the original stays
// available for restoration and another write is refused. An empty array means there was nothing
// to write.
Json MinecraftOptions::apply(const Json& token, const Json& consent, const std::function<void()>& authorize,
                             const Json& selected) {
    // 1-3.
    if (!jsonutil::is_exactly_true(consent)) refuse(AUTHORISE);
    // The age must lie between zero and the limit; a reading earlier than the offer's own time is
    // treated as expired as well.
    const double now = platform_.clock().monotonic();
    if (!offer || !token.is_string() || token.get<std::string>() != offer->id || now - offer->at > OFFER_SECONDS ||
        now < offer->at) {
        refuse(PREVIEW_EXPIRED);
    }
    if (!pending().empty()) refuse(PENDING_RESTORE);
    // 4, 5. The selection, with the preset when a preset field is chosen.
    std::set<std::string> chosen;
    // No selection means all offered changes except the extra graphics ones, which the user has to
    // name.
    if (selected.is_null()) {
        for (const auto& [key, value] : offer->changes.items()) {
            if (!EXTRA_GRAPHICS.contains(key)) chosen.insert(key);
        }
    } else {
        if (!selected.is_array()) refuse(ONLY_OFFERED);
        for (const auto& key : selected) {
            // Each key must be part of the offer and may appear once; a repeated key fails the
            // insertion and refuses the whole selection.
            if (!key.is_string() || !offer->changes.contains(key.get<std::string>()) ||
                !chosen.insert(key.get<std::string>()).second) {
                refuse(ONLY_OFFERED);
            }
        }
        // An explicitly empty selection is a valid choice: nothing is written and the offer
        // remains usable.
        if (chosen.empty()) return Json::array();
    }
    // The preset goes along even if the caller did not select it, because a named preset left
    // active could override the fields that were chosen.
    if (offer->changes.contains("graphicsPreset") &&
        std::any_of(chosen.begin(), chosen.end(), [](const std::string& key) { return PRESET_FIELDS.contains(key); })) {
        chosen.insert("graphicsPreset");
    }
    // The values come from the offer and the selection supplies names only, so a caller cannot
    // slip in a value the analysis did not propose.
    Json changes = Json::object();
    for (const auto& [key, value] : offer->changes.items()) {
        if (chosen.contains(key)) changes[key] = value;
    }
    if (changes.empty()) return Json::array();
    // 6-10.
    if (authorize) authorize();
    // The game may have been opened since the analysis. The authorize callback returns nothing, so
    // throwing is its way to stop the write, both here and after the journal is saved.
    if (is_running()) refuse(CLOSE_BEFORE_APPLY);
    const std::string file = options_file();
    const std::string folder = root_folder();
    // The saved folder can change between analysis and write, and the offer is valid only for the
    // folder it was made from.
    if (minecraft_runtime::resolved(path::parent(file)) != minecraft_runtime::resolved(offer->root)) {
        refuse(LAUNCHER_FOLDER_CHANGED);
    }
    const std::string bytes = read_options(file);
    // The changes were worked out against these exact bytes, so an edit made since the analysis
    // calls for a new one.
    if (digest(bytes) != offer->hash) refuse(OPTIONS_CHANGED);
    const std::string written = replace_values(bytes, changes);
    // 11. The folder is pinned, then the whole original is kept before the file is touched.
    pin_root(folder);
    // The whole file is kept in base64 so that its bytes survive JSON unchanged whatever their
    // encoding. The hash of the future content is stored as well, which lets check_record replay
    // and confirm the change later.
    Json record{{"id", offer->id},
                {"state", "prepared"},
                {"root", folder},
                {"original", base64::encode(bytes)},
                {"original_hash", digest(bytes)},
                {"after_hash", digest(written)},
                {"changes", changes}};
    write_record(record);
    journal::Journal journal(platform_, journal_path_, schema_);
    journal.checkpoint(journal::step::prepared);
    // 12-15.
    if (authorize) authorize();
    // Saving the journal took time, so the game and the file are checked once more, this time byte
    // for byte. A refusal here leaves the file untouched but the record pending.
    if (is_running() || read_options(file) != bytes) refuse(CHANGED_AFTER_JOURNAL);
    auto& fs = platform_.fs();
    storage::validate_chain(fs, file);
    storage::atomic_write_bytes(platform_, file, written);
    journal.checkpoint(journal::step::renamed);
    // The first reading back must match to the byte, which confirms the write itself before the
    // pause gives other programs a chance to interfere.
    if (read_options(file) != written) refuse(WRITE_UNCONFIRMED);
    // 16, 17. A launcher that syncs its copy rewrites the file at once.
    pause_(REWRITE_PAUSE_SECONDS);
    // The file has already been written at this point. The refusal leaves the record at
    // "prepared", so the user is sent to the restoration instead of being told that all went well.
    if (is_running()) refuse(OPENED_DURING_WRITE);
    const Json now_values = parse(read_options(file)).values;
    std::string failing;
    // The second reading compares the chosen options by meaning, not the file by bytes: a rewrite
    // that keeps these values is accepted, and the titles of options that lost theirs are gathered
    // into one message.
    for (const auto& [key, value] : changes.items()) {
        if (now_values.contains(key) && equivalent(key, now_values.at(key), value)) continue;
        if (!failing.empty()) failing += ", ";
        failing += key_title(key);
    }
    if (!failing.empty()) refuse(std::string(REWRITE_BEFORE) + failing + std::string(REWRITE_AFTER));
    // 18, 19.
    record["state"] = "applied";
    record["write_verified"] = true;
    record["applied_at"] = unix_seconds(platform_.clock());
    write_record(record);
    offer.reset();
    Json rows = Json::array();
    const std::string message = std::string(DONE_BEFORE) + folder + std::string(DONE_AFTER);
    for (const auto& [key, value] : changes.items()) rows.push_back(row(key_title(key), "done", message));
    return rows;
}

// ---- the check of saved values ----

Json MinecraftOptions::verify_saved(const std::optional<std::string>& active) {
    // Compares the file on disk with the values in the pending record and changes nothing. The
    // active argument is the folder of the running game, or empty when it is not known.
    const auto record = read();
    if (!record || !pending_state(*record)) return Json{{"state", "unregistered"}, {"message", UNREGISTERED}};
    const std::string folder = record->at("root").get<std::string>();
    if (active && minecraft_runtime::resolved(*active) != minecraft_runtime::resolved(folder)) {
        return Json{{"state", "different_folder"}, {"folder", folder}, {"active_folder", *active}, {"message", DIFFERENT_FOLDER}};
    }
    const std::string file = options_file();
    const Json values = parse(read_options(file)).values;
    const Json& changes = record->at("changes");
    Json changed = Json::array();
    Json checks = Json::array();
    for (const auto& key : restore_selection::remaining_keys(*record)) {
        const Json& expected = changes.at(key);
        const bool present = values.contains(key);
        const bool matches = present && equivalent(key, values.at(key), expected);
        if (!matches) changed.push_back(key_title(key));
        // A difference in this key still counts towards the changed state; only its detailed row
        // is left out.
        if (key == "resourcePacks") continue;
        checks.push_back(Json{{"id", key},
                              {"title", key_title(key)},
                              {"expected", label(key, expected.get<std::string>())},
                              {"actual", present ? label(key, values.at(key).get<std::string>()) : std::string(OPTION_ABSENT)},
                              {"matches", matches}});
    }
    const bool has_preset = values.contains("graphicsPreset");
    const std::string preset = has_preset ? values.at("graphicsPreset").get<std::string>() : std::string();
    std::string message;
    if (!changed.empty()) {
        message = std::string(CHANGED_BEFORE);
        for (std::size_t i = 0; i < changed.size(); ++i) {
            if (i > 0) message += ", ";
            message += changed[i].get<std::string>();
        }
        message += ".";
        const std::string_view bare = unquoted(preset);
        // The preset is mentioned only when some value differs, since an active named preset is
        // one possible explanation for that difference.
        if (has_preset && (bare == "fast" || bare == "fancy" || bare == "fabulous")) {
            message += std::string(PRESET_ACTIVE_BEFORE) + label("graphicsPreset", preset) + std::string(PRESET_ACTIVE_AFTER);
        }
        message += std::string(CHANGED_LAUNCHER) + std::string(CHANGED_CLOSE);
    } else {
        message = std::string(SAVED) + std::string(active ? SAVED_ACTIVE : SAVED_UNCONFIRMED) + std::string(SAVED_MEMORY);
    }
    // The result never claims that the values are loaded in the game, because reading the file
    // says nothing about what the running game holds in memory. Whether the folder was confirmed
    // is reported separately.
    return Json{{"state", changed.empty() ? "saved" : "changed"},
                {"folder", folder},
                {"active_confirmed", active.has_value()},
                {"loaded_in_game", false},
                {"changed", changed},
                {"selected_values_match", changed.empty()},
                {"options_file", file},
                {"format_version", values.at(std::string(VERSION_KEY))},
                {"write_verified", record->value("write_verified", false) == true},
                {"applied_at", record->value("applied_at", Json())},
                {"graphics_preset", has_preset ? Json(label("graphicsPreset", preset)) : Json(nullptr)},
                {"checks", checks},
                {"message", message}};
}

// ---- the conflict review ----

Json MinecraftOptions::review_restore() {
    // Lists the options that someone changed after the write, and issues the token
    // restore_reviewed needs. With nothing pending there is no token, just an empty list.
    const auto record = read();
    if (!record || !pending_state(*record)) return Json{{"id", nullptr}, {"rows", Json::array()}};
    if (is_running()) refuse(CLOSE_BEFORE_REVIEW);
    const std::string bytes = read_options(options_file());
    const Json current = parse(bytes).values;
    // The dereference without a test relies on check_record, which refuses a record whose original
    // does not decode.
    const Json original = parse(*base64::decode(record->at("original").get_ref<const std::string&>())).values;
    const Json& changes = record->at("changes");
    Json rows = Json::array();
    std::vector<std::string> keys;
    for (const auto& key : restore_selection::remaining_keys(*record)) {
        if (!current.contains(key)) continue;
        const Json& now = current.at(key);
        // A conflict is a value that matches neither side. With 16 originally and 8 applied, a
        // current 12 is listed, while 8 or 16 is not.
        if (equivalent(key, now, original.at(key)) || equivalent(key, now, changes.at(key))) continue;
        rows.push_back(Json{{"id", key},
                            {"title", key_title(key)},
                            {"before", original.at(key)},
                            {"applied", changes.at(key)},
                            {"current", now}});
        keys.push_back(key);
    }
    // The token is bound to this record, these file bytes and these keys, so it cannot be used
    // once any of them has changed. A new review replaces the previous one.
    ReviewOffer made;
    made.id = platform_.random().token(24);
    made.journal = record->at("id").get<std::string>();
    made.hash = digest(bytes);
    made.at = platform_.clock().monotonic();
    made.keys = keys;
    restore_offer = made;
    return Json{{"id", made.id}, {"rows", rows}};
}

Json MinecraftOptions::restore_reviewed(const Json& token, const Json& keys, const Json& consent) {
    const double now = platform_.clock().monotonic();
    // The order matters: the offer is tested before it is dereferenced. An empty key list is
    // refused, so a review that found no conflicts cannot lead to a restoration through here.
    bool valid = jsonutil::is_exactly_true(consent) && restore_offer && token.is_string() &&
                 token.get<std::string>() == restore_offer->id && now - restore_offer->at <= REVIEW_SECONDS &&
                 now >= restore_offer->at && keys.is_array() && !keys.empty();
    std::set<std::string> seen;
    if (valid) {
        for (const auto& key : keys) {
            if (!key.is_string() || !seen.insert(key.get<std::string>()).second ||
                std::find(restore_offer->keys.begin(), restore_offer->keys.end(), key.get<std::string>()) ==
                    restore_offer->keys.end()) {
                valid = false;
                break;
            }
        }
    }
    if (!valid) refuse(REVIEW_INVALID);
    const auto record = read();
    // A refusal here does not use up the review, so the same token can be tried again within its
    // time if the only obstacle was an open game.
    if (is_running() || !record || !pending_state(*record) || record->at("id") != restore_offer->journal ||
        digest(read_options(options_file())) != restore_offer->hash) {
        refuse(GAME_OR_FILE_CHANGED);
    }
    // The hash is copied before the offer is dropped. Dropping it first makes the token good for a
    // single attempt even if the restoration throws; the hash is then passed on so the restoration
    // can hold the file to what was reviewed.
    const std::string hash = restore_offer->hash;
    restore_offer.reset();
    return restore(keys, true, hash);
}

// ---- restoration ----

Json MinecraftOptions::restore(const Json& selected, bool override_conflicts, const std::optional<std::string>& expected_hash) {
    // The steps of a restoration are run by settings_restore; this method supplies how to read,
    // compare, replace and record for this file. The callbacks capture this or nothing, and the
    // adapter is a local used for this one call.
    settings_restore::Adapter a;
    a.title = std::string(TITLE);
    // The sentences are matched by position, so their order must follow the fields of the
    // sentences member.
    a.sentences = {CLOSE_BEFORE_RESTORE, REVIEW_CHANGED, CHANGED_DURING_RESTORE, RESTORE_UNCONFIRMED, RESTORED};
    a.read_record = [this] { return read(); };
    a.running = [this] { return is_running(); };
    a.file = [this] { return options_file(); };
    a.read = [this](const std::string& file) { return read_options(file); };
    a.values = [](std::string_view bytes) { return parse(bytes).values; };
    a.equal = [](const std::string& key, const Json& left, const Json& right) { return equivalent(key, left, right); };
    a.replace = [](const std::string& bytes, const Json& writes, const std::string&) { return replace_values(bytes, writes); };
    a.closing = [this] { journal::Journal(platform_, journal_path_, schema_).checkpoint(journal::step::closing); };
    a.write_record = [this](const Json& next) { write_record(next); };
    // Built for an option that is not restored because its value changed or is absent. The title
    // is readable, while the message carries the raw key as it stands in the file.
    a.conflict_row = [](const std::string& key) {
        return row(std::string(TITLE) + " · " + key_title(key), "failed",
                   std::string(CONFLICT_BEFORE) + key + std::string(CONFLICT_AFTER));
    };
    return settings_restore::restore(platform_, a, selected, override_conflicts, expected_hash);
}

}  // namespace velqora::services::minecraft_options
