// Application updates through the bridge on the simulated machine: manifests signed at test time
// with a throwaway Ed25519 key by the openssl command over the domain tag and Python's canonical
// JSON, served by a TLS server on 127.0.0.1, then the download, the arming and the hand-off.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_harness.hpp"
#include "sim_test_support.hpp"
#include "test_gate.hpp"
#include "tls_loopback.hpp"
#include "velqora/base/base64.hpp"
#include "velqora/base/config.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/exit_texts.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/app_updates.hpp"
#include "velqora/services/shell/update_trust.hpp"

namespace velqora {
namespace {

namespace updates = services::app_updates;

constexpr const char* PRIVATE_AREA = "C:\\ProgramData\\Velqora";
using testing::BridgeHarness;

constexpr const char* MANIFEST_PATH = "/updates/beta.json";
constexpr const char* INSTALLER_PATH = "/updates/setup.exe";
constexpr const char* NEW_VERSION = "0.9.0-beta.320";
constexpr std::int64_t WEEK = 7 * 24 * 3600;

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spill(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string iso(std::int64_t unix_seconds, bool offset = true) {
    const std::time_t t = unix_seconds;
    std::tm fields{};
    gmtime_r(&t, &fields);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    return std::string(text) + (offset ? "+00:00" : "");
}

// A signing key made for this test program only, and the signer that uses it: Python's json
// module writes the canonical bytes and the openssl command signs them, independently of the
// program's own writer.
class Publisher {
public:
    Publisher() {
        run("openssl genpkey -algorithm ED25519 -out '" + file("key.pem") + "' 2>/dev/null");
        run("openssl pkey -in '" + file("key.pem") + "' -pubout -outform DER -out '" + file("pub.der") + "' 2>/dev/null");
        const std::string der = slurp(file("pub.der"));
        public_key_ = base64::encode(der.substr(der.size() - 32));
        spill(file("domain.bin"), updates::DOMAIN);
    }
    ~Publisher() {
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);
    }

    const std::string& public_key() const { return public_key_; }

    enum class Form { canonical, without_domain, unsorted };

    // The envelope's text for `payload` (written as given: its members in their order).
    std::string envelope(const Json& payload, Form form = Form::canonical) {
        std::lock_guard guard(mutex_);
        spill(file("payload.json"), payload.dump());
        run("python3 -c '" + std::string(SIGNED_BYTES) + "' '" + file("payload.json") + "' '" + file("domain.bin") + "' " +
            (form == Form::without_domain ? "nodomain" : form == Form::unsorted ? "unsorted" : "canonical") + " '" +
            file("message.bin") + "'");
        run("openssl pkeyutl -sign -rawin -inkey '" + file("key.pem") + "' -in '" + file("message.bin") + "' -out '" +
            file("signature.bin") + "'");
        return "{\"payload\":" + payload.dump() + ",\"signature\":\"" +
               base64::encode(slurp(file("signature.bin"))) + "\"}";
    }

    // What Python's json module makes of each value, one per line.
    std::vector<std::string> python_canonical(const std::vector<std::string>& values) {
        std::lock_guard guard(mutex_);
        std::string lines;
        for (const auto& v : values) lines += v + "\n";
        spill(file("values.txt"), lines);
        run("python3 -c 'import json,sys\nfor line in open(sys.argv[1], encoding=\"utf-8\"):\n"
            "    print(json.dumps(json.loads(line), sort_keys=True, separators=(\",\", \":\"), ensure_ascii=True))' '" +
            file("values.txt") + "' > '" + file("canonical.txt") + "'");
        std::vector<std::string> out;
        std::istringstream in(slurp(file("canonical.txt")));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    static constexpr const char* SIGNED_BYTES =
        "import json,sys\n"
        "value = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
        "form = sys.argv[3]\n"
        "if form == \"unsorted\":\n"
        "    text = json.dumps(value, separators=(\",\", \":\"), ensure_ascii=True)\n"
        "else:\n"
        "    text = json.dumps(value, sort_keys=True, separators=(\",\", \":\"), ensure_ascii=True)\n"
        "domain = b\"\" if form == \"nodomain\" else open(sys.argv[2], \"rb\").read()\n"
        "open(sys.argv[4], \"wb\").write(domain + text.encode(\"ascii\"))\n";

    std::string file(const char* name) const { return dir_.path() + "/" + name; }

    platform::sim::testing::TempDir dir_;
    std::mutex mutex_;
    std::string public_key_;
};

Publisher& publisher() {
    static Publisher* p = new Publisher;  // one key for the whole program
    return *p;
}

// The program's HTTPS client, with the test's authority trusted, reaching the TLS server's port
// for addresses on 127.0.0.1 without one: the program's own address rules stay as they are.
class LoopbackHttp : public platform::Http {
public:
    explicit LoopbackHttp(const testing::TestPki& pki) : real_(platform::make_https_client({pki.ca_pem})) {}
    void set_port(unsigned short port) { port_ = port; }

    platform::HttpResponse get(const platform::HttpRequest& request) override {
        platform::HttpRequest copy = request;
        if (request.on_body) {
            step_timeouts_.push_back(request.step_timeout_seconds);
            // The program's own step limit, in real time the test can afford.
            if (short_steps_ > 0) copy.step_timeout_seconds = short_steps_;
            if (hold_downloads_) hold_downloads_->pass();
        }
        const std::string prefix = "https://127.0.0.1/";
        if (copy.url.rfind(prefix, 0) == 0) {
            copy.url = "https://127.0.0.1:" + std::to_string(port_) + copy.url.substr(prefix.size() - 1);
        }
        if (request.on_body) {
            copy.on_body = [this, sink = request.on_body](std::string_view piece) {
                delivered_ += piece.size();
                sink(piece);
            };
        }
        return real_->get(copy);
    }
    std::size_t delivered() const { return delivered_; }
    // The step limits the downloads asked for.
    const std::vector<double>& step_timeouts() const { return step_timeouts_; }
    void shorten_steps_to(double seconds) { short_steps_ = seconds; }
    // Each download waits at the gate before it asks anything.
    void hold_downloads(testing::Gate* gate) { hold_downloads_ = gate; }

private:
    std::unique_ptr<platform::Http> real_;
    std::vector<double> step_timeouts_;
    double short_steps_ = 0;
    testing::Gate* hold_downloads_ = nullptr;
    unsigned short port_ = 0;
    std::size_t delivered_ = 0;
};

// An installer's bytes: the simulated installer records the version it names.
std::string installer_bytes(std::size_t size, const std::string& version = NEW_VERSION) {
    std::string bytes = "MZ\nversion=" + version + "\n";
    bytes.resize(size, 'x');
    for (std::size_t i = bytes.size() / 2; i < bytes.size(); i += 4099) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

class UpdateRequests : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start(const std::string& image = "gaming-desktop") {
        harness_ = std::make_unique<BridgeHarness>(image);
        server_ = std::make_unique<testing::LoopbackTlsServer>(pki(), [this](const std::string& head) {
            std::lock_guard guard(mutex_);
            if (head.rfind(std::string("GET ") + MANIFEST_PATH + " ", 0) == 0) return manifest_answer_;
            if (head.rfind(std::string("GET ") + INSTALLER_PATH + " ", 0) == 0) return installer_answer_;
            return testing::http_answer(404, "Not Found", "{}");
        });
        http_ = std::make_unique<LoopbackHttp>(pki());
        http_->set_port(server_->port());
        harness_->options().updates = updates::UpdateConfig{"https://127.0.0.1" + std::string(MANIFEST_PATH),
                                                            publisher().public_key(), services::update_trust::build_number(),
                                                            "beta", std::string(config::APP_VERSION)};
        harness_->options().updates_http = http_.get();
        installer_ = installer_bytes(300000);
        serve_installer(installer_);
    }

    void TearDown() override {
        harness_.reset();
        server_.reset();
    }

    static const testing::TestPki& pki() {
        static const testing::TestPki made = testing::make_test_pki();
        return made;
    }

    BridgeHarness& h() { return *harness_; }

    std::int64_t now() { return static_cast<std::int64_t>(h().unix_now()); }

    // A payload that passes every rule, members in the publisher's own order (not sorted).
    Json payload(const std::string& bytes) {
        return Json{{"url", "https://127.0.0.1" + std::string(INSTALLER_PATH)},
                    {"size", bytes.size()},
                    {"build", services::update_trust::build_number() + 1},
                    {"sha256", host::sha256_hex(bytes)},
                    {"channel", "beta"},
                    {"version", NEW_VERSION},
                    {"expires_at", iso(now() + WEEK)},
                    {"notes", Json::array({"Restauração mais rápida.", "Correções no painel."})}};
    }
    Json payload() { return payload(installer_); }

    void serve_manifest(const std::string& body) {
        std::lock_guard guard(mutex_);
        manifest_answer_ = testing::http_answer(200, "OK", body);
    }
    void serve_raw_manifest(const std::string& answer) {
        std::lock_guard guard(mutex_);
        manifest_answer_ = answer;
    }
    void serve_installer(const std::string& bytes, std::optional<std::size_t> declared = std::nullopt) {
        std::lock_guard guard(mutex_);
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(declared.value_or(bytes.size())) + "\r\nConnection: close\r\n\r\n" +
                             bytes.substr(0, declared.value_or(bytes.size()));
        installer_answer_ = std::move(answer);
    }

    Json offered() {
        serve_manifest(publisher().envelope(payload()));
        const Json reply = h().call("check_updates");
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["data"]["available"], true) << reply.dump();
        return reply;
    }

    void downloaded() {
        offered();
        const Json reply = h().call("download_update", Json::array({true}));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        ASSERT_EQ(reply["data"], (Json{{"ready", true}, {"version", NEW_VERSION}}));
    }

    // The folders of armings under ProgramData.
    std::vector<std::string> copies() {
        std::vector<std::string> names;
        const auto folder = h().sim().host_path(PRIVATE_AREA);
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> updates_folder() {
        std::vector<std::string> names;
        const auto folder = h().host_path(updates::UPDATES_FOLDER);
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        return names;
    }

    static std::string error_of(const Json& reply) {
        EXPECT_EQ(reply["ok"], false) << reply.dump();
        return reply.value("error", "");
    }

    // Arms in a child process, as the program does at its exit, and answers the gate's path
    // after the child has ended: its process id is then free, as the hand-off waits for.
    std::string armed_by_ended_process() {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            std::string out;
            int code = 0;
            try {
                const auto gate = h().api().updates().launch_after_exit();
                out = gate.value_or("");
            } catch (const std::exception& e) {
                out = std::string("!") + e.what();
                code = 1;
            }
            (void)!::write(pipe_fds[1], out.data(), out.size());
            ::_exit(code);
        }
        ::close(pipe_fds[1]);
        std::string gate;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) gate.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << gate;
        return gate;
    }

    std::string installer_;
    std::unique_ptr<BridgeHarness> harness_;
    std::unique_ptr<testing::LoopbackTlsServer> server_;
    std::unique_ptr<LoopbackHttp> http_;
    std::mutex mutex_;
    std::string manifest_answer_;
    std::string installer_answer_;
};

TEST_F(UpdateRequests, ABuildWithoutAChannelSaysSoAndFetchesNothing) {
    h().options().updates.reset();
    const Json reply = h().call("check_updates");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["data"], (Json{{"configured", false}, {"available", false}, {"message", updates::NOT_PUBLISHED}}));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))), "Verifique e autorize a atualização.");
}

TEST_F(UpdateRequests, ASignedNewerManifestIsOfferedWithItsNotes) {
    const Json reply = offered();
    EXPECT_EQ(reply["data"]["version"], NEW_VERSION);
    EXPECT_EQ(reply["data"]["build"], services::update_trust::build_number() + 1);
    EXPECT_EQ(reply["data"]["notes"], Json::array({"Restauração mais rápida.", "Correções no painel."}));
    EXPECT_EQ(reply["data"]["message"].get<std::string>().rfind("Nova versão disponível.", 0), 0u);
    const auto heads = server_->requests();
    ASSERT_EQ(heads.size(), 1u);
    for (const char* header : {"Accept: application/json", "User-Agent: Velqora-Updater", "Cache-Control: no-cache"}) {
        EXPECT_NE(heads[0].find(header), std::string::npos) << header << " in " << heads[0];
    }

    Json without_notes = payload();
    without_notes.erase("notes");
    serve_manifest(publisher().envelope(without_notes));
    EXPECT_EQ(h().call("check_updates")["data"]["notes"], Json::array({"Melhorias e correções nesta versão."}));
}

TEST_F(UpdateRequests, EveryBrokenRuleRefusesTheWholeManifestWithOneSentence) {
    using Form = Publisher::Form;
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        Form form = Form::canonical;
    };
    const std::vector<Case> cases = {
        {"an extra member", [](Json& p) { p["channel_name"] = "beta"; }},
        {"build as a boolean", [](Json& p) { p["build"] = true; }},
        {"build as a fraction", [](Json& p) { p["build"] = 3.0; }},
        {"an upper-case digest",
         [](Json& p) {
             std::string digest = p["sha256"];
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p["sha256"] = digest;
         }},
        {"size 1023", [](Json& p) { p["size"] = 1023; }},
        {"size 512 MiB + 1", [](Json& p) { p["size"] = 536870913; }},
        {"expiry 31 days + 1 s ahead", [this](Json& p) { p["expires_at"] = iso(now() + 31 * 24 * 3600 + 1); }},
        {"expiry without an offset", [this](Json& p) { p["expires_at"] = iso(now() + WEEK, false); }},
        {"port 8443", [](Json& p) { p["url"] = "https://127.0.0.1:8443/updates/setup.exe"; }},
        {"user information", [](Json& p) { p["url"] = "https://user@127.0.0.1/updates/setup.exe"; }},
        {"a fragment", [](Json& p) { p["url"] = "https://127.0.0.1/updates/setup.exe#x"; }},
        {"six notes", [](Json& p) { p["notes"] = Json::array({"a", "b", "c", "d", "e", "f"}); }},
        {"a blank note", [](Json& p) { p["notes"] = Json::array({"Correções.", "   "}); }},
        {"another channel", [](Json& p) { p["channel"] = "stable"; }},
        {"signed without the domain tag", [](Json&) {}, Form::without_domain},
        {"signed over unsorted keys", [](Json&) {}, Form::unsorted},
    };
    for (const auto& c : cases) {
        Json p = payload();
        c.change(p);
        serve_manifest(publisher().envelope(p, c.form));
        EXPECT_EQ(error_of(h().call("check_updates")), updates::MANIFEST_REFUSED) << c.what;
    }
    // The same manifest, untouched, is accepted: each refusal came from its own change.
    serve_manifest(publisher().envelope(payload()));
    EXPECT_EQ(h().call("check_updates")["data"]["available"], true);
}

TEST_F(UpdateRequests, TheManifestIsReadUpToItsSizeAndNeverThroughARedirect) {
    const std::string envelope = publisher().envelope(payload());
    std::string exact = envelope;
    exact.resize(updates::MAX_MANIFEST_BYTES, ' ');  // JSON allows trailing white space
    serve_manifest(exact);
    EXPECT_EQ(h().call("check_updates")["data"]["available"], true);

    serve_manifest(exact + " ");
    EXPECT_EQ(error_of(h().call("check_updates")), "Manifesto muito grande.");

    serve_raw_manifest("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/updates/other.json\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n");
    EXPECT_EQ(error_of(h().call("check_updates")), "Redirecionamento de atualização recusado.");
    EXPECT_EQ(server_->requests().size(), 3u) << "the redirect's target is never asked for";

    serve_manifest("{\"payload\": ");
    EXPECT_EQ(error_of(h().call("check_updates")), updates::MANIFEST_REFUSED);
}

TEST_F(UpdateRequests, ANewerBuildOfAnOlderVersionIsNotOffered) {
    Json p = payload();
    p["version"] = "0.8.9";
    p["build"] = services::update_trust::build_number() + 5;
    serve_manifest(publisher().envelope(p));
    const Json reply = h().call("check_updates");
    EXPECT_EQ(reply["data"], (Json{{"configured", true},
                                   {"available", false},
                                   {"message", "O canal publicado ainda está em uma versão anterior à instalada."}}));

    p = payload();
    p["build"] = services::update_trust::build_number();
    serve_manifest(publisher().envelope(p));
    EXPECT_EQ(h().call("check_updates")["data"]["message"], "Você está na versão mais recente.");
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))), "Verifique e autorize a atualização.")
        << "a check without anything newer forgets the offer";
}

TEST_F(UpdateRequests, ADownloadIsConsentedCheckedAndLeavesNoPartialFile) {
    offered();
    for (const Json& consent : {Json(), Json(1), Json("true"), Json(false)}) {
        EXPECT_EQ(error_of(h().call("download_update", Json::array({consent}))), "Verifique e autorize a atualização.")
            << consent.dump();
    }

    // More bytes than declared: stopped at the first piece past the size.
    serve_installer(installer_ + std::string(600000, 'y'));
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))), "Download excedeu o tamanho ou tempo permitido.");
    EXPECT_LE(http_->delivered(), installer_.size() + updates::DOWNLOAD_CHUNK_BYTES);
    EXPECT_TRUE(updates_folder().empty()) << updates_folder().front();

    // Fewer bytes than declared.
    serve_installer(installer_, installer_.size() - 10);
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))), "Integridade da atualização não confirmada.");
    // The declared size with other bytes.
    serve_installer(installer_bytes(installer_.size(), "0.9.0-beta.999"));
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))), "Integridade da atualização não confirmada.");
    EXPECT_TRUE(updates_folder().empty());
    EXPECT_FALSE(h().api().updates().update_waiting());

    serve_installer(installer_);
    ASSERT_EQ(h().call("download_update", Json::array({true}))["ok"], true);
    const auto names = updates_folder();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].size() == 6 + 32 + 4 && names[0].rfind("setup-", 0) == 0 && names[0].ends_with(".exe")) << names[0];
    EXPECT_EQ(slurp(h().host_path(std::string(updates::UPDATES_FOLDER) + "/" + names[0])), installer_);
    EXPECT_TRUE(h().api().updates().update_waiting());

    // Another manifest forgets the installer downloaded for the first one.
    Json other = payload();
    other["notes"] = Json::array({"Outra versão."});
    serve_manifest(publisher().envelope(other));
    ASSERT_EQ(h().call("check_updates")["data"]["available"], true);
    EXPECT_FALSE(h().api().updates().update_waiting());
}

TEST_F(UpdateRequests, AServerThatStopsSendingFailsTheDownloadAtItsStepLimitAndFreesTheLock) {
    offered();
    // The connection is taken and the request read; then nothing comes back. The client's
    // step limit is real time: the program asks for its 20 s, the test's client waits 0.3 s.
    http_->shorten_steps_to(0.3);
    {
        std::lock_guard guard(mutex_);
        installer_answer_.clear();
    }
    const Json stalled = h().call("download_update", Json::array({true}));
    EXPECT_EQ(error_of(stalled), std::string(envelope::GENERIC_FAILURE));
    EXPECT_EQ(http_->step_timeouts(), std::vector<double>{updates::DOWNLOAD_STEP_SECONDS});
    EXPECT_TRUE(updates_folder().empty()) << "no partial file";
    EXPECT_FALSE(h().api().updates().update_waiting());

    // The action lock is free again: the next download runs and completes.
    serve_installer(installer_);
    EXPECT_EQ(h().call("download_update", Json::array({true}))["ok"], true);
    EXPECT_TRUE(h().api().updates().update_waiting());
}

TEST_F(UpdateRequests, ACheckDuringADownloadSaysOneIsRunningInsteadOfWaiting) {
    offered();
    testing::Gate held;
    http_->hold_downloads(&held);
    Json downloaded;
    std::thread download([&] { downloaded = h().call("download_update", Json::array({true})); });
    held.wait_entered();
    const Json during = h().call("check_updates");
    EXPECT_FALSE(held.opened_by_breaker()) << "the check waited for the download";
    EXPECT_EQ(during["data"], (Json{{"configured", true},
                                    {"available", false},
                                    {"downloading", true},
                                    {"message", "A atualização já está sendo baixada. Aguarde o download terminar."}}))
        << during.dump();
    held.open();
    download.join();
    http_->hold_downloads(nullptr);
    EXPECT_EQ(downloaded["ok"], true) << downloaded.dump();
    EXPECT_EQ(h().call("check_updates")["data"]["available"], true) << "checks answer again afterwards";
    EXPECT_TRUE(h().api().updates().update_waiting()) << "the same offer keeps its installer";
}

TEST_F(UpdateRequests, AnExpiredOfferOrTooLittleSpaceIsNotDownloaded) {
    offered();
    h().sim().update_state([&](Json& state) {
        for (auto& volume : state["storage"]["volumes"]) {
            if (volume["letter"] == "C") volume["free_bytes"] = installer_.size() + updates::SPACE_RESERVE_BYTES - 1;
        }
        return true;
    });
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))), "Espaço insuficiente para baixar a atualização.");
    EXPECT_TRUE(server_->requests().size() == 1u) << "nothing was asked for the installer";

    h().advance_clock(static_cast<double>(WEEK));
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))), "Atualização expirada. Verifique novamente.");
}

TEST_F(UpdateRequests, OnlyTheRegisteredInstallationCanUpdate) {
    EXPECT_EQ(h().api().updates().installed_executable(), "C:\\Program Files\\Velqora Beta\\Velqora.exe");

    start("home-notebook");  // runs a copy in Downloads while the installation is in Program Files
    offered();
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))),
              "A instalação registrada não corresponde a este Velqora.");

    start("enterprise-workstation");  // names no Windows executable for this run
    offered();
    EXPECT_EQ(error_of(h().call("download_update", Json::array({true}))),
              "Atualização disponível na versão instalada para Windows.");
    EXPECT_TRUE(updates_folder().empty());
}

TEST_F(UpdateRequests, AnInstallerChangedAfterItsDownloadIsNotArmed) {
    EXPECT_EQ(h().api().updates().launch_after_exit(), std::nullopt) << "nothing waits yet";
    downloaded();
    const auto file = *h().api().updates().file();
    const auto names = updates_folder();
    std::string swapped = installer_;
    swapped[2000] ^= 1;
    spill(h().host_path(std::string(updates::UPDATES_FOLDER) + "/" + names[0]), swapped);
    try {
        (void)h().api().updates().launch_after_exit();
        ADD_FAILURE() << "armed";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), "Instalador mudou; atualização cancelada.");
    }
    const Json state = h().sim().read_state();
    EXPECT_FALSE(state.contains("detached_scripts")) << "no hand-off was started";
    EXPECT_TRUE(std::filesystem::is_empty(h().sim().host_path("C:\\ProgramData\\Velqora")))
        << "the copy and its folder are gone";
}

TEST_F(UpdateRequests, TheHandOffInstallsAfterTheProgramEndedAndReopensIt) {
    downloaded();
    const std::string gate = armed_by_ended_process();
    ASSERT_EQ(gate.rfind("C:\\ProgramData\\Velqora\\update-", 0), 0u) << gate;
    const std::string folder = platform::path::parent(gate);
    const auto access = h().sim().fs().write_access(folder);
    EXPECT_EQ(access.owner, "S-1-5-32-544");
    EXPECT_EQ(access.writers, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
    EXPECT_EQ(jsonutil::parse(slurp(h().sim().host_path(gate))), (Json{{"authorized", true}}));
    EXPECT_EQ(updates_folder().size(), 1u) << "the download stays until the program has gone";

    const Json started = h().sim().read_state()["detached_scripts"];
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["name"], "app_updates.handoff");
    const Json data = started[0]["data"];
    EXPECT_EQ(data["gate"], gate);
    EXPECT_EQ(platform::path::parent(data["installer"].get<std::string>()), folder);
    EXPECT_EQ(data["restart"], "C:\\Program Files\\Velqora Beta\\Velqora.exe");
    EXPECT_EQ(data["sha256"], host::sha256_hex(installer_));

    EXPECT_EQ(h().sim().run_detached_scripts(), std::vector<int>{0});
    const Json state = h().sim().read_state();
    ASSERT_EQ(state["installer_runs"].size(), 1u);
    EXPECT_EQ(state["installer_runs"][0],
              (Json{{"installer", data["installer"]},
                    {"arguments", Json::array({"/NORESTART", "/NOCLOSEAPPLICATIONS"})},
                    {"exit_code", 0}}));
    EXPECT_EQ(state["installed_version"], NEW_VERSION);
    EXPECT_EQ(state["reopened_programs"], Json::array({"C:\\Program Files\\Velqora Beta\\Velqora.exe"}));
    EXPECT_FALSE(h().sim().fs().stat_nofollow(gate).exists);

    h().build();  // the reopened program
    EXPECT_TRUE(updates_folder().empty()) << "no installer is left behind";
    EXPECT_TRUE(copies().empty());
}

TEST_F(UpdateRequests, AnUpdateExitWhoseWindowStaysOpenSaysSoAndArmsAgainAtTheNextExit) {
    downloaded();
    h().sim().arm_fault(platform::sim::Fault{"fail_write", "window:destroy", {}, {}, 1, {}});
    const Json stuck = h().call("exit_app", Json::array({h().call("prepare_exit")["data"]["id"], true}));
    EXPECT_EQ(error_of(stuck), exit_texts::WINDOW_NOT_CLOSED_UPDATE);
    EXPECT_FALSE(h().data_file_exists("update_resume.json"));
    EXPECT_TRUE(std::filesystem::is_empty(h().sim().host_path(PRIVATE_AREA))) << "the copy and its gate are gone";
    EXPECT_TRUE(h().api().updates().update_waiting()) << "the download waits for the next exit";
    ASSERT_EQ(updates_folder().size(), 1u);

    const Json closed = h().call("exit_app", Json::array({h().call("prepare_exit")["data"]["id"], true}));
    ASSERT_EQ(closed["data"]["closed"], true) << closed.dump();
    const auto gate = h().api().update_gate();
    ASSERT_TRUE(gate.has_value()) << "armed afresh";
    EXPECT_TRUE(h().sim().fs().stat_nofollow(*gate).exists);
    EXPECT_TRUE(h().data_file_exists("update_resume.json"));
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(UpdateRequests, InstallersNoHandOffWillRunAreRemovedAtTheNextStartAndAtTheNextArming) {
    auto& fs = h().sim().fs();
    fs.create_private_directory(PRIVATE_AREA);
    const auto copy = [&](char digit, bool gated) {
        const std::string folder = std::string(PRIVATE_AREA) + "\\update-" + std::string(32, digit);
        fs.create_private_directory(folder);
        spill(h().sim().host_path(folder + "\\setup-" + std::string(32, digit) + ".exe"), installer_);
        if (gated) spill(h().sim().host_path(folder + "\\allow-" + std::string(32, digit) + ".json"), R"({"authorized": true})");
        return "update-" + std::string(32, digit);
    };
    const std::string ungated = copy('1', false);
    const std::string gated = copy('2', true);
    std::filesystem::create_directories(h().host_path(updates::UPDATES_FOLDER));
    for (const char* name : {"setup-33333333333333333333333333333333.exe", "setup-44444444444444444444444444444444.part",
                             "leia-me.txt"}) {
        spill(h().host_path(std::string(updates::UPDATES_FOLDER) + "/" + name), "MZ");
    }

    h().build();  // the next start
    EXPECT_EQ(copies(), std::vector<std::string>{gated}) << "a copy with its gate may still be on its way";
    EXPECT_EQ(updates_folder(), std::vector<std::string>{"leia-me.txt"}) << "only what is no download stays";

    downloaded();
    const auto armed = h().api().updates().launch_after_exit();
    ASSERT_TRUE(armed.has_value());
    const auto left = copies();
    ASSERT_EQ(left.size(), 1u) << "the earlier run's copy had its turn";
    EXPECT_EQ(std::string(PRIVATE_AREA) + "\\" + left[0], platform::path::parent(*armed));
}

TEST_F(UpdateRequests, TheHandOffStopsWithoutItsGateOrWithAnotherInstaller) {
    downloaded();
    const std::string gate = armed_by_ended_process();
    h().sim().fs().remove_nofollow(gate);  // the exit was undone
    EXPECT_EQ(h().sim().run_detached_scripts(), std::vector<int>{3});

    start();
    downloaded();
    const std::string second = armed_by_ended_process();
    const std::string installer = h().sim().read_state()["detached_scripts"][0]["data"]["installer"];
    spill(h().sim().host_path(installer), installer_bytes(installer_.size(), "6.6.6"));
    EXPECT_EQ(h().sim().run_detached_scripts(), std::vector<int>{4});
    EXPECT_FALSE(h().sim().read_state().contains("installer_runs"));

    // While the program still runs, the hand-off waits (here: gives up at once, as after its
    // two minutes) and installs nothing.
    start();
    downloaded();
    ASSERT_TRUE(h().api().updates().launch_after_exit().has_value());
    EXPECT_EQ(h().sim().run_detached_scripts(), std::vector<int>{2});
    EXPECT_FALSE(h().sim().read_state().contains("installer_runs"));
}

TEST(UpdateCanonical, MatchesPythonsJsonOnTrickyValues) {
    const std::vector<std::string> values = {
        R"({"b":1,"a":{"d":[true,false,null],"c":-12345678901234}})",
        R"({"é":"ação","z":"ü","ä":"\u00ff"})",
        R"({"emoji":"😀 \ud83d\ude00","𝄞":"\ud834\udd1e","\uffff":"max","~":"tilde"})",
        R"({"control":"\u0000\u0001\b\f\n\r\t\u001f\u007f","quote":"\"\\"})",
        R"({"slash":"a/b\/c","empty":"","list":[],"object":{}})",
        R"(["x",1,0,-1,9007199254740993,{"k":"v"}])",
        R"("\u2028\u2029 line separators")",
    };
    const auto python = publisher().python_canonical(values);
    ASSERT_EQ(python.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(updates::AppUpdates::canonical(jsonutil::parse(values[i])), python[i]) << values[i];
    }
}

TEST(UpdateAddress, OnlyStandardHttpsWithoutCredentials) {
    EXPECT_EQ(updates::AppUpdates::https_url("https://downloads.example.com/updates/beta.json"),
              "https://downloads.example.com/updates/beta.json");
    EXPECT_EQ(updates::AppUpdates::https_url("https://example.com:443/x"), "https://example.com:443/x");
    struct Case {
        Json url;
        const char* sentence;
    };
    const char* invalid = "URL de atualização inválida.";
    const char* standard = "Atualizações exigem HTTPS padrão sem credenciais.";
    const std::vector<Case> cases = {
        {Json(42), invalid},
        {Json("https://example.com/" + std::string(2030, 'a')), invalid},
        {Json("http://example.com/x"), standard},
        {Json("https:///x"), standard},
        {Json("https://user:pass@example.com/x"), standard},
        {Json("https://example.com/x#top"), standard},
        {Json("https://example.com:8443/x"), standard},
    };
    for (const auto& c : cases) {
        try {
            (void)updates::AppUpdates::https_url(c.url);
            ADD_FAILURE() << c.url.dump();
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), c.sentence) << c.url.dump();
        }
    }
}

}  // namespace
}  // namespace velqora
