#pragma once
// Apps of the user's own account with their memory use, and the normal close request to the ones
// the user chose: a request is WM_CLOSE, which the app may answer by saving, asking or refusing.
// Nothing here frees memory, ends a process or touches a service. Every review that offers apps
// to close keeps its own MemoryAssistance, so that the offers of two reviews never mix; an offer
// stores the process's identity and its windows as they were at the scan, and the close request
// reads both again, so that a process id Windows gave to another process is never acted on.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::memory_assistance {

// Never offered for closing: the capture programs, Windows' own processes, security tools and
// this program's own executables. Lower case; a name is folded before it is looked up.
inline constexpr FixedSet<39> PROTECTED = {{
    "obs64.exe", "obs32.exe", "tiktok live studio.exe", "tiktok live studio launcher.exe", "tiktoklive.exe",
    "live studio.exe", "streamlabs desktop.exe", "streamlabs.exe", "prismlivestudio.exe", "prism live studio.exe",
    "xsplit.core.exe", "xsplitbroadcaster.exe",
    "system", "registry", "dwm.exe", "smss.exe", "csrss.exe", "lsass.exe", "velqora.exe", "msmpeng.exe",
    "svchost.exe", "taskmgr.exe", "wininit.exe", "explorer.exe", "services.exe", "winlogon.exe", "searchhost.exe",
    "nvcontainer.exe", "voicemeeter.exe", "nvidia share.exe", "voicemeeter8.exe", "msedgewebview2.exe",
    "voicemeeterpro.exe", "shellexperiencehost.exe", "securityhealthservice.exe", "securityhealthsystray.exe",
    "startmenuexperiencehost.exe", "velqora-driver.exe", "velqora-recovery.exe",
}};

// Launchers, updaters, chat and sync apps reviewed before a game; their hidden titled windows are
// listed too (a tray app keeps its window hidden).
inline constexpr FixedSet<18> GAMING_REVIEW = {{
    "upc.exe", "steam.exe", "origin.exe", "discord.exe", "jusched.exe", "ms-phone.exe", "onedrive.exe",
    "eadesktop.exe", "battle.net.exe", "adobeupdater.exe", "googleupdate.exe", "razercentral.exe",
    "googleupdater.exe", "razer synapse.exe", "ubisoftconnect.exe", "epicgameslauncher.exe",
    "adobeupdateservice.exe", "phoneexperiencehost.exe",
}};

// The games whose hidden titled windows a game's closing or its target list may still take: a game
// minimised to the tray or behind its launcher keeps a window that is not visible.
inline constexpr FixedSet<22> GAME_BACKGROUND = {{
    "robloxplayerbeta.exe", "robloxplayerlauncher.exe", "java.exe", "javaw.exe", "rocketleague.exe", "valorant.exe",
    "valorant-win64-shipping.exe", "fortniteclient-win64-shipping.exe", "fortniteclient-win64-shipping_eac_eos.exe",
    "ts4.exe", "ts4_x64.exe", "cs2.exe", "r5apex.exe", "r5apex_dx12.exe", "cod.exe", "cod22-cod.exe",
    "riotclientservices.exe", "riotclientux.exe", "eadesktop.exe", "origin.exe", "gta5.exe", "gta5_enhanced.exe",
}};

inline constexpr std::size_t TITLE_CHARACTERS = 160;
inline constexpr double OFFER_SECONDS = 120.0;
inline constexpr double CLOSE_REMEMBERED_SECONDS = 120.0;
inline constexpr std::size_t TOKEN_BYTES = 24;
inline constexpr std::size_t LISTED_PROGRAMS = 8;
inline constexpr std::size_t PROCESS_WALK = 512;
inline constexpr double PROCESS_WALK_SECONDS = 2.0;

inline constexpr std::string_view WINDOW_CHANGED = "A janela mudou. Analise a memória novamente.";

// A window source that failed: not an empty desktop. Its sentence is for the log; the bridge
// answers its generic failure.
class WindowsUnconfirmed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a user of the windows takes beyond the titled visible ones and the hidden ones of
// GAMING_REVIEW programs; fixed when the source is made.
struct WindowOptions {
    bool include_game_background = false;  // hidden titled windows of GAME_BACKGROUND programs
    bool include_untitled = false;         // windows without a title (listed, never closable)
};

// The user's application windows on the platform's top-level windows: titled ones, visible, or
// hidden ones of GAMING_REVIEW programs (and what the options add); each call reads them afresh.
class WindowsApplications {
public:
    explicit WindowsApplications(platform::Platform& platform, WindowOptions options = {})
        : platform_(platform), options_(options) {}

    bool available();
    // (window, owner process id) in the order Windows enumerates them; a process once per window.
    // Throws WindowsUnconfirmed when the enumeration fails.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> windows();
    // Whether a normal close request may be sent to this window now: it exists, has a title and
    // is visible, or is a hidden one of a GAME_BACKGROUND program when the options take those.
    bool can_close(std::uint64_t window);
    // At most TITLE_CHARACTERS characters; empty without one or when it cannot be read.
    std::string title(std::uint64_t window);
    // Re-checks the window (still there, still titled, still `pid`'s; else a RefusalError
    // WINDOW_CHANGED) and posts the close request; WindowsUnconfirmed when Windows refuses it.
    void close(std::uint64_t window, std::uint32_t pid);

private:
    // Whether the hidden window of `pid` is listed (`for_close` false) or closable.
    bool hidden_taken(std::uint32_t pid, bool for_close);

    platform::Platform& platform_;
    WindowOptions options_;
};

// This process and every process it started, down the recorded parents; only this process when
// the processes cannot be listed.
std::set<std::uint32_t> own_process_tree(platform::Platform& platform);

// What tells a process apart from a later one with its id: compared whole, the creation time as
// an exact value.
struct Identity {
    double created = 0.0;
    std::string name;
    std::string exe;
    std::string user;

    bool operator==(const Identity&) const = default;
    auto operator<=>(const Identity&) const = default;
};

struct Offer {
    std::uint32_t pid = 0;
    Identity identity;
    std::vector<std::uint64_t> windows;
    double at = 0.0;
};

class MemoryAssistance {
public:
    explicit MemoryAssistance(platform::Platform& platform) : platform_(platform), windows_(platform) {}

    // Replaces every offer and answers the report: "total", "available", "used", "percent",
    // "message", "programs" (closable rows "id", "name", "rss", "closable" true, "process_count",
    // largest first, at most 8), "other_programs" (rows with "id" null, at most 8), "usage_note",
    // "close_review_pending" and "close_available". Only the current user's processes are
    // reviewed, never protected or capture programs, and, with `allowed_names` (folded names),
    // only those.
    Json scan(const std::optional<std::set<std::string>>& allowed_names = std::nullopt);

    // Sends the normal close request to the offer's windows after checking the consent, the
    // offer's age, the process's identity and that the windows are still its own; answers
    // "requested" and "message". Every refusal is a RefusalError with its sentence.
    Json request_close(const Json& offer, const Json& consent);

    // The current offer of that token; null when there is none.
    const Offer* offer(std::string_view token) const;

private:
    platform::Platform& platform_;
    WindowsApplications windows_;
    std::map<std::string, Offer, std::less<>> offers_;
    std::map<std::pair<std::uint32_t, Identity>, double> close_requests_;
};

}  // namespace velqora::services::memory_assistance
