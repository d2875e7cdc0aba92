#include "velqora/host/threads.hpp"

#include <exception>
#include <utility>

#include "velqora/base/logging.hpp"

namespace velqora::logging {

namespace {

thread_local std::string t_thread_name;

}  // namespace

std::string current_thread_name() { return t_thread_name.empty() ? "?" : t_thread_name; }

void name_current_thread(const std::string& name) {
    t_thread_name = name;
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
