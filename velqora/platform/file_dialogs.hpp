#pragma once
// The system's open-file dialog, shown for the user of the window: one file type (its label and
// patterns) and one or several files. The program only ever learns the paths the user chose; a
// caller checks them as it would any path it did not choose itself.
#include <string>
#include <vector>

namespace velqora::platform {

struct OpenFileRequest {
    // The file type as the dialog lists it, such as "Relatório LatencyMon (*.txt)".
    std::string filter_label;
    // The name patterns of that type, such as {"*.txt"}; the dialog shows only those files,
    // though the user can still type another name.
    std::vector<std::string> patterns;
    bool multiple = false;
    // A folder instead of files: the dialog lists folders only and ignores the file type.
    bool folder = false;
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Whether this machine can show the dialog at all.
    virtual bool available() = 0;
    // Shows the dialog without an owner window and waits for it to close: the chosen paths, in
    // the dialog's order; empty when the user cancelled. Fails with std::runtime_error when it
    // could not be shown or its answer could not be read.
    virtual std::vector<std::string> open_files(const OpenFileRequest& request) = 0;
};

// Platform::file_dialogs(): the common item dialog on Windows; on the simulated machine the
// state's scripted answers; elsewhere none.

}  // namespace velqora::platform
