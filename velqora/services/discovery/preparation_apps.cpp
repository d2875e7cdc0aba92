/*
 * Tells which of a fixed table of desktop applications are installed and which are running. scan
 * first matches each entry's path patterns under the search bases, then goes through the process
 * listing, which can mark an application as running and also as installed. Both passes accept a
 * file only through valid_executable and are limited by time budgets counted from one common
 * start. When a limit cuts the work short, the result is flagged partial, and a false in a row may
 * then mean "not looked at".
 */
#include "velqora/services/discovery/preparation_apps.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "velqora/base/text.hpp"
#include "velqora/services/discovery/executable_search.hpp"

namespace velqora::services::preparation_apps {

namespace {

std::vector<std::string> names_of(const App& app) { return {app.executables.begin(), app.executables.end()}; }

// Opera and Opera GX run the same opera.exe: a process cannot tell which one it is.
bool shares_executable(const App& app) { return app.id == "opera" || app.id == "opera_gx"; }

}  // namespace

const std::vector<App>& apps() {
    static const std::vector<App> APPS = {
        {"edge", "Edge", {"msedge.exe"}, {"Microsoft/Edge/Application/msedge.exe"}},
        {"chrome", "Chrome", {"chrome.exe"}, {"Google/Chrome/Application/chrome.exe"}},
        {"opera", "Opera", {"opera.exe"}, {"Programs/Opera/opera.exe", "Opera/opera.exe"}},
        {"opera_gx", "Opera GX", {"opera.exe"}, {"Programs/Opera GX/opera.exe", "Opera GX/opera.exe"}},
        {"firefox", "Firefox", {"firefox.exe"}, {"Mozilla Firefox/firefox.exe"}},
        {"brave", "Brave", {"brave.exe"}, {"BraveSoftware/Brave-Browser/Application/brave.exe"}},
        {"vivaldi", "Vivaldi", {"vivaldi.exe"}, {"Vivaldi/Application/vivaldi.exe"}},
        {"discord", "Discord", {"discord.exe"}, {"Discord/app-*/Discord.exe"}},
        {"spotify", "Spotify", {"spotify.exe"}, {"Spotify/Spotify.exe"}},
        {"teams", "Teams", {"ms-teams.exe", "teams.exe"}, {"Microsoft/Teams/current/Teams.exe", "Microsoft/WindowsApps/ms-teams.exe"}},
        {"onedrive", "OneDrive", {"onedrive.exe"}, {"Microsoft/OneDrive/OneDrive.exe"}},
        {"dropbox", "Dropbox", {"dropbox.exe"}, {"Dropbox/Client/Dropbox.exe"}},
        {"gdrive", "Google Drive", {"googledrivefs.exe"}, {"Google/Drive File Stream/*/GoogleDriveFS.exe"}},
        {"steam", "Steam", {"steam.exe"}, {"Steam/steam.exe"}},
        {"epic", "Epic Games", {"epicgameslauncher.exe"}, {"Epic Games/Launcher/Portal/Binaries/Win64/EpicGamesLauncher.exe"}},
        {"ea", "EA app", {"eadesktop.exe"}, {"Electronic Arts/EA Desktop/EA Desktop/EADesktop.exe"}},
        {"battlenet", "Battle.net", {"battle.net.exe"}, {"Battle.net/Battle.net.exe"}},
        {"riot", "Riot Client", {"riotclientservices.exe"}, {"Riot Games/Riot Client/RiotClientServices.exe"}},
        {"ubisoft", "Ubisoft Connect", {"ubisoftconnect.exe"}, {"Ubisoft/Ubisoft Game Launcher/UbisoftConnect.exe"}},
        {"gog", "GOG Galaxy", {"galaxyclient.exe"}, {"GOG Galaxy/GalaxyClient.exe"}},
        {"xbox", "Xbox", {"xboxpcapp.exe"}, {"Xbox/XboxPcApp.exe"}},
    };
    return APPS;
}

Json scan(platform::Platform& platform, const Sources& sources) {
    // A clock given in sources replaces the platform's. The fallback holds platform by reference,
    // which is enough because it does not outlive this call.
    const std::function<double()> now =
        sources.monotonic ? sources.monotonic : std::function<double()>([&platform] { return platform.clock().monotonic(); });
    auto& fs = platform.fs();
    const auto& table = apps();
    // Both vectors run parallel to table: index i is the same application in all three.
    std::vector<bool> installed(table.size(), false);
    std::vector<bool> running(table.size(), false);
    bool partial = false;
    // Shared by both passes, so PROCESS_SECONDS also includes the time the folder search has used.
    const double start = now();

    const auto bases = executable_search::search_bases(fs);
    const auto in_budget = [&] { return now() - start <= FOLDER_SECONDS; };
    // Once the budget is spent, partial ends this outer loop too, and the remaining applications
    // keep installed as false unless the process pass finds them.
    for (std::size_t i = 0; i < table.size() && !partial; ++i) {
        const auto names = names_of(table[i]);
        for (const auto& base : bases) {
            // Checked once per base, so the patterns of a base already begun are finished even if
            // the time runs out meanwhile.
            if (!in_budget()) {
                partial = true;
                break;
            }
            for (const auto pattern : table[i].patterns) {
                try {
                    const auto found = executable_search::glob(fs, base, pattern, MAX_MATCHES);
                    for (const auto& path : found.paths) {
                        if (executable_search::valid_executable(fs, path, names)) {
                            installed[i] = true;
                            break;
                        }
                    }
                } catch (const std::exception&) {
                    // a pattern whose matching fails is skipped
                }
                // One valid executable settles the application; this break and the next leave the
                // pattern and base loops so that no more budget goes into it.
                if (installed[i]) break;
            }
            if (installed[i]) break;
        }
    }

    // Only what the enumeration itself raises passes out.
    const auto listing = sources.processes ? sources.processes(MAX_PROCESSES) : platform.metrics().processes(MAX_PROCESSES);
    // The count is tested besides the flag because a listing from sources may hold more entries
    // than it was asked for.
    if (listing.truncated || listing.entries.size() > MAX_PROCESSES) partial = true;
    std::size_t seen = 0;
    for (const auto& process : listing.entries) {
        // Exactly MAX_PROCESSES entries may be examined; the one after them sets partial and ends
        // the pass. What was found up to then is kept.
        if (++seen > MAX_PROCESSES || now() - start > PROCESS_SECONDS) {
            partial = true;
            break;
        }
        try {
            const std::string name = text::fold_case(process.name);
            // Filled at most once per process, and only after its name matches an entry, so the
            // identity query is spared for the many unrelated processes.
            std::optional<std::string> image;
            for (std::size_t i = 0; i < table.size(); ++i) {
                // For these two entries running therefore stays false, and installed can come only
                // from the folder search.
                if (shares_executable(table[i])) continue;
                const auto names = names_of(table[i]);
                if (std::find(names.begin(), names.end(), name) == names.end()) continue;
                if (!image) {
                    const auto identity = platform.processes().identity(process.pid);
                    // Without an identity there is no path to check for any entry, so the rest of
                    // the table is skipped for this process.
                    if (!identity) break;
                    image = identity->image_path;
                }
                // A matching name alone is not enough; the image path has to pass the same check
                // as a file found on disk. It also marks as installed an application living
                // outside the search bases.
                if (executable_search::valid_executable(fs, *image, names)) {
                    installed[i] = true;
                    running[i] = true;
                }
            }
        } catch (const std::exception&) {
            // a process that does not answer is skipped
        }
    }

    Json rows = Json::array();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Indexing vector<bool> gives a proxy object, not a bool; the casts make sure the JSON
        // receives real booleans.
        rows.push_back(Json{{"id", std::string(table[i].id)},
                            {"title", std::string(table[i].title)},
                            {"installed", static_cast<bool>(installed[i])},
                            {"running", static_cast<bool>(running[i])}});
    }
    return Json{{"apps", std::move(rows)}, {"partial", partial}, {"message", std::string(MESSAGE)}};
}

}  // namespace velqora::services::preparation_apps
