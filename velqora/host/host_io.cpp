/*
 * Creates, checks and removes folders through the error-code forms of std::filesystem, so that a
 * failed operation comes back as false.
 */
#include "velqora/host/host_io.hpp"

#include <system_error>

namespace velqora::host_io {

bool create_directories(const std::string& path, std::string* error) {
    const auto native = native_path(path);
    std::error_code ec;
    std::filesystem::create_directories(native, ec);
    // Success also needs a folder to be there afterwards, whether new or already present.
    if (!ec && std::filesystem::is_directory(native, ec)) return true;
    if (error) *error = ec ? ec.message() : std::string("não é uma pasta");
    return false;
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(native_path(path), ec);
}

bool remove_tree(const std::string& path) {
    std::error_code ec;
    // A path that does not exist is no error here and gives true.
    std::filesystem::remove_all(native_path(path), ec);
    return !ec;
}

}  // namespace velqora::host_io
