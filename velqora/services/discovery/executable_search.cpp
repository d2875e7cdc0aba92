/*
 * Looks for programs on disk in three steps that a caller can chain: search_bases gives the
 * starting folders, glob expands a pattern below one of them, and valid_executable decides whether
 * a path found may be used. glob works level by level, and its results are only candidates, since
 * parts without "*" are joined without looking at the disk. File system errors are taken as no
 * result rather than passed on.
 */
#include "velqora/services/discovery/executable_search.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "velqora/base/glob.hpp"
#include "velqora/base/text.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::executable_search {

namespace {

// Empty parts are dropped: "a//b*.exe" gives "a" and "b*.exe". The views point into `pattern`,
// which must outlive them.
std::vector<std::string_view> parts_of(std::string_view pattern) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        // The min turns npos into the text's end; otherwise end + 1 would wrap to 0 and the loop
        // would start over.
        const std::size_t end = std::min(pattern.find('/', start), pattern.size());
        if (end > start) parts.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::vector<std::string> search_bases(platform::FileSystem& fs) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto folder : {platform::KnownFolder::program_files, platform::KnownFolder::program_files_x86,
                              platform::KnownFolder::local_app_data, platform::KnownFolder::roaming_app_data}) {
        try {
            const auto path = fs.known_folder(folder);
            if (!path || path->empty()) continue;
            // The normal form serves only for comparing; the path goes out as the system gave it.
            if (seen.insert(storage::normal_path(*path)).second) out.push_back(*path);
        } catch (const std::exception&) {
            // a folder the system does not name is no base
        }
    }
    return out;
}

bool name_matches(std::string_view pattern, std::string_view name) {
    return text::glob_match(text::fold_case(pattern), text::fold_case(name));
}

Matches glob(platform::FileSystem& fs, const std::string& base, std::string_view pattern, std::size_t most,
             const std::function<bool()>& keep_going) {
    Matches out;
    std::vector<std::string> current{base};
    const auto parts = parts_of(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        std::vector<std::string> next;
        for (const auto& folder : current) {
            if (parts[i].find('*') == std::string_view::npos) {
                next.push_back(platform::path::join(folder, parts[i]));
                continue;
            }
            if (keep_going && !keep_going()) {
                out.truncated = true;
                // Leaves only this level. Folders gathered so far still go through the remaining
                // parts, where `keep_going` is asked again before each listing.
                break;
            }
            try {
                const auto listing = fs.list(folder, MAX_LISTING);
                if (listing.truncated) out.truncated = true;
                for (const auto& entry : listing.entries) {
                    // Middle parts accept only directories and the last part only other entries.
                    if (entry.is_directory == last || !name_matches(parts[i], entry.name)) continue;
                    next.push_back(platform::path::join(folder, entry.name));
                }
            } catch (const std::exception&) {
                // a folder that cannot be listed gives no match
            }
        }
        current = std::move(next);
    }
    // An empty pattern would otherwise return the base itself as a match.
    if (parts.empty()) current.clear();
    for (auto& path : current) {
        // Tested before adding, so exactly `most` matches do not count as truncated, while one
        // more does.
        if (out.paths.size() == most) {
            out.truncated = true;
            break;
        }
        out.paths.push_back(std::move(path));
    }
    return out;
}

bool valid_executable(platform::FileSystem& fs, const std::string& path, const std::vector<std::string>& names) {
    try {
        // The checks on the text come first, so a path with the wrong name costs no file access.
        if (!platform::path::is_windows_absolute(path)) return false;
        const std::string name = text::fold_case(platform::path::file_name(path));
        if (std::find(names.begin(), names.end(), name) == names.end()) return false;
        storage::validate_chain(fs, path);
        const auto st = fs.stat_nofollow(path);
        return st.exists && !st.is_directory && !st.is_reparse();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velqora::services::executable_search
