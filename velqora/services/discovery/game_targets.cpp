/*
 * Offers the running programs a user may pick as a game, and later confirms that a picked one is
 * still the same process. A scan gathers candidates from the open windows and the process listing,
 * filters them by identity, and gives each accepted process a random token kept in a shared,
 * mutex-guarded list of offers. Resolving a token looks it up there and reads the process again,
 * so a token alone never stands for a live process. Separate checks tell whether a target still
 * runs, possibly after a restart, and whether a target held as JSON is well formed.
 */
#include "velqora/services/discovery/game_targets.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/cleanup/memory_assistance.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/discovery/game_marks.hpp"

namespace velqora::services::game_targets {

namespace {

namespace memory = memory_assistance;

// These are compared with case-folded names, so they must stay in lower case.
constexpr std::string_view VALORANT_BOOTSTRAP = "valorant.exe";
constexpr std::string_view FORTNITE_CLIENT = "fortniteclient-win64-shipping.exe";
constexpr std::string_view FORTNITE_ANTI_CHEAT = "fortniteclient-win64-shipping_eac_eos.exe";
constexpr std::string_view ROBLOX = "roblox";

// The ids a target may be recognised as: every game that is not withdrawn, and Roblox, whose
// client is still a game to capture although its settings left the catalogue.
bool recognisable(std::string_view id) {
    return id == ROBLOX || !unreal_game_catalog::REMOVED_GAMES.contains(id);
}

bool excluded_name(std::string_view name) {
    const std::string folded = text::fold_case(name);
    return NON_GAME.contains(folded) || memory::PROTECTED.contains(folded);
}

bool ends_in_exe(std::string_view path) {
    // The length test comes first because the subtraction would wrap around for a path shorter
    // than four characters.
    return path.size() >= 4 && text::equal_fold_ascii(path.substr(path.size() - 4), ".exe");
}

// The identity read now; nothing when the process is gone or keeps any of it from us.
std::optional<ProcessFacts> readable(platform::Platform& platform, std::uint32_t pid) {
    auto facts = process_identity(platform, pid);
    if (!facts || facts->created <= 0.0 || facts->exe.empty() || facts->user.empty() || facts->name.empty()) {
        return std::nullopt;
    }
    return facts;
}

// Windows reuses process ids, so the creation time is what tells a later process with the same pid
// apart. The pid itself is not compared: callers have already read the facts by it.
bool same_process(const ProcessFacts& facts, const Target& target) {
    return facts.created == target.created && facts.exe == target.exe && facts.user == target.user;
}

// The process names a game of the target list is found by in the process listing.
const std::set<std::string_view>& game_process_names() {
    static const std::set<std::string_view> names = [] {
        std::set<std::string_view> out;
        for (const auto& row : game_marks::detail::ROWS) {
            if (recognisable(row.id)) out.insert(row.processes.begin(), row.processes.end());
        }
        return out;
    }();
    return names;
}

std::optional<std::string_view> game_of(platform::Platform& platform, const Target& target) {
    const game_marks::ProcessTarget process{target.name, target.pid, target.title};
    // The first matching row wins, so the table order decides. The target's title must be filled
    // in beforehand, since the Minecraft test uses it.
    for (const auto& row : game_marks::detail::ROWS) {
        if (recognisable(row.id) && game_marks::matches(platform, row.id, process)) return row.title;
    }
    return std::nullopt;
}

// Puts the window title before the game or program name, unless both say the same. For
// "editor.exe" the title "Level 1" gives "Level 1 · editor", while the title "Editor" gives just
// "editor".
std::string label_of(const Target& target, std::optional<std::string_view> game) {
    std::string label;
    const std::string folded = text::fold_case(target.name);
    if (game) {
        label = std::string(*game);
    } else if (folded == "java.exe" || folded == "javaw.exe") {
        label = std::string(JAVA_LABEL);
    } else {
        label = target.name.substr(0, target.name.size() - 4);
    }
    const std::string title = text::trim_space(target.title);
    if (!title.empty() && text::fold_case(title) != text::fold_case(label)) {
        label = text::cut_characters(title, TITLE_CHARACTERS) + " · " + label;
    }
    return label;
}

// A candidate without a window comes from the process listing and is kept only if it is recognised
// as a game.
struct Candidate {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> window;
};

}  // namespace

Json Target::to_json() const {
    return Json{{"pid", pid}, {"name", name}, {"exe", exe}, {"user", user},
                {"created", created}, {"at", at}, {"title", title}};
}

Json GameTargets::scan() {
    // Held for the whole scan, platform reads included, so a concurrent resolve waits for it. Old
    // offers are trimmed before new ones are added, which lets the list exceed MAX_OFFERS until
    // the next scan.
    const std::lock_guard lock(mutex_);
    while (offers_.size() > MAX_OFFERS) offers_.pop_front();

    const ProcessFacts own = own_identity(platform_);
    const std::set<std::uint32_t> descendants = memory::own_process_tree(platform_);
    auto& clock = platform_.clock();
    const double started = clock.monotonic();

    std::vector<Candidate> candidates;
    std::set<std::uint32_t> seen;
    memory::WindowsApplications windows(platform_, {.include_game_background = true, .include_untitled = true});
    try {
        for (const auto& [window, pid] : windows.windows()) {
            // The first window listed for a process supplies its title; further windows, and the
            // process listing below, add no second candidate.
            if (seen.insert(pid).second) candidates.push_back({pid, window});
        }
    } catch (const memory::WindowsUnconfirmed&) {
        // The processes below are still listed.
    }
    if (process_listing_) {
        try {
            const auto listed = platform_.metrics().processes(PROCESS_WALK);
            const auto& games = game_process_names();
            for (const auto& entry : listed.entries) {
                // Running out of time ends only this walk; the candidates gathered so far are
                // still examined.
                if (clock.monotonic() - started > SCAN_WALK_SECONDS) break;
                if (games.contains(text::fold_case(entry.name)) && seen.insert(entry.pid).second) {
                    candidates.push_back({entry.pid, std::nullopt});
                }
            }
        } catch (const platform::MetricsError&) {
            // The windows gathered are still listed.
        }
    }

    Json rows = Json::array();
    for (const auto& candidate : candidates) {
        if (rows.size() >= MAX_ROWS) break;
        if (candidate.pid == own.pid) continue;
        const auto facts = readable(platform_, candidate.pid);
        if (!facts) continue;
        // When our own user cannot be read nothing is offered, because no process can then be
        // shown to belong to the same user.
        if (excluded_name(facts->name) || own.user.empty() || facts->user != own.user) continue;
        // VALORANT is offered through its shipping executable, never through its bootstrap.
        if (text::fold_case(facts->name) == VALORANT_BOOTSTRAP) continue;
        if (!ends_in_exe(facts->exe)) continue;

        Target target{candidate.pid, facts->name, facts->exe, facts->user, facts->created, clock.monotonic(), {}};
        if (candidate.window) target.title = text::cut_characters(windows.title(*candidate.window), TITLE_CHARACTERS);
        const auto game = game_of(platform_, target);
        const bool ours = descendants.contains(candidate.pid);
        // A window is enough for a program we did not start; our own descendants, and processes
        // without a window, must be recognised as a game. A java.exe found only in the listing is
        // therefore dropped unless it passes as a Minecraft client.
        if (!((candidate.window && !ours) || game)) continue;

        // A process offered before keeps its token across scans, while its stored title and time
        // are refreshed. It also keeps its place in the list, so trimming follows the order of
        // first offering.
        auto offer = std::find_if(offers_.begin(), offers_.end(), [&](const Offer& o) {
            return o.target.pid == target.pid && o.target.created == target.created && o.target.exe == target.exe &&
                   o.target.user == target.user;
        });
        if (offer == offers_.end()) {
            offers_.push_back({platform_.random().token(TOKEN_BYTES), target});
            offer = std::prev(offers_.end());
        } else {
            offer->target = target;
        }
        rows.push_back(Json{{"id", offer->token},
                            {"name", target.name},
                            {"pid", target.pid},
                            {"created", target.created},
                            {"label", label_of(target, game)}});
    }

    const auto named = [&](std::string_view name) {
        return std::any_of(rows.begin(), rows.end(), [&](const Json& r) {
            return text::fold_case(r["name"].get_ref<const std::string&>()) == name;
        });
    };
    // Only the row is removed; the offer made for it stays in the list. Without the client's own
    // row, the anti-cheat copy remains as the way to pick the game.
    if (named(FORTNITE_CLIENT)) {
        // The anti-cheat's copy of the client is the same game: one row is enough.
        Json kept = Json::array();
        for (auto& row : rows) {
            if (text::fold_case(row["name"].get_ref<const std::string&>()) != FORTNITE_ANTI_CHEAT) {
                kept.push_back(std::move(row));
            }
        }
        rows = std::move(kept);
    }
    // Rows with equal names keep their order, so those found by a window stay ahead of those found
    // by the listing.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return text::fold_case(a["name"].get_ref<const std::string&>()) <
               text::fold_case(b["name"].get_ref<const std::string&>());
    });
    return rows;
}

Target GameTargets::resolve(const Json& token) {
    std::optional<Target> stored;
    {
        // The target is copied out under the lock, and the process is read after its release, so a
        // slow read does not block other callers. A token that is not a string ends up as not
        // offered.
        const std::lock_guard lock(mutex_);
        if (token.is_string()) {
            const auto& text = token.get_ref<const std::string&>();
            const auto offer =
                std::find_if(offers_.begin(), offers_.end(), [&](const Offer& o) { return o.token == text; });
            if (offer != offers_.end()) stored = offer->target;
        }
    }
    if (!stored) throw RefusalError(std::string(NOT_OFFERED));
    const auto facts = readable(platform_, stored->pid);
    if (!facts) throw RefusalError(std::string(CLOSED));
    if (!same_process(*facts, *stored)) throw RefusalError(std::string(CHANGED));
    // The title and time are those of the last scan that saw the process. The offer is not used
    // up: the same token can be resolved again.
    return *stored;
}

bool GameTargets::running(const Target& target) {
    // The very same process is the quick answer. Otherwise a restarted copy is looked for: if pid
    // 4000 closed and the same executable now runs as 5200 under the same user, the target still
    // counts as running.
    if (const auto facts = readable(platform_, target.pid); facts && same_process(*facts, target)) return true;
    const std::string name = text::fold_case(target.name);
    // For these names a matching executable path is not accepted as evidence of a restart, so only
    // the original process counts.
    if (HOST_EXECUTABLES.contains(name)) return false;
    auto& clock = platform_.clock();
    const double started = clock.monotonic();
    try {
        const auto listed = platform_.metrics().processes(PROCESS_WALK);
        for (const auto& entry : listed.entries) {
            if (clock.monotonic() - started > RUNNING_WALK_SECONDS) return false;
            // The cheap name comparison comes first, so the full identity is read only for
            // processes that could match.
            if (entry.name.empty() || text::fold_case(entry.name) != name) continue;
            const auto facts = readable(platform_, entry.pid);
            if (facts && facts->exe == target.exe && facts->user == target.user) return true;
        }
    } catch (const platform::MetricsError&) {
        // Nothing confirms it still runs.
    }
    return false;
}

// Counts stored offers, including those whose process has since closed.
std::size_t GameTargets::offer_count() {
    const std::lock_guard lock(mutex_);
    return offers_.size();
}

void validate_selected_target(const Json& target) {
    // This always throws, and the code below relies on it: iterators are dereferenced right after
    // a check that calls it.
    const auto refuse = [] { throw AdjustmentError(std::string(INVALID_TARGET)); };
    if (!target.is_object()) refuse();
    const auto text_of = [&](const char* key) -> const std::string& {
        const auto it = target.find(key);
        if (it == target.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) refuse();
        return it->get_ref<const std::string&>();
    };
    // A truth value is no number here (the JSON kinds keep them apart); a pid must also be one
    // Windows can hand out.
    const auto pid = target.find("pid");
    if (pid == target.end() || !pid->is_number_integer()) refuse();
    // Accepts 1 to 4294967295. In the unsigned branch 0 - 1 wraps to the largest 64-bit value and
    // fails the comparison, while 4294967295 - 1 is just below the limit and passes.
    const bool in_range = pid->is_number_unsigned()
                              ? pid->get<std::uint64_t>() - 1 < std::numeric_limits<std::uint32_t>::max()
                              : pid->get<std::int64_t>() > 0 &&
                                    pid->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (!in_range) refuse();
    const auto created = target.find("created");
    if (created == target.end() || !created->is_number()) refuse();
    const std::string& name = text_of("name");
    const std::string& exe = text_of("exe");
    (void)text_of("user");
    // Checks the form and the excluded names only; whether the process still exists is left to
    // running and resolve.
    if (excluded_name(name) || !ends_in_exe(exe)) refuse();
}

}  // namespace velqora::services::game_targets
