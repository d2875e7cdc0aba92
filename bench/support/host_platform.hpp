#pragma once
// The bare host machine for benchmarks: POSIX files in a host folder, the system clocks and
// random source. Nothing is simulated, so a benchmark measures the code and the real disk only.
#include <memory>
#include <string>

#include "velqora/platform/platform.hpp"

namespace velqora::bench {

std::unique_ptr<platform::Platform> make_host_platform();

// A fresh folder for one benchmark program: VELQORA_BENCH_DIR when set, else a new folder in the
// current one (the build folder, on a real disk rather than a memory file system). Removed by
// the destructor.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace velqora::bench
