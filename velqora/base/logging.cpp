/*
 * Keeps the process's named loggers on one shared list of sinks and one level, and turns records
 * into text lines. Loggers are built on request from a registry, and replacing the sinks updates
 * the ones already handed out. The formatter passes each message through the private-folder
 * replacement and then the UTF-8 escaping before it reaches a sink. Registry and folder list each
 * have their own mutex and live until the process ends. The exception helpers build a text from an
 * exception and its nested causes and send it through the same loggers.
 */
#include "velqora/base/logging.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <typeinfo>
#include <unordered_map>

#include <spdlog/sinks/stdout_sinks.h>

#include "velqora/base/calendar.hpp"
#include "velqora/base/text.hpp"

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace velqora::logging {

namespace {

// One mutex guards all the fields, so a logger can't be created from the old sinks while the list
// is being replaced.
struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::warn;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    // Tells "no sinks chosen yet" from a list that was set on purpose, even an empty one.
    bool configured = false;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
    return *r;
}

// The caller must already hold `r.mutex`; locking it here again would deadlock.
void ensure_defaults(Registry& r) {
    if (r.configured) return;
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(std::make_unique<LineFormatter>());
    r.sinks = {err};
    r.configured = true;
}

// The list behind the pointer is never changed, only swapped for a new one, so a reader needs the
// mutex just long enough to copy the pointer.
struct Redactions {
    std::mutex mutex;
    std::shared_ptr<const std::vector<PrivatePrefix>> prefixes = std::make_shared<std::vector<PrivatePrefix>>();
};

Redactions& redactions() {
    static Redactions* r = new Redactions();
    return *r;
}

// True for a drive form such as "C:\Users" and for two equal leading separators, "\\host" or
// "//host". A path like "/home/al" gives false and is compared byte for byte.
bool windows_style(std::string_view p) {
    return (p.size() >= 2 && p[1] == ':') || (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && p[1] == p[0]);
}

char fold(char c, bool windows) {
    if (!windows) return c;
    if (c == '/') return '\\';
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Needs `at` no greater than `text.size()`, or the unsigned subtraction wraps round.
bool matches_at(std::string_view text, std::size_t at, std::string_view prefix, bool windows) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (fold(text[at + i], windows) != fold(prefix[i], windows)) return false;
    }
    // Only a whole folder name counts: "/home/al" is not a prefix of "/home/alice".
    const std::size_t end = at + prefix.size();
    if (end == text.size()) return true;
    const char next = text[end];
    const bool alnum = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9');
    // Dot, hyphen, underscore and any byte of a non-ASCII character can continue a folder name, so
    // "/home/al" does not match within "/home/al-old" or "/home/alé". A separator, space, quote or
    // colon ends the name.
    return !alnum && next != '.' && next != '-' && next != '_' && static_cast<unsigned char>(next) < 0x80;
}

}  // namespace

void set_private_prefixes(std::vector<PrivatePrefix> prefixes) {
    std::vector<PrivatePrefix> kept;
    for (auto& p : prefixes) {
        while (p.path.size() > 1 && (p.path.back() == '/' || p.path.back() == '\\')) p.path.pop_back();
        // A root or a one-letter folder would blank out unrelated text.
        if (p.path.size() >= 3) kept.push_back(std::move(p));
    }
    // Longest first, so a nested profile wins over its parent.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.path.size() > b.path.size(); });
    auto& r = redactions();
    // The new list is filtered and sorted before the lock is taken; a message being redacted
    // meanwhile finishes with the list it started with.
    std::lock_guard lock(r.mutex);
    r.prefixes = std::make_shared<const std::vector<PrivatePrefix>>(std::move(kept));
}

std::string redact_private(std::string_view text) {
    std::shared_ptr<const std::vector<PrivatePrefix>> prefixes;
    {
        auto& r = redactions();
        std::lock_guard lock(r.mutex);
        prefixes = r.prefixes;
    }
    if (prefixes->empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    // Tries the prefixes at each position, longest first, and copies one byte when none fits. With
    // "/home/al" mapped to "~", "in /home/al/x" becomes "in ~/x". A placeholder goes straight to
    // the output and is not searched again.
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto& p : *prefixes) {
            if (matches_at(text, at, p.path, windows_style(p.path))) {
                out += p.placeholder;
                at += p.path.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

// The same name gives the same logger object, which is what lets `set_sinks` reach loggers that
// callers have kept.
std::shared_ptr<spdlog::logger> get(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ensure_defaults(r);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
    logger->set_level(r.level);
    r.loggers.emplace(name, logger);
    return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks = std::move(sinks);
    r.level = level;
    // Without this, the next `get` would put the standard error sink back in place of the list
    // just set.
    r.configured = true;
    for (auto& [name, logger] : r.loggers) {
        logger->sinks() = r.sinks;
        logger->set_level(level);
    }
}

std::vector<spdlog::sink_ptr> current_sinks() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ensure_defaults(r);
    return r.sinks;
}

// Needs no `ensure_defaults`: the level has its starting value, warning, from the registry itself.
spdlog::level::level_enum current_level() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.level;
}

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

// With a burst of 2 and a window of 10 s, records at 0 and 1 are admitted and those at 2 and 3
// counted; the one at 10 opens a new window, is admitted and reports 2 held back.
bool Throttle::admit(double now, std::size_t& held_back) {
    held_back = 0;
    // A time before the window's start also opens a new window; otherwise a clock that went back
    // would keep records held until it caught up.
    if (!started_ || now - window_start_ >= window_s_ || now < window_start_) {
        held_back = take_held_back();
        started_ = true;
        window_start_ = now;
        written_ = 0;
    }
    if (written_ < burst_) {
        ++written_;
        return true;
    }
    ++held_back_;
    return false;
}

std::size_t Throttle::take_held_back() {
    const std::size_t n = held_back_;
    held_back_ = 0;
    return n;
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    // The casts round toward zero, so 0.25 s before 1970 gives 0 s and -250 ms; the correction
    // makes that second -1 and 750 ms.
    if (millis < 0) {  // before 1970: keep the fraction positive
        millis += 1000;
        t -= 1;
    }
    const std::tm tm = calendar::local_fields(t);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    dest.append(stamp, stamp + n);
    char ms[8];
    const int m = std::snprintf(ms, sizeof ms, ",%03d ", static_cast<int>(millis));
    dest.append(ms, ms + m);
    const std::string_view level = level_name(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    dest.push_back(' ');
    // Whatever a message carries (a path, a request's target, another program's output), the
    // line is UTF-8: invalid bytes are written escaped.
    const std::string payload =
        text::escape_invalid_utf8(redact_private(std::string_view(msg.payload.data(), msg.payload.size())));
    dest.append(payload.data(), payload.data() + payload.size());
    dest.push_back('\n');
}

// The formatter has no state, so a new one serves as the copy spdlog asks for.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

std::string format_line(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    LineFormatter().format(msg, buf);
    return std::string(buf.data(), buf.size());
}

std::string type_name(const std::type_info& type) {
#if defined(__GNUC__)
    int status = 0;
    // The demangler allocates its result with malloc, so it is copied into a string and released
    // with `free`. If it fails, the raw type name is returned.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        std::string out(demangled);
        std::free(demangled);
        return out;
    }
    std::free(demangled);
#endif
    return type.name();
}

std::string short_type_name(const std::type_info& type) {
    std::string name = type_name(type);
    const auto colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

// Rethrows the exception to learn its type, then calls itself for a nested cause. For B caused by
// A the text is A, the joining sentence, then B; a longer chain starts at its deepest cause.
std::string describe_exception(std::exception_ptr error) {
    if (!error) return "Exceção desconhecida";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string here = type_name(typeid(e)) + ": " + e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            return describe_exception(std::current_exception()) +
                   "\n\nA exceção acima causou a seguinte:\n\n" + here;
        }
        return here;
    } catch (...) {
#if defined(__GNUC__)
        // Something thrown that is not a `std::exception` has no message to read, so just its type
        // name is given, where the runtime can supply it.
        if (const std::type_info* t = abi::__cxa_current_exception_type()) return type_name(*t);
#endif
        return "Exceção desconhecida";
    }
}

void log_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                   std::exception_ptr error) {
    // Message and description are passed as arguments, not as the format string, so braces inside
    // them are printed as they stand.
    logger.log(level, "{}\n{}", message, describe_exception(error));
}

void log_unhandled_exception(std::exception_ptr error) {
    log_exception(*get(LOGGER_NAME), spdlog::level::critical, "Exceção não tratada", error);
}

void log_unhandled_in_thread(const std::string& thread_name, std::exception_ptr error) {
    const std::string name = thread_name.empty() ? "?" : thread_name;
    log_exception(*get(LOGGER_NAME), spdlog::level::critical, "Exceção não tratada na thread " + name, error);
}

}  // namespace velqora::logging
