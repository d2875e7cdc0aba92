#pragma once
// The machine state: one JSON file in the machine folder, shared by every process of a run.
// Each operation takes an exclusive lock on the folder's lock file, reloads the state only when
// another process wrote it since, and writes it back atomically when it changed.
//
// The simulated programs while they run (the process table's entries marked
// "simulated_program", and the next id they take) live in a small file of their own,
// running.json, so that a helper's start and end rewrite only that file, and without a sync:
// like Windows' process table, it does not outlive the machine. Callers see one state: the
// running entries are part of state["processes"].
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora::platform::sim {

inline constexpr const char* STATE_FILE = "machine.json";
inline constexpr const char* LOCK_FILE = "machine.lock";
inline constexpr const char* RUNNING_FILE = "running.json";

class Store {
public:
    // Creates the folder when missing and opens its lock file. Throws std::runtime_error.
    explicit Store(std::string machine_dir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& dir() const { return dir_; }

    // Under the lock: when the folder holds no state yet, `create` builds it (and whatever it
    // needs on disk) and it is written. Returns true when this call created the machine.
    bool open_or_create(const std::function<Json()>& create);

    // Runs fn(state, dirty) under the lock; setting `dirty` writes the state before the lock is
    // released. `fn` sets `dirty` before it changes anything: when it throws after that, nothing
    // is written and the state is read again next time; when it throws with `dirty` unset, the
    // state in memory is taken to be untouched.
    template <class F>
    auto with_state(F&& fn) {
        using R = std::invoke_result_t<F&, Json&, bool&>;
        if constexpr (std::is_void_v<R>) {
            run([&](Json& s, bool& d) { fn(s, d); });
        } else {
            std::optional<R> out;
            run([&](Json& s, bool& d) { out.emplace(fn(s, d)); });
            return std::move(*out);
        }
    }

    // Like with_state, for a change of the running simulated programs only (their entries and
    // the next id): setting `dirty` writes running.json alone.
    template <class F>
    auto with_running(F&& fn) {
        using R = std::invoke_result_t<F&, Json&, bool&>;
        if constexpr (std::is_void_v<R>) {
            run([&](Json& s, bool& d) { fn(s, d); }, true);
        } else {
            std::optional<R> out;
            run([&](Json& s, bool& d) { out.emplace(fn(s, d)); }, true);
            return std::move(*out);
        }
    }

    // How many times machine.json was written by this object.
    std::uint64_t writes() const { return writes_.load(); }

    // How many times the state was read from the disk by this object (to check the cache).
    std::uint64_t loads() const { return loads_.load(); }

    // The simulated programs this object started, in start order: "script:<name>" for a
    // PowerShell helper, the program's file name for a tool (what benchmarks and tests count).
    void note_started(std::string what);
    std::vector<std::string> started() const;

private:
    struct FileMark {
        std::uint64_t generation = 0;
        std::uint64_t inode = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t size = -1;
        bool operator==(const FileMark&) const = default;
    };

    void run(const std::function<void(Json&, bool&)>& fn, bool running_only = false);
    void lock();
    void unlock();
    std::optional<FileMark> mark_of(const std::string& path, off_t generation_at);
    void refresh();
    void persist();
    void persist_running();
    void persist_parts(bool machine);
    void write_file(const std::string& path, const std::string& text, bool sync);
    std::uint64_t bump_generation(off_t at);
    // The running entries moved out of the state's table into `running_`, and back.
    Json split_running();
    void merge_running();

    std::string dir_;
    std::string state_path_;
    int lock_fd_ = -1;
    std::recursive_mutex mutex_;  // threads of this process; the file lock serves other processes
    int depth_ = 0;               // nested with_state calls of one thread share one lock
    std::string running_path_;
    Json state_;
    Json running_ = Json::object();  // {"next_tool_pid": n, "processes": [...]}, as last read or written
    std::optional<FileMark> mark_;
    std::optional<FileMark> running_mark_;
    std::atomic<std::uint64_t> writes_{0};
    std::atomic<std::uint64_t> loads_{0};
    mutable std::mutex started_mutex_;
    std::vector<std::string> started_;
    std::uint64_t temp_counter_ = 0;
};

}  // namespace velqora::platform::sim
