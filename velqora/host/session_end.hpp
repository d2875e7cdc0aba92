#pragma once
// Windows' own notice that the user's session ends (log off, shut down, restart): the query that
// comes first and the end that follows it, which says whether the session really ends or
// whether the end was called off (another program refused it, the user cancelled). They reach a
// hidden top-level window of the program's own, on a thread of its own. Elsewhere there is no
// such notice: the terminal's stop requests (host/signals) stand for it.
#include <functional>
#include <memory>

namespace velqora::host {

struct SessionEndCallbacks {
    // The session is about to end; the end is always allowed. Runs on the listener's thread.
    std::function<void()> ending;
    // The end that follows: true when the session ends now (the process may be ended as soon as
    // this returns), false when it was called off.
    std::function<void(bool ends)> ended;
};

class SessionEndListener {
public:
    explicit SessionEndListener(SessionEndCallbacks callbacks);
    ~SessionEndListener();
    SessionEndListener(const SessionEndListener&) = delete;
    SessionEndListener& operator=(const SessionEndListener&) = delete;

    // The window exists and receives the notices.
    bool listening() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velqora::host
