#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velqora {

// The one error whose text the user reads: a complete Brazilian-Portuguese sentence.
// `uncertain` marks a Windows operation whose outcome was not confirmed, so a journal must keep
// its record open for restoration instead of closing it as unchanged.
class AdjustmentError : public std::runtime_error {
public:
    explicit AdjustmentError(const std::string& sentence, bool uncertain = false)
        : std::runtime_error(sentence), uncertain_(uncertain) {}
    bool uncertain() const noexcept { return uncertain_; }

private:
    bool uncertain_;
};

// A Windows call that failed with `code` (GetLastError, an LSTATUS or an HRESULT).
class WindowsError : public std::system_error {
public:
    WindowsError(std::int64_t code, const std::string& what)
        : std::system_error(static_cast<int>(code), std::system_category(), what), winerror_(code) {}
    std::int64_t winerror() const noexcept { return winerror_; }

private:
    std::int64_t winerror_;
};

}  // namespace velqora
