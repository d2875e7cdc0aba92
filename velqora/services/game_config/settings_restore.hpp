#pragma once
// The key-by-key restoration shared by the settings adapters that keep one record per journal
// (Minecraft's options.txt, its Sodium options, Roblox's saved preferences): each chosen key that
// still holds the applied value (or any value, with conflicts overridden while the file still has
// the reviewed hash) gets its original back under compare-and-swap, a key back at its original
// closes without a write, and any other key stays pending as a conflict. The adapter brings what
// differs: its file, parser, comparison, writer, journal and sentences.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::settings_restore {

// The adapter's own sentences.
struct Sentences {
    std::string_view close_first;     // refusal while the game runs
    std::string_view review_changed;  // override without the reviewed hash
    std::string_view changed_during;  // the game started or the file changed before the write
    std::string_view unconfirmed;     // the read-back differs
    std::string_view restored;        // message of the done row
};

struct Adapter {
    std::string title;  // of the done row, and of the one failed row of a refusal
    Sentences sentences;
    // The validated record, or nothing; a restored one has nothing left to restore.
    std::function<std::optional<Json>()> read_record;
    std::function<bool()> running;
    // The usable settings file, and its bytes now.
    std::function<std::string()> file;
    std::function<std::string(const std::string& file)> read;
    // Key → value of a file's bytes; a key absent or null there has no value.
    std::function<Json(std::string_view bytes)> values;
    std::function<bool(const std::string& key, const Json& left, const Json& right)> equal;
    // The current bytes with `writes` (key → original value) in; `original` is the record's
    // original file.
    std::function<std::string(const std::string& bytes, const Json& writes, const std::string& original)> replace;
    // The journal's closing checkpoint, and the write of the record with its keys marked.
    std::function<void()> closing;
    std::function<void(const Json& record)> write_record;
    // The failed row of a key left in conflict.
    std::function<Json(const std::string& key)> conflict_row;
};

// Result rows; a refusal or a file error is one failed row with its text, never raised.
Json restore(platform::Platform& platform, const Adapter& adapter, const Json& selected, bool override_conflicts,
             const std::optional<std::string>& expected_hash);

}  // namespace velqora::services::settings_restore
