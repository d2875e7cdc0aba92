#pragma once
// A read started on a named thread of its own at its construction, beside what
// the request does meanwhile; take() waits for its answer or raises its failure. The thread is
// joined whatever happens, so no read outlives its request.
#include <exception>
#include <functional>
#include <thread>

#include "velqora/base/jsonutil.hpp"
#include "velqora/host/threads.hpp"

namespace velqora {

class Beside {
public:
    // Nothing starts without `read`; take() then answers null.
    Beside(const char* thread_name, std::function<Json()> read) {
        if (!read) return;
        thread_ = logging::start_thread(thread_name, [this, read = std::move(read)]() {
            try {
                result_ = read();
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }
    ~Beside() {
        if (thread_.joinable()) thread_.join();
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    Json take() {
        if (!thread_.joinable()) return nullptr;
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return result_;
    }

private:
    std::thread thread_;
    Json result_;
    std::exception_ptr failure_;
};

}  // namespace velqora
