#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "velqora/platform/mutex.hpp"
#include "velqora/platform/named_event.hpp"
#include "velqora/ui/web_app.hpp"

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

// The way back into a running instance. Its holder listens for a request to show the window
// (a named event that, on Windows, only the system and the administrators may set); a second
// start sets it and waits for the answer, one event per way the window was shown. Only the
// request and the answer travel: the holder opens its window, or prints a fresh launch address,
// itself, so no launch code ever passes through the asking process.
namespace show_window {

inline constexpr std::string_view REQUEST = "Local\\Velqora.Desktop.ShowWindow";
// The answer event of each way the window was shown.
std::string answer_name(web_app::Reopened how);

// The holder's side: made right after the single instance is taken.
class Listener final : public web_app::ShowRequests {
public:
    explicit Listener(platform::NamedEvents& events);
    // False when the request event could not be made (the way back in is then closed; logged).
    bool listening() const { return request_ != nullptr; }
    bool wait(double timeout_s) override;
    void wake() override;
    void answer(web_app::Reopened how) override;

private:
    platform::NamedEvents& events_;
    std::unique_ptr<platform::NamedEvent> request_;
};

enum class Outcome { window, address, failed, no_answer };
// The second start's side: asks the holder to show its window and waits up to `answer_s` for
// the answer; no_answer at once when nobody listens.
Outcome ask(platform::NamedEvents& events, double answer_s = 30.0);
// What the second start tells the user about it.
std::string sentence(Outcome outcome);

}  // namespace show_window

}  // namespace velqora
