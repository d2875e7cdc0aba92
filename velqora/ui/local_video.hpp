#pragma once
// `LocalVideo`: the loopback server of the before-and-after demonstration video. It serves the
// two fixed files of the videos folder, and nothing else, under a random path on 127.0.0.1, with
// byte ranges so that the page's player can seek.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/random.hpp"

namespace velqora {

namespace loopback_http {
class Server;
}

namespace local_video {

inline constexpr std::uint64_t MAX_VIDEO_BYTES = 12582912;  // 12 MiB
// Requests served at once; a connection that only waits for its request gives way to a new one.
inline constexpr std::size_t MAX_CONNECTIONS = 4;
inline constexpr double SOCKET_TIMEOUT_S = 5.0;
inline constexpr std::size_t CHUNK_BYTES = 65536;
inline constexpr const char* THREAD_NAME = "Velqora-demo";

// The byte range a request asks for, by its Range header and the file's size.
struct Range {
    int status = 200;  // 200 (no header), 206, or 416
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive; meaningless for 416
};
// `header` nothing: the whole file. Otherwise "bytes=a-b" with 0 to 12 digits each and at least
// one of them; the suffix form "-b" asks for the last b bytes.
Range parse_range(const std::optional<std::string>& header, std::uint64_t size);

// Reads part of a file of the installation without following a link at its last component.
class FileReader {
public:
    virtual ~FileReader() = default;
    // Opens the file; nothing when it cannot be opened or is not a regular file.
    virtual bool open(const std::string& path) = 0;
    virtual std::uint64_t size() = 0;
    // Up to `count` bytes from `offset`; fewer (or none) when the file ends; fails with FsError.
    virtual std::string read(std::uint64_t offset, std::size_t count) = 0;
};
// The host's own files (the installation folder is a host folder on every build).
std::unique_ptr<FileReader> host_reader();

struct VideoFile {
    std::string path;  // full path of the file
    std::string mime;
};

}  // namespace local_video

class LocalVideo {
public:
    // Draws the token, maps the files that pass the path guard and hold 1 to 12 MiB (a missing or
    // unreadable one is skipped; a link on the way fails the construction with the guard's
    // error), binds 127.0.0.1 and starts serving at once.
    LocalVideo(platform::FileSystem& fs, platform::Random& random, const std::string& videos_dir,
               std::function<std::unique_ptr<local_video::FileReader>()> make_reader = local_video::host_reader);
    ~LocalVideo();
    LocalVideo(const LocalVideo&) = delete;
    LocalVideo& operator=(const LocalVideo&) = delete;

    // "http://127.0.0.1:<port>/<token>": the address prefix the page is given.
    const std::string& base() const;
    std::uint16_t port() const;
    // "/<token>/<file name>" -> file, fixed at construction.
    const std::map<std::string, local_video::VideoFile>& served() const;
    // Stops the accept loop and closes the socket; waits up to 1 s for the server thread.
    void close();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<loopback_http::Server> server_;
    std::string base_;
};

}  // namespace velqora
