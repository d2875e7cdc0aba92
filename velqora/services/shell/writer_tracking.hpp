#pragma once
// The record of short-lived helper processes that can change the machine (Windows PowerShell,
// powercfg, bcdedit, netsh, sc and the program's own driver worker). While one runs it is written
// into a per-process file in the data folder; when the main program dies, the crash watcher reads
// that file and stops exactly those helpers - after proving that each is still the very process
// that was recorded - before it restores anything. Nothing else is ever stopped here. Changes of
// concurrent helpers are written in one batch (one read and one write of the file for every
// start and end queued meanwhile); a start returns only once the write that holds it is done.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/cleanup/process_identity.hpp"

namespace velqora::services {

inline constexpr std::size_t MAX_HELPER_RECORDS = 128;
// The largest record file cancel_owned reads; register never writes a larger one.
inline constexpr std::size_t MAX_HELPER_FILE_BYTES = 131072;
// How long cancel_owned waits for each stopped helper.
inline constexpr double HELPER_STOP_WAIT_SECONDS = 5.0;

// What register_helper recorded: the file and the record's key.
struct WriterToken {
    std::string file;  // full path of the record file
    std::uint32_t pid = 0;
    double created = 0.0;
};

class WriterTracking {
public:
    // The record files live in `data_dir`.
    WriterTracking(platform::Platform& platform, std::string data_dir);
    // The data folder of this process's environment.
    explicit WriterTracking(platform::Platform& platform);

    // Records the child `pid` when it is one of the helpers that may be recorded; nothing when it
    // is not, or when it has already ended. Raises AdjustmentError when its identity cannot be
    // read, when the record file is damaged, or when it is full.
    std::optional<WriterToken> register_helper(std::uint32_t pid);
    // Removes the token's record (the file too, with its last record); never fails.
    void unregister(const std::optional<WriterToken>& token) noexcept;
    // Stops the recorded helpers of the main process `pid` created at `created` (which has ended)
    // that still are the recorded processes, and deletes its file. Returns the ids it stopped.
    // Raises AdjustmentError, leaving the file in place, when the file cannot be trusted or a
    // helper would not end.
    std::vector<std::uint32_t> cancel_owned(std::uint32_t pid, double created);

    // "writers-<pid>-<creation in whole microseconds>.json".
    static std::string file_for(std::uint32_t pid, double created);
    // SHA-256 (lower-case hexadecimal) of the arguments as a compact JSON array with every
    // character outside ASCII escaped.
    static std::string fingerprint(const std::vector<std::string>& arguments);
    // Whether a process is one of the helpers that may be recorded and stopped.
    static bool may_record(const ProcessFacts& facts);

    const std::string& data_dir() const { return data_dir_; }
    std::string path_for(std::uint32_t pid, double created) const;

private:
    // Waits until every change queued for `file` so far is written, writing the queued batch
    // itself when no other thread is (`lock` holds the batches' mutex).
    void commit(std::unique_lock<std::mutex>& lock, const std::string& file);
    // One read and one write of `file` for a batch; each add's outcome by its key (empty: written).
    std::map<std::pair<std::uint32_t, double>, std::string> write_batch(
        const std::string& file, const std::vector<Json>& adds,
        const std::vector<std::pair<std::uint32_t, double>>& removes);

    platform::Platform& platform_;
    std::string data_dir_;
};

// Internals shared with the tests: the digest and the JSON form it is taken of.
namespace writer_tracking_detail {
std::string sha256_hex(std::string_view bytes);
// json.dumps(list, separators=(",", ":")) of Python, ensure_ascii on.
std::string ascii_json_array(const std::vector<std::string>& items);
}  // namespace writer_tracking_detail

}  // namespace velqora::services
