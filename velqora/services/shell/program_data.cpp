/*
 * Finds or makes the program's folder under ProgramData and hands out its path only after checking
 * links, file type and access list, in that order, whether the folder was just made or already
 * there.
 */
#include "velqora/services/shell/program_data.hpp"

#include <algorithm>
#include <stdexcept>

#include "velqora/state/storage.hpp"

namespace velqora::services::program_data {

namespace {

constexpr const char* SID_SYSTEM = "S-1-5-18";
constexpr const char* SID_ADMINISTRATORS = "S-1-5-32-544";

}  // namespace

bool administrators_only(platform::FileSystem& fs, const std::string& path) {
    const auto access = fs.write_access(path);
    const auto trusted = [](const std::string& sid) { return sid == SID_SYSTEM || sid == SID_ADMINISTRATORS; };
    // The owner counts as well as the writers, because on Windows an owner can rewrite the access
    // list. With no writers listed, the owner alone decides.
    return trusted(access.owner) && std::all_of(access.writers.begin(), access.writers.end(), trusted);
}

std::string private_area(platform::FileSystem& fs) {
    const auto program_data = fs.known_folder(platform::KnownFolder::program_data);
    if (!program_data) throw std::runtime_error("the system names no ProgramData folder");
    const std::string area = platform::path::join(*program_data, "Velqora");
    if (!fs.stat_nofollow(area).exists) {
        try {
            fs.create_private_directory(area);
        } catch (const platform::FsError& e) {
            // Another process may make the folder between the look and the creation; that is no
            // failure, since the checks below judge whatever now stands there.
            if (e.code() != platform::FsErrc::already_exists) throw;
        }
    }
    storage::validate_chain(fs, area);
    if (!fs.stat_nofollow(area).is_directory || !administrators_only(fs, area)) {
        throw std::runtime_error("the program's ProgramData folder can be changed by other accounts");
    }
    return area;
}

}  // namespace velqora::services::program_data
