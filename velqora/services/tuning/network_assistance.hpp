#pragma once
// The current user's open browsers and cloud-sync programs worth closing before a match, and the
// normal close request (the same as the user closing the window) to the ones the user selects.
// It changes no network setting, never ends a process and does not measure what each program
// uses of the network. Its offers live in a memory assistant of its own, apart from every other
// review's.
#include <memory>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/cleanup/memory_assistance.hpp"

namespace velqora::services::network_assistance {

// Executable name (lower case; names are compared after folding) to the title shown.
inline constexpr FixedMap<std::string_view, 9> APPS = {{{
    {"chrome.exe", "Google Chrome"},
    {"msedge.exe", "Microsoft Edge"},
    {"firefox.exe", "Firefox"},
    {"brave.exe", "Brave"},
    {"opera.exe", "Opera / Opera GX"},
    {"onedrive.exe", "OneDrive"},
    {"dropbox.exe", "Dropbox"},
    {"googledrivefs.exe", "Google Drive"},
    {"megasync.exe", "MEGA"},
}}};

inline constexpr std::size_t MAX_CLOSE_OFFERS = 8;

class NetworkAssistance {
public:
    // A memory assistant of its own unless one is given.
    explicit NetworkAssistance(platform::Platform& platform,
                               std::unique_ptr<memory_assistance::MemoryAssistance> memory = nullptr);

    // "programs" (rows "id" — the close offer, or null —, "name", "title", "closable") and the
    // fixed "message". Replaces every earlier offer of this assistant.
    Json scan();
    // "results" (rows "title", "status" "requested" or "failed", "message", in the request's
    // order) and the fixed "message". The whole request is refused before anything is sent when
    // the consent is not exactly true, the list is not 1 to 8 distinct texts, or one of them is
    // not a current offer of this assistant for a program of APPS.
    Json close(const Json& offers, const Json& consent);

    memory_assistance::MemoryAssistance& memory() { return *memory_; }

private:
    std::unique_ptr<memory_assistance::MemoryAssistance> memory_;
};

}  // namespace velqora::services::network_assistance
