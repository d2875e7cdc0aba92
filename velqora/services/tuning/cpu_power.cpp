/*
 * Proposes, applies and restores a small table of processor settings for mains power, keeping a
 * journal record for each change. An analysis reads the active plan, computes a target per setting
 * and keeps the result as an offer under a random token. Applying takes that token, checks again
 * that plan, power source and values still match, saves a prepared record, asks for consent,
 * writes through powercfg and then marks the record applied. Restoring walks the pending records
 * and puts back the old value where the current one is still recognised. The offer is shared state
 * under one lock, and a change that raises performance also needs a fresh temperature reading
 * below the limit.
 */
#include "velqora/services/tuning/cpu_power.hpp"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <utility>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/extended_diagnostics.hpp"

namespace velqora::services::cpu_power {

namespace {

auto logger() { return logging::get("velqora.power"); }

constexpr const char* JOURNAL_INVALID = "Histórico de CPU inválido; preserve os dados de recuperação.";
constexpr const char* JOURNAL_UNWRITABLE =
    "Não foi possível gravar o registro. Confira Restauração; não repita a operação.";
constexpr const char* INDICES_UNCONFIRMED = "Índices de energia não confirmados.";
constexpr const char* UNKNOWN_PREFERENCE = "Preferência de CPU desconhecida; preservada.";
constexpr const char* INVALID_VALUE = "Valor de CPU inválido.";
constexpr const char* WRITE_UNCONFIRMED = "Alteração de CPU não confirmada; confira Restauração.";
constexpr const char* ON_BATTERY = "Conecte à tomada para revisar a CPU. Valores da bateria são preservados.";
constexpr const char* BAD_SELECTION = "Seleção de CPU inválida.";
constexpr const char* OFFER_GONE = "Plano mudou ou análise de CPU expirou. Analise novamente.";
constexpr const char* ENERGY_CHANGED = "Estado de energia mudou. Analise novamente.";
constexpr const char* VALUE_CHANGED = "Preferência de CPU mudou; valor preservado.";
constexpr const char* NO_MARGIN = "Temperatura atual da CPU não confirmou margem para aumentar desempenho.";
constexpr const char* HISTORY_FULL = "Histórico de CPU cheio; preserve os registros.";
// Thrown once the key's prepared record is already saved, which is why it sends the user to the
// restore screen; NO_MARGIN is thrown before anything is journalled and does not.
constexpr const char* MARGIN_CHANGED =
    "Margem térmica mudou durante a aplicação. Aumento de desempenho preservado; confira Restauração.";
constexpr const char* APPLIED = "Valor na tomada aplicado e conferido.";
constexpr const char* CHANGED_OUTSIDE = "Valor alterado fora do Velqora; preservado.";
constexpr const char* RESTORED = "Preferência original restaurada.";

constexpr const char* REASON_PARKING =
    "Desativa estacionamento de núcleos no plano na tomada. Pode elevar consumo e calor; mantém proteção térmica. "
    "Compare a estabilidade.";
constexpr const char* REASON_MINIMUM =
    "Permite baixar o consumo em repouso; a CPU continua podendo acelerar quando houver carga.";
constexpr const char* REASON_MAXIMUM =
    "Retira um limite de estado de desempenho abaixo de 100%. Não é overclock; pode aumentar calor e consumo.";
constexpr const char* REASON_EPP = "Favorece resposta quando o plano prioriza economia. Um EPP já menor é preservado.";
constexpr const char* REASON_BOOST_KEPT = "Boost já ativo: modo atual preservado.";
constexpr const char* REASON_BOOST_ON = "Permite boost gerenciado pelo Windows; exige margem térmica.";
constexpr const char* REASON_BOOST_HOT =
    "CPU quente nesta amostra: reduz a agressividade do boost. Compare temperatura e desempenho.";
constexpr const char* REASON_EFFICIENT_LIMITS =
    "Perfil eficiente: preserva o estacionamento automático e os limites máximos já escolhidos. Não força todos os "
    "núcleos ativos.";
constexpr const char* REASON_EFFICIENT_MINIMUM =
    "Permite reduzir o estado mínimo em repouso sem limitar o máximo. O Windows pode acelerar sob demanda; compare a "
    "resposta no seu uso.";
constexpr const char* REASON_EFFICIENT_EPP =
    "Prefere equilíbrio ou preserva uma economia já maior. Pode reduzir picos de desempenho; opcional, compare o "
    "mesmo jogo ou tarefa.";
constexpr const char* REASON_EFFICIENT_BOOST =
    "Reduz a agressividade do boost sem ativar um boost desligado. Pode reduzir temperatura e também picos de "
    "desempenho. Não muda voltagens.";
constexpr const char* REASON_NOTEBOOK = "Notebook: preservado para evitar consumo e calor adicionais.";
constexpr const char* REASON_BLOCKED = "Ajuste registrado: confira Restauração antes de uma nova alteração.";
// The 80 in this text is typed by hand, so it has to change together with THERMAL_LIMIT_C.
constexpr const char* REASON_THERMAL = "Sem leitura de CPU abaixo de 80 °C: aumento de desempenho bloqueado.";
constexpr const char* REASON_ALREADY = "O plano atual já atende esta proposta. Valor preservado.";

constexpr const char* ASSESS_WEAK =
    "Priorize margem de recursos e consumo em repouso; aumentos dependem da leitura térmica.";
constexpr const char* ASSESS_MEDIUM = "Revise limites que restrinjam a CPU; preserve boost e resposta já adequados.";
constexpr const char* ASSESS_STRONG = "Preserve resposta e boost ativos. Mais ajustes não significam mais desempenho.";
constexpr const char* ASSESS_UNKNOWN = "Diagnóstico incompleto: revise as opções individualmente.";
constexpr const char* ASSESS_EFFICIENCY =
    "Foco em reduzir consumo em repouso e agressividade, preservando os limites do usuário. Não é promessa de mais "
    "FPS com menos watts.";

// The second number of each row is the upper bound that reading, writing and the journal check all
// enforce, with 0 as the lower bound. Boost is a mode from 0 to 4, not a percentage. The keys are
// compared as plain text in propose and base_reason and are stored in journal records, so renaming
// one makes existing records fail check_record.
const std::array<Setting, 5> SPECS = {{
    {"parking", "Manter os núcleos disponíveis na tomada", "0cc5b647-c1df-4637-891a-dec35c318583", 100, 100, "%"},
    {"minimum", "Permitir redução da CPU em repouso", "893dee8e-2bef-41e0-89c6-b55d0929964c", 5, 100, "%"},
    {"maximum", "Liberar até 100% do estado de desempenho da CPU", "bc5038f7-23e0-4960-96da-33abaf5935ec", 100, 100,
     "%"},
    {"epp", "Equilibrar resposta e consumo da CPU", "36687f9e-e3a5-4dbf-b1dc-15eb381c6863", 25, 100, "%"},
    {"boost", "Usar boost gerenciado pelo Windows", "be337238-0d82-4146-a960-4f3749d470c7", 1, 4, "modo"},
}};

// A whole JSON number (never a boolean) within 0 and `maximum`.
std::optional<std::int64_t> value_in_range(const Json& value, std::int64_t maximum) {
    // Gives nullopt instead of throwing, so each caller picks its own message. `maximum` must not
    // be negative, because the unsigned branch casts it.
    if (!jsonutil::is_whole(value)) return std::nullopt;
    // Unsigned numbers are compared before the cast, so a value too large for a signed 64-bit
    // integer is refused without being converted.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(maximum)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < 0 || v > maximum) return std::nullopt;
    return v;
}

// The key is checked first because the range of before and after depends on its table row: 5 is
// valid for minimum but not for boost, which ends at 4. pending() and restore() dereference
// setting_of() without a null check and rely on this rule. The plan goes last through valid_guid,
// with a null value when the field is absent.
void check_record(const Json& record) {
    const auto key = record.find("key");
    const Setting* setting = key != record.end() && key->is_string() ? setting_of(key->get<std::string>()) : nullptr;
    if (!setting) throw AdjustmentError(JOURNAL_INVALID);
    for (const char* field : {"before", "after"}) {
        const auto it = record.find(field);
        if (it == record.end() || !value_in_range(*it, setting->maximum)) throw AdjustmentError(JOURNAL_INVALID);
    }
    const auto id = record.find("id");
    if (id == record.end() || !id->is_string()) throw AdjustmentError(JOURNAL_INVALID);
    power_adjustment::valid_guid(record.contains("plan") ? record["plan"] : Json());
}

// Two lowercase digits per byte with the leading zero kept, so 0x0a gives "0a" and the 16 random
// bytes of a record id give 32 characters.
std::string hex_id(const std::vector<std::uint8_t>& bytes) {
    static const char* DIGITS = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xF];
    }
    return out;
}

// A missing, non-finite, zero or negative reading counts as no margin, so a failed sensor blocks a
// raise instead of allowing it. Both ends are excluded: 79.9 passes, 80.0 does not.
bool strictly_cool(const std::optional<double>& celsius) {
    return celsius && std::isfinite(*celsius) && *celsius > 0.0 && *celsius < THERMAL_LIMIT_C;
}

Json result_row(std::string_view title, const char* status, const std::string& message) {
    return Json{{"title", std::string(title)}, {"status", status}, {"message", message}};
}

// The keys of a selection: a non-empty list of texts, each once.
std::vector<std::string> keys_of(const Json& selection) {
    // Duplicates are refused because each key gets its own record and write; a second pass over
    // the same key would find the value already changed. The vector keeps the caller's order,
    // which is the order of application, while the set only detects repeats.
    if (!selection.is_array() || selection.empty()) throw AdjustmentError(BAD_SELECTION);
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& k : selection) {
        if (!k.is_string() || !seen.insert(k.get<std::string>()).second) throw AdjustmentError(BAD_SELECTION);
        keys.push_back(k.get<std::string>());
    }
    return keys;
}

// `raises` marks a change towards more performance and is what makes the thermal checks apply.
struct Proposal {
    std::int64_t target;
    bool raises;
};

// Starts from the current value, so a setting without a matching case keeps target equal to before
// and is not offered.
Proposal propose(const Setting& setting, std::int64_t before, bool notebook, bool efficiency,
                 const std::optional<double>& celsius) {
    const std::string_view key = setting.key;
    std::int64_t target = before;
    // The efficiency profile can only lower the minimum, raise epp or calm the boost, so none of
    // its results counts as a raise. An epp of 30 becomes 50 and one of 70 stays; boost modes 2
    // and 4 become 1, while 0, 1 and 3 stay as they are.
    if (efficiency) {
        if (key == "minimum") target = std::min<std::int64_t>(before, 5);
        if (key == "epp") target = std::max<std::int64_t>(before, 50);
        if (key == "boost" && (before == 2 || before == 4)) target = 1;
    } else {
        if (key == "parking" || key == "maximum") target = 100;
        if (key == "minimum") target = std::min<std::int64_t>(before, 5);
        // Only moves downwards: on a desktop 60 becomes 25 and 10 stays 10, while on a notebook 60
        // becomes 50 and 40 stays 40.
        if (key == "epp") target = std::min<std::int64_t>(before, notebook ? 50 : 25);
        if (key == "boost") {
            // An unknown temperature is not hot here, so an active boost mode is left alone
            // without a reading. Switching boost on from 0 is proposed regardless of temperature,
            // and the thermal check for raises then decides whether it can be applied.
            const bool hot = celsius && std::isfinite(*celsius) && *celsius >= THERMAL_LIMIT_C;
            if (before == 0 || (hot && (before == 2 || before == 4))) target = 1;
        }
    }
    // For epp the direction is reversed, since a lower number favours performance: 60 to 25 is a
    // raise. Minimum has no case because its target is at or below the current value.
    bool raises = false;
    if (key == "parking" || key == "maximum") raises = before < target;
    if (key == "epp") raises = before > target;
    if (key == "boost") raises = before == 0 && target > 0;
    return {target, raises};
}

// Explains the proposal alone; analyze() may replace the text when a block, the temperature or an
// unchanged value matters more. The last three returns are left for boost, where an unchanged
// target must be tested before the zero case.
std::string base_reason(const Setting& setting, std::int64_t before, std::int64_t target, bool efficiency) {
    const std::string_view key = setting.key;
    if (efficiency) {
        if (key == "parking" || key == "maximum") return REASON_EFFICIENT_LIMITS;
        if (key == "minimum") return REASON_EFFICIENT_MINIMUM;
        if (key == "epp") return REASON_EFFICIENT_EPP;
        return REASON_EFFICIENT_BOOST;
    }
    if (key == "parking") return REASON_PARKING;
    if (key == "minimum") return REASON_MINIMUM;
    if (key == "maximum") return REASON_MAXIMUM;
    if (key == "epp") return REASON_EPP;
    if (target == before) return REASON_BOOST_KEPT;
    if (before == 0) return REASON_BOOST_ON;
    return REASON_BOOST_HOT;
}

// The efficiency purpose takes precedence over the tier, and a tier text outside the three known
// ones, including "desconhecido", gets the incomplete-diagnosis sentence.
std::string assessment(const std::string& tier, bool efficiency) {
    if (efficiency) return ASSESS_EFFICIENCY;
    if (tier == "fraco") return ASSESS_WEAK;
    if (tier == "medio") return ASSESS_MEDIUM;
    if (tier == "forte") return ASSESS_STRONG;
    return ASSESS_UNKNOWN;
}

// The pointer refers into `rows` and is valid only while that array is neither changed nor
// destroyed.
const Json* row_of(const Json& rows, std::string_view key) {
    for (const auto& r : rows) {
        if (r.is_object() && r.value("id", "") == key) return &r;
    }
    return nullptr;
}

}  // namespace

const std::array<Setting, 5>& settings() { return SPECS; }

const Setting* setting_of(std::string_view key) {
    for (const auto& s : SPECS) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

const journal::Schema& journal_schema() {
    using journal::State;
    // Built once on first use and kept for the life of the process, so the returned reference
    // stays valid. Restored is the only finished state: a record left at prepared still needs
    // handling, just like an applied one.
    static const journal::Schema schema = [] {
        journal::Schema j;
        j.name = "cpu_power";
        j.form = journal::Form::list;
        j.max_bytes = MAX_JOURNAL_BYTES;
        j.max_records = MAX_RECORDS;
        j.states = {State::prepared, State::applied, State::restored};
        j.finished = {State::restored};
        j.check_record = check_record;
        j.sentences = {JOURNAL_INVALID, JOURNAL_INVALID, JOURNAL_INVALID, JOURNAL_INVALID, JOURNAL_UNWRITABLE};
        j.log_unreadable = [](const std::string&, const std::exception& e) {
            logger()->error("O histórico de CPU não pôde ser lido ({}).", diagnosis::error_kind(e));
        };
        j.log_unwritable = [](const std::string&, const std::exception& e) {
            logger()->error("O histórico de CPU não pôde ser gravado ({}).", diagnosis::error_kind(e));
        };
        return j;
    }();
    return schema;
}

// ---------------------------------------------------------------------------------------------
// Backend

std::int64_t Backend::read(const std::string& plan, const std::string& key) {
    // The key and the plan are both checked before they become powercfg arguments.
    const Setting* setting = setting_of(key);
    if (!setting) throw AdjustmentError(INVALID_VALUE);
    const std::string guid = power_adjustment::valid_guid(Json(plan));
    const std::string out = command({"/qh", guid, std::string(SUB), std::string(setting->guid)});
    // Values are found by their form and position, not by the labels around them, so the language
    // of powercfg's output does not matter. Exactly eight hex digits are required after 0x.
    static const std::regex NUMBER("0x[0-9a-fA-F]{8}\\b");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), NUMBER); it != std::sregex_iterator(); ++it) {
        found.push_back(it->str());
    }
    if (found.size() < 2) throw AdjustmentError(INDICES_UNCONFIRMED);
    // The last number is the battery value and the one before it the mains value. Output ending in
    // 0x00000064 and 0x00000019 gives 100, not 25. Eight hex digits cannot overflow stoull.
    const auto value = std::stoull(found[found.size() - 2].substr(2), nullptr, 16);
    // A value outside the known range is refused rather than clamped, so it never becomes the
    // "before" of a proposal.
    if (value > static_cast<std::uint64_t>(setting->maximum)) throw AdjustmentError(UNKNOWN_PREFERENCE);
    return static_cast<std::int64_t>(value);
}

void Backend::write(const std::string& plan, const std::string& key, const Json& value) {
    const Setting* setting = setting_of(key);
    // `setting` is null for an unknown key, which also leaves `v` empty, so the single test below
    // covers both cases and the later dereference is valid.
    const auto v = setting ? value_in_range(value, setting->maximum) : std::nullopt;
    if (!v) throw AdjustmentError(INVALID_VALUE);
    const std::string guid = power_adjustment::valid_guid(Json(plan));
    command({"/setacvalueindex", guid, std::string(SUB), std::string(setting->guid), std::to_string(*v)});
    // A changed index of the active plan takes effect only once the plan is set active again.
    if (current() == guid) set_active(guid);
    // The command has already run by now, so a mismatch means the value in Windows may have
    // changed without being the requested one.
    if (read(guid, key) != *v) throw AdjustmentError(WRITE_UNCONFIRMED, true);
}

// ---------------------------------------------------------------------------------------------
// CpuPower

CpuPower::CpuPower(platform::Platform& platform, std::string journal_path, std::shared_ptr<Backend> backend,
                   PowerReading power, TemperatureReading temperature)
    : platform_(platform),
      journal_path_(std::move(journal_path)),
      journal_(platform_, journal_path_, journal_schema()),
      tracking_(std::make_unique<WriterTracking>(platform_, platform::path::parent(journal_path_))),
      backend_(std::move(backend)),
      power_(std::move(power)),
      temperature_(std::move(temperature)) {
    // The defaults are filled in here because they use members that are already built. tracking_
    // is declared before backend_ and is therefore destroyed after it, which matters because the
    // default Backend is handed a reference to it. The two lambdas capture `this`.
    if (!backend_) backend_ = std::make_shared<Backend>(platform_, platform_.power(), *tracking_);
    if (!power_) power_ = [this] { return power_status::power_status(platform_.power()); };
    if (!temperature_) temperature_ = [this] { return extended_diagnostics::cpu_temperature(platform_, *tracking_); };
}

// A failed reading is logged and becomes "no temperature", so the analysis goes on and only the
// raising changes are held back.
std::optional<double> CpuPower::temperature() {
    try {
        return temperature_();
    } catch (const std::exception& e) {
        logger()->warn("Temperatura da CPU não lida ({}).", diagnosis::error_kind(e));
        return std::nullopt;
    }
}

// Takes a new reading on each call; apply() depends on this to notice heat that built up after the
// analysis.
bool CpuPower::thermal_margin() { return strictly_cool(temperature()); }

Json CpuPower::pending() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& record : journal_.read()) {
        if (!record.pending()) continue;
        // The title and name are added to a copy, so they do not end up in the journal's own
        // records.
        Json copy = record.json();
        copy["title"] = std::string(setting_of(record.at("key").get<std::string>())->title);
        copy["name"] = "cpu_power";
        out.push_back(std::move(copy));
    }
    return out;
}

Json CpuPower::analyze(const Json& hardware, const std::string& purpose) {
    const call_steps::Step step;
    std::lock_guard lock(mutex_);
    // Dropped before anything can fail or return early, so an unsuccessful analysis leaves no
    // older offer that could still be applied.
    offer_.reset();
    const power_status::PowerStatus power = power_();
    // An unknown power source is treated like battery: only a confirmed true continues.
    if (power.plugged != std::optional<bool>(true)) return Json{{"rows", Json::array()}, {"message", ON_BATTERY}};

    const std::string plan = power_adjustment::valid_guid(Json(backend_->current()));
    const journal::Records records = journal_.read();
    const std::optional<double> celsius = temperature();
    // Anything other than a confirmed absent battery counts as a notebook, which gives the more
    // cautious targets.
    const bool notebook = power.battery_state != "absent";
    const bool efficiency = purpose == "efficiency";
    std::string tier = "desconhecido";
    if (hardware.is_object() && hardware.contains("tier") && hardware["tier"].is_string()) {
        tier = hardware["tier"].get<std::string>();
    }

    Json rows = Json::array();
    std::size_t available_count = 0;
    for (const Setting& setting : SPECS) {
        const std::string key(setting.key);
        std::int64_t before = 0;
        // One unreadable setting does not end the analysis. Its row carries no before or after and
        // is marked unavailable, which makes preflight refuse it. Only AdjustmentError is
        // absorbed; other exceptions end the call.
        try {
            before = backend_->read(plan, key);
        } catch (const AdjustmentError& e) {
            logger()->warn("Preferência de CPU {} não lida: {}", key, e.what());
            rows.push_back(Json{{"id", key}, {"title", std::string(setting.title)}, {"available", false}});
            continue;
        }
        const Proposal p = propose(setting, before, notebook, efficiency, celsius);
        const bool thermal_ok = !p.raises || strictly_cool(celsius);
        // A pending record for the same plan and key blocks a new proposal. A second change would
        // otherwise take the already altered value as its "before". A record of another plan does
        // not block.
        const bool blocked = std::any_of(records.begin(), records.end(), [&](const journal::Record& r) {
            return r.pending() && r.at("plan") == plan && r.at("key") == key;
        });
        const bool parked_notebook = key == "parking" && notebook;
        const bool available = p.target != before && !blocked && thermal_ok && !parked_notebook;
        // The order decides when several conditions hold: a blocked setting shows "pending" even
        // if its value already matches. "unavailable" remains for a raise without thermal margin
        // and for core parking on a notebook.
        std::string status = available ? "suggested" : blocked ? "pending" : p.target == before ? "already" : "unavailable";
        std::string reason = base_reason(setting, before, p.target, efficiency);
        // Later assignments win: a block hides every other reason, then the thermal reason, then
        // "already". The notebook text therefore survives only when none of them applies. Boost
        // keeps its own wording for an unchanged value.
        if (parked_notebook) reason = REASON_NOTEBOOK;
        if (blocked) {
            reason = REASON_BLOCKED;
        } else if (!thermal_ok) {
            reason = REASON_THERMAL;
        } else if (p.target == before && key != "boost") {
            reason = REASON_ALREADY;
        }
        // Only lowering the minimum state is ever preselected, and only for the efficiency purpose
        // or a weak or medium machine; the other settings are left for the user to choose.
        const bool recommended = key == "minimum" && available && (efficiency || tier == "fraco" || tier == "medio");
        if (available) ++available_count;
        rows.push_back(Json{{"id", key},
                            {"title", std::string(setting.title)},
                            {"before", before},
                            {"after", p.target},
                            {"available", available},
                            {"raises", p.raises},
                            {"reason", reason},
                            {"status", status},
                            {"recommended", recommended},
                            {"unit", std::string(setting.unit)}});
    }

    const std::string token = platform_.random().token(TOKEN_BYTES);
    // Keeps its own copy of the rows, which preflight later treats as the reference, so values
    // sent back by the caller are not needed. The time comes from the monotonic clock, so changing
    // the system time cannot extend or shorten the offer.
    offer_ = Json{{"id", token},
                  {"plan", plan},
                  {"rows", rows},
                  {"at", platform_.clock().monotonic()},
                  {"energy", power.battery_state}};
    return Json{{"id", token},
                {"rows", std::move(rows)},
                {"hardware_tier", tier},
                {"purpose", purpose},
                {"temperature", celsius ? Json(*celsius) : Json()},
                {"assessment", assessment(tier, efficiency)},
                {"notebook", notebook},
                {"battery_state", power.battery_state},
                {"plugged", true},
                {"message", std::string(notebook ? "Notebook" : "Desktop") + " · " + std::to_string(available_count) +
                                " opções para revisar. Configurações já adequadas são preservadas."}};
}

void CpuPower::renew_offer(double at) {
    std::lock_guard lock(mutex_);
    if (offer_) (*offer_)["at"] = at;
}

Json CpuPower::preflight(const Json& token, const Json& selection) {
    std::lock_guard lock(mutex_);
    return preflight_locked(token, selection);
}

// The caller must hold mutex_. Changes nothing, so apply() can repeat it as often as it needs; any
// mismatch throws.
Json CpuPower::preflight_locked(const Json& token, const Json& selection) {
    const std::vector<std::string> keys = keys_of(selection);
    // The offer is tested first because the other conditions dereference it. An age of exactly 300
    // seconds still passes.
    if (!offer_ || !token.is_string() || token != (*offer_)["id"] ||
        platform_.clock().monotonic() - (*offer_)["at"].get<double>() > OFFER_SECONDS) {
        throw AdjustmentError(OFFER_GONE);
    }
    const std::string plan = (*offer_)["plan"];
    // Compares with the plan active now, so switching plans after the analysis invalidates the
    // offer even if the values happen to match.
    if (backend_->current() != plan) throw AdjustmentError(OFFER_GONE);
    const power_status::PowerStatus power = power_();
    // Besides mains power, the battery state must equal the analysed one, since the targets were
    // chosen for that kind of machine.
    if (power.plugged != std::optional<bool>(true) || power.battery_state != (*offer_)["energy"]) {
        throw AdjustmentError(ENERGY_CHANGED);
    }
    Json rows = Json::object();
    for (const auto& key : keys) {
        const Json* row = row_of((*offer_)["rows"], key);
        if (!row || !jsonutil::is_exactly_true(row->value("available", Json(false)))) throw AdjustmentError(VALUE_CHANGED);
        // Reads Windows again for each selected key: if 100 was analysed and someone has since set
        // 50, the selection is refused and the 50 is kept.
        if (Json(backend_->read(plan, key)) != (*row)["before"]) throw AdjustmentError(VALUE_CHANGED);
        rows[key] = *row;
    }
    return Json{{"offer", *offer_}, {"rows", std::move(rows)}};
}

Json CpuPower::apply(const Json& token, const Json& selection, const Authorize& authorize) {
    const call_steps::Step step;
    std::lock_guard lock(mutex_);
    // Refused before any record is saved, since no change may go ahead without the consent hook.
    if (!authorize) throw InternalError("apply needs its authorize hook");
    // The whole selection is checked first, so one stale key stops the call before any other key
    // is written.
    const Json checked = preflight_locked(token, selection);
    journal::Records records = journal_.read();
    const std::vector<std::string> keys = keys_of(selection);
    const bool raising = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
        return jsonutil::is_exactly_true(checked["rows"][k]["raises"]);
    });
    // Tested once up front so that a hot processor leaves no prepared record behind; the test
    // inside the loop covers changes that happen later.
    if (raising && !thermal_margin()) throw AdjustmentError(NO_MARGIN);
    // Counts the whole selection, so the limit cannot be reached halfway: 254 records and 3 keys
    // make 257, above 256, and nothing is applied.
    if (records.size() + keys.size() > MAX_RECORDS) throw AdjustmentError(HISTORY_FULL);

    const std::string plan = checked["offer"]["plan"];
    Json results = Json::array();
    for (const auto& key : keys) {
        // Checked again for each key because earlier writes and consent calls take time, and
        // because `before` in the record must be the value Windows holds now.
        const Json row = preflight_locked(token, Json::array({key}))["rows"][key];
        const std::string id = hex_id(platform_.random().bytes(16));
        records.append(Json{{"id", id},
                            {"key", key},
                            {"plan", plan},
                            {"before", row["before"]},
                            {"after", row["after"]},
                            {"state", "prepared"}});
        // The record must be on file before Windows is touched. If the process stops after the
        // write, the old value is still known and the record is still pending.
        journal_.write(records);
        journal_.checkpoint("prepared");
        // Runs with the lock held; the lock is recursive, so the hook may call back into this
        // object on the same thread. If it throws, the prepared record stays pending and the value
        // is untouched. Keys applied earlier in the loop stay applied.
        authorize();
        if (jsonutil::is_exactly_true(row["raises"]) && !thermal_margin()) throw AdjustmentError(MARGIN_CHANGED);
        // Called only for its exceptions: the hook may have taken long enough for the plan, the
        // power source, the value or the offer's age to change.
        preflight_locked(token, Json::array({key}));
        backend_->write(plan, key, row["after"]);
        journal_.checkpoint("written");
        // Marked applied only after the backend has read the value back. If this save fails, the
        // file still says prepared, and restore() handles both states alike by looking at the
        // current value.
        records.find(id)->set_state(journal::State::applied);
        journal_.write(records);
        logger()->info("Preferência de CPU {} aplicada na tomada.", key);
        results.push_back(result_row(row["title"].get<std::string>(), "done", APPLIED));
    }
    // Reached only when every key succeeded; from here the token is spent and another change needs
    // a new analysis.
    offer_.reset();
    return results;
}

Json CpuPower::restore(const std::optional<std::vector<std::string>>& ids) {
    const call_steps::Step step;
    std::lock_guard lock(mutex_);
    journal::Records records = journal_.read();
    Json results = Json::array();
    // Newest first, so stacked changes of one setting unwind correctly. With records 100 to 50 and
    // then 50 to 5, the second goes back to 50, which the first recognises as its own result and
    // returns to 100. In the opposite order the first would find 5 and refuse.
    for (std::size_t n = records.size(); n-- > 0;) {
        journal::Record& record = records[n];
        if (!record.pending()) continue;
        // Without ids every pending record is taken. An id that matches no pending record is
        // skipped and gets no result row.
        if (ids && std::find(ids->begin(), ids->end(), record.id()) == ids->end()) continue;
        const std::string key = record.at("key");
        const std::string plan = record.at("plan");
        const std::string title(setting_of(key)->title);
        journal::Record last_saved = record;
        try {
            const std::int64_t current = backend_->read(plan, key);
            const std::int64_t before = record.at("before").get<std::int64_t>();
            const std::int64_t after = record.at("after").get<std::int64_t>();
            // Only the two values this record knows are accepted. With 100 changed to 5, a current
            // 20 means someone else set it, so it is kept, the record stays pending and the row
            // reports failure.
            if (current != before && current != after) throw AdjustmentError(CHANGED_OUTSIDE);
            // A prepared record whose write never happened still finds the old value. It is then
            // closed without running a write.
            if (current != before) {
                backend_->write(plan, key, Json(before));
                journal_.checkpoint("reverted");
            }
            record.set_state(journal::State::restored);
            journal_.write(records);
            logger()->info("Preferência de CPU {} restaurada.", key);
            results.push_back(result_row(title, "done", RESTORED));
        } catch (const AdjustmentError& e) {
            // Later saves of this walk must carry the record as the file holds it: restored only
            // once that save went through.
            record = std::move(last_saved);
            results.push_back(result_row(title, "failed", e.what()));
        }
    }
    // Failures caught in the loop do not stop the remaining records, so the caller must check each
    // row's status rather than take a normal return as success.
    return results;
}

}  // namespace velqora::services::cpu_power
