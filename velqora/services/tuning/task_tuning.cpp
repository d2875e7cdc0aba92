/*
 * Decides which proposal rows start out ticked, and with what explanation, from a hardware
 * diagnosis and a short load reading. Both inputs are first reduced to one Evidence value, which
 * the annotators for Windows rows, program rows and game settings combine with the candidate lists
 * in the header. The Windows annotator returns copies, while the other two edit the caller's JSON
 * in place. The plan builder only counts flags that are already set, so it has to run after the
 * annotators whose rows it is given. No mutable state is shared between calls.
 */
#include "velqora/services/tuning/task_tuning.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "velqora/base/text.hpp"
#include "velqora/services/game_config/game_goals.hpp"
#include "velqora/services/game_session/live_safety.hpp"

namespace velqora::services::task_tuning {

namespace {

// The one id outside VISUAL that windows() can recommend; it is also exempt from the experimental
// bar there.
constexpr std::string_view GAME_MODE = "game_mode";
// Offers are visited in this order, and an offer under another key is never annotated or counted.
constexpr std::string_view SCOPES[] = {"vscode", "native", "obs"};

constexpr const char* WINDOWS_RECOMMENDED = ": reduz efeitos ativos do Windows para deixar a interface mais leve. Ganho na tarefa não medido.";
constexpr const char* WINDOWS_PRESERVED =
    "Preservado na proposta desta tarefa. Pode revisar manualmente se este controle for compatível.";
constexpr const char* GAME_TASK = "Preparação para este jogo";
constexpr const char* GAME_MODE_REASON = "Modo de Jogo compatível, proposto para esta partida; confira o efeito no Windows.";
constexpr const char* INCOMPLETE = "Diagnóstico incompleto: nenhuma seleção automática específica desta tarefa.";
constexpr const char* STRONG_PRESERVED =
    "Este PC não apresentou motivo suficiente para retirar mais efeitos; preferência preservada.";
constexpr const char* NOTHING_TO_CHANGE = "Não precisa de nova alteração.";
constexpr const char* INTERNAL_NOT_MARKED =
    "Escolha específica: não marcada automaticamente para preservar recursos da sua tarefa.";
constexpr const char* GAME_RECOMMENDED = "Proposta gráfica para o diagnóstico deste PC; pode reduzir qualidade visual.";
constexpr const char* GAME_PRESERVED = "Preservado na seleção inicial. Revise o efeito antes de marcar.";
constexpr const char* SELECTION_NOTE =
    "Sugestões por diagnóstico; resolução, HDR, V-Sync e preferências pessoais exigem escolha. PC forte sem teste de "
    "gargalo preserva a seleção inicial.";
constexpr const char* PLAN_NOTE =
    "Proposta inicial baseada no diagnóstico; não é benchmark nem garantia de configuração ideal.";

// Matched whole and case-sensitively. Some entries are needed because no token below catches them:
// "FPSLimit" and "WaitForVerticalSync" contain none of the tokens even in lower case.
constexpr std::string_view GAME_PERSONAL_KEYS[] = {
    "WaitForVerticalSync", "FPSLimit", "sg.ResolutionQuality", "bUseDynamicResolution", "bUseHDRDisplayOutput",
    "Fullscreen", "FullscreenMode", "UseVSync", "bUseVSync", "FrameRateLimit",
};
// Searched as substrings of the folded key, so each token must stay in lower case or it would
// never match.
constexpr std::string_view GAME_PERSONAL_TOKENS[] = {"vsync",     "fullscreen", "resolution", "framerate", "frame_rate",
                                                     "maxfps",    "fpscap",     "hdr",        "dynamicres"};
constexpr std::string_view EFFECT_TOKENS[] = {"shadow", "effect", "postprocess", "foliage", "particle"};

// The pointer refers into `object`, so it must not outlive it or be kept across a change to it. A
// key that is present with a null value gives a non-null pointer, which lets callers tell null
// from absent.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool exactly_true(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && jsonutil::is_exactly_true(*value);
}

// An absent key and a value that is not a string both give an empty string, so callers need no
// type check of their own.
std::string text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool contains_any(std::string_view text, std::span<const std::string_view> tokens) {
    for (const auto token : tokens) {
        if (text.find(token) != std::string_view::npos) return true;
    }
    return false;
}

bool listed(std::span<const std::string_view> list, std::string_view id) {
    for (const auto item : list) {
        if (item == id) return true;
    }
    return false;
}

// The defaults describe a diagnosis that proves nothing: unknown tier, not complete, no load.
// read_evidence only moves away from them when the input supports it.
struct Evidence {
    std::string tier = "desconhecido";
    bool complete = false;
    bool memory_pressure = false;
    bool cpu_busy = false;
    std::int64_t samples = 0;
};

// Reduces loosely shaped JSON to checked facts. Load counts only from three samples on: with 2
// samples at 95 percent, `samples` stays 0 and `cpu_busy` false, while 3 samples at 95 percent
// give 3 and true. An unrecognised tier string stays "desconhecido".
Evidence read_evidence(const Json& hardware, const Json& load) {
    Evidence e;
    const std::string tier = text_member(hardware, "tier");
    if (tier == "fraco" || tier == "medio" || tier == "forte") e.tier = tier;
    const Json* samples = member(load, "samples");
    const auto count = samples != nullptr ? jsonutil::integer_of(*samples) : std::nullopt;
    const bool sampled = count && *count >= 3;
    if (sampled) e.samples = *count;
    const Json* cpu = member(load, "cpu_percent");
    // The upper bound rejects impossible readings, so 140 percent counts as not busy rather than
    // as very busy.
    e.cpu_busy = sampled && cpu != nullptr && cpu->is_number() && cpu->get<double>() >= 85 && cpu->get<double>() <= 100;
    const Json* classified = member(hardware, "classified");
    const Json* missing = member(hardware, "missing");
    // Absent, null and an empty array all mean that nothing is missing; any other shape, even an
    // empty string, makes the diagnosis incomplete.
    const bool nothing_missing = missing == nullptr || missing->is_null() || (missing->is_array() && missing->empty());
    // Only an explicit boolean false in `classified` blocks completeness; leaving the key out does
    // not. Load plays no part, so a diagnosis can be complete without any samples.
    e.complete = hardware.is_object() && !(classified != nullptr && classified->is_boolean() && !classified->get<bool>()) &&
                 e.tier != "desconhecido" && nothing_missing;
    e.memory_pressure = sampled && exactly_true(load, "ram_pressure");
    return e;
}

// The task's name for a work program; a program without one is named by its identity.
std::string task_name(const std::string& program) {
    if (const auto* name = TASKS.find(program)) return std::string(*name);
    return program;
}

bool live_active(const Json& context) { return exactly_true(context, "live_active"); }

// Walks the object rows of the known scopes and skips malformed levels silently. `visit` gets a
// reference into `offers`, so it may edit fields of the row but must not add or remove rows, which
// could invalidate the iteration.
template <typename F>
void each_internal_row(Json& offers, F&& visit) {
    if (!offers.is_object()) return;
    for (const auto scope : SCOPES) {
        const auto offer = offers.find(scope);
        if (offer == offers.end() || !offer->is_object()) continue;
        const auto rows = offer->find("rows");
        if (rows == offer->end() || !rows->is_array()) continue;
        for (auto& row : *rows) {
            if (row.is_object()) visit(scope, row);
        }
    }
}

}  // namespace

Json evidence(const Json& hardware, const Json& load) {
    const Evidence e = read_evidence(hardware, load);
    return Json{{"tier", e.tier},
                {"complete", e.complete},
                {"memory_pressure", e.memory_pressure},
                {"cpu_busy", e.cpu_busy},
                {"samples", e.samples}};
}

// Builds a candidate set from the evidence, then filters each row through the safety and
// preference conditions. The input rows stay untouched, and rows that are not objects are passed
// through at their original position.
Json windows(const Json& rows, const Json& hardware, const Json& context, const Json& load, const Json& program,
             const Json& game) {
    (void)game;  // a game's rows differ from a work program's by the absence of a program
    const Evidence e = read_evidence(hardware, load);
    const std::string work = text_or_empty(program);
    const bool for_work = !work.empty();
    // A busy CPU makes a strong PC limited for a work program but not for a game: "forte" at 90
    // percent gives true with a program and false without one. For "medio" it gives true in both
    // cases, and the branches below test `limited` before `light`.
    const bool limited = e.complete && (e.tier == "fraco" || (e.cpu_busy && (for_work || e.tier != "forte")));
    const bool light = e.complete && e.tier == "medio";
    const bool live = live_active(context);

    std::set<std::string> candidates;
    if (for_work) {
        if (limited) {
            if (const auto* rows_of = WORK_CANDIDATES.find(work)) candidates.insert(rows_of->begin(), rows_of->end());
        } else if (light) {
            candidates = {"window_animation", "menu_animation"};
        }
    } else {
        if (limited) {
            if (rows.is_array()) {
                for (const auto& row : rows) {
                    // For a game, the incoming `recommended` flag is itself the candidate list, so
                    // callers must pass rows that still carry their original recommendation. The
                    // flag is overwritten only later, in the copy.
                    if (exactly_true(row, "recommended")) candidates.insert(text_member(row, "id"));
                }
            }
        } else if (light) {
            candidates = {"window_animation", "menu_animation"};
        }
        // Game Mode is a candidate on every tier, "forte" included, once the diagnosis is
        // complete.
        if (e.complete) candidates.insert(std::string(GAME_MODE));
    }
    const std::string task = for_work ? task_name(work) : std::string(GAME_TASK);

    Json out = Json::array();
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        if (!row.is_object()) {
            out.push_back(row);
            continue;
        }
        const std::string id = text_member(row, "id");
        const std::string status = text_member(row, "status");
        const bool game_mode = id == GAME_MODE;
        const bool visual = VISUAL.contains(id);
        // Being a candidate is necessary but not enough. The last condition keeps a limited game
        // from taking over other rows that arrived recommended: only visual effects and Game Mode
        // pass, whatever the incoming flag said.
        const bool recommended = status == "ready" && e.complete && candidates.count(id) != 0 &&
                                 !PERSONAL.contains(id) && !exactly_true(row, "manual_only") &&
                                 (!exactly_true(row, "experimental") || game_mode) &&
                                 !(live && live_safety::LIVE_BLOCKED.contains(id)) && (visual || game_mode);
        // The reason is settled by overwriting, so the order of these steps is the priority: a
        // status other than ready beats everything, then an incomplete diagnosis, then the
        // strong-PC text.
        std::string reason = recommended ? task + WINDOWS_RECOMMENDED : std::string(WINDOWS_PRESERVED);
        if (recommended && game_mode) reason = GAME_MODE_REASON;
        if (!e.complete) {
            reason = INCOMPLETE;
        } else if (e.tier == "forte" && !e.cpu_busy && visual) {
            reason = STRONG_PRESERVED;
        }
        // A row that is not ready is never recommended, so its own explanation is kept: first its
        // reason, then its message, then a generic text.
        if (status != "ready") {
            std::string own = text_member(row, "recommendation_reason");
            if (own.empty()) own = text_member(row, "message");
            reason = own.empty() ? std::string(NOTHING_TO_CHANGE) : own;
        }
        Json copy = row;
        copy["recommended"] = recommended;
        copy["recommendation_reason"] = std::move(reason);
        copy["task_specific"] = true;
        out.push_back(std::move(copy));
    }
    // Protection runs last so that it sees the final flags and reasons.
    return live_safety::protect_rows(out, live);
}

// Marks rows by id alone, whichever scope they sit in. Unlike windows(), a busy CPU counts as
// limited on every tier here, because these rows belong to a work program.
Json& internal(Json& offers, const Json& program, const Json& hardware, const Json& load) {
    const Evidence e = read_evidence(hardware, load);
    const std::string work = text_or_empty(program);
    const bool limited = e.complete && (e.tier == "fraco" || e.cpu_busy);
    std::set<std::string> candidates;
    if (limited) {
        if (const auto* rows_of = NATIVE_CANDIDATES.find(work)) candidates.insert(rows_of->begin(), rows_of->end());
    }
    // The Gradle cache is proposed on any complete diagnosis, even on a strong idle PC; the other
    // Android Studio candidates need a limited one.
    if (work == "androidstudio" && e.complete) candidates.insert("gradle_cache");
    const std::string proposed = "Proposto para " + task_name(work) +
                                 " neste diagnóstico. Confira a perda de recursos ou definição descrita abaixo.";

    each_internal_row(offers, [&](std::string_view scope, Json& row) {
        const Json* available = member(row, "available");
        // When `available` is absent, only VS Code rows count as usable; rows in the other scopes
        // must state true. A present null counts as unavailable in every scope.
        const bool usable = available != nullptr ? jsonutil::is_exactly_true(*available) : scope == "vscode";
        const bool recommended = exactly_true(row, "changed") && usable && candidates.count(text_member(row, "id")) != 0;
        row["recommended"] = recommended;
        row["recommendation_reason"] = recommended ? proposed : std::string(INTERNAL_NOT_MARKED);
    });

    // Krita's frame size and region only matter together with the frame limit.
    if (work == "krita") {
        bool keep = false;
        each_internal_row(offers, [&](std::string_view scope, Json& row) {
            if (scope != "native" || text_member(row, "id") != "limit_frames") return;
            const Json* before = member(row, "before");
            if ((before != nullptr && *before == Json("true")) || exactly_true(row, "recommended")) keep = true;
        });
        if (!keep) {
            each_internal_row(offers, [&](std::string_view scope, Json& row) {
                const std::string id = text_member(row, "id");
                if (scope == "native" && (id == "frame_size" || id == "region")) row["recommended"] = false;
            });
        }
    }
    return offers;
}

// Summarises decisions already made and changes none of them. `rows` and `offers` should be the
// annotated results, since the counts come straight from their `recommended` flags. A null
// `offers` counts as zero.
Json plan(const Json& hardware, const Json& context, const Json& load, const Json& rows, const Json& offers,
          const Json& program, const Json& game) {
    const std::string work = text_or_empty(program);
    std::int64_t windows_count = 0;
    if (rows.is_array()) {
        for (const auto& row : rows) windows_count += exactly_true(row, "recommended") ? 1 : 0;
    }
    std::int64_t internal_count = 0;
    // The row walker needs a mutable object, so the count runs on a copy and the caller's const
    // offers stay as they are.
    Json counted = offers;
    each_internal_row(counted, [&](std::string_view, Json& row) { internal_count += exactly_true(row, "recommended") ? 1 : 0; });

    Json preserved = Json::array({"Segurança, serviços, arquivo de paginação e virtualização preservados.",
                                  "Nenhum aplicativo será fechado automaticamente."});
    if (work == "pycharm" || work == "androidstudio") {
        preserved.push_back(
            "Memória JVM, indexação e ferramentas do projeto exigem revisão; virtualização do emulador preservada.");
    } else if (work == "photoshop" || work == "gimp" || work == "krita") {
        preserved.push_back("Cor, resolução dos documentos, histórico e uso de RAM não são reduzidos automaticamente.");
    } else if (work == "shotcut" || work == "kdenlive") {
        preserved.push_back(
            "Projeto e mídia original preservados. Preferências de exportação, proxies e histórico exigem escolhas "
            "específicas; a prévia pode perder definição.");
    }
    if (live_active(context)) preserved.push_back("Câmera, microfone, captura e páginas da transmissão protegidos.");

    // With a program, 3 ticked Windows rows and 2 internal ones read "3 ajustes do Windows + 2
    // internos sugeridos para revisar." Without one, the text leaves the internal count out,
    // though the result still carries it.
    const std::string summary =
        !work.empty() ? std::to_string(windows_count) + " ajustes do Windows + " + std::to_string(internal_count) +
                            " internos sugeridos para revisar."
                      : std::to_string(windows_count) +
                            " ajustes do Windows sugeridos. Os gráficos seguem o diagnóstico na análise do jogo.";
    const auto* task = TASKS.find(work);
    return Json{{"program", program},
                {"game", game},
                {"task", task != nullptr ? std::string(*task) : std::string("Jogos")},
                {"hardware", hardware},
                {"evidence", evidence(hardware, load)},
                {"windows_recommended", windows_count},
                {"internal_recommended", internal_count},
                {"preserved", std::move(preserved)},
                {"summary", summary},
                {"note", PLAN_NOTE}};
}

// Annotates `checked` first, then copies each result to the `rows` entry with the same id, so both
// lists show the same selection. Anything but an object is returned unchanged.
Json& game_internal(Json& proposal, const Json& game) {
    if (!proposal.is_object()) return proposal;
    const std::string id = text_or_empty(game);
    // No load is passed, so a busy CPU never influences game settings; only tier and completeness
    // do.
    const Evidence e = read_evidence(proposal.value("hardware", Json()), nullptr);
    const Json* goal_member = member(proposal, "goal_plan");
    const Json goal_plan = goal_member != nullptr && goal_member->is_object() ? *goal_member : Json();
    const bool with_goal = goal_plan.is_object();
    const std::string goal = text_member(goal_plan, "goal");
    bool weak = e.complete && e.tier == "fraco";
    const bool medium = e.complete && e.tier == "medio";
    // A performance goal treats any fully diagnosed PC as weak, so even "forte" gets the wide
    // selection. Minecraft gets it without a complete diagnosis, provided that performance was
    // also what was requested.
    if (goal == "performance" &&
        (e.complete || (id == "minecraft" && text_member(goal_plan, "requested") == "performance"))) {
        weak = true;
    }
    const bool goal_keeps = goal == "quality" || goal == "preserve";
    const GameFocus* focus = GAME_REVIEW_FOCUS.find(id);

    struct Annotation {
        bool recommended;
        Json profile_focus;
        std::string reason;
        bool session_selected;
    };
    std::map<std::string, Annotation> annotated;
    const auto checked = proposal.find("checked");
    if (checked != proposal.end() && checked->is_array()) {
        for (auto& row : *checked) {
            if (!row.is_object()) continue;
            const std::string key = text_member(row, "id");
            const std::string lower = text::fold_ascii(key);
            const bool changed = exactly_true(row, "changed");
            // Independent of `recommended`: a personal setting can be selected for the session
            // through an explicit choice or a goal while its recommendation stays false.
            const bool session_selected =
                changed && (exactly_true(row, "explicit_selected") || (with_goal && game_goals::PERSONAL.contains(key)));
            // Exact keys are compared in their original spelling and tokens against the folded
            // one. For robloxflags every key counts as personal, so nothing is recommended for it.
            const bool personal = listed(GAME_PERSONAL_KEYS, key) || id == "robloxflags" ||
                                  contains_any(lower, GAME_PERSONAL_TOKENS);
            const bool effect = contains_any(lower, EFFECT_TOKENS);
            const bool optional = exactly_true(row, "optional");
            const bool focus_key = focus != nullptr && listed(focus->keys, key);
            // Weak PCs take every non-optional change plus optional effects; medium ones take only
            // non-optional effects. An optional "sg.ShadowQuality" is therefore ticked on weak but
            // not on medium, unless the next step finds it among the game's focus keys.
            bool recommended =
                changed && !personal && ((weak && (!optional || effect)) || (medium && effect && !optional));
            if (focus_key && changed && !personal && (weak || medium)) recommended = true;
            // Replaces the result above instead of adding to it: under a quality or preserve goal,
            // a weak PC no longer triggers reductions, and only a plan with `raise_quality` ticks
            // changed, non-personal rows.
            if (goal_keeps) recommended = changed && exactly_true(goal_plan, "raise_quality") && !personal;
            Json profile_focus = focus_key ? Json(std::string(focus->title)) : Json();
            std::string reason = recommended ? (focus_key ? std::string(focus->title) + ": " : std::string()) + GAME_RECOMMENDED
                                             : std::string(GAME_PRESERVED);
            // A goal's title and message displace the hardware wording, but only on ticked rows;
            // the others keep the preserved text.
            if (with_goal && recommended) {
                profile_focus = goal_plan.value("title", Json());
                reason = text_member(goal_plan, "message");
            }
            row["recommended"] = recommended;
            row["profile_focus"] = profile_focus;
            row["recommendation_reason"] = reason;
            row["session_selected"] = session_selected;
            // The moves must come after the row's own assignments, which still read both values.
            // With duplicate ids, emplace keeps the first annotation, and that one reaches `rows`.
            annotated.emplace(key, Annotation{recommended, std::move(profile_focus), std::move(reason), session_selected});
        }
    }
    const auto offered = proposal.find("rows");
    if (offered != proposal.end() && offered->is_array()) {
        for (auto& row : *offered) {
            if (!row.is_object()) continue;
            const auto found = annotated.find(text_member(row, "id"));
            // Offered rows without a checked counterpart keep whatever fields they arrived with.
            if (found == annotated.end()) continue;
            row["recommended"] = found->second.recommended;
            row["profile_focus"] = found->second.profile_focus;
            row["recommendation_reason"] = found->second.reason;
            row["session_selected"] = found->second.session_selected;
        }
    }
    proposal["selection_note"] = SELECTION_NOTE;
    return proposal;
}

}  // namespace velqora::services::task_tuning
