/*
 * Serves up to two fixed video files to a local player over a loopback HTTP server. Construction
 * picks the files that exist and have an acceptable size, maps each to an address with a random
 * token, and only then starts the server. Each request is matched against that map, its path
 * checked again, and its byte range worked out before the file is sent in chunks. The map and the
 * expected host are filled before the start and only read afterwards, so the connection handlers
 * share them without a lock.
 */
#include "velqora/ui/local_video.hpp"

#include <stdexcept>

#include "velqora/host/host_io.hpp"
#include "velqora/ui/loopback_http.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {

namespace local_video {

namespace {

// 0 to 12 decimal digits; nothing for an empty part.
bool digits(std::string_view s, std::optional<std::uint64_t>& out) {
    // Twelve digits can't overflow 64 bits, so the sum below needs no check. False means
    // malformed; true with `out` empty means the part was absent, which the range parser treats
    // differently.
    if (s.size() > 12) return false;
    out.reset();
    if (s.empty()) return true;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// The videos are the program's own installation files on the host, read without the platform
// layer.
class HostReader final : public FileReader {
public:
    bool open(const std::string& path) override { return file_.open(path); }
    std::uint64_t size() override { return file_.size(); }
    std::string read(std::uint64_t offset, std::size_t count) override {
        std::string error;
        auto bytes = file_.read_at(offset, count, &error);
        // A failed read becomes an exception, so an empty string is left to mean the end of the
        // file.
        if (!bytes) throw platform::FsError(platform::FsErrc::other, "", error);
        return std::move(*bytes);
    }

private:
    host_io::ReadOnlyFile file_;
};

}  // namespace

// Handles one "bytes=" range, both ends inclusive. For 1000 bytes, "bytes=0-99" gives 0 to 99,
// "bytes=900-" gives 900 to 999 and "bytes=-100" also gives 900 to 999. Without a header the whole
// file is chosen and the status keeps its default.
Range parse_range(const std::optional<std::string>& header, std::uint64_t size) {
    Range r;
    if (!header) {
        r.start = 0;
        r.end = size == 0 ? 0 : size - 1;
        return r;
    }
    // Set in advance so that each early return below is a refusal; only the last lines turn it
    // into 206. A list such as "bytes=0-1,5-6" is refused too, because "1,5-6" is not all digits.
    r.status = 416;
    const std::string_view v(*header);
    constexpr std::string_view prefix = "bytes=";
    if (v.substr(0, prefix.size()) != prefix) return r;
    const std::string_view spec = v.substr(prefix.size());
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return r;
    std::optional<std::uint64_t> a, b;
    if (!digits(spec.substr(0, dash), a) || !digits(spec.substr(dash + 1), b)) return r;
    if (!a && !b) return r;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!a) {
        // A suffix longer than the file means the whole file. A suffix of 0 puts the start at
        // `size`, which the final check refuses.
        start = *b > 0 ? (size > *b ? size - *b : 0) : size;
        end = size == 0 ? 0 : size - 1;
        if (size == 0) return r;
    } else {
        start = *a;
        if (size == 0) return r;
        // An end past the file is cut to the last byte: "bytes=900-5000" of 1000 bytes gives 900
        // to 999. The empty file has returned already, so `size - 1` can't wrap around.
        end = b ? std::min(*b, size - 1) : size - 1;
    }
    if (start >= size || start > end) return r;
    r.status = 206;
    r.start = start;
    r.end = end;
    return r;
}

std::unique_ptr<FileReader> host_reader() { return std::make_unique<HostReader>(); }

}  // namespace local_video

using local_video::CHUNK_BYTES;
using local_video::MAX_VIDEO_BYTES;

// Kept apart from `LocalVideo` and held by shared pointer, so a handler still running has its data
// even if the owner is gone. `fs` is a plain reference and must outlive the handlers.
struct LocalVideo::Shared {
    platform::FileSystem& fs;
    std::function<std::unique_ptr<local_video::FileReader>()> make_reader;
    std::string host;  // the expected Host header
    std::map<std::string, local_video::VideoFile> served;

    void handle(loopback_http::Connection& c) const;
};

namespace {

const loopback_http::Headers SAFE_HEADERS = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};

// Refused methods, wrong hosts and unknown addresses get this same answer, so the reply doesn't
// tell which check failed.
void not_found(loopback_http::Connection& c) {
    static const std::string body = "Não encontrado.\n";
    loopback_http::Headers h = {{"Content-Type", "text/plain; charset=utf-8"},
                                {"Content-Length", std::to_string(body.size())}};
    h.insert(h.end(), SAFE_HEADERS.begin(), SAFE_HEADERS.end());
    c.write(loopback_http::response_head(10, 404, h) + body, local_video::SOCKET_TIMEOUT_S);
}

}  // namespace

void LocalVideo::Shared::handle(loopback_http::Connection& c) const {
    // One request, its head whole within the time-out, no body; nothing is logged about it.
    const auto req = c.read_head(local_video::SOCKET_TIMEOUT_S);
    if (!req) return;
    if (req->has_body) return not_found(c);
    const bool head = req->method == "HEAD";
    if (!head && req->method != "GET") return not_found(c);
    // The match is exact, port included: a request naming "localhost" is refused although it
    // reaches the same server.
    const auto host_header = req->single("Host");
    if (!host_header || *host_header != host) return not_found(c);
    // The target is only a key into the map and never becomes part of a file path, so ".." or a
    // query string simply finds nothing.
    const auto file = served.find(req->target);
    if (file == served.end()) return not_found(c);

    try {
        // Repeats the constructor's check, since the folders may have changed since then.
        storage::validate_chain(fs, file->second.path);
    } catch (const std::exception&) {
        return;  // a link appeared on the way, or the file went: no answer at all
    }
    auto reader = make_reader();
    if (!reader || !reader->open(file->second.path)) return;
    // The size comes from the file just opened, not from the constructor's look at it. Refusing 0
    // here also keeps the range arithmetic below valid.
    const std::uint64_t size = reader->size();
    if (size < 1 || size > MAX_VIDEO_BYTES) return not_found(c);

    const auto ranges = req->values("Range");
    const local_video::Range range =
        local_video::parse_range(ranges.empty() ? std::nullopt : std::optional<std::string>(ranges.front()), size);
    if (range.status == 416) {
        loopback_http::Headers h = {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}};
        h.insert(h.end(), SAFE_HEADERS.begin(), SAFE_HEADERS.end());
        c.write(loopback_http::response_head(10, 416, h), local_video::SOCKET_TIMEOUT_S);
        return;
    }
    // Both ends count, hence the + 1: 0 to 99 is 100 bytes. HEAD gets the same headers, including
    // the length, and stops before the body.
    loopback_http::Headers h = {{"Content-Type", file->second.mime},
                                {"Accept-Ranges", "bytes"},
                                {"Content-Length", std::to_string(range.end - range.start + 1)}};
    h.insert(h.end(), SAFE_HEADERS.begin(), SAFE_HEADERS.end());
    if (range.status == 206) {
        h.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
                                            std::to_string(size));
    }
    if (!c.write(loopback_http::response_head(10, range.status, h), local_video::SOCKET_TIMEOUT_S)) return;
    if (head) return;
    std::uint64_t at = range.start;
    try {
        // Advances by what was really read: for 0 to 99, a first read of 60 bytes makes the next
        // one ask for 40 at offset 60. The status line has gone out by now, so a failure can only
        // end the answer short.
        while (at <= range.end) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_BYTES, range.end - at + 1));
            const std::string chunk = reader->read(at, want);
            if (chunk.empty()) return;  // the file ended early
            if (!c.write(chunk, local_video::SOCKET_TIMEOUT_S)) return;
            at += chunk.size();
        }
    } catch (const std::exception&) {
        return;
    }
}

LocalVideo::LocalVideo(platform::FileSystem& fs, platform::Random& random, const std::string& videos_dir,
                       std::function<std::unique_ptr<local_video::FileReader>()> make_reader)
    : shared_(std::make_shared<Shared>(Shared{fs, std::move(make_reader), {}, {}})) {
    // One token for the life of the object; it is part of each served address, so the addresses
    // can't be known without `base()` or `served()`.
    const std::string token = random.token(32);
    std::map<std::string, local_video::VideoFile> files;
    for (const auto& [name, mime] : {std::pair<const char*, const char*>{"antes-depois.mp4", "video/mp4"},
                                     std::pair<const char*, const char*>{"antes-depois.webm", "video/webm"}}) {
        const std::string path = platform::path::join(videos_dir, name);
        try {
            // A missing file raises FsError and is left out, so `served()` may hold two, one or no
            // entries.
            storage::validate_chain(fs, path);
            const platform::FileStat st = fs.stat_nofollow(path);
            if (!st.exists || st.is_directory || st.is_reparse()) continue;
            if (st.size < 1 || st.size > MAX_VIDEO_BYTES) continue;
        } catch (const platform::FsError&) {
            continue;
        }
        files["/" + token + "/" + name] = {path, mime};
    }
    shared_->served = std::move(files);

    loopback_http::ServerOptions options;
    options.accept_thread_name = local_video::THREAD_NAME;
    options.connection_thread_name = local_video::THREAD_NAME;
    options.max_connections = local_video::MAX_CONNECTIONS;
    // The handler captures its own shared pointer and not `this`, which keeps `Shared` alive as
    // long as the server holds the handler.
    auto shared = shared_;
    options.handler = [shared](loopback_http::Connection& c) { shared->handle(c); };
    server_ = std::make_unique<loopback_http::Server>(std::move(options));
    // The port is known only once the server object exists, and the handler compares against
    // `host`, so this must stay between the construction and `start()`.
    shared_->host = "127.0.0.1:" + std::to_string(server_->port());
    base_ = "http://" + shared_->host + "/" + token;
    server_->start();
}

LocalVideo::~LocalVideo() { close(); }

const std::string& LocalVideo::base() const { return base_; }
std::uint16_t LocalVideo::port() const { return server_->port(); }
const std::map<std::string, local_video::VideoFile>& LocalVideo::served() const { return shared_->served; }

// The server object is kept after closing, so `port()` still has something to ask. The destructor
// calls this as well, so an explicit call means it runs twice.
void LocalVideo::close() {
    if (server_) server_->close(1.0);
}

}  // namespace velqora
