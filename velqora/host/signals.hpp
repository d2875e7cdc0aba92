#pragma once
// The terminal's requests to stop the program (Ctrl+C, SIGTERM), through the C runtime's
// signals on every host. The native fault signals are fault_hooks'.
namespace velqora::host {

// While it lives, SIGINT and SIGTERM only count a request; the handlers that were there before
// come back when it goes. One at a time.
class StopRequests {
public:
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Requests seen since the process started (not only since this was made).
    static int count();

private:
    using Handler = void (*)(int);
    Handler previous_int_;
    Handler previous_term_;
};

}  // namespace velqora::host
