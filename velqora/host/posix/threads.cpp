#include "velqora/host/threads.hpp"

#include <pthread.h>

namespace velqora::host {

void name_this_thread(const std::string& name) {
    // The kernel keeps 15 bytes; cut on a character boundary.
    std::string cut = name.substr(0, 15);
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0x80) != 0) cut.pop_back();
    pthread_setname_np(pthread_self(), cut.c_str());
}

// No such request for a thread here.
bool request_power_throttling() noexcept { return false; }

}  // namespace velqora::host
