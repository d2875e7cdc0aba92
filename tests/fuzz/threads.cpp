// The one thread helper the host's code links against, without the logging set-up of the whole
// program (which the fuzzing targets do not build): a server thread would be named by it. The
// targets serve their connections on their own thread and start none.
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace velqora::logging {

std::thread start_thread(std::string, std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace velqora::logging
