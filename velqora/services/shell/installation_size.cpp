/*
 * Adds up the file sizes under a folder, or takes the executable's own size when it does not run
 * from the program folder. The walk goes depth-first over an explicit stack, limited by the
 * entries and seconds of the budget, and does not enter links or .git folders. Whatever cannot be
 * read, or no longer fits the budget, marks the result partial and keeps the bytes summed so far.
 * Only file system errors are absorbed, so a cancellation leaves through the caller.
 */
#include "velqora/services/shell/installation_size.hpp"

#include <algorithm>
#include <vector>

#include "velqora/base/text.hpp"
#include "velqora/host/paths.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::installation {

namespace {

// Asked only about directories; a plain file named .git is counted like any other.
bool is_git_folder(const std::string& name) {
    return text::equal_fold_ascii(name, ".git");
}

InstallationSize walk(platform::Platform& platform, const CancelToken& token, const std::string& root,
                      const SizeBudget& budget) {
    auto& fs = platform.fs();
    const double started = platform.clock().monotonic();
    InstallationSize out{FOLDER_LABEL, 0, false};

    token.raise_if_cancelled();
    try {
        // The root is not followed either: one that is a link gives 0 bytes and partial.
        const auto st = fs.stat_nofollow(root);
        if (st.is_reparse()) {
            out.partial = true;
            return out;
        }
        if (!st.exists || !st.is_directory) {
            out.partial = true;
            return out;
        }
    } catch (const platform::FsError&) {
        out.partial = true;
        return out;
    }

    std::size_t entries = 0;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        // Moved out before pop_back(), which destroys the element.
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        token.raise_if_cancelled();

        platform::DirListing listing;
        try {
            // One more than the budget allows is enough to know that it ran out.
            listing = fs.list(dir, budget.entries - std::min(entries, budget.entries) + 1);
        } catch (const platform::FsError&) {
            out.partial = true;
            continue;
        }
        entries += listing.entries.size();
        // Checked before summing, so the files of the folder that breaks the budget are left out.
        // Time is looked at only after a listing, so one slow folder can overrun it.
        if (listing.truncated || entries > budget.entries ||
            platform.clock().monotonic() - started > budget.seconds) {
            out.partial = true;
            return out;
        }

        // Gathered apart and pushed in reverse, because the stack is taken from its back: a, b, c
        // go in as c, b, a and a is walked first. Each is looked up again, and one that has
        // meanwhile vanished or become a link is dropped without marking the result partial.
        std::vector<std::string> subfolders;
        for (const auto& e : listing.entries) {
            if (!e.is_directory || is_git_folder(e.name)) continue;
            if (e.is_reparse) continue;
            const std::string child = platform::path::join(dir, e.name);
            try {
                const auto st = fs.stat_nofollow(child);
                if (st.exists && st.is_directory && !st.is_reparse()) subfolders.push_back(child);
            } catch (const platform::FsError&) {
                out.partial = true;
            }
        }
        for (const auto& e : listing.entries) {
            if (e.is_directory) continue;
            token.raise_if_cancelled();
            if (e.is_reparse || (e.attributes & platform::ATTR_REPARSE_POINT)) continue;
            out.bytes += e.size;
        }
        // Top-down, in listing order.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    return out;
}

}  // namespace

InstallationSize installation_size(platform::Platform& platform, const CancelToken& token,
                                   const std::optional<std::string>& folder, const SizeBudget& budget) {
    // A given folder is measured as it is, without looking at where the executable runs from.
    if (folder) return walk(platform, token, *folder, budget);

    const std::string executable = platform.processes().own_executable();
    const std::string program = paths::program_dir();
    const std::string exe_dir = platform::path::parent(executable);
    const bool installed = !exe_dir.empty() && storage::normal_path(exe_dir) == storage::normal_path(program);
    if (installed) return walk(platform, token, program, budget);

    token.raise_if_cancelled();
    // Outside the program folder only the executable is measured, and the different label tells
    // the reader so.
    InstallationSize out{EXECUTABLE_LABEL, 0, false};
    try {
        const auto st = platform.fs().stat_nofollow(executable);
        if (st.exists && !st.is_directory) {
            out.bytes = st.size;
        } else {
            out.partial = true;
        }
    } catch (const platform::FsError&) {
        out.partial = true;
    }
    return out;
}

}  // namespace velqora::services::installation
