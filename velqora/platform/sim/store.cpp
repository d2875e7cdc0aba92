#include "velqora/platform/sim/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace velqora::platform::sim {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw std::runtime_error("simulated machine: " + what + " " + path + ": " + std::strerror(err));
}

void write_all(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string read_all(const std::string& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path, errno);
    // Read straight into a buffer of the file's size (and a byte more, so that the read that
    // finds the end needs no growth): a state file comes in one read, not in copied chunks.
    std::size_t size = 65536;
    if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
        size = std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1;
    }
    std::string out(size, '\0');
    std::size_t length = 0;
    while (true) {
        if (length == out.size()) out.resize(std::min(out.size() * 2, max_bytes + 1));
        const ssize_t n = ::read(fd, out.data() + length, out.size() - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail("cannot read", path, err);
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
        if (length > max_bytes) {
            ::close(fd);
            throw std::runtime_error("simulated machine: state file too large: " + path);
        }
    }
    ::close(fd);
    out.resize(length);
    return out;
}

}  // namespace

Store::Store(std::string machine_dir) : dir_(std::move(machine_dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw std::runtime_error("simulated machine: cannot create " + dir_ + ": " + ec.message());
    state_path_ = dir_ + "/" + STATE_FILE;
    running_path_ = dir_ + "/" + RUNNING_FILE;
    const std::string lock_path = dir_ + "/" + LOCK_FILE;
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) fail("cannot open", lock_path, errno);
}

Store::~Store() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Store::lock() {
    while (::flock(lock_fd_, LOCK_EX) != 0) {
        if (errno != EINTR) fail("cannot lock", dir_, errno);
    }
}

void Store::unlock() { ::flock(lock_fd_, LOCK_UN); }

// The lock file holds two generations, bumped with every write: the machine's at 0, the running
// programs' at 8.
constexpr off_t MACHINE_GENERATION = 0;
constexpr off_t RUNNING_GENERATION = 8;

std::optional<Store::FileMark> Store::mark_of(const std::string& path, off_t generation_at) {
    FileMark mark;
    std::uint64_t generation = 0;
    if (::pread(lock_fd_, &generation, sizeof generation, generation_at) == static_cast<ssize_t>(sizeof generation)) {
        mark.generation = generation;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot stat", path, errno);
    }
    mark.inode = st.st_ino;
    mark.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    mark.size = st.st_size;
    return mark;
}

namespace {

bool is_running_entry(const Json& entry) {
    if (!entry.is_object()) return false;
    const auto it = entry.find("simulated_program");
    return it != entry.end() && *it == Json(true);
}

// A parsed object holds exactly its members, and growing it copies every member's value (their
// keys are const, so the vector cannot move them): one new top-level key would copy the whole
// machine. The state's top level gets room for the keys operations add, moving each value once.
void leave_room(Json& state) {
    if (!state.is_object()) return;
    auto& members = state.get_ref<Json::object_t&>();
    Json::object_t roomy;
    roomy.reserve(members.size() + 16);
    for (auto& member : members) roomy.emplace_back(member.first, std::move(member.second));
    members.swap(roomy);
}

}  // namespace

Json Store::split_running() {
    Json running = Json::object();
    Json list = Json::array();
    if (const auto table = state_.find("processes"); table != state_.end() && table->is_array()) {
        Json kept = Json::array();
        for (auto& entry : *table) {
            if (is_running_entry(entry)) {
                list.push_back(std::move(entry));
            } else {
                kept.push_back(std::move(entry));
            }
        }
        *table = std::move(kept);
    }
    if (const auto next = state_.find("next_tool_pid"); next != state_.end()) {
        running["next_tool_pid"] = std::move(*next);
        state_.erase("next_tool_pid");
    }
    running["processes"] = std::move(list);
    return running;
}

void Store::merge_running() {
    if (const auto next = running_.find("next_tool_pid"); next != running_.end()) state_["next_tool_pid"] = *next;
    const auto list = running_.find("processes");
    if (list == running_.end() || !list->is_array() || list->empty()) return;
    if (!state_["processes"].is_array()) state_["processes"] = Json::array();
    for (const auto& entry : *list) state_["processes"].push_back(entry);
}

void Store::refresh() {
    const auto mark = mark_of(state_path_, MACHINE_GENERATION);
    if (!mark) throw std::runtime_error("simulated machine: no machine state in " + dir_);
    const auto running = mark_of(running_path_, RUNNING_GENERATION);
    const bool machine_changed = !(mark_ && *mark == *mark_);
    const bool running_changed = running != running_mark_;
    if (!machine_changed && !running_changed) return;
    // The generations in the lock file change with every write, so a reused inode with the same
    // coarse time stamp and size cannot pass for the state this process already has.
    if (running_changed) {
        Json read = running ? jsonutil::parse(read_all(running_path_, jsonutil::DEFAULT_MAX_BYTES)) : Json::object();
        if (!read.is_object()) throw std::runtime_error("simulated machine: " + running_path_ + " is not an object");
        running_ = std::move(read);
        running_mark_ = running;
    }
    if (machine_changed) {
        state_ = jsonutil::parse(read_all(state_path_, jsonutil::DEFAULT_MAX_BYTES));
        leave_room(state_);
        mark_ = mark;
        ++loads_;
    }
    // The running entries come from their own file only (a machine written before that split
    // may still list some).
    (void)split_running();
    merge_running();
}

std::uint64_t Store::bump_generation(off_t at) {
    std::uint64_t generation = 0;
    if (::pread(lock_fd_, &generation, sizeof generation, at) != static_cast<ssize_t>(sizeof generation)) generation = 0;
    ++generation;
    if (::pwrite(lock_fd_, &generation, sizeof generation, at) != static_cast<ssize_t>(sizeof generation)) {
        fail("cannot write", dir_ + "/" + LOCK_FILE, errno);
    }
    return generation;
}

void Store::write_file(const std::string& path, const std::string& text, bool sync) {
    if (text.size() > jsonutil::DEFAULT_MAX_BYTES) {
        throw std::runtime_error("simulated machine: the state would exceed what its reader accepts");
    }
    const std::string tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(++temp_counter_) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create", tmp, errno);
    try {
        write_all(fd, text, tmp);
        if (sync && ::fsync(fd) != 0) fail("cannot sync", tmp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot replace", path, err);
    }
    if (!sync) return;
    const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

void Store::persist_running() { persist_parts(false); }

void Store::persist() { persist_parts(true); }

// The running entries go to their own file (always) and the rest to machine.json (`machine`);
// the copy in memory holds them all again afterwards, failure or not.
void Store::persist_parts(bool machine) {
    running_ = split_running();
    try {
        if (machine) {
            write_file(state_path_, jsonutil::dump_state(state_), true);
            bump_generation(MACHINE_GENERATION);
            mark_ = mark_of(state_path_, MACHINE_GENERATION);
            ++writes_;
        }
        write_file(running_path_, jsonutil::dump_state(running_), false);
        bump_generation(RUNNING_GENERATION);
        running_mark_ = mark_of(running_path_, RUNNING_GENERATION);
    } catch (...) {
        merge_running();
        throw;
    }
    merge_running();
}

bool Store::open_or_create(const std::function<Json()>& create) {
    std::lock_guard guard(mutex_);
    lock();
    bool created = false;
    try {
        if (!mark_of(state_path_, MACHINE_GENERATION)) {
            state_ = create();
            persist();
            created = true;
        } else {
            refresh();
        }
    } catch (...) {
        mark_.reset();
        running_mark_.reset();
        unlock();
        throw;
    }
    unlock();
    return created;
}

void Store::run(const std::function<void(Json&, bool&)>& fn, bool running_only) {
    std::lock_guard guard(mutex_);
    const bool outer = depth_ == 0;
    if (outer) {
        lock();
        try {
            refresh();
        } catch (...) {
            mark_.reset();
            running_mark_.reset();
            unlock();
            throw;
        }
    }
    ++depth_;
    bool dirty = false;
    try {
        fn(state_, dirty);
        if (dirty) {
            if (running_only) {
                persist_running();
            } else {
                persist();
            }
        }
    } catch (...) {
        // A change cut short leaves the copy in memory unlike the files: read them again.
        // Failures before any change (a missing file, a refused write) keep the copy.
        if (dirty) {
            mark_.reset();
            running_mark_.reset();
        }
        --depth_;
        if (outer) unlock();
        throw;
    }
    --depth_;
    if (outer) unlock();
}

void Store::note_started(std::string what) {
    std::lock_guard guard(started_mutex_);
    started_.push_back(std::move(what));
}

std::vector<std::string> Store::started() const {
    std::lock_guard guard(started_mutex_);
    return started_;
}

}  // namespace velqora::platform::sim
