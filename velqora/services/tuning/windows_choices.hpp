#pragma once
// The states of the Windows choices and the rules the session journal decides with: which
// snapshots are well formed, the target of an original, when a state found later may be written
// back and when a read-back counts as the original, and which foreign values block a choice. Also
// the separate consent for switching System Protection off, one window for the whole process.
//
// Snapshots, exactly these members: a registry row {"values": [one item per field]}, each null or
// a recognised integer (true is not 1); a services row {"services": [{"name", "start", "delayed",
// "running"}]} over the installed services of the row in catalogue order; the tasks row {"tasks":
// [{"name", "enabled", "hash"}]}; the feature {"enabled", "removed"}. Refused rows have none.
#include <array>
#include <mutex>
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services::windows_choices {

inline constexpr const char* INVALID_ORIGINAL = "Estado original inválido.";
inline constexpr const char* INVALID_CONSENT = "Confirmação da Proteção do Sistema inválida.";
inline constexpr double CONSENT_SECONDS = 300;

// The telemetry tasks of telemetry_tasks, in this order.
inline constexpr std::array<std::string_view, 4> TASKS = {
    "\\Microsoft\\Windows\\Application Experience\\Microsoft Compatibility Appraiser",
    "\\Microsoft\\Windows\\Customer Experience Improvement Program\\Consolidator",
    "\\Microsoft\\Windows\\Customer Experience Improvement Program\\KernelCeipTask",
    "\\Microsoft\\Windows\\Customer Experience Improvement Program\\UsbCeip",
};

// Their value is 0 to show the icon; 1 and absence both hide it, and Explorer turns one into
// the other by itself.
inline constexpr std::array<std::string_view, 4> DESKTOP_ICON_KEYS = {"desktop_this_pc", "desktop_network",
                                                                      "desktop_user_files", "desktop_control_panel"};

// Never throws; false for keys outside the catalogue and for the refused rows.
bool valid(std::string_view key, const Json& value);
// The target of a valid original; AdjustmentError(INVALID_ORIGINAL) otherwise.
Json goal(std::string_view key, const Json& before);

// `current` mixes `before` and `after` item by item over the same names (all three valid).
bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after);
// May `current` be written back to `before`: a partial match, or a desktop icon whose absent
// value Explorer turned into an explicit hide (or the reverse) after the icon was shown.
bool restore_matches(std::string_view key, const Json& current, const Json& before, const Json& after);
// Does a read-back count as the original (the same desktop-icon equivalence).
bool restored_matches(std::string_view key, const Json& current, const Json& original);
// Whether a value someone else set blocks the choice: for the IPv6 rows anything but absent, 0
// or the target; for policy and template rows any present value other than the target.
bool policy_conflict(std::string_view key, const Json& before);

// The System Protection consent, on the monotonic clock: true opens it for CONSENT_SECONDS from
// `now` (a new call restarts it), false closes it; anything else is refused (INVALID_CONSENT).
class RestoreConsent {
public:
    void authorize(const Json& consent, double now);
    bool open(double now) const;

private:
    mutable std::mutex lock_;
    double until_ = 0;  // 0: closed
};
// The process's one consent.
RestoreConsent& restore_consent();

}  // namespace velqora::services::windows_choices
