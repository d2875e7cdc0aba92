#pragma once
#include <stdexcept>
#include <string>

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

}  // namespace velqora
