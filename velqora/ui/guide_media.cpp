#include "velqora/ui/guide_media.hpp"

#include "velqora/base/text.hpp"

namespace velqora::guide_media {

namespace {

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
    const std::string trimmed = text::trim_ascii(candidate);
    const std::string_view url = trimmed;
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 32) return {};
    }
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || !text::equal_fold_ascii(url.substr(0, colon), "https")) return {};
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
