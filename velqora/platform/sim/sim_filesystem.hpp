#pragma once
#include <string>

#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/basics.hpp"
#include "velqora/platform/sim/store.hpp"
#include "velqora/platform/sim/winpath.hpp"

namespace velqora::platform::sim {

// The simulated drive: entries are host files and folders; the attributes Windows keeps beside
// them (read-only, hidden, system, archive) and the reparse marks of junctions and mount points
// live in the machine state, keyed by the path's comparison form.
class SimFileSystem : public FileSystem {
public:
    // `clock` is the machine's: a listing the state's "slow_listings" names moves it when a test holds it.
    SimFileSystem(Store& store, const PathMapper& mapper, SimClock* clock = nullptr)
        : store_(store), mapper_(mapper), clock_(clock) {}

    std::optional<std::string> known_folder(KnownFolder folder) override;
    std::string current_directory() override;
    FileStat stat_nofollow(const std::string& path) override;
    std::string read_file(const std::string& path, std::size_t max_bytes) override;
    std::unique_ptr<WritableFile> create_exclusive(const std::string& path) override;
    // Another program that rewrites a file right after it was replaced: an entry of the state's
    // "rewrites_after_replace" ({path, from, to, after_seconds}) whose path is the one replaced
    // turns the first `from` of the new content into `to` once `after_seconds` (0.1 by default)
    // passed on the machine's clock, seen by the next read, and is taken.
    void replace(const std::string& from, const std::string& to) override;
    void rename_noreplace(const std::string& from, const std::string& to) override;
    void remove_nofollow(const std::string& path) override;
    void remove_directory(const std::string& path) override;
    void create_directories(const std::string& path) override;
    // A folder named in the state's "slow_listings" (Windows path → seconds) takes that long on a
    // manual clock, which the listing advances; on the real clock it answers at once.
    DirListing list(const std::string& path, std::size_t max_entries) override;
    void set_attributes(const std::string& path, std::uint32_t attributes) override;
    // From the state's "file_access" (path → {"owner", "writers"}, or {"unreadable": true} for an
    // access list that cannot be read) when the entry is listed there; else the usual Windows
    // defaults: what lies in the user's profile folder is the user's (owner and writer), what lies
    // in ProgramData can be written by Users (S-1-5-32-545), everything else on the drive only by
    // SYSTEM, Administrators and TrustedInstaller (owner Administrators). A host path answers
    // from its POSIX owner and mode: owned by root is Administrators' (else the user's), and a
    // group or other write bit lets Users write.
    WriteAccess write_access(const std::string& path) override;
    // The `free_bytes` of the image's storage volume whose letter the path has (a host path:
    // volume C, which holds a development data folder).
    std::uint64_t free_bytes(const std::string& path) override;
    // The folder, listed in "file_access" with owner Administrators and writers SYSTEM and
    // Administrators; a "fail_write" fault of op "create" refuses it.
    void create_private_directory(const std::string& path) override;
    void read_chunks(const std::string& path, std::size_t chunk_bytes,
                     const std::function<void(std::string_view)>& sink) override;

    // "junction", "mount_point" or "" (clears); the folder (or a link to one) must exist.
    void set_reparse_point(const std::string& path, const std::string& kind);

    // Throws the armed fail_write fault for `op` on `key` (`shown` goes into the error).
    void check_write_fault(const std::string& op, const std::string& key, const std::string& shown);

private:
    bool rewrite_after_replace(Json& state, const PathMapper::Mapped& file, bool replaced);

    Store& store_;
    const PathMapper& mapper_;
    SimClock* clock_;
};

// The name a known folder has in an image's "known_folders".
const char* known_folder_name(KnownFolder folder);

}  // namespace velqora::platform::sim
