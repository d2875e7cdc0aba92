// Backend-independent parts of the PowerShell helpers and of the system facts.
#include "velqora/platform/scripts.hpp"

#include <algorithm>
#include <mutex>

#include "velqora/base/base64.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/system_info.hpp"

namespace velqora::platform {

namespace {

// Refuses by leaving `started` false and `exit_code` at -1, with the reason in `error`. No child
// exists, so neither on_started nor on_finished is called; start_detached keeps the base class's
// refusal.
class UnavailableScripts final : public Scripts {
public:
    SpawnResult run(const ScriptRequest& request) override {
        SpawnResult r;
        r.error = "Windows PowerShell is not available on this machine (script " + request.name + ")";
        return r;
    }
};

// `scripts` is read and changed only with `mutex` held, and stays in order of registration.
struct Registry {
    std::mutex mutex;
    std::vector<RegisteredScript> scripts;
};

// Filled while static objects are built, so it is built on first use.
Registry& registry() {
    static Registry instance;
    return instance;
}

// An empty optional means not known, which callers must keep apart from a reading of 0 or false.
class UnknownSystem final : public SystemInfo {
public:
    bool is_windows() override { return false; }
    std::optional<std::uint32_t> kernel_build() override { return std::nullopt; }
    std::optional<std::uint32_t> reported_build() override { return std::nullopt; }
    std::optional<std::uint32_t> product_type() override { return std::nullopt; }
    std::string architecture() override { return {}; }
    JoinInformation join_information() override { return {}; }
    std::optional<bool> mdm_registered() override { return std::nullopt; }
    std::uint32_t oem_code_page() override { return 0; }
};

}  // namespace

Scripts& unavailable_scripts() {
    static UnavailableScripts instance;  // stateless
    return instance;
}

SystemInfo& unknown_system() {
    static UnknownSystem instance;  // stateless
    return instance;
}

std::string data_literal(const Json& data) {
    std::string text;
    try {
        // Compact, every character outside ASCII escaped: the literal is plain ASCII whatever
        // the data holds, so no code page can change it on the way.
        text = data.dump(-1, ' ', true, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        // The strict handler makes dump throw on text that is not valid UTF-8, so bad data stops
        // here instead of reaching a script altered.
        throw InternalError(std::string("script data has no JSON text: ") + e.what());
    }
    return base64::encode(text);
}

// Two bytes per ASCII character go into the Base64: "Az" is 41 00 7A 00 and becomes "QQB6AA==".
std::string encoded_command(std::string_view text) { return base64::encode(utf16le_bytes(text)); }

ScriptRequest script_request(std::string name, std::string_view script, Json data) {
    if (name.empty()) throw InternalError("a script needs a name");
    ScriptRequest request;
    // Built before `data` is moved into the request below, and reused for every placeholder.
    const std::string literal = data_literal(data);
    std::string text(SCRIPT_PRELUDE);
    text.reserve(SCRIPT_PRELUDE.size() + script.size() + literal.size());
    std::size_t from = 0;
    while (true) {
        // Searches the template only, never the text built so far. In $d='__VELQORA_DATA__' the
        // match is at 4, the 16-character placeholder is skipped, and copying resumes at 20 with
        // the closing quote.
        const auto at = script.find(SCRIPT_DATA_PLACEHOLDER, from);
        if (at == std::string_view::npos) break;
        text.append(script.substr(from, at - from));
        text += literal;
        from = at + SCRIPT_DATA_PLACEHOLDER.size();
    }
    text.append(script.substr(from));
    request.name = std::move(name);
    request.text = std::move(text);
    request.data = std::move(data);
    return request;
}

ScriptRegistration::ScriptRegistration(std::string name, ScriptExamples examples) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Only the function pointer is stored; no example request is built during static
    // initialisation.
    r.scripts.push_back({std::move(name), examples});
}

std::vector<RegisteredScript> registered_scripts() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<RegisteredScript> out = r.scripts;
    // Sorts a copy, so the registry keeps its order; being stable, it leaves equal names in order
    // of registration.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// Only the text travels, on the command line, so its length counts: 300 ASCII characters become
// 600 bytes, then 800 characters of Base64.
std::vector<std::string> script_arguments(const ScriptRequest& request) {
    return {"-NoProfile", "-NonInteractive", "-EncodedCommand", encoded_command(request.text)};
}

}  // namespace velqora::platform
