#include "velqora/base/call_steps.hpp"

#include <exception>
#include <string_view>

#include "velqora/base/thread_slot.hpp"

namespace velqora::call_steps {

namespace {

// Bounded: a failure deep in a recursion must not grow the trail without end.
constexpr std::size_t MAX_FRAMES = 64;

// Each thread's trail (a ThreadSlot: a thread_local vector's destructor would read freed memory
// under MinGW).
std::vector<Frame>& trail_here() {
    static ThreadSlot<std::vector<Frame>> slot;
    return slot.get();
}
// Set once a frame was recorded; the next normal Step start or end knows the trail is stale.
thread_local bool t_unwinding_recorded = false;

std::string base_name(const char* path) {
    std::string_view p = path == nullptr ? std::string_view() : std::string_view(path);
    const auto cut = p.find_last_of("/\\");
    if (cut != std::string_view::npos) p.remove_prefix(cut + 1);
    return std::string(p);
}

void drop_stale() {
    if (t_unwinding_recorded) {
        trail_here().clear();
        t_unwinding_recorded = false;
    }
}

}  // namespace

Step::Step(std::source_location where) noexcept : where_(where), uncaught_(std::uncaught_exceptions()) {
    if (uncaught_ == 0) drop_stale();
}

Step::Step(std::string_view name, std::source_location where) noexcept
    : where_(where), name_(name), uncaught_(std::uncaught_exceptions()) {
    if (uncaught_ == 0) drop_stale();
}

Step::~Step() {
    const int now = std::uncaught_exceptions();
    if (now > uncaught_) {
        if (uncaught_ != 0) return;  // built by cleanup code during another unwinding
        try {
            std::vector<Frame>& trail = trail_here();
            if (trail.size() < MAX_FRAMES) {
                trail.push_back(Frame{base_name(where_.file_name()), static_cast<unsigned>(where_.line()),
                                        name_.empty() ? short_function_name(where_.function_name())
                                                      : std::string(name_)});
            }
            t_unwinding_recorded = true;
        } catch (...) {
            // Out of memory while unwinding: the trail is only a help for the log.
        }
    } else if (now == 0) {
        drop_stale();
    }
}

std::vector<Frame> trail() { return trail_here(); }

void clear() {
    trail_here().clear();
    t_unwinding_recorded = false;
}

std::string describe(const std::vector<Frame>& frames, std::size_t max) {
    if (frames.empty() || max == 0) return "-";
    const std::size_t n = frames.size() < max ? frames.size() : max;
    std::string out;
    for (std::size_t i = n; i-- > 0;) {
        const Frame& f = frames[i];
        if (!out.empty()) out += " > ";
        out += f.file + ":" + std::to_string(f.line) + ":" + f.function;
    }
    return out;
}

std::string short_function_name(const char* pretty) {
    if (pretty == nullptr) return "?";
    std::string_view s(pretty);
    // Parameters begin at the first '(' outside angle brackets ("operator()" keeps its own).
    int angle = 0;
    std::size_t end = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '<') ++angle;
        if (c == '>' && angle > 0) --angle;
        if (c == '(' && angle == 0) {
            if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    std::string_view head = s.substr(0, end);
    // The return type ends at the last space outside angle brackets.
    angle = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '<') ++angle;
        if (c == '>' && angle > 0) --angle;
        if (c == ' ' && angle == 0) start = i + 1;
    }
    head.remove_prefix(start);
    while (!head.empty() && (head.front() == '*' || head.front() == '&')) head.remove_prefix(1);
    return head.empty() ? std::string(s) : std::string(head);
}

}  // namespace velqora::call_steps
