#pragma once
// The user's Documents, Saved Games, Desktop and Downloads folders as Windows knows them, so that
// a folder the user moved or redirected (OneDrive, another drive) is found where it is.
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora::services::known_folders {

// Windows could not say where the folder is. Callers treat it as a folder that is not available.
class FolderUnavailable : public AdjustmentError {
public:
    using AdjustmentError::AdjustmentError;
};

// `name` is one of "documents", "saved_games", "desktop", "downloads"; any other name is refused
// with RefusalError("Pasta não permitida.").
std::string folder(platform::FileSystem& fs, const std::string& name);

}  // namespace velqora::services::known_folders
