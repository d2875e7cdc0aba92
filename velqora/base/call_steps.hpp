#pragma once
// The steps an unexpected failure passed through on its way out, for the log line of a request
// that failed. C++ gives no call chain for an exception thrown by a library, so the code marks
// its own steps: a Step records its place when an exception unwinds through it. The bridge
// clears the trail before a request and reads it when the request fails.
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace velqora::call_steps {

struct Frame {
    std::string file;      // source file name, without folders
    unsigned line = 0;
    std::string function;  // qualified name, without return type and parameters
};

// Put one at the top of a function (or a block) worth naming in a failure's log line:
//   call_steps::Step step;
// A Step built while another exception is already unwinding records nothing, so cleanup code
// run by destructors does not mix into the trail.
// A step may also carry a name of its own instead of its function's, for a place the code
// registered earlier (a page request is recorded under its name, where its family registered it):
//   call_steps::Step step("flush_dns", registered_at);
class Step {
public:
    explicit Step(std::source_location where = std::source_location::current()) noexcept;
    // `name` must outlive the step (a literal, or a name held by the caller).
    Step(std::string_view name, std::source_location where) noexcept;
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    std::source_location where_;
    std::string_view name_;  // empty: the function of `where_`
    int uncaught_;
};

// The frames recorded on this thread since the trail was last cleared, innermost first. A Step
// that begins or ends normally clears what an earlier, already handled exception left behind.
std::vector<Frame> trail();
void clear();

// "file:line:function > ..." of the `max` innermost frames, outermost of them first; "-" when
// there are none.
std::string describe(const std::vector<Frame>& frames, std::size_t max = 8);

// "ns::Class::method" from a compiler's pretty function name.
std::string short_function_name(const char* pretty);

}  // namespace velqora::call_steps
