// The loopback server of the demonstration video: only the two fixed files, under a random
// path, for its own Host, with the range rules; on real sockets and files.
#include "velqora/ui/local_video.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "loopback_client.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"

namespace velqora {
namespace {

using local_video::parse_range;
using local_video::Range;
using testing::exchange;
using testing::RawConnection;

namespace fs = std::filesystem;

TEST(VideoRange, FollowsTheRulesOfTheHeader) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        int status;
        std::uint64_t start;
        std::uint64_t end;
    };
    // Both ends are inclusive, so 1000 bytes end at 999. A suffix counts back from the end:
    // "bytes=-500" starts at 1000 - 500 = 500, and one longer than the file starts at 0. An end
    // past the file is cut to 999, but a start at or past 1000 gives 416, as do spaces, signs,
    // several ranges and numbers of more than 12 digits. No header means the whole file with 200,
    // while an empty one is refused.
    const std::vector<Case> cases = {
        {std::nullopt, 1000, 200, 0, 999},
        {"bytes=0-", 1000, 206, 0, 999},
        {"bytes=0-0", 1000, 206, 0, 0},
        {"bytes=5-5", 1000, 206, 5, 5},
        {"bytes=100-199", 1000, 206, 100, 199},
        {"bytes=990-5000000", 1000, 206, 990, 999},
        {"bytes=-500", 1000, 206, 500, 999},
        {"bytes=-5000", 1000, 206, 0, 999},
        {"bytes=-1", 1000, 206, 999, 999},
        {"bytes=999-", 1000, 206, 999, 999},
        {"bytes=-0", 1000, 416, 0, 0},
        {"bytes=1000-", 1000, 416, 0, 0},
        {"bytes=1000-1000", 1000, 416, 0, 0},
        {"bytes=10-5", 1000, 416, 0, 0},
        {"bytes=-", 1000, 416, 0, 0},
        {"bytes=a-b", 1000, 416, 0, 0},
        {"bytes=1-2,5-6", 1000, 416, 0, 0},
        {"bytes= 1-2", 1000, 416, 0, 0},
        {"bytes=1-2 ", 1000, 416, 0, 0},
        {"Bytes=1-2", 1000, 416, 0, 0},
        {"items=1-2", 1000, 416, 0, 0},
        {"bytes=0000000000001-", 1000, 416, 0, 0},   // 13 digits
        {"bytes=000000000001-", 1000, 206, 1, 999},  // 12 digits
        {"bytes=0-0000000000010", 1000, 416, 0, 0},
        {"bytes=999999999999-", 1000, 416, 0, 0},
        {"bytes=+1-2", 1000, 416, 0, 0},
        {"", 1000, 416, 0, 0},
    };
    for (const auto& c : cases) {
        const Range r = parse_range(c.header, c.size);
        const std::string what = c.header ? *c.header : "(none)";
        EXPECT_EQ(r.status, c.status) << what;
        // The 0, 0 in a 416 row is only a filler; start and end are not compared there.
        if (c.status != 416) {
            EXPECT_EQ(r.start, c.start) << what;
            EXPECT_EQ(r.end, c.end) << what;
        }
    }
}

// Runs a real server over files in a temporary folder, with the file system and random source of a
// simulated machine. The folder also has a third video that the server must leave out.
class LocalVideoTest : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        machine = open();
        videos = temp_.path() + "/assets/videos";
        fs::create_directories(videos);
        // The multiplier 7 is odd, so the bytes run through all 256 values before they repeat, and
        // a body sent from a wrong offset shows unless it is off by a multiple of 256.
        for (std::size_t i = 0; i < 200000; ++i) mp4 += static_cast<char>((i * 7 + 3) % 256);
        write(videos + "/antes-depois.mp4", mp4);
        write(videos + "/antes-depois.webm", "webm bytes");
        write(videos + "/guia-curto.mp4", "the guide is not served");
    }
    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    // A test changes the folder before this call to see what construction accepts, and after it to
    // see what a request does.
    std::unique_ptr<LocalVideo> start() {
        return std::make_unique<LocalVideo>(machine->fs(), machine->random(), videos);
    }
    std::string path_of(const LocalVideo& v, const std::string& file) {
        return v.base().substr(v.base().find('/', 7)) + "/" + file;
    }
    // A well-formed request for this server's own Host, port included. Each header line in `extra`
    // must end with its own CRLF; the blank line is added here.
    std::string get(const LocalVideo& v, const std::string& target, const std::string& extra = "",
                    const std::string& method = "GET") {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v.port()) + "\r\n" + extra +
               "\r\n";
    }

    std::unique_ptr<platform::sim::SimPlatform> machine;
    std::string videos;
    std::string mp4;
};

TEST_F(LocalVideoTest, BaseIsLoopbackWithARandomTokenAndServesOnlyTheTwoFiles) {
    auto v = start();
    const std::regex base(R"(http://127\.0\.0\.1:([0-9]{1,5})/([A-Za-z0-9_-]{43}))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(v->base(), m, base)) << v->base();
    EXPECT_EQ(std::stoi(m[1]), v->port());
    std::vector<std::string> served;
    for (const auto& [path, file] : v->served()) served.push_back(path + " " + file.mime);
    const std::string token = m[2];
    EXPECT_EQ(served, (std::vector<std::string>{"/" + token + "/antes-depois.mp4 video/mp4",
                                                "/" + token + "/antes-depois.webm video/webm"}));
    auto other = start();
    EXPECT_NE(other->base(), v->base());
}

TEST_F(LocalVideoTest, WholeFileRangeAndHeadAnswers) {
    auto v = start();
    const std::string mp4_path = path_of(*v, "antes-depois.mp4");

    auto r = exchange(v->port(), get(*v, mp4_path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, mp4);
    EXPECT_EQ(r.headers["content-type"], "video/mp4");
    EXPECT_EQ(r.headers["content-length"], "200000");
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    // Asked with count, because operator[] would add the missing header instead of showing its
    // absence.
    EXPECT_EQ(r.headers.count("content-range"), 0u);

    // 100000 to 199999 inclusive is 100000 bytes. The pattern is at another point of its cycle
    // there (100000 % 256 = 160), so the file's beginning would not pass for it.
    r = exchange(v->port(), get(*v, mp4_path, "Range: bytes=100000-\r\n"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers["content-range"], "bytes 100000-199999/200000");
    EXPECT_EQ(r.headers["content-length"], "100000");
    EXPECT_EQ(r.body, mp4.substr(100000)) << "sent in several chunks";

    r = exchange(v->port(), get(*v, mp4_path, "Range: bytes=-500\r\n"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, mp4.substr(mp4.size() - 500));

    // A range that covers the whole file is still answered as a range, with 206 rather than 200.
    r = exchange(v->port(), get(*v, mp4_path, "Range: bytes=0-\r\n"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, mp4);

    r = exchange(v->port(), get(*v, mp4_path, "Range: bytes=200000-\r\n"));
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.headers["content-range"], "bytes */200000");
    EXPECT_EQ(r.body, "");

    r = exchange(v->port(), get(*v, mp4_path, "Range: bytes=5-2\r\n"));
    EXPECT_EQ(r.status, 416);

    // HEAD follows the range too: 10 to 19 is 10 bytes, and the length is the one a GET would
    // report.
    r = exchange(v->port(), get(*v, mp4_path, "Range: bytes=10-19\r\n", "HEAD"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers["content-length"], "10");
    EXPECT_EQ(r.body, "") << "HEAD sends no body";

    RawConnection c(v->port());
    c.send(get(*v, path_of(*v, "antes-depois.webm")));
    const std::string raw = c.read_all();
    EXPECT_EQ(raw.substr(0, 15), "HTTP/1.0 200 OK") << "one request per connection, HTTP/1.0";
    EXPECT_EQ(testing::parse_response(raw).body, "webm bytes");
}

// Each request spoils a good one in some way and gets the same 404, so the status does not tell
// which part was wrong, not even for another method. Two Host lines are refused although both are
// correct. The body must not give away a file name either.
TEST_F(LocalVideoTest, AnythingButTheServedPathsForItsOwnHostIsNotFound) {
    auto v = start();
    const std::string mp4_path = path_of(*v, "antes-depois.mp4");
    const std::string port = std::to_string(v->port());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"host by name", "GET " + mp4_path + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n"},
        {"host without port", "GET " + mp4_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"no host", "GET " + mp4_path + " HTTP/1.0\r\n\r\n"},
        {"two hosts", "GET " + mp4_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"},
        {"query", get(*v, mp4_path + "?x=1")},
        {"guide video", get(*v, path_of(*v, "guia-curto.mp4"))},
        {"traversal", get(*v, path_of(*v, "../antes-depois.mp4"))},
        {"without token", get(*v, "/antes-depois.mp4")},
        {"other token", get(*v, "/" + std::string(43, 'A') + "/antes-depois.mp4")},
        {"post", get(*v, mp4_path, "", "POST")},
    };
    for (const auto& [name, request] : cases) {
        const auto r = exchange(v->port(), request);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body.find("antes-depois"), std::string::npos) << name;
    }
}

// The lower limit is one byte, not one mebibyte: an empty file is left out, while the ten bytes of
// the webm are served in other tests.
TEST_F(LocalVideoTest, FilesOutsideOneToTwelveMebibytesAreNotServed) {
    write(videos + "/antes-depois.webm", "");
    // truncate lengthens the 200000-byte file with zeros to one byte past the limit, which is also
    // why the last four bytes read below are zeros.
    ASSERT_EQ(::truncate((videos + "/antes-depois.mp4").c_str(), local_video::MAX_VIDEO_BYTES + 1), 0);
    EXPECT_TRUE(start()->served().empty());

    ASSERT_EQ(::truncate((videos + "/antes-depois.mp4").c_str(), local_video::MAX_VIDEO_BYTES), 0);
    auto v = start();
    ASSERT_EQ(v->served().size(), 1u) << "exactly 12 MiB is served";
    const auto r = exchange(v->port(), get(*v, path_of(*v, "antes-depois.mp4"), "Range: bytes=-4\r\n"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, std::string(4, '\0'));

    // Grown past the cap after the start: refused at request time.
    ASSERT_EQ(::truncate((videos + "/antes-depois.mp4").c_str(), local_video::MAX_VIDEO_BYTES + 1), 0);
    EXPECT_EQ(exchange(v->port(), get(*v, path_of(*v, "antes-depois.mp4"))).status, 404);
}

TEST_F(LocalVideoTest, ALinkOnTheWayFailsTheStartAndDropsARequest) {
    // A linked videos folder, and a linked file: the path guard refuses both at construction.
    const std::string linked = temp_.path() + "/linked-videos";
    fs::create_directory_symlink(videos, linked);
    EXPECT_THROW(LocalVideo(machine->fs(), machine->random(), linked), AdjustmentError);
    // The link points at a servable file in the same folder, so being a link is the only reason
    // for the refusal.
    fs::rename(videos + "/antes-depois.webm", videos + "/real.webm");
    fs::create_symlink(videos + "/real.webm", videos + "/antes-depois.webm");
    EXPECT_THROW(start(), AdjustmentError);
    // This removes the link and not its target. The webm is now simply missing, which does not
    // fail the start: only the mp4 is served.
    fs::remove(videos + "/antes-depois.webm");

    auto v = start();
    ASSERT_EQ(v->served().size(), 1u);
    // Swapped after the start, so the request has to notice the link itself; the check at
    // construction came too early for it.
    fs::rename(videos + "/antes-depois.mp4", videos + "/real.mp4");
    fs::create_symlink(videos + "/real.mp4", videos + "/antes-depois.mp4");
    auto r = exchange(v->port(), get(*v, path_of(*v, "antes-depois.mp4")));
    EXPECT_TRUE(r.closed_without_answer) << "a link at request time: no answer at all";

    // Here too the connection just closes, unlike the 404 for a file that has grown too large.
    fs::remove(videos + "/antes-depois.mp4");
    r = exchange(v->port(), get(*v, path_of(*v, "antes-depois.mp4")));
    EXPECT_TRUE(r.closed_without_answer) << "a vanished file ends the handling silently";
}

TEST_F(LocalVideoTest, IdleOrTricklingConnectionsNeverKeepTheVideoFromThePage) {
    auto v = start();
    // Twenty connections that say nothing, or one byte now and then: five times every slot.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawConnection>(v->port()));
        if (i % 2 == 1) idle.back()->send("G");
    }
    // The player's range is served at once, with no slot freed by anyone.
    RawConnection player(v->port(), static_cast<int>(local_video::SOCKET_TIMEOUT_S) + 1);
    player.send(get(*v, path_of(*v, "antes-depois.mp4"), "Range: bytes=100-199\r\n"));
    bool timed_out = false;
    const auto r = testing::parse_response(player.read_all(&timed_out));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, mp4.substr(100, 100));
    // A head that never arrives whole ends its connection when the time-out is up.
    bool idle_timed_out = true;
    // The last connection, number 19, is one of those that sent a letter. The flag begins as true,
    // so the check below passes only if read_all clears it.
    EXPECT_EQ(idle.back()->read_all(&idle_timed_out), "");
    EXPECT_FALSE(idle_timed_out) << "closed by the server (given its place away, or out of time)";
}

TEST_F(LocalVideoTest, AFifthConnectionWhileFourAreServedIsClosedWithoutAnAnswer) {
    // A reader that keeps each request inside its handling until released.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        // Counts reads that have begun and is never lowered; as each one blocks, 4 means four
        // separate requests.
        int inside = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    class HeldReader final : public local_video::FileReader {
    public:
        explicit HeldReader(std::shared_ptr<Gate> g) : gate_(std::move(g)), real_(local_video::host_reader()) {}
        bool open(const std::string& path) override { return real_->open(path); }
        std::uint64_t size() override { return real_->size(); }
        // The request stays here while the gate is shut. The wait ends after 20 seconds anyway, so
        // a failed assertion cannot leave the server's handlers stuck for good.
        std::string read(std::uint64_t offset, std::size_t count) override {
            std::unique_lock<std::mutex> lock(gate_->mutex);
            ++gate_->inside;
            gate_->cv.notify_all();
            gate_->cv.wait_for(lock, std::chrono::seconds(20), [this]() { return gate_->open; });
            // Released before the real read, so the held requests do not wait for one another's
            // file access.
            lock.unlock();
            return real_->read(offset, count);
        }

    private:
        std::shared_ptr<Gate> gate_;
        std::unique_ptr<local_video::FileReader> real_;
    };
    auto v = std::make_unique<LocalVideo>(machine->fs(), machine->random(), videos,
                                          [gate]() { return std::make_unique<HeldReader>(gate); });
    std::vector<std::unique_ptr<RawConnection>> served;
    for (int i = 0; i < 4; ++i) {
        served.push_back(std::make_unique<RawConnection>(v->port()));
        served.back()->send(get(*v, path_of(*v, "antes-depois.webm")));
    }
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // The fifth may connect only when four are known to be inside, or it could take a slot
        // itself. The 10-second limit is below the readers' 20, so they are still held when the
        // test goes on.
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&]() { return gate->inside == 4; }));
    }
    RawConnection fifth(v->port());
    fifth.send(get(*v, path_of(*v, "antes-depois.webm")));
    EXPECT_EQ(fifth.read_all(), "") << "closed at once, never queued";
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        // Set under the mutex, so a reader cannot miss the change between its check and its wait;
        // notify_all wakes all four.
        gate->open = true;
        gate->cv.notify_all();
    }
    for (auto& c : served) EXPECT_EQ(testing::parse_response(c->read_all()).body, "webm bytes");
}

TEST_F(LocalVideoTest, CloseStopsServing) {
    auto v = start();
    // Kept before the close, so the test does not have to ask a closed server for its port.
    const auto port = v->port();
    v->close();
    EXPECT_THROW(RawConnection c(port), std::runtime_error);
    v->close();  // twice is fine
}

}  // namespace
}  // namespace velqora
