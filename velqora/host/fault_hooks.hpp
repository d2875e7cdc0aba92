#pragma once
// The native fault dump: on a fatal fault (access violation, illegal instruction, abort and the
// like) the call stacks of the process's threads are written to an open file, addresses and
// symbol names only, never variable values. Signals on POSIX (host/posix), the unhandled-exception
// filter and SIGABRT on Windows (host/win32).
#include <cstdint>

namespace velqora::fault_hooks {

// Starts dumping into `native` (a file descriptor, or a HANDLE on Windows); the file must stay
// open while armed. Arming twice replaces the target.
bool arm(std::intptr_t native);
// Stops dumping and restores the handlers that were there before.
void disarm();
bool armed();

}  // namespace velqora::fault_hooks
