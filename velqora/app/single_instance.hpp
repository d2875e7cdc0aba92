#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "velqora/platform/mutex.hpp"

namespace velqora {

// Only one process at a time changes settings and the machine: the window role holds this from
// start-up to the very end of its shutdown, the crash-recovery watcher while it restores. The
// named mutex vanishes with its holder, whatever way that process ends.
class SingleInstance {
public:
    static constexpr std::string_view DEFAULT_NAME = "Velqora.Desktop.SingleInstance";

    explicit SingleInstance(platform::Mutexes& mutexes, std::string name = std::string(DEFAULT_NAME));
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process now holds the instance (also when it already did), false when
    // another process holds it. Fails with platform::FsError "CreateMutexW falhou" when the
    // mutex cannot be created at all.
    bool acquire();
    // Gives up what is held; safe when nothing is held, and twice.
    void release();
    bool held() const { return handle_ != nullptr; }

    const std::string& name() const { return name_; }
    // "Local\<name>": the session namespace.
    std::string mutex_name() const;

private:
    platform::Mutexes& mutexes_;
    std::string name_;
    std::unique_ptr<platform::NamedMutex> handle_;
};

}  // namespace velqora
