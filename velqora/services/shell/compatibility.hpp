#pragma once
// What Windows this really is, asked again on every call: the real build (from the kernel
// library's file version, which compatibility modes do not alter), the client family, the
// edition, the processor architecture and whether the machine is managed by a domain, Microsoft
// Entra or an MDM provider. What cannot be confirmed never counts as supported, and an
// unconfirmed managed state blocks machine policies.
#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::compatibility {

inline constexpr const char* WINDOWS_11 = "Windows 11";
inline constexpr const char* WINDOWS_10 = "Windows 10";
inline constexpr std::int64_t DEFAULT_MINIMUM_BUILD = 10240;
inline constexpr std::size_t MAX_EDITION_CHARS = 80;

struct WindowsContext {
    std::optional<std::string> family;   // "Windows 11", "Windows 10" or unknown
    std::optional<std::int64_t> build;   // the real build of the running system
    std::optional<std::string> edition;  // EditionID, at most 80 characters
    std::string architecture;            // as the system names it ("AMD64")
    bool supported = false;              // exactly when the family is known
    std::optional<bool> managed;         // unknown when it could not be decided
    std::string reason;

    bool operator==(const WindowsContext&) const = default;
    // family, build, edition, architecture, supported, managed, reason (null for unknown).
    Json to_json() const;
};

// A fresh reading every call outside an analysis scope; inside one, a copy of the scope's.
WindowsContext windows_context(platform::Platform& platform);

// The client family of a build: "Windows 11" from 22000, "Windows 10" from 10240; nothing below,
// for anything but a workstation (product type 1), or for a value that is not a whole number
// (true and false are not).
std::optional<std::string> classify(const Json& build, const Json& product_type = Json(1));
std::optional<std::string> classify(std::int64_t build, std::uint32_t product_type = 1);

// Joined to a domain or Microsoft Entra, or registered with an MDM provider; unknown when that
// could not be decided.
std::optional<bool> managed_machine(platform::Platform& platform);
std::optional<bool> mdm_registered(platform::Platform& platform);

// Whether the edition begins, without regard to ASCII case, with one of `prefixes`; an unknown
// edition begins with none.
bool edition_begins_with(const std::optional<std::string>& edition, std::initializer_list<std::string_view> prefixes);

// Whether a machine policy may be written here, and the sentence that says why (or why not).
std::pair<bool, std::string> machine_policy_support(const WindowsContext& context,
                                                    std::int64_t minimum_build = DEFAULT_MINIMUM_BUILD,
                                                    const std::optional<std::string>& family = std::nullopt);

// The hardware facts a snapshot takes from the static inventory (its field names).
struct InventoryFacts {
    std::optional<std::string> cpu_name;
    std::optional<std::int64_t> cpu_logical;
    std::optional<std::int64_t> cpu_physical;
    std::optional<std::int64_t> ram_total;
    std::vector<std::string> gpus;
};
// What a snapshot takes from the power-plan service's inspection.
struct PowerFacts {
    Json plugged;                     // true, false or null, as the inspection says
    Json plans = Json::object();      // its mapping of power plans, copied
};

inline constexpr std::int64_t LIMITED_MEMORY_BYTES = 8589934592;  // 8 GiB

// The Windows context plus, when given, the hardware and power facts; always memory_class
// ("limited" up to 8 GiB, "normal" above, "unknown") and capture_x64.
Json snapshot(platform::Platform& platform, const std::optional<InventoryFacts>& inventory = std::nullopt,
              const std::optional<PowerFacts>& power = std::nullopt);

struct Scope;

// Answers of the helpers that read the machine's devices (its display controllers, system disk,
// network adapter and active routes), which nothing here changes: carried from one analysis
// scope to the next for at most `max_age_s` on the monotonic clock, and never past a completed
// change. `carries` picks them by their kept key and value.
class CarriedAnswers {
public:
    using Carries = std::function<bool(const std::string& key, const std::any& value)>;
    CarriedAnswers(platform::Clock& clock, Carries carries, double max_age_s = 30.0);
    CarriedAnswers(const CarriedAnswers&) = delete;
    CarriedAnswers& operator=(const CarriedAnswers&) = delete;

private:
    friend class AnalysisScope;
    struct Kept {
        std::any value;
        double at = 0;
    };
    platform::Clock& clock_;
    Carries carries_;
    double max_age_s_;
    std::mutex mutex_;
    std::uint64_t changes_ = 0;
    std::map<std::string, Kept> kept_;
};

// One read-only analysis batch on this thread: one Windows context for the whole batch and a
// dictionary of files already parsed and of helper processes' answers (winutil: each helper
// runs once per scope). Scopes nest (an inner one is the outer one); a thread that works for the
// batch joins it (JoinedScope) and shares both. The scope is gone when the outermost object and
// every joined thread are, failure or not. Never for apply or restore.
class AnalysisScope {
public:
    explicit AnalysisScope(platform::Platform& platform);
    // An outermost scope also starts from the answers `carried` still holds while the count of
    // completed changes is `changes`, and leaves its own device answers there.
    AnalysisScope(platform::Platform& platform, CarriedAnswers& carried, std::uint64_t changes);
    ~AnalysisScope();
    AnalysisScope(const AnalysisScope&) = delete;
    AnalysisScope& operator=(const AnalysisScope&) = delete;

private:
    bool owner_ = false;
    CarriedAnswers* carried_ = nullptr;
};

// The scope open on this thread, handed to a thread that works for the same batch; empty
// outside a scope.
class SharedScope {
public:
    SharedScope();
    explicit operator bool() const { return scope_ != nullptr; }

private:
    friend class JoinedScope;
    std::shared_ptr<Scope> scope_;
};

// While it lives, this thread works inside the shared scope (nothing when the share is empty or
// this thread has a scope of its own).
class JoinedScope {
public:
    explicit JoinedScope(const SharedScope& shared);
    ~JoinedScope();
    JoinedScope(const JoinedScope&) = delete;
    JoinedScope& operator=(const JoinedScope&) = delete;

private:
    bool joined_ = false;
};

// Runs `body` inside an analysis scope and returns what it returns.
template <class F>
auto analysis_snapshot(platform::Platform& platform, F&& body) {
    AnalysisScope scope(platform);
    return body();
}

// The open scope's dictionary of parsed files, held for this thread alone while the handle lives
// (the scope's threads take turns); empty outside a scope.
class KeptFiles {
public:
    KeptFiles(std::unique_lock<std::mutex> lock, std::map<std::string, std::any>& files)
        : lock_(std::move(lock)), files_(&files) {}
    std::map<std::string, std::any>& operator*() const { return *files_; }
    std::map<std::string, std::any>* operator->() const { return files_; }
    std::map<std::string, std::any>* get() const { return files_; }

private:
    std::unique_lock<std::mutex> lock_;
    std::map<std::string, std::any>* files_;
};
std::optional<KeptFiles> analysis_files();

// Inside a scope: the value kept under `key`, or else what `make` returns, kept for the rest of
// the scope. The scope's threads wait for one another's `make` of the same key, so it runs once
// per scope; a `make` that throws keeps nothing, and the next caller makes its own. Outside a
// scope: `make()`.
std::any kept_once(const std::string& key, const std::function<std::any()>& make);

}  // namespace velqora::services::compatibility
