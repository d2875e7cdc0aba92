/*
 * Keeps one chosen launcher as a small JSON record and later hands its path to the desktop shell.
 * Choosing and opening share one check, which turns a path into its path, size and modification
 * time. Choosing writes that result down; opening reads it back, runs the check again and goes on
 * only when all three values agree.
 */
#include "velqora/services/discovery/game_launcher.hpp"

#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/shell.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_launcher {

namespace {

// Looks at the file name alone, so a dot in a folder name does not count: "C:\a.exe\run" is
// refused, while "run.tar.EXE" passes because only the text from the last dot is folded and
// compared.
bool launcher_extension(const std::string& path) {
    const std::string name = platform::path::file_name(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = text::fold_ascii(std::string_view(name).substr(dot));
    return extension == ".exe" || extension == ".lnk";
}

}  // namespace

GameLauncher::GameLauncher(platform::Platform& platform, std::string record)
    : platform_(platform), record_(std::move(record)) {}

Json GameLauncher::checked(const Json& path) {
    if (!path.is_string()) throw AdjustmentError(std::string(WRONG_KIND));
    const std::string& text = path.get_ref<const std::string&>();
    // The text is judged before the disk is touched, so a path that is not local and absolute
    // never reaches the file system calls below.
    if (!minecraft_runtime::local_absolute(text) || !launcher_extension(text)) {
        throw AdjustmentError(std::string(WRONG_KIND));
    }
    auto& fs = platform_.fs();
    platform::FileStat st;
    try {
        storage::validate_chain(fs, text);
        st = fs.stat_nofollow(text);
    } catch (const platform::FsError&) {
        throw AdjustmentError(std::string(NOT_FOUND));
    }
    // The stat does not follow links, so a link in the last place shows up here as a reparse point
    // and is refused instead of being measured as its target.
    if (!st.exists || st.is_directory || st.is_reparse()) throw AdjustmentError(std::string(NOT_FOUND));
    return Json{{"path", text}, {"size", st.size}, {"mtime", st.modified_ns}};
}

Json GameLauncher::select(const Json& path) {
    const Json record = checked(path);
    // Never written larger than its reader takes: such a record could never be opened.
    if (jsonutil::dump_state(record).size() > MAX_RECORD_BYTES) throw AdjustmentError(std::string(WRONG_KIND));
    storage::atomic_write_json(platform_, record_, record);
    return Json{{"name", platform::path::file_name(record.at("path").get<std::string>())},
                {"message", std::string(CHOSEN)}};
}

Json GameLauncher::open() {
    auto& fs = platform_.fs();
    std::optional<Json> record;
    try {
        const platform::FileStat st = fs.stat_nofollow(record_);
        if (!st.exists) throw AdjustmentError(std::string(NONE_CHOSEN));
        if (st.is_directory || st.is_reparse() || st.size > MAX_RECORD_BYTES) throw AdjustmentError(std::string(CHANGED));
        record = storage::read_json_strict_optional(platform_, record_, jsonutil::ParseOptions{true, MAX_RECORD_BYTES, 16});
    } catch (const AdjustmentError& e) {
        // Inside this block only the "none chosen" refusal keeps its own sentence; any other
        // AdjustmentError, including one from the strict read, becomes CHANGED.
        if (e.what() == NONE_CHOSEN) throw;
        throw AdjustmentError(std::string(CHANGED));
    } catch (const std::exception&) {
        throw AdjustmentError(std::string(CHANGED));
    }
    if (!record) throw AdjustmentError(std::string(NONE_CHOSEN));
    if (!record->is_object() || !record->contains("path")) throw AdjustmentError(std::string(CHANGED));
    // Outside the try on purpose of the message: a launcher that has since vanished gives
    // NOT_FOUND from the check, not CHANGED.
    const Json fresh = checked(record->at("path"));
    for (const char* field : {"path", "size", "mtime"}) {
        // Whole numbers compare as whole numbers: 1.0 in an edited record is not the size 1.
        if (!record->contains(field) || !journal::same_value(record->at(field), fresh.at(field))) {
            throw AdjustmentError(std::string(CHANGED));
        }
    }
    using Open = platform::Shell::DesktopOpen;
    // A requested opening only means the shell took the request. Only the unsupported case becomes
    // a sentence for the user; the other two end in a runtime_error.
    switch (platform_.shell().open_as_desktop_user(fresh.at("path").get<std::string>())) {
        case Open::requested:
            return Json{{"message", std::string(OPENING)}};
        case Open::unsupported:
            throw AdjustmentError(std::string(WINDOWS_ONLY));
        case Open::no_desktop:
            throw std::runtime_error("no desktop shell to open the launcher as the signed-in user");
        case Open::failed:
            break;
    }
    throw std::runtime_error("the desktop shell did not take the launcher's opening");
}

}  // namespace velqora::services::game_launcher
