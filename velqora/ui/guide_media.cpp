#include "velqora/ui/guide_media.hpp"

#include <cctype>

namespace velqora::guide_media {

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

std::string_view strip(std::string_view s) {
    const auto first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(BLANKS);
    return s.substr(first, last - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The host of an authority without user information: "[v6]" or "name", a port cut off.
std::string_view host_of(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        return authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string tutorial_url() { return tutorial_url(FULL_TUTORIAL_URL); }

std::string tutorial_url(std::string_view candidate) {
    const std::string_view url = strip(candidate);
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 32) return {};
    }
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || !iequals(url.substr(0, colon), "https")) return {};
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return {};
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Any user information, even an empty one, is refused: the address is shown to the user.
    if (authority.find('@') != std::string_view::npos) return {};
    if (host_of(authority).empty()) return {};
    return std::string(url);
}

}  // namespace velqora::guide_media
