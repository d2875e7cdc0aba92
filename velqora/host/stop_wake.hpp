#pragma once
// The wake-up behind StopRequests (signals.hpp): a count of posts that a thread waits on. A post
// is safe inside a POSIX signal handler (a futex wake) and from the thread on which Windows' C
// runtime runs its handlers (an event). Windows has no futex for std::atomic::wait, whose
// fallback there (libstdc++ 12) loses a notify that comes between its check and its wait; so
// each host has its own.
namespace velqora::host::stop_wake {

// Counts one post and wakes the waiter.
void post() noexcept;
// The posts so far.
int posted() noexcept;
// Returns once posted() is no longer `seen` (and sometimes earlier: the caller looks again).
void wait_past(int seen) noexcept;

}  // namespace velqora::host::stop_wake
