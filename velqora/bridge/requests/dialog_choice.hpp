#pragma once
// The one path a request asks the user for through the window's open-file dialog (a file or,
// with `folder`, a folder). The dialog's answer is what the user typed or picked: the caller
// checks it as any path it did not choose itself.
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/file_dialogs.hpp"

namespace velqora {

// The chosen path; nothing when the user cancelled. RefusalError `without_window` when there is
// no window or it could not show the dialog, `invalid` for any answer but one non-empty path.
inline std::optional<std::string> one_chosen_path(DesktopAPI& api, const platform::OpenFileRequest& request,
                                                  const char* without_window, const char* invalid) {
    std::optional<std::vector<std::string>> chosen;
    try {
        chosen = api.choose_files(request);
    } catch (const std::exception&) {
        throw RefusalError(without_window);
    }
    if (!chosen) throw RefusalError(without_window);
    if (chosen->empty()) return std::nullopt;
    if (chosen->size() != 1 || chosen->front().empty()) throw RefusalError(invalid);
    return chosen->front();
}

}  // namespace velqora
