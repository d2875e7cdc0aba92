#pragma once
// The power-plan switch and the small helpers other journals share with it.
//
// The switch only moves Windows between plans that already exist: it never creates, deletes,
// renames or edits a plan, and passes powercfg nothing but fixed arguments and a validated plan
// identity. Every change is written to the journal as "prepared" before Windows is touched, read
// back after the switch, and restored only while Windows still runs the plan the program set.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/clock.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/power.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::power_adjustment {

// The journals of the two instances, in the data folder: the user's switches and profile
// automation's own.
inline constexpr const char* JOURNAL_FILE = "power_adjustments.json";
inline constexpr const char* AUTOMATIC_JOURNAL_FILE = "automatic_power.json";

// A write that would keep more records keeps the newest KEPT_FINISHED finished ones and every
// pending one.
inline constexpr std::size_t MAX_RECORDS = 120;
inline constexpr std::size_t KEPT_FINISHED = 100;
// Plan names, in characters.
inline constexpr std::size_t MAX_PLAN_NAME = 200;
// Every powercfg run, in seconds.
inline constexpr double POWERCFG_TIMEOUT_S = 12.0;

// The journal's description: its states, checks, sentences, trimming and checkpoints "power.*".
const journal::Schema& journal_schema();

// A journal time stamp (UTC, ISO-8601); other journals use it too.
using journal::stamp;

// `value` when it is a plan identity: exactly 36 characters of lower-case hexadecimal in groups
// 8-4-4-4-12. Anything else fails with AdjustmentError "Identificador do plano inválido.".
std::string valid_guid(const Json& value);

// The plans this switch may choose (Balanced, High performance, Power saver, Ultimate
// Performance), and the two of them that need confirmed mains power.
bool allowed_target(std::string_view guid);
bool performance_target(std::string_view guid);

// A plan list: (lower-case identity, display name) in powercfg's order, each identity once.
struct Plan {
    std::string guid;
    std::string name;
};
using PlanList = std::vector<Plan>;

// Every plan identity in `text` (8-4-4-4-12 hexadecimal digits of either case) followed by
// optional white space and a name in parentheses, as printed: the lines of "/list" and
// "/getactivescheme" in any display language. A line without a parenthesised name is no plan.
std::vector<std::pair<std::string, std::string>> parse_plan_lines(std::string_view text);

// `pairs` as a plan list: identities in lower case, the four known plans under their Portuguese
// names, any other under its printed name trimmed; an identity printed twice keeps its first
// place and its last name.
PlanList plan_list(const std::vector<std::pair<std::string, std::string>>& pairs);

// What the switch needs of Windows; tests substitute their own.
class PowerBackend {
public:
    virtual ~PowerBackend() = default;
    virtual PlanList plans() = 0;
    // The active plan's identity.
    virtual std::string current() = 0;
    virtual void set_active(const std::string& guid) = 0;
    // "plugged" of the power status: true, false or nothing (not reported).
    virtual std::optional<bool> plugged() = 0;
};

// powercfg by its System32 path, and the power status of `power`.
class WindowsPower : public PowerBackend {
public:
    // powercfg runs are recorded in `tracking` while they run.
    WindowsPower(platform::Platform& platform, platform::Power& power, WriterTracking& tracking);
    // ...in a record file of `data_dir`.
    WindowsPower(platform::Platform& platform, platform::Power& power, std::string data_dir);

    // Runs powercfg with `arguments` (12 s at most, output in the console's code page) and
    // returns its standard output. Fails with AdjustmentError off Windows, when it cannot be run or
    // finished (uncertain: it may have acted), and on an exit code other than 0.
    std::string command(const std::vector<std::string>& arguments);

    // "/list"; fails when the output holds no plan.
    PlanList plans() override;
    // "/getactivescheme"; exactly one plan must be printed.
    std::string current() override;
    // "/setactive <guid>" after valid_guid.
    void set_active(const std::string& guid) override;
    std::optional<bool> plugged() override;

protected:
    platform::Platform& platform_;

private:
    std::unique_ptr<WriterTracking> own_tracking_;
    WriterTracking& tracking_;
    platform::Power& power_;
};

class PowerAdjustment {
public:
    // Called once per write, after the record is saved and before Windows is touched; refuses by
    // throwing.
    using Authorize = std::function<void()>;

    // The only writer of `journal_path`. Without a backend, WindowsPower on the platform's power
    // source, recording its powercfg runs in the journal's folder (the data folder).
    PowerAdjustment(platform::Platform& platform, std::string journal_path,
                    std::shared_ptr<PowerBackend> backend = nullptr);

    const std::string& journal_path() const { return journal_path_; }

    // A copy of the pending record, or null. Reads the journal only; runs no Windows tool.
    Json pending();
    // {"plans" (the allowed plans present here), "current", "current_name", "pending", "plugged"}.
    Json inspect();
    // {"before", "after", "before_name", "after_name"} for a switch to `target`.
    Json preview(const Json& target);
    // Switches to the proposal's "after" while Windows still runs its "before"; a copy of the
    // applied record.
    Json apply(const Json& proposal, const Authorize& authorize = {});
    // Moves to `target` keeping the pending record's original plan; nothing when no record is
    // pending and the target is already active.
    std::optional<Json> switch_to(const Json& target, const Authorize& authorize = {});
    // Brings the pending record's original plan back; a copy of the finished record.
    Json restore();

private:
    Json inspect_locked(const journal::Records& records);
    // apply from its fresh preview on: the record saved, authorize, the switch and its read-back.
    Json apply_fresh(journal::Records& records, const Json& fresh, const Authorize& authorize);
    PlanList checked_plans();

    platform::Platform& platform_;
    std::string journal_path_;
    journal::Journal journal_;
    std::shared_ptr<PowerBackend> backend_;
    std::recursive_mutex mutex_;
};

}  // namespace velqora::services::power_adjustment
