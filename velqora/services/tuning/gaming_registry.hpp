#pragma once
// Four machine-wide gaming experiments in HKEY_LOCAL_MACHINE (foreground scheduling, the MMCSS
// priority of games, hardware-accelerated GPU scheduling and multiplane overlay off), each a
// REG_DWORD that only moves between the value found and the row's one target. They are offered
// only after an explicit review of the machine (a DirectX diagnostic report of its graphics
// adapters) at most 300 s old; restoring never needs one. Writes run in a hidden elevated helper
// behind the managed-machine prelude, whose compare-and-set writes only while the value is still
// the one read before and never creates a key.
//
// This is a backend of the user-adjustment journal: the dispatcher sends support, read and write
// of these names here; the journal keeps the originals. The review is state of this module for
// the life of the process (one at a time, behind a re-entrant lock).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::gaming_registry {

enum class ValueKind { dword, string };

// HKEY_LOCAL_MACHINE\<path> value `name` through the 64-bit view: a whole number for a REG_DWORD
// (kind dword), the text of a REG_SZ (kind string), null when the key or the value does not
// exist. AdjustmentError off Windows, for a value stored with any other type, and for every other
// read failure.
Json read_value(platform::Platform& platform, const std::string& path, const std::string& name, ValueKind kind);

struct Field {
    std::string name;
    std::string path;   // under HKLM
    std::string value;  // the REG_DWORD's name
    std::int64_t target = 0;
    Json values;        // accepted stored values; null stands for absent
};

// The four rows, in catalogue order.
const std::vector<Field>& FIELDS();
const Field* field(std::string_view name);

struct Spec {
    std::string name;
    Json row;
};
// The rows as the journal, the dispatcher and the page see them.
const std::vector<Spec>& SPECS();

inline constexpr std::size_t MAX_REPORT_BYTES = 4194304;
inline constexpr std::size_t MAX_ADAPTERS = 16;
inline constexpr std::size_t MAX_CARD_NAME = 200;
inline constexpr double DXDIAG_TIMEOUT_SECONDS = 35.0;
inline constexpr double REVIEW_SECONDS = 300.0;
inline constexpr const char* SCRIPT_NAME = "gaming_registry.compare_and_set";
inline constexpr const char* REPORT_NAME = "diagnostic.xml";
inline constexpr const char* FOLDER_PREFIX = "velqora-gpu-";

// One graphics adapter of a diagnostic report.
struct Adapter {
    std::string name;          // CardName, trimmed, at most 200 characters
    std::string support;       // "stable", "alwayson", "alwaysoff" or "unknown"
    std::optional<bool> enabled;  // nothing when the report does not say

    bool operator==(const Adapter&) const = default;
};
Json to_json(const Adapter& adapter);

// The current value of a row: a whole number among its accepted values, or null for absent.
Json read(platform::Platform& platform, const std::string& name);

// The adapters of a DxDiag XML report (UTF-16 by its byte-order mark, else UTF-8). AdjustmentError
// for a report over 4 MiB or that declares a document type or an entity, one that cannot be read
// as a DxDiag document, and one without 1 to 16 display devices.
std::vector<Adapter> parse_dxdiag(std::string_view data);

// A fresh report from dxdiag.exe (System32, 35 s) written into a new private folder under the
// program's ProgramData folder and read only through the path guard; empty on any failure. Only
// the report file and that folder are removed afterwards.
std::vector<Adapter> dxdiag(platform::Platform& platform);

// Opens a new review: `symptoms` must be a boolean (the user confirmed composition symptoms),
// the Windows client must be supported and unmanaged, `recall_delete` opens or closes the Recall
// consent. {adapters, limits, message}.
Json review(platform::Platform& platform, const Json& symptoms, const Json& recall_delete = Json(false));

// Nothing, or AdjustmentError with the sentence of the first condition that does not hold.
// Restoring (`applying` false) checks only the Windows context; applying needs a review at most
// 300 s old, and `refresh` checks HAGS against a fresh report instead of the review's.
void support(platform::Platform& platform, const std::string& name, bool applying = true, bool refresh = false);

// The helper that moves one row from `expected` to `target` (null or accepted whole numbers, one
// of them the row's target): the managed-machine prelude and the compare-and-set body, with the
// row's path, value name and both values in the data literal.
platform::ScriptRequest script_for(const std::string& name, const Json& expected, const Json& target);

// Forgets the review, then closes the Recall consent.
void clear_review();

// One row per SPECS row, in order, for the names not in `pending`: support and the current value.
Json analyze(platform::Platform& platform, const std::vector<std::string>& pending = {});

class Writer {
public:
    // Its own launcher (one helper at a time) and lock; `tracking` defaults to this process's
    // helper records.
    explicit Writer(platform::Platform& platform);
    Writer(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Brings the row to `target` (the row's target, or a recorded original when restoring);
    // nothing is started when it is already there. The caller's journal recorded the original.
    void write(const std::string& name, const Json& target);

    CapturePermissions& launcher() { return launcher_; }

private:
    platform::Platform& platform_;
    std::unique_ptr<WriterTracking> owned_tracking_;
    CapturePermissions launcher_;
    std::recursive_mutex lock_;
};

}  // namespace velqora::services::gaming_registry
