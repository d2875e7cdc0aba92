// The HTTPS client on Windows: WinHTTP, with the system's proxy settings and trust store.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>

#include "velqora/platform/http.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace {

using win32::error_text;
using win32::to_utf8;
using win32::to_wide;

// The deleter lets every WinHTTP handle live in a unique_ptr, so a throw from any step still
// closes what was opened. In get() the locals go in reverse order: request, connection, then
// session.
struct InternetCloser {
    void operator()(void* h) const {
        if (h) WinHttpCloseHandle(h);
    }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// Sorts WinHTTP's codes into the four kinds used here. Whatever is not listed, such as a failed
// name lookup or a refused connection, counts as network.
HttpErrorKind kind_of(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT: return HttpErrorKind::timeout;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        case ERROR_WINHTTP_INVALID_HEADER:
            return HttpErrorKind::protocol;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return HttpErrorKind::tls;
        default: return HttpErrorKind::network;
    }
}

// Call it straight after the failing WinHTTP call: the error code is read first, before the string
// work below or the closing of handles can replace it.
[[noreturn]] void fail(const char* step) {
    const DWORD error = GetLastError();
    throw HttpError(kind_of(error), std::string(step) + ": " + error_text(error));
}

// Header names and values pass through here as well as host and target, so text that cannot be
// converted is reported as invalid_url for them too.
std::wstring wide(const std::string& s) {
    auto w = to_wide(s);
    if (!w) throw HttpError(HttpErrorKind::invalid_url, "not valid text");
    return *w;
}

// Holds no state: each get() opens its own session, connection and request and blocks until the
// body is read, so nothing carries over from one call to the next.
class WinHttps : public Http {
public:
    HttpResponse get(const HttpRequest& request) override {
        const HttpsUrl url = check_request(request);
        // Taken before the session is opened, so connecting, sending and waiting for headers all
        // use up the budget that the read loop checks.
        const ULONGLONG started = GetTickCount64();
        const double seconds = request.timeout_seconds > 0 ? request.timeout_seconds : 0.0;
        const ULONGLONG budget_ms = static_cast<ULONGLONG>(seconds * 1000.0);
        // WinHTTP's own time-outs are per step; with a step limit each step gets that instead.
        ULONGLONG per_step_ms = budget_ms;
        // The step limit can only shorten a step. With a 30 s timeout, a limit of 10 s gives 10000
        // ms per step, while a limit of 60 s leaves 30000.
        if (request.step_timeout_seconds > 0) {
            const auto limit = static_cast<ULONGLONG>(request.step_timeout_seconds * 1000.0);
            if (limit < per_step_ms) per_step_ms = limit;
        }
        // WinHTTP takes 0 as "no time-out", so an empty budget becomes 1 ms; the upper bound keeps
        // the value within an int.
        const int step_ms =
            static_cast<int>(per_step_ms > 0x7fffffffULL ? 0x7fffffff : (per_step_ms ? per_step_ms : 1));

        Internet session(WinHttpOpen(L"Velqora-Desktop", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) {
            // Before Windows 8.1 the automatic proxy type does not exist.
            session.reset(WinHttpOpen(L"Velqora-Desktop", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
        }
        if (!session) fail("open");
        if (!WinHttpSetTimeouts(session.get(), step_ms, step_ms, step_ms, step_ms)) fail("timeouts");
        // Systems that do not know the TLS 1.3 flag refuse the whole option, hence the second try
        // with 1.2 alone. Nothing older than 1.2 is enabled either way.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
                fail("protocols");
            }
        }

        // No traffic yet: this only records host and port. An unreachable server shows up later,
        // as a failure of the "send" step.
        Internet connection(WinHttpConnect(session.get(), wide(url.host).c_str(),
                                           static_cast<INTERNET_PORT>(url.port), 0));
        if (!connection) fail("connect");
        Internet req(WinHttpOpenRequest(connection.get(), L"GET", wide(url.target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
        if (!req) fail("request");
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy))) fail("redirects");
        // Redirect and authentication answers therefore come back to the caller as plain statuses,
        // such as 302 or 401, with their headers.
        DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
        if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features))) fail("features");

        std::wstring headers;
        for (const auto& [name, value] : request.headers) headers += wide(name) + L": " + wide(value) + L"\r\n";
        // A length of -1 makes WinHTTP measure the zero-terminated header block itself; without
        // headers, the null constant has to go with a length of 0.
        if (!WinHttpSendRequest(req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
            fail("send");
        }
        if (!WinHttpReceiveResponse(req.get(), nullptr)) fail("receive");

        HttpResponse out;
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            fail("status");
        }
        out.status = static_cast<int>(status);

        DWORD raw_size = 0;
        // Meant to fail: with no buffer it only reports the size needed, in bytes. Missing or
        // oversized headers (64 KiB or more) are not an error; the response then simply has none.
        WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &raw_size,
                            WINHTTP_NO_HEADER_INDEX);
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && raw_size > 0 && raw_size < (64u << 10)) {
            std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
            if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                    &raw_size, WINHTTP_NO_HEADER_INDEX)) {
                // After success raw_size holds the bytes written without the terminator, so this
                // cuts the spare characters off.
                raw.resize(raw_size / sizeof(wchar_t));
                const std::string text = to_utf8(raw);
                std::size_t pos = text.find("\r\n");  // the status line comes first
                // Each turn starts at the line break before a header. For "HTTP/1.1 200 OK", "A:
                // b" and an empty line, pos goes 15, 21, 23 and stops there, as 23 + 2 reaches the
                // size of 25.
                while (pos != std::string::npos && pos + 2 < text.size()) {
                    const std::size_t start = pos + 2;
                    const std::size_t end = text.find("\r\n", start);
                    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
                    const auto colon = line.find(':');
                    if (colon != std::string::npos) {
                        // Only the first colon separates, so a value may contain more of them.
                        // Repeated names stay separate entries, in the order received.
                        std::size_t v = colon + 1;
                        while (v < line.size() && line[v] == ' ') ++v;
                        out.headers.emplace_back(line.substr(0, colon), line.substr(v));
                    }
                    pos = end;
                }
            }
        }

        // Pieces of at most chunk_bytes: handed to on_body when there is one, else kept.
        std::string buffer(request.on_body ? (request.chunk_bytes ? request.chunk_bytes : 1) : 8192, '\0');
        std::size_t total = 0;
        for (;;) {
            if (GetTickCount64() - started > budget_ms) throw HttpError(HttpErrorKind::timeout, "read");
            DWORD filled = 0;
            // WinHttpReadData may answer less than asked before the end: fill the piece first.
            while (filled < buffer.size()) {
                DWORD read = 0;
                if (!WinHttpReadData(req.get(), buffer.data() + filled, static_cast<DWORD>(buffer.size() - filled),
                                     &read)) {
                    fail("read");
                }
                // Zero bytes read means the end of the body; a piece already begun is still
                // delivered below, shorter than the others.
                if (read == 0) break;
                filled += read;
                if (!request.on_body) break;
            }
            if (filled == 0) break;
            total += filled;
            // Checked before the piece is delivered, so on_body never receives the one that
            // crosses the limit. A body of exactly max_body_bytes passes.
            if (total > request.max_body_bytes) throw HttpError(HttpErrorKind::too_large, "body");
            if (request.on_body) {
                // The view points into the buffer that the next piece overwrites, so on_body must
                // copy whatever it wants to keep.
                request.on_body(std::string_view(buffer.data(), filled));
            } else {
                out.body.append(buffer.data(), filled);
            }
        }
        return out;
    }
};

}  // namespace

// The system's store decides trust here; extra authorities are for the other build's tests.
std::unique_ptr<Http> make_https_client(const HttpsOptions&) { return std::make_unique<WinHttps>(); }

}  // namespace velqora::platform
