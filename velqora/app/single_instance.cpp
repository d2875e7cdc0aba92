#include "velqora/app/single_instance.hpp"

#include "velqora/platform/filesystem.hpp"

namespace velqora {

SingleInstance::SingleInstance(platform::Mutexes& mutexes, std::string name)
    : mutexes_(mutexes), name_(std::move(name)) {}

SingleInstance::~SingleInstance() { release(); }

std::string SingleInstance::mutex_name() const { return "Local\\" + name_; }

bool SingleInstance::acquire() {
    if (handle_) return true;
    platform::MutexOpen opened = mutexes_.create(mutex_name());
    if (opened.failed || (!opened.handle && !opened.already_exists)) {
        throw platform::FsError(platform::FsErrc::other, mutex_name(), "CreateMutexW falhou");
    }
    if (opened.already_exists) {
        // Our handle to someone else's mutex must not keep it alive.
        opened.handle.reset();
        return false;
    }
    handle_ = std::move(opened.handle);
    return true;
}

void SingleInstance::release() { handle_.reset(); }

}  // namespace velqora
