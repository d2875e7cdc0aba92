// The system's open-file dialog: the common item dialog (IFileOpenDialog, or its folder pick),
// shown without an owner on a thread of its own that enters a single-threaded COM apartment, as
// the dialog needs, whatever apartment the calling thread is in. Only file-system items are offered, a link is
// handed over as itself (never its target), and the dialog neither changes the working folder
// nor adds the choice to the recent items.
#include <windows.h>
#include <shobjidl.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace {

template <class T>
using Owned = win32::ComOwned<T>;

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        throw std::runtime_error(std::string(what) + " failed: " +
                                 win32::error_text(static_cast<DWORD>(hr)));
    }
}

std::wstring wide(const std::string& text) {
    auto w = win32::to_wide(text);
    if (!w) throw std::runtime_error("a dialog text the system cannot hold");
    return *w;
}

std::string path_of(IShellItem* item) {
    wchar_t* path = nullptr;
    check(item->GetDisplayName(SIGDN_FILESYSPATH, &path), "IShellItem::GetDisplayName");
    std::string out = win32::to_utf8(path);
    CoTaskMemFree(path);
    return out;
}

std::vector<std::string> show(const OpenFileRequest& request) {
    win32::ComScope com;
    Owned<IFileOpenDialog> dialog;
    check(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                           dialog.out_void()),
          "CoCreateInstance(FileOpenDialog)");
    FILEOPENDIALOGOPTIONS options = 0;
    check(dialog->GetOptions(&options), "IFileOpenDialog::GetOptions");
    options |= FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_NODEREFERENCELINKS |
               FOS_NOCHANGEDIR | FOS_DONTADDTORECENT;
    if (request.multiple) options |= FOS_ALLOWMULTISELECT;
    if (request.folder) options |= FOS_PICKFOLDERS;
    check(dialog->SetOptions(options), "IFileOpenDialog::SetOptions");

    std::wstring patterns;
    for (const auto& p : request.patterns) {
        if (!patterns.empty()) patterns += L";";
        patterns += wide(p);
    }
    const std::wstring label = wide(request.filter_label);
    if (!patterns.empty() && !request.folder) {
        const COMDLG_FILTERSPEC spec{label.c_str(), patterns.c_str()};
        check(dialog->SetFileTypes(1, &spec), "IFileOpenDialog::SetFileTypes");
    }

    const HRESULT shown = dialog->Show(nullptr);
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return {};
    check(shown, "IFileOpenDialog::Show");

    Owned<IShellItemArray> items;
    check(dialog->GetResults(items.out()), "IFileOpenDialog::GetResults");
    DWORD count = 0;
    check(items->GetCount(&count), "IShellItemArray::GetCount");
    std::vector<std::string> out;
    for (DWORD i = 0; i < count; ++i) {
        Owned<IShellItem> item;
        check(items->GetItemAt(i, item.out()), "IShellItemArray::GetItemAt");
        out.push_back(path_of(item.operator->()));
    }
    return out;
}

class Win32FileDialogs final : public FileDialogs {
public:
    bool available() override { return true; }

    std::vector<std::string> open_files(const OpenFileRequest& request) override {
        std::vector<std::string> chosen;
        std::exception_ptr failure;
        std::thread dialog_thread([&] {
            try {
                chosen = show(request);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        dialog_thread.join();
        if (failure) std::rethrow_exception(failure);
        return chosen;
    }
};

}  // namespace

std::unique_ptr<FileDialogs> win32::new_file_dialogs() { return std::make_unique<Win32FileDialogs>(); }

}  // namespace velqora::platform
