// The simulated machine loads host shared objects: a Windows path names the host file that stands
// for it on the simulated drive (so a test puts a library into the machine's System32), a host
// path is taken as it is.
#include <dlfcn.h>

#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/libraries.hpp"
#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/winpath.hpp"

namespace velqora::platform::sim {

namespace {

class HostLibrary final : public Library {
public:
    explicit HostLibrary(void* handle) : handle_(handle) {}
    ~HostLibrary() override { ::dlclose(handle_); }
    HostLibrary(const HostLibrary&) = delete;
    HostLibrary& operator=(const HostLibrary&) = delete;
    void* symbol(const std::string& name) override { return ::dlsym(handle_, name.c_str()); }

private:
    void* handle_;
};

class SimLibraries final : public Libraries {
public:
    explicit SimLibraries(SimPlatform& machine) : machine_(machine) {}

    LibraryLoad load(const std::string& absolute_path) override {
        std::string host;
        if (looks_like_windows_path(absolute_path)) {
            if (!path::is_windows_absolute(absolute_path)) return {nullptr, "not an absolute path: " + absolute_path};
            try {
                host = machine_.host_path(absolute_path);
            } catch (const FsError& e) {
                return {nullptr, e.what()};
            }
        } else if (!absolute_path.empty() && absolute_path.front() == '/') {
            host = absolute_path;
        } else {
            return {nullptr, "not an absolute path: " + absolute_path};
        }
        // A path with a slash is never searched for; RTLD_LOCAL keeps its names to itself.
        void* handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            return {nullptr, why ? why : "cannot load " + absolute_path};
        }
        return {std::make_unique<HostLibrary>(handle), {}};
    }

private:
    SimPlatform& machine_;
};

}  // namespace

std::unique_ptr<Libraries> new_sim_libraries(SimPlatform& machine) { return std::make_unique<SimLibraries>(machine); }

}  // namespace velqora::platform::sim
