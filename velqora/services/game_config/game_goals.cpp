/*
 * Turns a requested visual goal and a hardware classification into a plan, then bends proposed
 * game settings to it. `validate` vets the preferences, `resolve` builds the plan from the goal
 * and the PC's tier, and `adjust` and `auxiliary` read members of that plan to drop, neutralise or
 * raise proposals. The plan must therefore be resolved before either is called; without a plan
 * object both hand their input back unchanged. Everything passes as JSON values and nothing is
 * remembered between calls.
 */
#include "velqora/services/game_config/game_goals.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"
#include "velqora/services/game_config/gta_graphics.hpp"
#include "velqora/services/game_config/proposal.hpp"

namespace velqora::services::game_goals {

namespace {

constexpr std::string_view BAD_PREFERENCES = "Preferências inválidas. Nenhuma opção foi alterada.";
constexpr std::string_view BAD_GOAL = "Escolha desempenho, equilíbrio ou qualidade visual.";
constexpr std::string_view GOAL_WITH_VRAM = "Analise qualidade visual e redução de texturas separadamente.";

constexpr std::string_view MINECRAFT_PERFORMANCE =
    "Desempenho escolhido por você: proposta de redução visual nos campos reconhecidos do Minecraft. Diagnóstico "
    "incompleto; isso não classifica a potência do PC. Revise antes de autorizar.";
constexpr std::string_view AMBIGUOUS_GPU =
    "Mais de uma GPU identificada: a GPU usada pelo jogo não está confirmada. Qualidade preservada; confira a "
    "preferência gráfica do jogo no Windows.";
constexpr std::string_view INCOMPLETE = "Diagnóstico incompleto: apenas escolhas explícitas de sessão podem ser propostas.";
constexpr std::string_view RAISING =
    "Qualidade visual: propõe detalhes altos nos campos reconhecidos. Pode reduzir FPS e aumentar uso de GPU; compare "
    "antes/depois. Texturas e resolução não são elevadas.";
constexpr std::string_view QUALITY_KEPT =
    "Qualidade preservada: aumentos de detalhes só são propostos ao escolher Qualidade visual em um PC classificado "
    "como forte.";
constexpr std::string_view PERFORMANCE =
    "Prioriza reduzir efeitos e sombras; resolução, HDR, texturas e limites de FPS continuam separados.";
constexpr std::string_view BALANCED = "Equilibra detalhes e carga conforme o diagnóstico; não é uma medição de gargalo.";
constexpr std::string_view AUXILIARY_KEPT =
    "Opções do mod preservadas pelo objetivo visual. Analise Desempenho ou Equilíbrio para revisar reduções.";

// Never proposed under any goal: resolution, dynamic resolution, HDR output and view bobbing.
constexpr std::string_view NEVER_PROPOSED[] = {"sg.ResolutionQuality", "bUseDynamicResolution", "bUseHDRDisplayOutput",
                                               "bobView"};

// The format-table keys that the quality goal never raises, besides the personal ones.
constexpr std::string_view NOT_RAISED[] = {
    "TextureDetail",    "TextureQuality",   "uncompressedtextures",          "advancedrendering",
    "gfx_raytracing",   "gfx_viewdistance", "viewdistance",                  "setting.msaa_samples",
    "setting.videocfg_texture_detail",     "setting.cl_ragdoll_maxcount", "setting.r_csgo_cmaa_enable",
};

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

template <class Range>
bool among(const Range& range, std::string_view item) {
    return std::find(std::begin(range), std::end(range), item) != std::end(range);
}

// A record that is no object, a missing member and a non-string member all give an empty text, so
// callers can compare the result directly with goal or tier names.
std::string text_of(const Json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto at = record.find(key);
    return at != record.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// Needs both a true `classified` and nothing listed in `missing`. A `missing` that is neither null
// nor an array counts as incomplete, so a malformed report holds proposals back.
bool complete_classification(const Json& hardware) {
    if (!game_proposal::member_true(hardware, "classified")) return false;
    const auto at = hardware.find("missing");
    return at == hardware.end() || at->is_null() || (at->is_array() && at->empty());
}

bool ambiguous_gpu(const Json& hardware) {
    if (game_proposal::member_true(hardware, "gpu_ambiguous")) return true;
    const auto at = hardware.find("gpus");
    if (at == hardware.end() || !at->is_array()) return false;
    std::set<std::string> names;
    // Names are folded and kept in a set, so two entries that differ only in case count as one
    // GPU: "GPU A" and "gpu a" are not ambiguous, "GPU A" and "GPU B" are. An entry that is not a
    // string is compared by its JSON text.
    for (const auto& gpu : *at) names.insert(text::fold_case(gpu.is_string() ? gpu.get<std::string>() : gpu.dump()));
    return names.size() > 1;
}

// The current value of a key as a small whole number written in plain decimal, when it is one of
// `from`..`to`.
std::optional<unsigned> level(const Json& values, const std::string& key, unsigned from, unsigned to) {
    if (!values.contains(key) || !values.at(key).is_string()) return std::nullopt;
    const std::string& v = values.at(key).get_ref<const std::string&>();
    for (unsigned n = from; n <= to; ++n) {
        // Comparing with the plain decimal text rejects "02", "2.0" and " 2", so a value in a
        // spelling not expected here is left alone rather than rewritten.
        if (v == std::to_string(n)) return n;
    }
    return std::nullopt;
}

// Raises each of `keys` to at least `floor` when its current value is `from`..`to`.
void raise_levels(Json& out, const Json& values, std::initializer_list<const char*> keys, unsigned floor, unsigned from,
                  unsigned to) {
    for (const char* key : keys) {
        // Taking the maximum means a raise never lowers a level: with floor 2, a current 0 becomes
        // 2 and a current 3 stays 3. A value outside the range is not touched, even if it is
        // higher.
        if (const auto now = level(values, key, from, to)) out[key] = std::to_string(std::max(*now, floor));
    }
}

// Raises each of `keys` to `on` when its current value is true or false (in any case when `any_case`).
void raise_switches(Json& out, const Json& values, std::initializer_list<const char*> keys, const char* on,
                    bool any_case) {
    for (const char* key : keys) {
        if (!values.contains(key) || !values.at(key).is_string()) continue;
        const std::string& v = values.at(key).get_ref<const std::string&>();
        const bool boolean = any_case ? (text::equal_fold_ascii(v, "true") || text::equal_fold_ascii(v, "false"))
                                      : (v == "true" || v == "false");
        // A switch that is already on is written too, in the spelling of `on`; with `any_case`,
        // "TRUE" becomes "True".
        if (boolean) out[key] = on;
    }
}

// Works from the file's current values, not from the tier's targets, and overwrites what `adjust`
// has put in `out`. A key that is absent or has an unrecognised value is never introduced. One
// branch at most runs; a game with neither a branch nor a format table gets no raise.
void raise(std::string_view game, const Json& values, Json& out) {
    if (game == "minecraft") {
        raise_levels(out, values, {"graphicsMode"}, 1, 0, 2);
        // The floor equals the top of the range, so every recognised level goes to 4.
        raise_levels(out, values, {"mipmapLevels"}, 4, 0, 4);
        raise_switches(out, values, {"ao", "entityShadows"}, "true", false);
    } else if (game == "gta") {
        for (const char* key : {"ShadowQuality", "ReflectionQuality", "PostFX", "ShaderQuality", "WaterQuality", "ParticleQuality"}) {
            // The adapter's own rule is asked first, and `raise_levels` then narrows the value to
            // 0 to 3.
            if (values.contains(key) && gta_graphics::allowed(key, values.at(key))) {
                raise_levels(out, values, {key}, 2, 0, 3);
            }
        }
    } else if (game == "rocket") {
        raise_switches(out, values, {"DynamicShadows", "AmbientOcclusion", "LightEnvironmentShadows"}, "True", true);
        // Anisotropy is a power of two from 1 to 16.
        if (const auto now = level(values, "MaxAnisotropy", 1, 16); now && (*now & (*now - 1)) == 0) {
            // A power of two shares no bit with the number below it: 4 & 3 is 0, so 4 is raised to
            // 8, while 6 & 5 is 4, so 6 is left as it is. 16 stays 16.
            out["MaxAnisotropy"] = std::to_string(std::max(*now, 8u));
        }
    } else if (game == "lol") {
        raise_levels(out, values, {"CharacterQuality", "EnvironmentQuality", "EffectsQuality", "ShadowQuality"}, 3, 0, 4);
    } else if (game == "valorant" || game == "fortnite" || game == "pubg" || game == "dbd") {
        raise_levels(out, values,
                     {"sg.ShadowQuality", "sg.PostProcessQuality", "sg.EffectsQuality", "sg.AntiAliasingQuality",
                      "sg.ShadingQuality", "sg.ReflectionQuality"},
                     2, 0, 4);
    } else if (const auto* fields = game_graphics_formats::FIELDS.find(game)) {
        for (const auto& f : *fields) {
            const std::string key(f.key);
            // An empty third proposal means the table offers nothing to raise this field to.
            // Personal fields keep the target that `adjust` has already copied.
            if (f.proposal[2].empty() || PERSONAL.contains(f.key) || among(NOT_RAISED, f.key)) continue;
            // Must come before the two lines below, which read the value as a string and
            // dereference its rank.
            if (!values.contains(key) || !game_graphics_formats::allowed(game, f.key, values.at(key))) continue;
            const std::string& current = values.at(key).get_ref<const std::string&>();
            // Ranks are compared instead of texts because the values may be words whose
            // alphabetical order says nothing about their cost.
            const bool heavier = *game_graphics_formats::rank(f, f.proposal[2]) > *game_graphics_formats::rank(f, current);
            out[key] = heavier ? std::string(f.proposal[2]) : current;
        }
    }
}

}  // namespace

// Null means no preferences and gives an empty object. Otherwise the input is returned as it came
// or refused as a whole; nothing is dropped or converted, so 1 or "true" in place of a boolean
// refuses.
Json validate(const Json& preferences, std::span<const std::string_view> boolean_keys) {
    if (preferences.is_null()) return Json::object();
    if (!preferences.is_object()) refuse(BAD_PREFERENCES);
    for (const auto& [key, value] : preferences.items()) {
        // Left to the check below, which has its own sentence for a bad goal.
        if (key == "goal") continue;
        if (!among(boolean_keys, key) || !value.is_boolean()) refuse(BAD_PREFERENCES);
    }
    if (const auto goal = preferences.find("goal"); goal != preferences.end()) {
        if (!goal->is_string() || !GOALS.contains(goal->get_ref<const std::string&>())) refuse(BAD_GOAL);
        // Conflicts with any goal, but only when `reduce_vram` is true; a false one may stand
        // beside a goal.
        if (game_proposal::member_true(preferences, "reduce_vram")) refuse(GOAL_WITH_VRAM);
    }
    return preferences;
}

Json resolve(std::string_view game, const Json& hardware, const Json& requested) {
    // The null plan is what `adjust` and `auxiliary` take as no goal chosen.
    if (!requested.is_string()) return nullptr;
    const std::string asked = requested.get<std::string>();
    std::string tier = text_of(hardware, "tier");
    // A missing or unknown tier is treated as the middle one, so it leads to neither the strongest
    // reduction nor a raise.
    if (tier != "fraco" && tier != "forte") tier = "medio";
    const bool complete = complete_classification(hardware);

    // Anything but "auto" is taken as it is and later looked up in GOALS, so the text should have
    // passed `validate`.
    std::string goal = asked;
    if (goal == "auto") {
        // Automatic choice: a weak PC gets performance, and so does a strong one for a competitive
        // game; a strong PC with another game gets quality, and the middle tier gets balanced.
        if (tier == "fraco" || (tier == "forte" && COMPETITIVE.contains(game))) {
            goal = "performance";
        } else {
            goal = tier == "forte" ? "quality" : "balanced";
        }
    }
    // Tests what was asked, not the resolved goal, so "auto" that arrives at performance does not
    // qualify. This is the one case in which an incomplete diagnosis keeps its goal instead of
    // falling to PRESERVE.
    const bool explicit_minecraft = game == "minecraft" && asked == "performance";
    if (!complete && !explicit_minecraft) goal = PRESERVE;
    const bool ambiguous = ambiguous_gpu(hardware);
    // Needs the explicit request: "auto" on a strong PC resolves to quality but only keeps the
    // current details. More than one GPU also blocks the raise, because the game may run on the
    // weaker one.
    const bool raise_quality = complete && tier == "forte" && asked == "quality" && !ambiguous;

    // The tier whose proposals are used can go down from the PC's own but never up. Performance
    // uses "fraco" on any PC; balanced brings "forte" down to "medio" and leaves a weak PC at
    // "fraco".
    std::string proposal_tier = tier;
    if (goal == "performance") proposal_tier = "fraco";
    if (goal == "balanced" && tier == "forte") proposal_tier = "medio";

    // The order of the tests decides the sentence. The Minecraft exception precedes the general
    // incomplete case, which would otherwise hide it, and the raise precedes plain quality.
    // QUALITY_KEPT is left for quality without a raise, such as "auto" on a strong PC or an
    // explicit request on a middle one.
    std::string_view message = BALANCED;
    if (!complete && explicit_minecraft) {
        message = MINECRAFT_PERFORMANCE;
    } else if (ambiguous && goal == "quality") {
        message = AMBIGUOUS_GPU;
    } else if (!complete) {
        message = INCOMPLETE;
    } else if (raise_quality) {
        message = RAISING;
    } else if (goal == "quality") {
        message = QUALITY_KEPT;
    } else if (goal == "performance") {
        message = PERFORMANCE;
    }
    return {
        {"requested", asked},
        {"goal", goal},
        {"title", goal == PRESERVE ? PRESERVE_TITLE : GOALS.at(goal)},
        {"proposal_tier", proposal_tier},
        {"raise_quality", raise_quality},
        {"complete", complete},
        {"gpu_ambiguous", ambiguous},
        {"message", message},
    };
}

Json adjust(std::string_view game, const Json& values, const Json& targets, const Json& plan) {
    // Without a plan the targets pass whole, including the keys in NEVER_PROPOSED, since the
    // filter belongs to goals.
    if (!plan.is_object()) return targets;
    const std::string goal = text_of(plan, "goal");
    Json out = Json::object();
    for (const auto& [key, value] : targets.items()) {
        if (among(NEVER_PROPOSED, key)) continue;
        const bool personal = PERSONAL.contains(key);
        // Under PRESERVE only personal keys keep their target; every other proposal disappears.
        if (goal == PRESERVE && !personal) continue;
        if (goal == "quality" && !personal) {
            // Set back to the current value, so that it drops out as unchanged.
            if (values.contains(key)) out[key] = values.at(key);
            continue;
        }
        // Reached by personal keys under any goal and by all remaining keys under performance and
        // balanced, whose reduction is already in the targets.
        out[key] = value;
    }
    // Must follow the loop, which sets the keys back to their current values and would undo the
    // raise.
    if (goal == "quality" && game_proposal::member_true(plan, "raise_quality")) raise(game, values, out);
    return out;
}

Json auxiliary(const Json& data, const Json& plan) {
    const std::string goal = text_of(plan, "goal");
    // Performance and balanced leave the data as it is; only the two goals that forbid reductions
    // go on.
    if (!plan.is_object() || (goal != "quality" && goal != PRESERVE)) return data;
    Json out = data;
    // Clearing the id and the rows leaves no proposal to act on, while `checked` below still shows
    // what was examined.
    out["id"] = nullptr;
    out["rows"] = Json::array();
    Json checked = Json::array();
    if (data.is_object() && data.contains("checked") && data.at("checked").is_array()) {
        // Each row is copied, so the caller's data stays intact and the copy can be moved into the
        // result.
        for (Json row : data.at("checked")) {
            if (row.is_object()) {
                // The target becomes the current value, so the row reads as unchanged; a row
                // without `before` gets null. Entries that are not objects pass through untouched.
                row["after"] = row.contains("before") ? row.at("before") : Json();
                row["changed"] = false;
                row["recommended"] = false;
            }
            checked.push_back(std::move(row));
        }
    }
    // Set even when the input had no such array, so the result has an empty one instead of a
    // missing member.
    out["checked"] = std::move(checked);
    out["message"] = AUXILIARY_KEPT;
    return out;
}

}  // namespace velqora::services::game_goals
