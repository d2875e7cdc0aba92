/*
 * Learns which settings file a game rewrites when it exits. begin stores the game's running
 * processes and a fingerprint of each candidate file in offer_, and finish is then polled with the
 * returned id. A poll passes the offer check, the process check and the settling time in that
 * order before it compares a second snapshot with the first. Steps that only need more time return
 * a waiting object and keep offer_, while refusals are thrown as AdjustmentError.
 */
#include "velqora/services/discovery/game_config_activity.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/services/discovery/game_config_locator.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace velqora::services::game_config_activity {

namespace {

using platform::FsErrc;
using platform::FsError;

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

bool launcher(std::string_view name) { return std::find(LAUNCHERS.begin(), LAUNCHERS.end(), name) != LAUNCHERS.end(); }

Json waiting(std::string_view message) { return Json{{"waiting", true}, {"message", message}}; }

}  // namespace

// GAME_PROCESSES wins outright and the adapter table is only a fallback, so the two lists are not
// joined. An id in neither gives an empty list, which begin later answers with OPEN_THE_GAME.
std::vector<std::string_view> game_process_names(std::string_view game) {
    std::vector<std::string_view> out;
    const auto add = [&](const auto& names) {
        for (const std::string_view name : names) {
            if (!launcher(name)) out.push_back(name);
        }
    };
    if (game_marks::GAME_PROCESSES.contains(game)) {
        add(game_marks::GAME_PROCESSES.at(game));
    } else if (adapter_catalog::PROCESSES.contains(game)) {
        add(adapter_catalog::PROCESSES.at(game));
    }
    return out;
}

GameConfigActivity::GameConfigActivity(platform::Platform& platform, game_config_locator::GameConfigLocator& locator,
                                       Options options)
    : platform_(platform), locator_(locator), options_(std::move(options)) {}

double GameConfigActivity::now() const { return options_.clock ? options_.clock() : platform_.clock().monotonic(); }

// The running processes of the game under this program's account, by identity. An incomplete
// read fails: a process it missed could be the game.
std::set<GameConfigActivity::Identity> GameConfigActivity::game_processes(std::string_view game) {
    auto& processes = platform_.processes();
    std::string own;
    try {
        if (options_.own_account) {
            own = options_.own_account();
        } else if (const auto self = processes.identity(processes.own_pid())) {
            own = self->user;
        }
    } catch (const std::exception&) {
        own.clear();
    }
    // Without an account name the game could not be told from another user's copy, so this stops
    // instead of reporting it as closed.
    if (own.empty()) refuse(PROCESSES_INCOMPLETE);
    const std::string own_key = text::fold_case(own);

    auto& clock = platform_.clock();
    const double start = clock.monotonic();
    platform::Listing<platform::ProcessEntry> listing;
    try {
        // Asking for one entry above the limit makes an overflow visible by count: 2049 entries
        // refuse, 2048 pass.
        listing = platform_.metrics().processes(MAX_PROCESSES + 1);
    } catch (const std::exception&) {
        refuse(PROCESSES_INCOMPLETE);
    }
    if (listing.truncated || listing.entries.size() > MAX_PROCESSES) refuse(PROCESSES_INCOMPLETE);
    const auto names = game_process_names(game);
    std::set<Identity> out;
    for (const auto& process : listing.entries) {
        // Checked per entry because identity lookups take time. A partial set would let finish
        // mistake a running game for a closed one.
        if (clock.monotonic() - start > PROCESS_SECONDS) refuse(PROCESSES_INCOMPLETE);
        const std::string name = text::fold_case(process.name);
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        std::optional<platform::ProcessIdentity> identity;
        try {
            identity = processes.identity(process.pid);
        } catch (const std::exception&) {
            continue;  // denied: not known to be ours
        }
        if (!identity || identity->user.empty() || text::fold_case(identity->user) != own_key) continue;
        // The pid may have passed to another process since the listing, so the executable's name
        // must still match. A zero creation time could not tell a reused pid apart.
        if (identity->creation_time == 0 || text::fold_case(platform::path::file_name(identity->image_path)) != name) continue;
        out.emplace(identity->pid, identity->creation_time, identity->image_path);
    }
    return out;
}

Snapshot GameConfigActivity::snapshot(std::string_view game, game_ini_options::GameIniOptions& adapter,
                                      const std::optional<std::string>& folder) {
    auto& fs = platform_.fs();
    // The final true asks for paths only, but the call still drops a choice offer held by the
    // locator.
    const Json found = locator_.find(game, adapter, folder, true);
    Snapshot out;
    for (const auto& file : found.at("files")) {
        const std::string accepted = adapter.validate(file.get<std::string>());
        const auto before = fs.stat_nofollow(accepted);
        if (!before.exists || before.size > MAX_FILE_BYTES) continue;
        std::string bytes;
        try {
            bytes = fs.read_file(accepted, MAX_FILE_BYTES);
        } catch (const FsError& e) {
            // The file grew past the limit after the stat, so it is left out like other large
            // files. Other errors fail the whole snapshot.
            if (e.code() == FsErrc::too_large) continue;
            throw;
        }
        if (bytes.size() > MAX_FILE_BYTES) continue;
        out[accepted] = Fingerprint{before.modified_ns, bytes.size(), game_ini_options::digest(bytes)};
    }
    return out;
}

Json GameConfigActivity::begin(std::string_view game, game_ini_options::GameIniOptions& adapter,
                               const std::optional<std::string>& folder) {
    // 1.
    offer_.reset();
    // 2.
    if (!adapter.pending().empty()) refuse(RESTORE_FIRST);
    // 3.
    std::set<Identity> running = game_processes(game);
    if (running.empty()) refuse(OPEN_THE_GAME);
    // 4.
    Snapshot before = snapshot(game, adapter, folder);
    // The time is taken after the first snapshot, so the reading does not use up the user's 180
    // seconds.
    Offer made{platform_.random().token(OFFER_BYTES), std::string(game), now(), std::move(before), std::move(running), folder, {}};
    Json result = {{"id", made.id}, {"waiting", true}, {"message", STARTED}};
    offer_ = std::move(made);
    return result;
}

Json GameConfigActivity::finish(std::string_view game, game_ini_options::GameIniOptions& adapter, const Json& token) {
    // 1.
    const double age = offer_ ? now() - offer_->at : -1.0;
    // The type test must precede get_ref, which needs a string. An age of exactly 180 seconds
    // still passes, and a mismatch leaves the offer in place.
    if (!offer_ || offer_->game != game || !token.is_string() || token.get_ref<const std::string&>() != offer_->id ||
        age < 0.0 || age > OFFER_SECONDS) {
        refuse(EXPIRED);
    }
    // 2.
    const std::set<Identity> running = game_processes(game);
    if (!running.empty()) {
        // Processes may end one by one: from {A, B} to {B} keeps waiting, but an unknown C means a
        // new session.
        const bool reopened = std::any_of(running.begin(), running.end(),
                                          [&](const Identity& p) { return !offer_->processes.contains(p); });
        if (reopened) {
            offer_.reset();
            refuse(REOPENED);
        }
        return waiting(WAITING_CLOSE);
    }
    // 3, 4.
    if (!offer_->closed_at) {
        offer_->closed_at = now();
        return waiting(CLOSED);
    }
    // Settling counts from the first poll that saw no process, not from the exit itself. Closed at
    // 10.0, a poll at 11.5 still waits and one at 12.0 goes on.
    if (now() - *offer_->closed_at < SETTLE_SECONDS) return waiting(SETTLING);
    // 5. A failing snapshot leaves the offer for a later poll.
    const Snapshot after = snapshot(game, adapter, offer_->folder);
    // The offer is used up here, so whatever the comparison gives, another poll with this id is
    // refused as expired.
    const Offer offer = std::move(*offer_);
    offer_.reset();
    std::vector<std::string> changed;
    for (const auto& [file, print] : after) {
        const auto was = offer.before.find(file);
        // A file new since the start counts as changed, and so does a new time over equal bytes. A
        // file that has vanished does not count.
        if (was == offer.before.end() || !(was->second == print)) changed.push_back(file);
    }
    if (changed.size() != 1) refuse(NOT_SINGLE);
    Json result = adapter.select(changed.front(), offer.folder);
    result["waiting"] = false;
    result["message"] = IDENTIFIED;
    return result;
}

}  // namespace velqora::services::game_config_activity
