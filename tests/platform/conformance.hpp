#pragma once
// One suite for every backend of the platform interfaces. The tests speak only to
// `Platform`; what differs between the machines (how a link is made, how this program is
// started as a child) comes from the backend implemented once per machine
// (conformance_sim.cpp, conformance_win32.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velqora/platform/platform.hpp"

// Readable failure messages for the interface's enumerations.
namespace velqora::platform {
inline void PrintTo(RegStatus s, std::ostream* os) { *os << reg_status_name(s); }
inline void PrintTo(FsErrc e, std::ostream* os) { *os << fs_errc_name(e); }
inline void PrintTo(RegView v, std::ostream* os) { *os << (v == RegView::key64 ? "Key64" : "Key32"); }
}  // namespace velqora::platform

namespace velqora::conformance {

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string name() const = 0;
    virtual platform::Platform& platform() = 0;

    // This test program as run() on this machine starts it (see the child modes in conformance_main.cpp).
    virtual std::string self_executable() = 0;
    // Handed to a child so that it opens the same machine.
    virtual std::string locator() = 0;
    // The path a child process sees for the machine path `path`.
    virtual std::string child_view(const std::string& path) = 0;
    // Whether two paths name the same file (Windows ignores case).
    virtual bool same_path(const std::string& a, const std::string& b) = 0;

    struct Link {
        std::string missing;     // empty when the link was made, else why the machine cannot have one
        bool removable = true;   // false: the machine cannot delete this kind of link without following it
    };
    // Makes `link` a symbolic link (a folder link when `directory`) to `target`.
    virtual Link make_link(const std::string& link, const std::string& target, bool directory) = 0;
    // Removes the links made above that the machine itself cannot remove.
    virtual void remove_unremovable_links() {}
    // Makes a key unreadable (and gives it back); empty on success, else why it cannot be done.
    virtual std::string deny_key(platform::Hive hive, const std::string& key) = 0;
    virtual void allow_key(platform::Hive hive, const std::string& key) = 0;
    // Sets (or with nullopt removes) a variable of the machine's environment for this process.
    virtual void set_environment(const std::string& name, const std::optional<std::string>& value) = 0;
    // Sets (or removes) a variable of the environment this process's children inherit.
    virtual void set_child_environment(const std::string& name, const std::optional<std::string>& value) = 0;

    // The built program (Velqora, with its Velqora-Driver beside it) and the fake NVIDIA library
    // of tests/fakes, as this machine names them; what the program needs to open this same
    // machine is already in the environment its children inherit.
    // Opens a top-level window of this process with `title`, shown when `visible`; its handle.
    virtual std::uint64_t open_window(const std::string& title, bool visible) = 0;
    virtual void minimise_window(std::uint64_t handle) = 0;
    // Lets this process's windows handle what was posted to them.
    virtual void handle_window_messages() {}

    struct BuiltProgram {
        std::string program;
        std::string fake_nvapi;
    };
    virtual BuiltProgram built_program() = 0;
};

// The machine of this test run.
std::unique_ptr<Backend> make_backend();
// The same machine as seen from a child started with `locator`.
std::unique_ptr<platform::Platform> open_child_platform(const std::string& locator);

// The backend shared by every test of this process.
Backend& backend();
void set_backend(std::unique_ptr<Backend> b);

// Child modes: `<program> --conformance-child MODE ...`. Returns the child's exit code.
int run_child(int argc, char** argv);
inline constexpr const char* CHILD_FLAG = "--conformance-child";

// Each test gets a scratch folder under the machine's temporary folder and a registry key of its
// own; both are removed afterwards.
class Conformance : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    platform::Platform& machine() { return backend().platform(); }
    platform::FileSystem& fs() { return machine().fs(); }
    platform::Registry& reg() { return machine().registry(); }

    std::string at(const std::string& name) const;  // a path inside the scratch folder
    void write_file(const std::string& path, const std::string& content);
    std::string unique_name(const std::string& prefix);

    // Runs this test program as a child in `mode`; `tweak` may change the request further.
    platform::SpawnResult run_child_mode(const std::vector<std::string>& mode_and_arguments,
                                         const std::function<void(platform::SpawnRequest&)>& tweak = {});

    // Registry keys below HKLM\Software that this test created in each view.
    void remember_machine_key(const std::string& key) { machine_keys_.push_back(key); }

    std::string scratch_;
    std::string key_;  // below HKCU\Software\VelqoraConformance, unique to this test
    std::string token_;

private:
    std::vector<std::string> machine_keys_;
};

// Deletes a folder and what it holds without following links (links are removed themselves).
void remove_tree(platform::FileSystem& fs, const std::string& path, int depth = 0);

// Waits for a real child process to get somewhere (the file appears); bounded at a minute, so a
// broken child fails the test instead of hanging it.
bool wait_for_file(platform::FileSystem& fs, const std::string& path);

// The FsErrc of what `body` throws, or nullopt when it does not throw an FsError.
std::optional<platform::FsErrc> fs_error_of(const std::function<void()>& body);

}  // namespace velqora::conformance
