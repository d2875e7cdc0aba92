#include "velqora/host/session_end.hpp"

namespace velqora::host {

// No session notices on this system: the terminal's stop requests stand for them.
struct SessionEndListener::State {};

SessionEndListener::SessionEndListener(SessionEndCallbacks) {}

SessionEndListener::~SessionEndListener() = default;

bool SessionEndListener::listening() const { return false; }

}  // namespace velqora::host
