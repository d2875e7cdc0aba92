// Backend-independent parts of the HTTPS client.
#include "velqora/platform/http.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "velqora/base/text.hpp"

namespace velqora::platform {

// The switch has no default; the return after it only serves a value outside the enumerators.
// HttpError's constructor puts this name in front of its detail text, so the result must never be
// null.
const char* http_error_kind_name(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::invalid_url: return "invalid_url";
        case HttpErrorKind::network: return "network";
        case HttpErrorKind::tls: return "tls";
        case HttpErrorKind::timeout: return "timeout";
        case HttpErrorKind::protocol: return "protocol";
        case HttpErrorKind::too_large: return "too_large";
        case HttpErrorKind::unavailable: return "unavailable";
    }
    return "network";
}

HttpsUrl parse_https_url(const std::string& url) {
    const auto bad = [&](const char* why) { return HttpError(HttpErrorKind::invalid_url, why); };
    constexpr std::string_view SCHEME = "https://";
    if (url.size() < SCHEME.size()) throw bad("not an https address");
    if (!text::equal_fold_ascii(std::string_view(url).substr(0, SCHEME.size()), SCHEME)) {
        throw bad("not an https address");
    }
    // Runs before the address is split, so neither host nor target can hold a blank or line break.
    // The unsigned type matters: as a signed char, a byte above 0x7F would be negative and be
    // reported under the wrong comparison.
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F) throw bad("control, space or non-ASCII character");
    }
    if (url.find('#') != std::string::npos) throw bad("fragment");

    const std::size_t authority_start = SCHEME.size();
    // The authority ends at the first "/" or "?", so an "@" or ":" later in the path or query is
    // not taken for user information or a port.
    const std::size_t authority_end = url.find_first_of("/?", authority_start);
    const std::string authority = url.substr(authority_start, authority_end == std::string::npos
                                                                  ? std::string::npos
                                                                  : authority_end - authority_start);
    if (authority.find('@') != std::string::npos) throw bad("user information");

    HttpsUrl out;
    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        // A closing bracket at index 1 means "[]", an empty host.
        if (close == std::string::npos || close == 1) throw bad("IPv6 host");
        out.host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw bad("text after the IPv6 host");
            port_text = rest.substr(1);
            if (port_text.empty()) throw bad("empty port");
        }
    } else {
        // An IPv6 address without brackets is cut at its first colon: "fe80::1" leaves ":1" as the
        // port text, which the digit check below refuses.
        const auto colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) throw bad("empty port");
        }
        for (unsigned char c : out.host) {
            if (!(std::isalnum(c) || c == '-' || c == '.')) throw bad("host name");
        }
    }
    if (out.host.empty()) throw bad("no host");
    if (!port_text.empty()) {
        // At most five digits keeps std::stoul from overflowing or throwing; 99999 still gets
        // through here and is stopped by the range check.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) {
                return std::isdigit(c);
            })) {
            throw bad("port");
        }
        const unsigned port = static_cast<unsigned>(std::stoul(port_text));
        if (port == 0 || port > 65535) throw bad("port");
        out.port = port;
    }
    // Path and query; a query straight after the host gets its "/".
    std::string target = authority_end == std::string::npos ? std::string() : url.substr(authority_end);
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
    out.target = std::move(target);
    return out;
}

HttpsUrl check_request(const HttpRequest& request) {
    HttpsUrl url = parse_https_url(request.url);
    for (const auto& [name, value] : request.headers) {
        // A colon is refused in names only, since values may contain one.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            throw HttpError(HttpErrorKind::invalid_url, "header with a line break");
        }
    }
    return url;
}

}  // namespace velqora::platform
