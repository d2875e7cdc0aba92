#include "velqora/host/threads.hpp"

#include <exception>
#include <utility>

#include "velqora/base/logging.hpp"
#include "velqora/base/thread_slot.hpp"

namespace velqora::logging {

namespace {

// A ThreadSlot, not a thread_local string: see thread_slot.hpp.
ThreadSlot<std::string>& thread_names() {
    static ThreadSlot<std::string> slot;
    return slot;
}

}  // namespace

std::string current_thread_name() {
    const std::string* name = thread_names().find();
    return name == nullptr || name->empty() ? "?" : *name;
}

void name_current_thread(const std::string& name) {
    thread_names().get() = name;
    host::name_this_thread(name);
}

void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept {
    try {
        name_current_thread(name);
        if (body) body();
    } catch (...) {
        try {
            log_unhandled_in_thread(name, std::current_exception());
        } catch (...) {
            // Logging itself failed: nothing more can be written down, the thread still ends.
        }
    }
}

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)]() { run_thread_body(name, body); });
}

}  // namespace velqora::logging
