#pragma once
// A raw HTTP client for the loopback servers' tests: it sends exactly the bytes given (so that a
// test can send what no browser would) and reads with a time-out, so a wrong server never hangs
// a test. 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace velqora::testing {

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, int timeout_s = 10) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        timeval tv{timeout_s, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("connect");
        }
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            at += static_cast<std::size_t>(n);
        }
    }
    // Bytes until the peer closes (or the time-out); `timed_out` tells which.
    std::string read_all(bool* timed_out = nullptr) {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (timed_out) *timed_out = n < 0;
            return out;
        }
    }
    // Reads until `marker` has arrived; nothing when the peer closed or the time-out came first.
    std::optional<std::string> read_until(const std::string& marker) {
        char buf[4096];
        while (pending_.find(marker) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = pending_.find(marker) + marker.size();
        std::string out = pending_.substr(0, end);
        pending_.erase(0, end);
        return out;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string pending_;
};

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closed_without_answer = false;
};

inline Response parse_response(const std::string& raw) {
    Response r;
    if (raw.empty()) {
        r.closed_without_answer = true;
        return r;
    }
    const auto head_end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, head_end);
    r.body = head_end == std::string::npos ? std::string() : raw.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    const auto sp = status_line.find(' ');
    if (sp != std::string::npos) r.status = std::stoi(status_line.substr(sp + 1, 3));
    while (line_end != std::string::npos) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
    }
    return r;
}

// One request on its own connection, read until the server closes it.
inline Response exchange(std::uint16_t port, const std::string& request) {
    RawConnection c(port);
    c.send(request);
    return parse_response(c.read_all());
}

}  // namespace velqora::testing
