#pragma once
// A host window for tests: native or not, with a UI thread that is whoever calls run_posted().
// The chrome calls are accepted and do nothing.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "velqora/platform/window.hpp"

namespace velqora::testing {

class FakeHostWindow final : public platform::HostWindow {
public:
    bool native() const override { return native_form; }
    bool post(std::function<void()> action) override {
        std::lock_guard lock(mutex_);
        if (!native_form || refuse_posts) return false;
        posted_.push_back(std::move(action));
        return true;
    }
    bool minimised() override { return false; }
    void set_memory_target_low() override {}
    void begin_caption_drag() override {}
    bool clear_region() override { return native_form; }
    void set_square_corners() override {}
    void forget_region() override {}
    void set_form_background(platform::Rgb) override {}
    void set_view_background(platform::Rgb) override {}
    void set_no_border() override {}
    std::uint32_t real_build() override { return 0; }

    // Runs what was posted, as the form's UI thread would; how many actions ran.
    int run_posted() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(posted_);
        }
        for (auto& f : now) f();
        return static_cast<int>(now.size());
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

    bool native_form = false;
    bool refuse_posts = false;

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace velqora::testing
