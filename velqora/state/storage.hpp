#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::storage {

// Largest state file any reader here accepts; writers never write more.
inline constexpr std::size_t MAX_STATE_BYTES = jsonutil::DEFAULT_MAX_BYTES;

// Creates the data folder and its logs folder, parents included.
void ensure_user_dirs(platform::Platform& p, const std::string& data_dir, const std::string& logs_dir);

// Atomic writes: exclusive temporary file beside the target ("<name>.<8 random>.tmp"), write,
// flush and sync, checkpoint "storage.before_replace", rename over the target. On failure the
// temporary file is removed and the error passed on; the target keeps its previous complete
// content. Content larger than the limit (MAX_STATE_BYTES unless a caller that is not writing a
// state file says otherwise) is refused with InternalError before anything is touched, and so are
// text that is not UTF-8 and JSON values that have no state-file form (see dump_state).
void atomic_write_bytes(platform::Platform& p, const std::string& path, std::string_view bytes,
                        std::size_t max_bytes = MAX_STATE_BYTES);
void atomic_write_text(platform::Platform& p, const std::string& path, std::string_view text);
void atomic_write_json(platform::Platform& p, const std::string& path, const Json& value);

// ok: parsed; missing: no such file (silent); set_aside: the content could not be parsed and the
// file now carries its ".corrupt-" name; unreadable: the file could not be read (access denied,
// sharing violation, other I/O error) or could not be set aside, and is still in its place.
enum class [[nodiscard]] ReadStatus { ok, missing, set_aside, unreadable };

// Tolerant read: the parsed content, or `fallback` when the file is missing, unparsable (then set
// aside as "<name>.corrupt-<unix seconds>", "-2", "-3"... on a clash, never replacing anything) or
// unreadable (then left where it is, since an I/O error says nothing about the content).
// Unparsable: invalid JSON or UTF-8, a byte-order mark, larger than `max_bytes`, or - when the
// fallback is an object or an array - a top-level value of another type. Duplicate keys are
// accepted here, the last one wins. The content is not validated further.
Json read_json(platform::Platform& p, const std::string& path, const Json& fallback, ReadStatus* status = nullptr,
               std::size_t max_bytes = MAX_STATE_BYTES);

// What the strict read found: the file system refused the read (access denied, sharing
// violation, another I/O error); the content is no JSON the reader accepts (syntax, UTF-8, a
// byte-order mark, a repeated key, too deep or too large); or it is JSON of another top-level
// type than the fallback's.
enum class StateFileErrorKind { unreadable, unparsable, wrong_type };

// Raised by the strict read; the file is left exactly as it is.
class StateFileError : public std::runtime_error {
public:
    StateFileError(std::string path, StateFileErrorKind kind, std::string kind_name, const std::string& detail);
    const std::string& path() const noexcept { return path_; }
    StateFileErrorKind kind() const noexcept { return kind_; }
    // The name the logs give it: "TypeError", the parse failure's name ("JSONDecodeError",
    // "DuplicateKey"...) or the file-system error's ("PermissionError"...).
    const std::string& kind_name() const noexcept { return kind_name_; }

private:
    std::string path_;
    StateFileErrorKind kind_;
    std::string kind_name_;
};

// Strict read for journals and records: the parsed content, `fallback` only when the file is
// missing; anything else raises StateFileError and leaves the file untouched. Stricter than the
// tolerant read in one more way: a repeated key refuses the file, since the one writer never
// produces one.
Json read_json_strict(platform::Platform& p, const std::string& path, const Json& fallback,
                      std::size_t max_bytes = MAX_STATE_BYTES);
// The strict read with its parse options given (their `max_bytes` bounds the file): nothing when
// the file is missing, whatever JSON value it holds otherwise (its type is the caller's to check).
// For a file whose form lets a repeated key stand (`reject_duplicates` false: the last one counts).
std::optional<Json> read_json_strict_optional(platform::Platform& p, const std::string& path,
                                              const jsonutil::ParseOptions& options);

// Deletes "*.tmp" files directly inside `folder`; returns how many were deleted.
int cleanup_stale_tmp(platform::Platform& p, const std::string& folder);

// The path guard: every ancestor and the path itself, without following links; a link or a
// reparse point anywhere raises AdjustmentError, a missing part raises FsError(not_found).
void validate_chain(platform::FileSystem& fs, const std::string& path);

// The comparison key of a path (absolute, "." and ".." removed, separators folded; Windows paths
// in lower case with backslashes). Never touches the disk.
std::string normal_path(std::string_view path, std::string_view current_directory = {});

}  // namespace velqora::storage
