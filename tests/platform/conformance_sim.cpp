// The conformance suite on the simulated machine, in a fresh machine folder of this run.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "conformance.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::conformance {

using namespace velqora::platform;

namespace {

std::string own_host_executable() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program's own path");
    return std::string(buffer, static_cast<std::size_t>(n));
}

// weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
// file not yet made can be compared too. On failure the path is used unchanged.
std::string canonical_or_same(const std::string& p) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p : c.string();
}

class SimBackend : public Backend {
public:
    SimBackend() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velqora-conformance-XXXXXX").string();
        // mkdtemp replaces the six X characters in the string's own buffer and creates the folder,
        // so pattern holds the real name only after this call.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a machine folder");
        dir_ = pattern;
        sim_ = sim::SimPlatform::open(dir_);
    }
    ~SimBackend() override {
        // The platform is closed before its folder is deleted. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        sim_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string name() const override { return "sim"; }
    Platform& platform() override { return *sim_; }
    std::string self_executable() override { return own_host_executable(); }
    std::string locator() override { return dir_; }
    std::string child_view(const std::string& path) override { return sim_->host_path(path); }

    bool same_path(const std::string& a, const std::string& b) override {
        if (a == b) return true;
        // Host paths may reach one file through different links (a temporary folder behind one).
        if (!a.empty() && !b.empty() && a.front() == '/' && b.front() == '/') {
            // For example, if /tmp is a link to /private/tmp, /tmp/a and /private/tmp/a match
            // here. Paths that don't both start with a slash match only when identical.
            return canonical_or_same(a) == canonical_or_same(b);
        }
        return false;
    }

    Link make_link(const std::string& link, const std::string& target, bool directory) override {
        (void)directory;
        const std::string l = sim_->host_path(link);
        const std::string t = sim_->host_path(target);
        // symlink takes the target first, the reverse of this method. Failure is returned as text,
        // not thrown.
        if (::symlink(t.c_str(), l.c_str()) != 0) return {std::string("symlink: ") + std::strerror(errno)};
        return {};
    }

    std::string deny_key(Hive hive, const std::string& key) override {
        sim_->set_registry_access(hive, key, "read_denied");
        return {};
    }
    void allow_key(Hive hive, const std::string& key) override { sim_->set_registry_access(hive, key, ""); }

    void set_environment(const std::string& name, const std::optional<std::string>& value) override {
        sim_->set_environment_variable(name, value);
    }

    // Children are host processes: they take the host's environment.
    void set_child_environment(const std::string& name, const std::optional<std::string>& value) override {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    BuiltProgram built_program() override {
        // The variable carries this machine's folder to the built program through the inherited
        // environment. It is set as a side effect and stays set after the call.
        set_child_environment("VELQORA_SIM_DIR", dir_);
        return {VELQORA_PROGRAM, VELQORA_FAKE_NVAPI_LIBRARY};
    }

    std::uint64_t open_window(const std::string& title, bool visible) override {
        // The counter is raised before it is copied, so the first handle is 0x7F0000 + 4 =
        // 0x7F0004 and the next 0x7F0008; no two windows of one backend share a handle.
        const std::uint64_t handle = next_window_ += 4;
        const std::uint32_t pid = sim_->processes().own_pid();
        sim_->update_state([&](Json& state) {
            state["top_windows"].push_back(Json{{"handle", handle}, {"pid", pid}, {"title", title}, {"visible", visible}});
            return true;
        });
        return handle;
    }

    void minimise_window(std::uint64_t handle) override {
        sim_->update_state([&](Json& state) {
            for (auto& w : state["top_windows"]) {
                // An entry without a handle reads as 0, which open_window never gives out. A
                // handle that matches nothing changes no entry.
                if (w.value("handle", std::uint64_t{0}) == handle) w["minimised"] = true;
            }
            return true;
        });
    }

private:
    std::string dir_;
    std::unique_ptr<sim::SimPlatform> sim_;
    std::uint64_t next_window_ = 0x7F0000;
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<SimBackend>(); }

// The locator is the folder returned by SimBackend::locator, so a child opens the same machine
// folder as its parent.
std::unique_ptr<Platform> open_child_platform(const std::string& locator) { return sim::SimPlatform::open(locator); }

}  // namespace velqora::conformance
