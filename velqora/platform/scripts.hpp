#pragma once
// Windows PowerShell helpers. Every helper is one ScriptRequest: a stable name, the whole script
// text and the JSON data the text carries. The data is never spliced in as free text: it travels
// as one literal, the Base64 of its ASCII-only JSON, which the script decodes itself
// ([Text.Encoding]::UTF8.GetString over [Convert]::FromBase64String, then ConvertFrom-Json).
// Every text begins with SCRIPT_PRELUDE and names each command with its module
// (Storage\Get-Disk, CimCmdlets\Get-CimInstance), so that nothing of the user's module path or
// session decides what a name runs.
// The Win32 backend runs the text; the simulated machine carries the request out by its name and
// data and answers with the exit code and output the real script gives.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/processes.hpp"

namespace velqora::platform {

// The start of every helper, before its first command: errors stop the script, no progress
// output, modules only from Windows PowerShell's own folder, output in UTF-8 without a byte-order
// mark. It runs no command itself (.NET calls only), so no name is looked up before the module
// path is reset.
inline constexpr std::string_view SCRIPT_PRELUDE =
    "$ErrorActionPreference = 'Stop'\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "$env:PSModulePath = [IO.Path]::Combine($PSHOME, 'Modules')\n"
    "[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false)\n";

// Where a script template takes its data literal (between single quotes in the script:
// '__VELQORA_DATA__').
inline constexpr std::string_view SCRIPT_DATA_PLACEHOLDER = "__VELQORA_DATA__";

struct ScriptRequest {
    std::string name;  // stable; the simulated machine knows the script by it
    std::string text;  // the complete script, data literal included
    Json data;         // what the literal holds
    double timeout_seconds = 30.0;
    std::size_t max_output_bytes = 1u << 20;
    // Same contract as SpawnRequest's: on_started may refuse the helper by throwing.
    std::function<void(std::uint32_t pid)> on_started;
    std::function<void(std::uint32_t pid)> on_finished;
};

// A request from a script template: SCRIPT_PRELUDE, then `script` with every
// SCRIPT_DATA_PLACEHOLDER replaced by data_literal(data). Refuses (InternalError) an empty name and
// data that has no JSON text.
ScriptRequest script_request(std::string name, std::string_view script, Json data);

// Base64 (standard alphabet, padded) of the compact ASCII-only JSON of `data`.
std::string data_literal(const Json& data);
// What -EncodedCommand takes: the Base64 of the text's UTF-16LE bytes (invalid UTF-8 becomes
// U+FFFD, as the system's own conversion does).
std::string encoded_command(std::string_view text);

// The arguments Windows PowerShell runs a request with: hidden, no profile, no prompt.
std::vector<std::string> script_arguments(const ScriptRequest& request);

struct [[nodiscard]] DetachedStart {
    bool started = false;
    std::uint32_t pid = 0;
    std::string error;  // why it did not start
};

class Scripts {
public:
    virtual ~Scripts() = default;
    // Runs the request in a hidden, unelevated Windows PowerShell and waits for it (up to its
    // time-out, after which the helper is killed). The outputs are raw bytes.
    virtual SpawnResult run(const ScriptRequest& request) = 0;
    // Starts the request in a hidden Windows PowerShell taken from System32 as the system names it,
    // with this program's own rights, no console and none of its handles (so no standard streams
    // of ours), and returns at once: the helper is neither waited for nor tracked, and outlives
    // this program.
    virtual DetachedStart start_detached(const ScriptRequest& request) {
        (void)request;
        return {false, 0, "no Windows PowerShell on this machine"};
    }
};

// For machines that have no Windows PowerShell: every request fails to start.
Scripts& unavailable_scripts();

// ---- the helpers the program builds ----

// Each helper is registered once, beside the function that builds it, with the requests that
// show every form its text takes (data filled in as the program fills it):
//   const platform::ScriptRegistration registration(NAME, [] { return std::vector{request()}; });
// The script check reads every registered text as PowerShell and checks its prelude, its
// commands and its data literal; it also holds this list against the simulated machine's scripts,
// so a helper the sim answers cannot be left out of it.
using ScriptExamples = std::vector<ScriptRequest> (*)();

struct RegisteredScript {
    std::string name;
    ScriptExamples examples;
};

class ScriptRegistration {
public:
    ScriptRegistration(std::string name, ScriptExamples examples);
};

// In order of name; a name registered twice is listed twice (the check refuses it).
std::vector<RegisteredScript> registered_scripts();

}  // namespace velqora::platform
