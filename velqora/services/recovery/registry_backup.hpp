#pragma once
// A `.reg` safety copy of the registry key that holds a user adjustment's value, made before the
// journal writes that value. Restoration never imports it: the file is for manual use only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::registry_backup {

inline constexpr const char* FOLDER = "registry_backups";
inline constexpr std::uint64_t MAX_BYTES = 8388608;
inline constexpr double EXPORT_TIMEOUT_SECONDS = 12.0;
inline constexpr const char* HEADER = "Windows Registry Editor Version 5.00";
inline constexpr const char* LOCAL_MACHINE = "HKEY_LOCAL_MACHINE";
inline constexpr const char* CURRENT_USER = "HKEY_CURRENT_USER";

struct Scope {
    std::string hive;  // "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER"
    std::string path;  // key path below the hive
    std::string value;  // value name
};

struct Backup {
    std::string file;    // full path
    std::string sha256;  // lower-case hexadecimal digest of the file's bytes
    bool key_existed = false;
};

// {"file", "sha256", "key_existed"}, the form a journal record keeps.
Json to_json(const Backup& backup);

// The key and value an adjustment name writes; nothing for a name that gets no backup.
std::optional<Scope> scope(const std::string& name);

// One table that scope() consults: the scope of a name the table owns, else nothing.
using ScopeSource = std::function<std::optional<Scope>(const std::string& name)>;
// The tables in the order scope() asks them; the first that knows a name decides.
const std::vector<ScopeSource>& scope_sources();
// A source over a backend module's own lookup of (key path, value name) by adjustment name, all
// in one hive: how each backend table joins the list with one line.
ScopeSource hive_source(std::string hive,
                        std::function<std::optional<std::pair<std::string, std::string>>(const std::string&)> lookup);

// The `.reg` text that deletes the value when imported (what the backup holds when the key did
// not exist), as the UTF-16LE bytes with byte-order mark that the file holds.
std::string deletion_file(const Scope& scope);

// Runs a Windows tool (argv[0] an absolute path) with a time-out and the console's code page.
// Throws when the tool could not be started or ran past its time-out.
using Runner = std::function<winutil::CommandResult(const std::vector<std::string>& argv, double timeout_seconds)>;

// Exports the scope of `name` into `<directory>\<record_id>.reg` and proves the file is an export of
// that key. Nothing when the name has no scope. `registry` and `run` default to the platform's
// registry and run_command. Every failure raises AdjustmentError; the caller then blocks the write.
std::optional<Backup> export_key(platform::Platform& platform, const std::string& name, const std::string& record_id,
                                 const std::string& directory, platform::Registry* registry = nullptr,
                                 Runner run = {});

}  // namespace velqora::services::registry_backup
