/*
 * Finds out which Windows the program runs on, whether the machine is administratively managed,
 * and which policies may therefore be offered, leaving what cannot be read as unknown. An
 * AnalysisScope reads this context once and puts it in a per-thread slot, where windows_context
 * and kept_once find it; without a scope both do their work afresh. Other threads enter the same
 * scope through SharedScope, taken on the owning thread, and JoinedScope, made on the worker.
 * CarriedAnswers hands chosen answers from one scope to the next while they are young enough and
 * the caller's change number stays the same.
 */
#include "velqora/services/shell/compatibility.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <set>

#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/thread_slot.hpp"
#include "velqora/services/shell/windows_version.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::compatibility {

// The context is read before the scope is shared and never changes; the files are the scope's
// threads' to take turns with.
struct Scope {
    WindowsContext context;
    // Guards `files` and `making`; `made` is signalled whenever a key leaves `making`, whether its
    // work succeeded or threw.
    std::mutex mutex;
    std::condition_variable made;
    std::map<std::string, std::any> files;
    std::set<std::string> making;  // keys whose `make` runs on one of the threads
};

namespace {

constexpr const char* REASON_SUPPORTED = "Windows cliente identificado.";
constexpr const char* REASON_NOT_CLIENT = "Versão cliente não confirmada. Ações de sistema preservadas.";
constexpr const char* REASON_UNREAD = "Windows cliente não confirmado.";

constexpr const char* ENTRA_JOIN_KEY = "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";

// Lower-case prefixes, compared with the folded edition, so variants such as "ProfessionalN" or
// "EnterpriseS" match while "Core" does not.
constexpr const char* POLICY_EDITIONS[] = {"professional", "enterprise", "education", "iotenterprise"};

// This thread's analysis scope (a ThreadSlot, not a thread_local: see thread_slot.hpp).
std::shared_ptr<Scope>& current_scope() {
    static ThreadSlot<std::shared_ptr<Scope>> slot;
    return slot.get();
}

std::string only_in(const std::string& family) { return "Disponível somente em " + family + "."; }

bool client_family(const std::optional<std::string>& family) {
    return family && (*family == WINDOWS_10 || *family == WINDOWS_11);
}

WindowsContext read_context(platform::Platform& platform) {
    WindowsContext ctx;
    ctx.reason = REASON_UNREAD;
    auto& system = platform.system_info();
    try {
        // Read in a try of its own, so a failure here does not cost the build, edition and
        // management answers below.
        ctx.architecture = system.architecture();
    } catch (const std::exception& e) {
        logging::get("velqora.compatibility")->debug("Arquitetura não lida: {}", e.what());
    }
    if (!system.is_windows()) return ctx;
    try {
        // The kernel's build is preferred; the reported one is used only when the kernel gives
        // none.
        std::optional<std::uint32_t> build = system.kernel_build();
        if (!build) build = system.reported_build();
        if (build) ctx.build = *build;
        const auto product = system.product_type();
        if (ctx.build && product) ctx.family = classify(*ctx.build, *product);
        const auto edition = winutil::reg_get(platform, windows_version::CURRENT_VERSION_KEY, "EditionID");
        // An edition of another registry type or beyond the length limit stays unknown, which
        // machine_policy_support later treats as unsuitable.
        if (edition && (edition->type == platform::RegType::sz || edition->type == platform::RegType::expand_sz) &&
            text::characters(edition->text) <= MAX_EDITION_CHARS) {
            ctx.edition = edition->text;
        }
        const auto managed = managed_machine(platform);
        // `supported` is set after the reads that can throw, so an exception on the way leaves it
        // false.
        ctx.supported = ctx.family.has_value();
        ctx.managed = managed;
        // A known build without a client family, such as 17763 with product type 3, gives
        // REASON_NOT_CLIENT; no build at all gives REASON_UNREAD.
        ctx.reason = ctx.supported ? REASON_SUPPORTED : ctx.build ? REASON_NOT_CLIENT : REASON_UNREAD;
    } catch (const std::exception& e) {
        // What was read so far stands; the rest stays unknown, so nothing counts as supported.
        logging::get("velqora.compatibility")->warn("Contexto do Windows incompleto: {}", e.what());
    }
    return ctx;
}

// An unknown value becomes JSON null, so its key is still present and differs from false or zero.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }
Json optional_json(const std::optional<bool>& v) { return v ? Json(*v) : Json(); }

}  // namespace

Json WindowsContext::to_json() const {
    Json j = Json::object();
    j["family"] = optional_json(family);
    j["build"] = optional_json(build);
    j["edition"] = optional_json(edition);
    j["architecture"] = architecture;
    j["supported"] = supported;
    j["managed"] = optional_json(managed);
    j["reason"] = reason;
    return j;
}

// Inside a scope every call gets the same context, read when the scope began; outside one, each
// call asks the system again.
WindowsContext windows_context(platform::Platform& platform) {
    if (current_scope()) return current_scope()->context;
    return read_context(platform);
}

// Product type 1 is a workstation; servers and domain controllers get no family even when their
// build number matches. Build 22000 gives Windows 11, 19045 Windows 10, and 9600 nothing.
std::optional<std::string> classify(std::int64_t build, std::uint32_t product_type) {
    if (product_type != 1) return std::nullopt;
    if (build >= 22000) return std::string(WINDOWS_11);
    if (build >= 10240) return std::string(WINDOWS_10);
    return std::nullopt;
}

std::optional<std::string> classify(const Json& build, const Json& product_type) {
    if (!jsonutil::is_whole(build) || !jsonutil::is_whole(product_type)) return std::nullopt;
    if (build.is_number_integer() && !build.is_number_unsigned() && build.get<std::int64_t>() < 0) return std::nullopt;
    // An unsigned value above the signed 64-bit range is capped at its maximum, as a plain
    // conversion could turn it negative.
    const auto b = build.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                    build.get<std::uint64_t>(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                                              : build.get<std::int64_t>();
    // Compared at full width and passed on as 1 or 0. Narrowed to 32 bits, 4294967297 would become
    // 1 and pass for a workstation.
    const bool workstation = product_type.is_number_unsigned() ? product_type.get<std::uint64_t>() == 1
                                                               : product_type.get<std::int64_t>() == 1;
    return classify(b, workstation ? 1u : 0u);
}

std::optional<bool> mdm_registered(platform::Platform& platform) {
    try {
        auto& system = platform.system_info();
        if (!system.is_windows()) return std::nullopt;
        return system.mdm_registered();
    } catch (const std::exception& e) {
        logging::get("velqora.compatibility")->debug("Registro MDM não lido: {}", e.what());
        return std::nullopt;
    }
}

// Three-valued: true as soon as one sign of management is found, false only when domain, Entra and
// MDM were all checked and denied, and nothing when any needed answer is missing. Callers must not
// read nothing as unmanaged.
std::optional<bool> managed_machine(platform::Platform& platform) {
    try {
        auto& system = platform.system_info();
        if (!system.is_windows()) return std::nullopt;
        const platform::JoinInformation join = system.join_information();
        if (join.result != 0) return std::nullopt;
        if (join.status == static_cast<std::uint32_t>(platform::JoinStatus::domain)) return true;
        // A join status other than unjoined or workgroup is inconclusive, so the later checks are
        // not allowed to turn it into false.
        if (join.status != static_cast<std::uint32_t>(platform::JoinStatus::unjoined) &&
            join.status != static_cast<std::uint32_t>(platform::JoinStatus::workgroup)) {
            return std::nullopt;
        }
        platform::Listing<std::string> joins;
        const auto status =
            platform.registry().subkeys(platform::Hive::hklm, platform::RegView::key64, ENTRA_JOIN_KEY, joins, 1);
        if (status == platform::RegStatus::ok) {
            // One subkey is enough to show an Entra join. A missing key means there is none and
            // the MDM check decides; any other error leaves the question open.
            if (!joins.entries.empty()) return true;
        } else if (status != platform::RegStatus::key_missing) {
            return std::nullopt;
        }
        return mdm_registered(platform);
    } catch (const std::exception& e) {
        logging::get("velqora.compatibility")->debug("Gestão administrativa não lida: {}", e.what());
        return std::nullopt;
    }
}

// Only the edition is folded, so the prefixes must be given in lower case. An unknown edition
// matches nothing.
bool edition_begins_with(const std::optional<std::string>& edition, std::initializer_list<std::string_view> prefixes) {
    if (!edition) return false;
    const std::string folded = text::fold_ascii(*edition);
    for (const std::string_view prefix : prefixes) {
        if (folded.starts_with(prefix)) return true;
    }
    return false;
}

// The first obstacle found supplies the sentence for the user, so the order of the checks decides
// which reason is shown.
std::pair<bool, std::string> machine_policy_support(const WindowsContext& context, std::int64_t minimum_build,
                                                    const std::optional<std::string>& family) {
    // Checked before the build, so that a Windows 10 machine asked about a Windows 11 policy hears
    // the family named and not a general incompatibility.
    if (context.supported && family && client_family(context.family) && *context.family != *family) {
        return {false, only_in(*family)};
    }
    if (!context.supported || !context.build || *context.build < minimum_build) {
        return {false, "Versão do Windows não compatível ou não confirmada."};
    }
    if (family && context.family != family) return {false, only_in(*family)};
    const std::string edition = text::fold_ascii(context.edition.value_or(""));
    bool edition_ok = false;
    for (const char* prefix : POLICY_EDITIONS) {
        if (edition.rfind(prefix, 0) == 0) edition_ok = true;
    }
    if (!edition_ok) return {false, "Esta política exige edição Pro/Enterprise/Education compatível."};
    if (context.managed == true) {
        return {false, "Vínculo administrativo detectado (domínio, Entra ou MDM). Política preservada."};
    }
    // True has already returned, so what remains here is the unknown state; it blocks the policy
    // just as a detected link does.
    if (context.managed != false) {
        return {false, "Verificação de gestão administrativa inconclusiva. Política preservada."};
    }
    return {true, "Edição/build compatíveis; exige autorização administrativa somente para esta ação."};
}

// Facts that were not passed in leave their keys out altogether, while a passed fact with an
// unknown value appears as null.
Json snapshot(platform::Platform& platform, const std::optional<InventoryFacts>& inventory,
              const std::optional<PowerFacts>& power) {
    const WindowsContext ctx = windows_context(platform);
    Json out = ctx.to_json();
    std::optional<std::int64_t> ram;
    if (inventory) {
        out["cpu"] = optional_json(inventory->cpu_name);
        out["logical_cpus"] = optional_json(inventory->cpu_logical);
        out["cpu_physical"] = optional_json(inventory->cpu_physical);
        out["ram_bytes"] = optional_json(inventory->ram_total);
        out["gpus"] = inventory->gpus;
        ram = inventory->ram_total;
    }
    if (power) {
        out["plugged"] = power->plugged;
        out["plans"] = power->plans;
    }
    // Exactly LIMITED_MEMORY_BYTES still counts as limited; without inventory or a RAM total the
    // class is "unknown".
    out["memory_class"] = !ram ? "unknown" : *ram <= LIMITED_MEMORY_BYTES ? "limited" : "normal";
    const std::string arch = text::fold_ascii(ctx.architecture);
    out["capture_x64"] = ctx.supported && (arch == "amd64" || arch == "x86_64");
    return out;
}

// Only the object that fills the slot becomes the owner and clears it again, so a nested scope can
// end without taking the outer one away.
AnalysisScope::AnalysisScope(platform::Platform& platform) {
    if (current_scope()) return;  // nested: the outer scope serves
    auto scope = std::make_shared<Scope>();
    scope->context = read_context(platform);
    current_scope() = std::move(scope);
    owner_ = true;
}

CarriedAnswers::CarriedAnswers(platform::Clock& clock, Carries carries, double max_age_s)
    : clock_(clock), carries_(std::move(carries)), max_age_s_(max_age_s) {}

// Once the delegated constructor has finished, the object counts as built: if the rest throws, the
// destructor still runs and empties the slot. A nested scope neither takes nor gives carried
// answers.
AnalysisScope::AnalysisScope(platform::Platform& platform, CarriedAnswers& carried, std::uint64_t changes)
    : AnalysisScope(platform) {
    if (!owner_) return;
    carried_ = &carried;
    const double now = carried.clock_.monotonic();
    std::lock_guard lock(carried.mutex_);
    // A different change number means the system may have been altered since, so everything kept
    // is dropped, whatever its age.
    if (carried.changes_ != changes) {
        carried.kept_.clear();
        carried.changes_ = changes;
    }
    Scope& scope = *current_scope();
    for (auto it = carried.kept_.begin(); it != carried.kept_.end();) {
        const double age = now - it->second.at;
        // Written as a negated range so that a negative age, from a clock that went back, is
        // discarded along with one that is too old.
        if (!(age >= 0 && age <= carried.max_age_s_)) {
            it = carried.kept_.erase(it);
            continue;
        }
        scope.files.emplace(it->first, it->second.value);
        ++it;
    }
}

AnalysisScope::~AnalysisScope() {
    if (!owner_) return;
    if (carried_) {
        // What the scope read itself is carried from now; what it was handed keeps its own age.
        try {
            const std::shared_ptr<Scope> scope = current_scope();
            const double now = carried_->clock_.monotonic();
            // Takes both mutexes together without risk of a lock-order deadlock, since joined
            // threads may still be using the scope's files.
            std::scoped_lock lock(scope->mutex, carried_->mutex_);
            for (const auto& [key, value] : scope->files) {
                // Handed-over answers are still in `kept_`, so they are skipped and keep their
                // first time stamp; otherwise each new scope would renew them and they would never
                // expire. `carries_` decides which of the others are worth keeping.
                if (!carried_->kept_.contains(key) && carried_->carries_(key, value)) carried_->kept_[key] = {value, now};
            }
        } catch (const std::exception& e) {
            logging::get("velqora.compatibility")->debug("Respostas dos dispositivos não guardadas: {}", e.what());
        }
    }
    current_scope().reset();
}

// Must be made on a thread that already has the scope. The shared pointer keeps the scope alive
// for workers that outlast its owner, but answers they add after the owner has ended are not
// carried on.
SharedScope::SharedScope() : scope_(current_scope()) {}

JoinedScope::JoinedScope(const SharedScope& shared) {
    // A thread that already has a scope keeps it, and `joined_` stays false so that the destructor
    // does not clear a slot it did not fill.
    if (current_scope() || !shared.scope_) return;
    current_scope() = shared.scope_;
    joined_ = true;
}

JoinedScope::~JoinedScope() {
    if (joined_) current_scope().reset();
}

// The lock goes along with the reference to the files, so other threads wait in kept_once for as
// long as it is held.
std::optional<KeptFiles> analysis_files() {
    if (!current_scope()) return std::nullopt;
    return KeptFiles(std::unique_lock(current_scope()->mutex), current_scope()->files);
}

// Runs `make` once per key and scope and gives the other threads the same answer. `make` must not
// ask for its own key, because it would wait for itself.
std::any kept_once(const std::string& key, const std::function<std::any()>& make) {
    const std::shared_ptr<Scope> scope = current_scope();
    if (!scope) return make();
    std::unique_lock lock(scope->mutex);
    // The state is looked up afresh after each wake-up, because the signal may concern another
    // key, or the maker may have failed; in that case one waiter leaves the loop and makes the
    // value itself.
    for (;;) {
        const auto kept = scope->files.find(key);
        if (kept != scope->files.end()) return kept->second;
        if (!scope->making.contains(key)) break;
        scope->made.wait(lock);
    }
    scope->making.insert(key);
    // `make` runs unlocked so that slow reads of different keys can overlap and it can ask for
    // other keys; the entry in `making` holds the claim meanwhile.
    lock.unlock();
    std::any value;
    try {
        value = make();
    } catch (...) {
        lock.lock();
        // A failure is not stored: the claim is released, the waiters wake, and a later call tries
        // again. Left in place, the key would block them for good.
        scope->making.erase(key);
        scope->made.notify_all();
        throw;
    }
    lock.lock();
    scope->making.erase(key);
    scope->files[key] = value;
    scope->made.notify_all();
    return value;
}

}  // namespace velqora::services::compatibility
