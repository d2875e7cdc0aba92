#include "velqora/host/signals.hpp"

#include <atomic>
#include <csignal>

namespace velqora::host {

namespace {

std::atomic<int> g_stop_requests{0};

extern "C" void on_stop_signal(int) { g_stop_requests.fetch_add(1); }

}  // namespace

StopRequests::StopRequests()
    : previous_int_(std::signal(SIGINT, on_stop_signal)), previous_term_(std::signal(SIGTERM, on_stop_signal)) {}

StopRequests::~StopRequests() {
    std::signal(SIGINT, previous_int_ == SIG_ERR ? SIG_DFL : previous_int_);
    std::signal(SIGTERM, previous_term_ == SIG_ERR ? SIG_DFL : previous_term_);
}

int StopRequests::count() { return g_stop_requests.load(); }

}  // namespace velqora::host
