#pragma once
// One analyse, apply and restore surface over three journals, so that a manual game profile or
// profile automation can mix three kinds of rows in one selection: plain catalogue names (the
// user adjustments, the "base"), "session:" names (the session experiments, the "tweaks") and
// "service:" names (temporary pauses of allow-listed Windows services, the "services"). The
// composite owns no file and no lock of its own; each journal keeps its records.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_session/game_services.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora::services::gaming_adjustments {

using user_adjustment_journal::ApplyOptions;
using user_adjustment_journal::UserAdjustments;

// The service rows' journal files of the two instances.
inline constexpr const char* PROFILE_SERVICES_FILE = "profile_services.json";
inline constexpr const char* AUTOMATIC_SERVICES_FILE = "automatic_services.json";

// Refuses (AdjustmentError) a selection that mixes a power plan switch (`plan_switch`) with a
// session row of the current plan's power settings, whose reviewed target the switch would move.
void validate_power_mix(const Json& selected, bool plan_switch);

class GamingAdjustments {
public:
    using Authorize = std::function<void()>;
    using Progress = std::function<void(const Json& rows)>;

    // `services` may be null: this build has no game services journal yet, and its rows are then
    // unavailable and never pending.
    GamingAdjustments(std::shared_ptr<UserAdjustments> base, std::shared_ptr<session_tweaks::SessionTweaks> tweaks,
                      std::shared_ptr<game_services::GameServices> services);

    UserAdjustments& base() { return *base_; }
    session_tweaks::SessionTweaks& tweaks() { return *tweaks_; }
    game_services::GameServices* services() { return services_.get(); }

    // The tweaks' pending records, then the services' pending rows, each with its prefixed "name".
    Json extra_pending();
    // The base's pending records, then extra_pending.
    Json pending();

    // The tweaks' rows (`on_progress` handed on), then one row per pausable service;
    // `on_progress` is called once more with every row at the end.
    Json analyze_extra(const Progress& on_progress = {});
    // The base's whole analysis, then analyze_extra; with `names`, only the rows of those ids.
    Json analyze(const std::optional<std::vector<std::string>>& names = std::nullopt);

    // What apply refuses (AdjustmentError) before anything is written: a name that is not a ready
    // row of `offers`, two exclusive choices together, a session choice whose exclusive peer still
    // has a record to restore. Reads the session journal when session names are selected.
    void preflight(const Json& offers, const Json& selected);
    // Applies the selection of `offers` (ready rows only): plain names through the base, then the
    // session names one at a time, then the services together; one result row per name. Only the
    // refusals of preflight raise: once something may have been written, a refusal is the failed
    // row of its part (a plain part refused as a whole fails every plain name, a session name
    // fails alone, the services fail together) and every name after it is "not_run".
    Json apply(const Json& offers, const Json& selected, const ApplyOptions& options = {});
    // Services, then session experiments, then base records: all, or those of the prefixed and
    // plain names of `selected`.
    Json restore(const std::optional<std::vector<std::string>>& selected = std::nullopt);

    // Whether a pending session experiment that needs a restart was applied in this boot.
    bool needs_restart();
    // After an authorised restart: pauses the selected services again and confirms that every
    // pending change still holds. The services' result rows.
    Json resume_services(const Json& selected, const Authorize& authorize);
    // Restores only the session's power-plan rows.
    Json release_power();

private:
    Json service_rows();

    std::shared_ptr<UserAdjustments> base_;
    std::shared_ptr<session_tweaks::SessionTweaks> tweaks_;
    std::shared_ptr<game_services::GameServices> services_;
};

}  // namespace velqora::services::gaming_adjustments
