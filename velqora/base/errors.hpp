#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velqora {

// The errors come in two kinds. A user error's text is a complete Brazilian-Portuguese sentence
// that the bridge shows unchanged. Anything else - an InternalError above all - is logged with its
// context and answered with the generic sentence, so that no internal text ever reaches the page.
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& sentence) : std::runtime_error(sentence) {}
};

// A Windows operation that failed or was not done. `uncertain` marks one whose outcome was not
// confirmed, so a journal must keep its record open for restoration instead of closing it as
// unchanged.
class AdjustmentError : public UserError {
public:
    explicit AdjustmentError(const std::string& sentence, bool uncertain = false)
        : UserError(sentence), uncertain_(uncertain) {}
    bool uncertain() const noexcept { return uncertain_; }

private:
    bool uncertain_;
};

// A value that was refused: an argument, a setting, a file name, a command line.
class RefusalError : public UserError {
public:
    using UserError::UserError;
};

// A broken expectation inside the program (a malformed machine image, a value the writer cannot
// write, a call made without what it needs). Its text is for the log.
class InternalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
