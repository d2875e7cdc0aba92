/*
 * Answers file calls for a simulated machine by mapping each path to a host file and keeping what
 * the host cannot store, such as Windows attributes, junction marks and access lists, as JSON in
 * the shared state. Path methods first ask the mapper for a host path and a comparison key; the
 * host path goes to POSIX calls and the key finds marks and armed faults. State is read and
 * changed inside store_.with_state, where a callback sets dirty when it altered something. Calls
 * that change entries must move or drop the marks along with the host entry, or a later file of
 * the same name would inherit them. Write faults are checked before the host is touched, so a
 * simulated failure leaves the disk as it was.
 */
#include "velqora/platform/sim/sim_filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/text.hpp"

#ifndef RENAME_NOREPLACE
// Some C library headers lack this flag. The value is the Linux kernel's own, as rename_noreplace
// hands it straight to the renameat2 system call.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace velqora::platform::sim {

namespace {

// The bits a caller may set and the state may store. Directory, reparse and normal are worked out
// from the entry itself in attributes_of, so they are masked off on the way in and on the way out.
constexpr std::uint32_t SETTABLE = ATTR_READONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
constexpr const char* ATTRIBUTES = "file_attributes";
constexpr const char* REPARSE = "reparse_points";
// Unlike the two maps above, this one is keyed by a path as it was spelled, not by comparison key,
// so a lookup has to map each name before comparing.
constexpr const char* ACCESS = "file_access";

// Well-known Windows SIDs, which are the same on every installation and can therefore be written
// as literals. The signed-in user's SID differs per machine and comes from the state instead.
constexpr const char* SID_ADMINISTRATORS = "S-1-5-32-544";
constexpr const char* SID_USERS = "S-1-5-32-545";
constexpr const char* SID_SYSTEM = "S-1-5-18";
constexpr const char* SID_TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Folds host errors into the categories Windows callers act on: a read-only file system counts as
// access denied, and a busy file or running program as a sharing violation. Errors not listed
// become other, with strerror's text still attached by raise.
FsErrc errc_of(int err) {
    switch (err) {
        case ENOENT: return FsErrc::not_found;
        case EACCES:
        case EPERM:
        case EROFS: return FsErrc::access_denied;
        case EEXIST: return FsErrc::already_exists;
        case ENOTDIR: return FsErrc::not_a_directory;
        case EISDIR: return FsErrc::is_a_directory;
        case ENOTEMPTY: return FsErrc::not_empty;
        case EBUSY:
        case ETXTBSY: return FsErrc::sharing_violation;
        case ENOSPC:
        case EDQUOT: return FsErrc::no_space;
        case EFBIG: return FsErrc::too_large;
        case ENAMETOOLONG:
        case EINVAL: return FsErrc::invalid_path;
        default: return FsErrc::other;
    }
}

// Pass errno at once: a library call made in between may overwrite it.
[[noreturn]] void raise(int err, const std::string& path) { throw FsError(errc_of(err), path, std::strerror(err)); }

// --- marks kept in the state ---

const Json* mark_of(const Json& state, const char* map, const std::string& key) {
    // Yields null when the map is absent, is not an object or lacks the key, so a state without
    // any marks is valid. The pointer aims into the state and dies with the next change to that
    // map.
    const auto m = state.find(map);
    if (m == state.end() || !m->is_object()) return nullptr;
    const auto it = m->find(key);
    return it == m->end() ? nullptr : &*it;
}

std::optional<std::uint32_t> stored_bits(const Json& state, const std::string& key) {
    const Json* j = mark_of(state, ATTRIBUTES, key);
    // A non-negative number parsed from JSON is unsigned, while a negative one is a signed integer
    // and keeps its bit pattern through the cast: -1 becomes 0xFFFFFFFF. Any other type counts as
    // no mark.
    if (!j || !j->is_number_unsigned()) {
        if (j && j->is_number_integer()) return static_cast<std::uint32_t>(j->get<std::int64_t>());
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(j->get<std::uint64_t>());
}

std::string reparse_kind(const Json& state, const std::string& key) {
    const Json* j = mark_of(state, REPARSE, key);
    return j && j->is_string() ? j->get<std::string>() : std::string();
}

// Tests whole path components, not just a text prefix. With root c:\a, the key c:\a\x matches
// because a separator follows the root, while c:\ab does not. A root that already ends in a
// separator, such as c:\, needs no further one.
bool within(const std::string& key, const std::string& root) {
    if (key == root) return true;
    if (key.size() <= root.size() || key.compare(0, root.size(), root) != 0) return false;
    const char sep = key[root.size()];
    return sep == '\\' || sep == '/' || root.back() == '\\' || root.back() == '/';
}

// Drops the marks of `key` (and of everything below it when `tree`); true when any went.
bool forget(Json& state, const std::string& key, bool tree) {
    bool changed = false;
    for (const char* map : {ATTRIBUTES, REPARSE}) {
        auto m = state.find(map);
        if (m == state.end() || !m->is_object()) continue;
        for (auto it = m->begin(); it != m->end();) {
            if (it.key() == key || (tree && within(it.key(), key))) {
                // erase returns the next valid iterator, so the loop must not also advance it.
                it = m->erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
    }
    return changed;
}

// A rename takes the marks of the entry (and of what is inside it) along.
bool move_marks(Json& state, const std::string& from, const std::string& to) {
    if (from == to) return false;
    // Marks of whatever stood at the target go first, so they cannot mix with those arriving from
    // the source.
    forget(state, to, true);
    bool changed = false;
    for (const char* map : {ATTRIBUTES, REPARSE}) {
        auto m = state.find(map);
        if (m == state.end() || !m->is_object()) continue;
        // Moved marks are collected and inserted after the scan, so the loop never meets a key it
        // has just added. Only the front of a key changes: moving c:\a to c:\b turns c:\a\x into
        // c:\b\x.
        std::vector<std::pair<std::string, Json>> moved;
        for (auto it = m->begin(); it != m->end();) {
            if (within(it.key(), from)) {
                moved.emplace_back(to + it.key().substr(from.size()), it.value());
                it = m->erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [k, v] : moved) (*m)[k] = std::move(v);
        changed = changed || !moved.empty();
    }
    return changed;
}

// What the host says about one path. The stat data describes a link itself, not its target, and
// means nothing while exists is false.
struct Entry {
    bool exists = false;
    struct stat st {};
    bool target_is_dir = false;  // a link that points at a folder
};

// A missing entry, or a path that runs through a file, is a normal answer with exists false. Other
// failures, such as a folder that may not be searched, throw, so callers do not mistake them for
// absence.
Entry look(const std::string& host) {
    Entry e;
    if (::lstat(host.c_str(), &e.st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return e;
        raise(errno, host);
    }
    e.exists = true;
    if (S_ISLNK(e.st.st_mode)) {
        struct stat target {};
        // A link whose target is gone fails stat and counts as not pointing at a folder.
        e.target_is_dir = ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    return e;
}

// Merges host facts with the stored bits. A plain file without a mark reports ATTR_ARCHIVE, as new
// files do on Windows; one with a stored 0 ends with no bits and reports ATTR_NORMAL. Folders and
// links default to no settable bits, and set_attributes must use the same defaults, since it
// stores only departures from them.
std::uint32_t attributes_of(const Json& state, const std::string& key, const Entry& e) {
    const bool link = S_ISLNK(e.st.st_mode);
    const bool dir = S_ISDIR(e.st.st_mode) || (link && e.target_is_dir);
    std::uint32_t out = dir ? ATTR_DIRECTORY : 0;
    out |= stored_bits(state, key).value_or(dir || link ? 0 : ATTR_ARCHIVE) & SETTABLE;
    if (link || !reparse_kind(state, key).empty()) out |= ATTR_REPARSE_POINT;
    if (out == 0) out = ATTR_NORMAL;
    return out;
}

// Reads the stored mark alone; host permission bits play no part, so a missing mark means
// writable.
bool read_only(const Json& state, const std::string& key) {
    return (stored_bits(state, key).value_or(0) & ATTR_READONLY) != 0;
}

// Builds the key the mapper would give the child, sparing a mapping per entry in a listing. A root
// already ends in its separator, so / and data give /data, not //data. Windows names are folded
// because their keys ignore case.
std::string child_key(const std::string& parent, const std::string& name, bool windows_like) {
    if (!windows_like) return parent == "/" ? "/" + name : parent + "/" + name;
    return parent.back() == '\\' ? parent + fold(name) : parent + "\\" + fold(name);
}

// The literal last name a Windows path asks for, as the caller spelled it.
std::string asked_name(const std::string& path, const PathMapper::Mapped& m) {
    // For a Windows path the host side may carry the spelling already on disk, so a newly
    // asked-for case is visible only in the path text itself.
    if (m.windows) {
        const WinPath wp = parse_windows_path(path);
        return wp.parts.empty() ? std::string() : wp.parts.back();
    }
    return std::filesystem::path(m.host).filename().string();
}

// Whether a file fault ("file:<path or pattern>") is aimed at the entry of comparison form `key`.
bool aims_at(const PathMapper& mapper, const Fault& fault, const std::string& key) {
    // The prefix test keeps faults aimed at other kinds of target out; substr(5) then skips the
    // five characters of file: and leaves the pattern.
    return fault.target.rfind("file:", 0) == 0 &&
           glob_match(mapper.pattern_key(std::string_view(fault.target).substr(5)), key);
}

// An open file that owns its descriptor and reports errors under the caller's spelling of the
// path. It keeps a reference to the file system for fault checks, so it must not outlive it.
class SimWritableFile : public WritableFile {
public:
    SimWritableFile(SimFileSystem& fs, int fd, std::string key, std::string shown)
        : fs_(fs), fd_(fd), key_(std::move(key)), shown_(std::move(shown)) {}
    ~SimWritableFile() override {
        // Errors are dropped here because a destructor must not throw. A caller that needs to know
        // whether closing succeeded calls close() first.
        if (fd_ >= 0) ::close(fd_);
    }

    void write(std::string_view bytes) override {
        if (fd_ < 0) throw FsError(FsErrc::other, shown_, "file already closed");
        // Checked once per call and before the first byte, so a simulated failure never leaves
        // part of this call's data behind.
        fs_.check_write_fault("write", key_, shown_);
        std::size_t done = 0;
        // The host may accept fewer bytes than asked, so the loop goes on from done. A real error
        // midway leaves the earlier bytes in the file.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                raise(errno, shown_);
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void sync() override {
        if (fd_ < 0) throw FsError(FsErrc::other, shown_, "file already closed");
        fs_.check_write_fault("sync", key_, shown_);
        if (::fsync(fd_) != 0) raise(errno, shown_);
    }

    void close() override {
        if (fd_ < 0) return;
        const int fd = fd_;
        // Cleared before the host call, so that neither a second close() nor the destructor closes
        // the number again, even when this one throws. Linux releases the descriptor even on
        // EINTR, hence no retry.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) raise(errno, shown_);
    }

private:
    SimFileSystem& fs_;
    int fd_;
    std::string key_;
    std::string shown_;
};

}  // namespace

// These strings are the keys of known_folders in the state, so changing one breaks the lookup for
// existing states. write_access also reads ProgramData by its literal name.
const char* known_folder_name(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::profile: return "Profile";
        case KnownFolder::local_app_data: return "LocalAppData";
        case KnownFolder::roaming_app_data: return "RoamingAppData";
        case KnownFolder::documents: return "Documents";
        case KnownFolder::saved_games: return "SavedGames";
        case KnownFolder::desktop: return "Desktop";
        case KnownFolder::downloads: return "Downloads";
        case KnownFolder::program_data: return "ProgramData";
        case KnownFolder::windows: return "Windows";
        case KnownFolder::system32: return "System32";
        case KnownFolder::program_files: return "ProgramFiles";
        case KnownFolder::program_files_x86: return "ProgramFilesX86";
        case KnownFolder::temp: return "Temp";
    }
    return "";
}

// Takes a fail_write fault aimed at this entry, if one is armed, and throws its error. A fault
// without an op matches every operation; otherwise it must equal the name passed in, and both
// kinds of rename pass replace. It enters with_state itself, so callers run it before their own
// with_state block.
void SimFileSystem::check_write_fault(const std::string& op, const std::string& key, const std::string& shown) {
    const auto fault = store_.with_state([&](Json& state, bool& dirty) {
        auto f = take_fault(state, "fail_write", [&](const Fault& x) {
            return (x.op.empty() || x.op == op) && aims_at(mapper_, x, key);
        });
        dirty = f.has_value();
        return f;
    });
    // Thrown after with_state has returned, so the callback ends normally with dirty set for the
    // fault that was taken.
    if (fault) throw FsError(fault_fs_error(*fault), shown, "simulated failure (" + op + ")");
}

std::optional<std::string> SimFileSystem::known_folder(KnownFolder folder) {
    return store_.with_state([&](Json& state, bool&) -> std::optional<std::string> {
        const auto folders = state.find("known_folders");
        if (folders == state.end() || !folders->is_object()) return std::nullopt;
        const auto it = folders->find(known_folder_name(folder));
        if (it == folders->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    });
}

// This is the host process's own folder, so the result is a host path and not one on a simulated
// drive.
std::string SimFileSystem::current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw FsError(FsErrc::other, ".", ec.message());
    return cwd.string();
}

// A missing entry is not an error: the result comes back without exists set. Links are described
// as themselves, except that a link to a folder also counts as a directory.
FileStat SimFileSystem::stat_nofollow(const std::string& path) {
    const auto m = mapper_.map(path);
    return store_.with_state([&](Json& state, bool&) {
        FileStat out;
        const Entry e = look(m.host);
        if (!e.exists) return out;
        out.exists = true;
        out.attributes = attributes_of(state, m.key, e);
        const bool junction = !reparse_kind(state, m.key).empty();
        // A host link marked as a junction is reported as a reparse point but not as a symlink.
        out.is_symlink = S_ISLNK(e.st.st_mode) && !junction;
        out.is_directory = (out.attributes & ATTR_DIRECTORY) != 0;
        out.size = S_ISREG(e.st.st_mode) ? static_cast<std::uint64_t>(e.st.st_size) : 0;
        // Widened to 64 bits before multiplying: 12 s and 5 ns give 12000000005.
        out.modified_ns = static_cast<std::int64_t>(e.st.st_mtim.tv_sec) * 1000000000 + e.st.st_mtim.tv_nsec;
        out.volume = static_cast<std::uint64_t>(e.st.st_dev);
        out.file_id = static_cast<std::uint64_t>(e.st.st_ino);
        return out;
    });
}

// The order matters: a fail_read fault ends the call, then a due rewrite is applied so this read
// sees it, then the bytes are read, and last a change_after_read fault alters the file. All of it
// runs in one with_state block.
std::string SimFileSystem::read_file(const std::string& path, std::size_t max_bytes) {
    const auto m = mapper_.map(path);
    auto matches = [&](const Fault& x) { return aims_at(mapper_, x, m.key); };
    std::optional<Fault> refused;
    std::string content = store_.with_state([&](Json& state, bool& dirty) -> std::string {
        // The fault is carried out in refused and thrown below, once the block has returned with
        // dirty set.
        if ((refused = take_fault(state, "fail_read", matches))) {
            dirty = true;
            return {};
        }
        if (rewrite_after_replace(state, m, false)) dirty = true;
        const int fd = ::open(m.host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) raise(errno, path);
        std::string data;
        try {
            struct stat st {};
            if (::fstat(fd, &st) != 0) raise(errno, path);
            if (S_ISDIR(st.st_mode)) throw FsError(FsErrc::is_a_directory, path);
            // Refuses a large file before reading any of it. The bound is inclusive: with
            // max_bytes 10, a file of 10 bytes passes and one of 11 does not.
            if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
                throw FsError(FsErrc::too_large, path, "more than " + std::to_string(max_bytes) + " bytes");
            }
            char buffer[65536];
            while (true) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    raise(errno, path);
                }
                if (n == 0) break;
                // A file that grew while being read is still held to the bound.
                if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
                    throw FsError(FsErrc::too_large, path, "more than " + std::to_string(max_bytes) + " bytes");
                }
                data.append(buffer, static_cast<std::size_t>(n));
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        // Simulates another program touching the file straight after the read: a string value
        // becomes the new content, any other value deletes the file. The caller still gets the
        // bytes read before the change.
        if (auto change = take_fault(state, "change_after_read", matches)) {
            dirty = true;
            std::error_code ec;
            if (change->value.is_string()) {
                const std::string& text = change->value.get_ref<const std::string&>();
                // Without O_CREAT, a file that has vanished is not brought back.
                const int out = ::open(m.host.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (out >= 0) {
                    const ssize_t written = ::write(out, text.data(), text.size());
                    (void)written;
                    ::close(out);
                }
            } else {
                std::filesystem::remove(m.host, ec);
            }
        }
        return data;
    });
    if (refused) throw FsError(fault_fs_error(*refused), path, "simulated failure (read)");
    return content;
}

std::unique_ptr<WritableFile> SimFileSystem::create_exclusive(const std::string& path) {
    const auto m = mapper_.map(path);
    check_write_fault("create", m.key, path);
    const int fd = store_.with_state([&](Json& state, bool& dirty) {
        // O_EXCL makes the existence check and the creation one step. Anything already there, even
        // a link that points nowhere, gives already_exists.
        const int f = ::open(m.host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f < 0) raise(errno, path);
        // Marks left by an entry that went away behind our back do not belong to the new file.
        dirty = forget(state, m.key, false);
        return f;
    });
    return std::make_unique<SimWritableFile>(*this, fd, m.key, path);
}

// Renames over an existing file. The host's rename ignores the simulated read-only mark and knows
// nothing of Windows' refusal to replace folders, so both are checked by hand first, in the same
// block as the rename.
void SimFileSystem::replace(const std::string& from, const std::string& to) {
    const auto a = mapper_.map(from);
    const auto b = mapper_.map(to);
    // Either end can be the target of a fault, and the source is asked first.
    check_write_fault("replace", a.key, from);
    check_write_fault("replace", b.key, to);
    store_.with_state([&](Json& state, bool& dirty) {
        const Entry src = look(a.host);
        if (!src.exists) throw FsError(FsErrc::not_found, from);
        const Entry dst = look(b.host);
        if (dst.exists) {
            if (S_ISDIR(dst.st.st_mode)) throw FsError(FsErrc::access_denied, to, "a folder is in the way");
            if (S_ISDIR(src.st.st_mode)) throw FsError(FsErrc::access_denied, to, "a folder cannot replace a file");
            if (read_only(state, b.key)) throw FsError(FsErrc::access_denied, to, "read-only");
        }
        if (::rename(a.host.c_str(), b.host.c_str()) != 0) raise(errno, to);
        dirty = move_marks(state, a.key, b.key);
        // The call stands on the left of || so that it runs even when marks were moved; swapped
        // round, it would be skipped.
        dirty = rewrite_after_replace(state, b, true) || dirty;
    });
}

// Simulates a program that edits a file shortly after it was replaced. A call with replaced set
// stamps the entry with the time; a later call from read_file applies the edit once the delay has
// passed. Returns true when the state changed and must be saved.
bool SimFileSystem::rewrite_after_replace(Json& state, const PathMapper::Mapped& file, bool replaced) {
    const auto armed = state.find("rewrites_after_replace");
    if (armed == state.end() || !armed->is_array()) return false;
    const double now = clock_ ? clock_->monotonic()
                              : std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // At most one entry is handled per call. One already stamped is passed over by a further
    // replace, which then stamps the next entry for the same path, if there is one.
    for (std::size_t i = 0; i < armed->size(); ++i) {
        Json& entry = (*armed)[i];
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
        // Compared for equality, so an entry names exactly one file; wildcards are not matched
        // here as they are for faults.
        if (mapper_.pattern_key(entry["path"].get<std::string>()) != file.key) continue;
        if (replaced) {
            // The other program comes to it a moment after the rename.
            if (entry.contains("replaced_at")) continue;
            entry["replaced_at"] = now;
            return true;
        }
        if (!entry.contains("replaced_at") || !entry["replaced_at"].is_number()) continue;
        const double delay = entry.value("after_seconds", 0.1);
        // With after_seconds 0.5 and a stamp of 10.0, a read at 10.3 leaves the file alone and one
        // at 10.5 applies the edit.
        if (now - entry["replaced_at"].get<double>() < delay) continue;
        const std::string from = entry.value("from", "");
        const std::string to = entry.value("to", "");
        std::string bytes;
        {
            std::ifstream in(file.host, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Only the first occurrence is replaced. If the text is not found the file stays
        // untouched, but the entry is used up all the same.
        if (const auto at = bytes.find(from); !from.empty() && at != std::string::npos) {
            bytes.replace(at, from.size(), to);
            std::ofstream(file.host, std::ios::binary | std::ios::trunc) << bytes;
        }
        // This shifts the array and invalidates entry, so the function has to return straight
        // away.
        armed->erase(i);
        return true;
    }
    return false;
}

// Renames without ever overwriting, except that changing only the case of a name is allowed
// although the target seems to exist.
void SimFileSystem::rename_noreplace(const std::string& from, const std::string& to) {
    const auto a = mapper_.map(from);
    auto b = mapper_.map(to);
    check_write_fault("replace", a.key, from);
    check_write_fault("replace", b.key, to);
    store_.with_state([&](Json& state, bool& dirty) {
        if (!look(a.host).exists) throw FsError(FsErrc::not_found, from);
        if (a.host == b.host) {
            // Only the case of the name changes: the entry found for `to` is `from` itself.
            const std::string wanted = asked_name(to, b);
            // The new name is joined to the existing parent folder, so only the last component
            // changes spelling. If it equals the present one there is nothing to do.
            const std::string target = std::filesystem::path(a.host).parent_path().string() + "/" + wanted;
            if (target == a.host) return;
            if (::rename(a.host.c_str(), target.c_str()) != 0) raise(errno, to);
            return;
        }
        // The kernel checks and renames in one step, and a target in the way surfaces as
        // already_exists. The raw system call avoids relying on a C library wrapper.
        if (::syscall(SYS_renameat2, AT_FDCWD, a.host.c_str(), AT_FDCWD, b.host.c_str(), RENAME_NOREPLACE) != 0) {
            // EINVAL comes from a file system that does not support the flag, ENOSYS from a kernel
            // without the call. Only these two lead to the fallback.
            if (errno != EINVAL && errno != ENOSYS) raise(errno, to);
            // The folder's file system cannot refuse by itself; the machine lock keeps the
            // check and the rename together against every other process of the run.
            if (look(b.host).exists) throw FsError(FsErrc::already_exists, to);
            if (::rename(a.host.c_str(), b.host.c_str()) != 0) raise(errno, to);
        }
        dirty = move_marks(state, a.key, b.key);
    });
}

// Removes a file, a link or a marked junction, but refuses an ordinary folder, which is left to
// remove_directory.
void SimFileSystem::remove_nofollow(const std::string& path) {
    const auto m = mapper_.map(path);
    check_write_fault("remove", m.key, path);
    store_.with_state([&](Json& state, bool& dirty) {
        const Entry e = look(m.host);
        if (!e.exists) throw FsError(FsErrc::not_found, path);
        if (S_ISDIR(e.st.st_mode)) {
            if (reparse_kind(state, m.key).empty()) throw FsError(FsErrc::is_a_directory, path);
            // A junction or mount point goes away as one entry, whatever it shows inside.
            std::error_code ec;
            // On the host a junction is a folder with a mark, so its contents have to go with it.
            // remove_all deletes links found inside without following them.
            std::filesystem::remove_all(m.host, ec);
            if (ec) raise(ec.value(), path);
        } else {
            // A link skips the read-only check, since only the link itself is removed.
            if (!S_ISLNK(e.st.st_mode) && read_only(state, m.key)) throw FsError(FsErrc::access_denied, path, "read-only");
            if (::unlink(m.host.c_str()) != 0) raise(errno, path);
        }
        // The whole subtree is forgotten, because entries inside a junction may have marks of
        // their own.
        dirty = forget(state, m.key, true);
    });
}

void SimFileSystem::remove_directory(const std::string& path) {
    const auto m = mapper_.map(path);
    check_write_fault("remove", m.key, path);
    store_.with_state([&](Json& state, bool& dirty) {
        const Entry e = look(m.host);
        if (!e.exists) throw FsError(FsErrc::not_found, path);
        if (S_ISLNK(e.st.st_mode)) {
            // A link to a folder is removed as a folder on Windows: the link goes, never the target.
            if (!e.target_is_dir) throw FsError(FsErrc::not_a_directory, path);
            if (::unlink(m.host.c_str()) != 0) raise(errno, path);
        } else {
            if (!S_ISDIR(e.st.st_mode)) throw FsError(FsErrc::not_a_directory, path);
            if (read_only(state, m.key)) throw FsError(FsErrc::access_denied, path, "read-only");
            // POSIX lets rmdir report a non-empty folder as either error. Both must reach the
            // caller as not_empty, where EEXIST alone would turn into already_exists.
            if (::rmdir(m.host.c_str()) != 0) raise(errno == EEXIST ? ENOTEMPTY : errno, path);
        }
        dirty = forget(state, m.key, true);
    });
}

// Creates each missing folder along the path and accepts those already there, so repeating the
// call is harmless. On failure, the folders made so far remain.
void SimFileSystem::create_directories(const std::string& path) {
    const auto m = mapper_.map(path);
    check_write_fault("create", m.key, path);
    std::string base = "/";
    if (m.windows) {
        // The drive's own folder has to exist already. Otherwise a path on an unknown letter would
        // quietly create that drive.
        base = mapper_.drive_dir(parse_windows_path(path).drive);
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw FsError(FsErrc::not_found, path, "no such drive on the simulated machine");
        }
    }
    store_.with_state([&](Json&, bool&) {
        std::string cur = base;
        // Only the part below the base is walked: with base / and host path /a/b, rest is a/b, and
        // the loop makes /a and then /a/b.
        std::string rest = m.host.substr(std::min(m.host.size(), base.size()));
        std::size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && rest[i] == '/') ++i;
            const auto next = rest.find('/', i);
            const std::string part = rest.substr(i, next == std::string::npos ? std::string::npos : next - i);
            if (part.empty()) break;
            cur += (cur.back() == '/' ? "" : "/") + part;
            const bool last = next == std::string::npos;
            if (::mkdir(cur.c_str(), 0755) != 0) {
                if (errno != EEXIST) raise(errno, path);
                // stat follows links, so a link to a folder serves as a folder on the way down.
                struct stat st {};
                if (::stat(cur.c_str(), &st) != 0) raise(errno, path);
                if (!S_ISDIR(st.st_mode)) {
                    // A file at the final name means the target is taken; a file earlier on means
                    // the path cannot be walked.
                    throw FsError(last ? FsErrc::already_exists : FsErrc::not_a_directory, path, "a file is in the way");
                }
            }
            if (last) break;
            i = next + 1;
        }
    });
}

DirListing SimFileSystem::list(const std::string& path, std::size_t max_entries) {
    const auto m = mapper_.map(path);
    double slow = 0;
    DirListing listed = store_.with_state([&](Json& state, bool&) {
        // The delay is only noted here and applied to the clock after the block has ended.
        if (const auto it = state.find("slow_listings"); it != state.end() && it->is_object()) {
            for (const auto& [folder, seconds] : it->items()) {
                if (seconds.is_number() && mapper_.map(folder).key == m.key) slow = seconds.get<double>();
            }
        }
        DIR* d = ::opendir(m.host.c_str());
        if (!d) raise(errno, path);
        DirListing out;
        // Names are gathered and the folder closed before look() runs, since look() may throw and
        // would leave the handle open.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            // Tested only when another name turns up: with max_entries 3, three entries are a full
            // listing and a fourth sets truncated. The cut comes before sorting, so the host's
            // order decides which names remain.
            if (names.size() == max_entries) {
                out.truncated = true;
                break;
            }
            names.emplace_back(name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return name_less(a, b); });
        // A second character of : marks a drive key such as c:\, the shortest being three
        // characters long. Host keys start with / and keep their case.
        const bool windows_like = m.key.size() >= 3 && m.key[1] == ':';
        for (const auto& name : names) {
            const Entry e = look(m.host + "/" + name);
            if (!e.exists) continue;  // went away while listing
            const std::string key = child_key(m.key, name, windows_like);
            DirEntry entry;
            entry.name = name;
            entry.attributes = attributes_of(state, key, e);
            entry.is_directory = (entry.attributes & ATTR_DIRECTORY) != 0;
            entry.is_reparse = (entry.attributes & ATTR_REPARSE_POINT) != 0;
            entry.size = S_ISREG(e.st.st_mode) ? static_cast<std::uint64_t>(e.st.st_size) : 0;
            out.entries.push_back(std::move(entry));
        }
        return out;
    });
    // Only a manual clock is moved. With a real clock, or none, the listing takes no extra time.
    if (slow > 0 && clock_ != nullptr && clock_->manual()) clock_->advance(slow);
    return listed;
}

// Replaces all settable bits at once and silently drops the others. Only a departure from the
// default is stored: on a file, ATTR_ARCHIVE alone erases the mark, while 0 is stored and later
// read back as ATTR_NORMAL.
void SimFileSystem::set_attributes(const std::string& path, std::uint32_t attributes) {
    const auto m = mapper_.map(path);
    store_.with_state([&](Json& state, bool& dirty) {
        const Entry e = look(m.host);
        if (!e.exists) throw FsError(FsErrc::not_found, path);
        // Links count with folders here because attributes_of gives both a default of 0.
        const bool dir = S_ISDIR(e.st.st_mode) || S_ISLNK(e.st.st_mode);
        const std::uint32_t bits = attributes & SETTABLE;
        Json& map = state[ATTRIBUTES];
        if (!map.is_object()) map = Json::object();
        const std::uint32_t usual = dir ? 0 : ATTR_ARCHIVE;
        if (bits == usual) {
            if (map.contains(m.key)) map.erase(m.key);
        } else {
            map[m.key] = bits;
        }
        dirty = true;
    });
}

// Reports the figure written in the state, not the host's real free space. A host path has no
// drive letter and is answered as C.
std::uint64_t SimFileSystem::free_bytes(const std::string& path) {
    const auto m = mapper_.map(path);
    const std::string letter = m.windows ? std::string(1, parse_windows_path(path).drive) : "C";
    return store_.with_state([&](Json& state, bool&) -> std::uint64_t {
        if (!look(m.host).exists) throw FsError(FsErrc::not_found, path);
        // The conditional produces a temporary copy, which the const reference keeps alive to the
        // end of the block.
        const Json& storage = state.contains("storage") && state["storage"].is_object() ? state["storage"] : Json::object();
        if (const auto volumes = storage.find("volumes"); volumes != storage.end() && volumes->is_array()) {
            for (const auto& volume : *volumes) {
                if (!volume.is_object() || !iequals(volume.value("letter", ""), letter)) continue;
                const auto free = volume.find("free_bytes");
                // A matching volume without an unsigned reading is skipped, so a later one with
                // the same letter can still answer. If none does, the call throws rather than
                // report 0.
                if (free != volume.end() && free->is_number_unsigned()) return free->get<std::uint64_t>();
            }
        }
        throw FsError(FsErrc::other, path, "the volume has no free-space reading");
    });
}

// Makes one level only: the parent must exist, and an existing folder gives already_exists. The
// recorded access list makes write_access report just these two writers, whatever folder it lies
// under.
void SimFileSystem::create_private_directory(const std::string& path) {
    const auto m = mapper_.map(path);
    check_write_fault("create", m.key, path);
    store_.with_state([&](Json& state, bool& dirty) {
        if (::mkdir(m.host.c_str(), 0700) != 0) raise(errno, path);
        Json& access = state[ACCESS];
        if (!access.is_object()) access = Json::object();
        access[path] = Json{{"owner", SID_ADMINISTRATORS}, {"writers", Json::array({SID_SYSTEM, SID_ADMINISTRATORS})}};
        dirty = true;
    });
}

// Streams a file of any size without holding it in memory and without entering with_state, so a
// slow sink does not hold up other users of the state. A link as the last component is refused.
void SimFileSystem::read_chunks(const std::string& path, std::size_t chunk_bytes,
                                const std::function<void(std::string_view)>& sink) {
    const auto m = mapper_.map(path);
    const int fd = ::open(m.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) raise(errno, path);
    // Closes the descriptor on every way out, including an exception thrown by sink.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) raise(errno, path);
    if (S_ISDIR(st.st_mode)) throw FsError(FsErrc::is_a_directory, path);
    // A zero chunk size is raised to 1, because a zero-length read returns 0 and would look like
    // the end of the file.
    std::string buffer(chunk_bytes ? chunk_bytes : 1, '\0');
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise(errno, path);
        }
        if (n == 0) break;
        // The view is valid only during the call, since the next read overwrites the buffer.
        // Chunks may be shorter than asked for.
        sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

// Answers who may write to an entry, from the first source that applies: an access list recorded
// for this very path, then the owner and mode bits for a host path, then defaults by location for
// a Windows path.
WriteAccess SimFileSystem::write_access(const std::string& path) {
    const auto m = mapper_.map(path);
    return store_.with_state([&](Json& state, bool&) {
        const Entry e = look(m.host);
        if (!e.exists) throw FsError(FsErrc::not_found, path);
        if (const auto listed = state.find(ACCESS); listed != state.end() && listed->is_object()) {
            for (const auto& [name, entry] : listed->items()) {
                // Only an exact match counts, so a list recorded for a folder does not extend to
                // what is inside it.
                if (mapper_.map(name).key != m.key) continue;
                if (!entry.is_object() || entry.value("unreadable", false)) {
                    throw FsError(FsErrc::access_denied, path, "the access list cannot be read");
                }
                WriteAccess out;
                out.owner = entry.value("owner", "");
                if (const auto w = entry.find("writers"); w != entry.end() && w->is_array()) {
                    for (const auto& sid : *w) {
                        if (sid.is_string()) out.writers.push_back(sid.get<std::string>());
                    }
                }
                return out;
            }
        }
        const Json& user = state.contains("user") && state["user"].is_object() ? state["user"] : Json::object();
        const std::string user_sid = user.value("sid", "");
        WriteAccess out;
        // A file of a non-root user with mode 0755 lists SYSTEM, Administrators and the user; with
        // 0775 the group bit adds Users as well.
        if (!m.windows) {
            out.owner = e.st.st_uid == 0 ? SID_ADMINISTRATORS : user_sid;
            out.writers = {SID_SYSTEM, SID_ADMINISTRATORS};
            if (e.st.st_uid != 0 && (e.st.st_mode & S_IWUSR)) out.writers.push_back(user_sid);
            if (e.st.st_mode & (S_IWGRP | S_IWOTH)) out.writers.push_back(SID_USERS);
            return out;
        }
        std::string program_data;
        if (const auto k = state.find("known_folders"); k != state.end() && k->is_object()) {
            program_data = k->value("ProgramData", "");
        }
        const auto under = [&](const std::string& folder) {
            if (folder.empty()) return false;
            try {
                // Both sides are comparison keys, so case does not matter. A configured folder
                // that cannot be mapped simply contains nothing, instead of failing the query.
                return within(m.key, mapper_.map(folder).key);
            } catch (const FsError&) {
                return false;
            }
        };
        // The profile is tested first and wins if the folders overlap. Elsewhere Administrators
        // own the entry, and ordinary users can write only below ProgramData.
        if (under(user.value("profile", ""))) {
            out.owner = user_sid;
            out.writers = {SID_SYSTEM, SID_ADMINISTRATORS, user_sid};
        } else {
            out.owner = SID_ADMINISTRATORS;
            out.writers = {SID_SYSTEM, SID_ADMINISTRATORS, SID_TRUSTED_INSTALLER};
            if (under(program_data)) out.writers.push_back(SID_USERS);
        }
        return out;
    });
}

// Marks a folder, or a link to one, as a junction or mount point; an empty kind removes the mark.
// The host entry stays as it is, but stat_nofollow, list and remove_nofollow treat it differently
// from then on.
void SimFileSystem::set_reparse_point(const std::string& path, const std::string& kind) {
    if (!kind.empty() && kind != "junction" && kind != "mount_point") {
        // An unknown kind is a mistake in the calling code rather than a file error, hence the
        // different exception type, raised before the path is even mapped.
        throw InternalError("unknown reparse point kind: " + kind);
    }
    const auto m = mapper_.map(path);
    store_.with_state([&](Json& state, bool& dirty) {
        const Entry e = look(m.host);
        if (!e.exists) throw FsError(FsErrc::not_found, path);
        if (!S_ISDIR(e.st.st_mode) && !e.target_is_dir) throw FsError(FsErrc::not_a_directory, path);
        Json& map = state[REPARSE];
        if (!map.is_object()) map = Json::object();
        if (kind.empty()) {
            if (map.contains(m.key)) map.erase(m.key);
        } else {
            map[m.key] = kind;
        }
        dirty = true;
    });
}

}  // namespace velqora::platform::sim

namespace velqora::platform::path {

// The simulated machine takes host paths too (a development data folder outside its drive).
bool windows_paths_only() { return false; }

}  // namespace velqora::platform::path
