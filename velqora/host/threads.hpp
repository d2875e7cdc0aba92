#pragma once
// The program's own threads: each is named (velqora-<role>) for the log and for the system
// (debuggers, crash dumps), and an exception that escapes its body is logged, never carried
// across the thread's end.
#include <functional>
#include <string>
#include <thread>

namespace velqora::host {

// Gives the calling thread `name` where debuggers and crash dumps show it (the thread
// description on Windows; elsewhere the kernel's 15-byte name, cut on a character boundary).
void name_this_thread(const std::string& name);

// Asks the system to run the calling thread at throttled execution speed (power-efficient
// scheduling) until the thread ends. True when the system accepted; false where it has no such
// request or refused it. The caller decides on which systems to ask.
bool request_power_throttling() noexcept;

}  // namespace velqora::host

namespace velqora::logging {

// The name this thread was given by start_thread / name_current_thread ("?" when none).
std::string current_thread_name();
// Names the calling thread for the log and for the system (host::name_this_thread).
void name_current_thread(const std::string& name);

// Runs a thread body: an exception that escapes it is logged at critical level naming the thread,
// and only the thread ends; the process goes on. Never throws.
void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept;
// A thread named `name` (velqora-<role>) whose body runs under run_thread_body.
std::thread start_thread(std::string name, std::function<void()> body);

}  // namespace velqora::logging
