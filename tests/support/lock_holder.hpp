#pragma once
// Holds the bridge's action lock for a request from its own thread until released, as a request
// of the page that is still running.
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "velqora/bridge/web_bridge.hpp"

namespace velqora::testing {

class Holder {
public:
    Holder(DesktopAPI& api, std::string request) {
        done_ = std::async(std::launch::async, [this, &api, request] {
            return api.action(request, [this] {
                std::unique_lock lock(mutex_);
                entered_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return released_; });
                return Json();
            });
        });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return entered_; });
    }
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        if (done_.valid()) done_.get();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
    std::future<Json> done_;
};

}  // namespace velqora::testing
