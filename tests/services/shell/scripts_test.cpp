// PowerShell helpers: the request's text pinned byte for byte, and the simulated machine carrying
// a request out by its name and data.
#include "velqora/platform/scripts.hpp"

#include <gtest/gtest.h>

#include "runner_machine.hpp"
#include "velqora/base/base64.hpp"

namespace velqora::testing {
namespace {

using platform::ScriptRequest;
using platform::SpawnResult;
using platform::sim::SimContext;

TEST(ScriptText, DataTravelsAsOneAsciiBase64Literal) {
    const Json data = Json::parse(R"({"key":"HKLM\\SOFTWARE\\Velqora","value":"ação","n":1,"list":[true,null,1.5]})");
    // Python: base64.b64encode(json.dumps(data, separators=(",", ":")).encode())
    const std::string literal =
        "eyJrZXkiOiJIS0xNXFxTT0ZUV0FSRVxcVmVscW9yYSIsInZhbHVlIjoiYVx1MDBlN1x1MDBlM28iLCJuIjoxLCJsaXN0IjpbdHJ1ZSxudWxsLDEuNV19";
    // json.dumps escapes letters outside ASCII by default, so the literal also pins that escaping
    // and the compact separators.
    EXPECT_EQ(platform::data_literal(data), literal);
    // The placeholder stands in the text twice and both places must be filled. Base64 has no quote
    // character, so the data cannot end the quoted PowerShell string around it.
    const ScriptRequest r = platform::script_request(
        "velqora.test.write", "$ErrorActionPreference='Stop'\n$raw='__VELQORA_DATA__'\n$again='__VELQORA_DATA__'\n", data);
    EXPECT_EQ(r.name, "velqora.test.write");
    EXPECT_EQ(r.text, std::string(platform::SCRIPT_PRELUDE) + "$ErrorActionPreference='Stop'\n$raw='" + literal +
                          "'\n$again='" + literal + "'\n");
    EXPECT_EQ(r.data, data);
    // A text without the placeholder is kept as it is, after the shared prelude.
    EXPECT_EQ(platform::script_request("velqora.test.plain", "exit 0", Json()).text,
              "$ErrorActionPreference = 'Stop'\n"
              "$ProgressPreference = 'SilentlyContinue'\n"
              "$env:PSModulePath = [IO.Path]::Combine($PSHOME, 'Modules')\n"
              "[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false)\n"
              "exit 0");
    // A request needs a name. The byte 0xff is not valid UTF-8, so the second request has data
    // that cannot be written as JSON, and it fails here instead of when the script runs.
    EXPECT_THROW(platform::script_request("", "exit 0", Json()), InternalError);
    EXPECT_THROW(platform::script_request("velqora.test.bad", "x", Json(std::string("\xff", 1))), InternalError);
}

TEST(ScriptText, EncodedCommandIsTheUtf16LittleEndianBase64) {
    // Python: base64.b64encode(text.encode("utf-16-le"))
    const std::string text = "Write-Output 'ação ✓'\n$x = 1";
    EXPECT_EQ(platform::encoded_command(text), "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAGEA5wDjAG8AIAATJycACgAkAHgAIAA9ACAAMQA=");
    // The character needs two UTF-16 units, which is 4 bytes and so 8 Base64 characters with the
    // padding.
    EXPECT_EQ(platform::encoded_command("😀"), "PdgA3g==") << "a surrogate pair";
    ScriptRequest r;
    r.text = "exit 0";
    // The text is set directly and not through script_request, so no prelude is in front of it.
    // Its 6 characters become 12 bytes and then 16 Base64 characters.
    EXPECT_EQ(platform::script_arguments(r),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand", "ZQB4AGkAdAAgADAA"}));
    // Lengths 0 to 3 cover each way a group can end: nothing at all, two padding signs, one, and
    // none.
    EXPECT_EQ(base64::encode(""), "");
    EXPECT_EQ(base64::encode("f"), "Zg==");
    EXPECT_EQ(base64::encode("fo"), "Zm8=");
    EXPECT_EQ(base64::encode("foo"), "Zm9v");
}

class SimScriptsTest : public RunnerMachine {};

TEST_F(SimScriptsTest, RequestIsCarriedOutByNameAsAPowerShellProcess) {
    // An optional stays empty if the handler never runs, which is then distinct from a handler
    // that saw empty data.
    std::optional<Json> seen_data;
    std::optional<platform::ProcessIdentity> seen;
    std::uint32_t started = 0, finished = 0;
    machine().add_script("velqora.test.echo", [&](SimContext& ctx, const ScriptRequest& req) {
        seen_data = req.data;
        // The lookup happens inside the handler, while the helper counts as running. It uses the
        // pid from on_started, so that callback has to come before the handler.
        seen = ctx.machine.processes().identity(started);
        SpawnResult r;
        r.exit_code = 21;
        r.out = req.data.dump();
        return r;
    });
    auto request = platform::script_request("velqora.test.echo", "$d='__VELQORA_DATA__'", Json{{"a", 1}});
    request.on_started = [&](std::uint32_t pid) { started = pid; };
    request.on_finished = [&](std::uint32_t pid) { finished = pid; };
    const SpawnResult r = machine().scripts().run(request);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 21);
    EXPECT_EQ(r.out, R"({"a":1})");
    EXPECT_EQ(seen_data, (Json{{"a", 1}}));
    // Both callbacks must report the same pid as the result, so a caller can follow one process
    // from start to end.
    EXPECT_EQ(started, r.pid);
    EXPECT_EQ(finished, r.pid);
    ASSERT_TRUE(seen.has_value()) << "the helper was not in the process table while it ran";
    EXPECT_EQ(seen->image_path, POWERSHELL);
    EXPECT_EQ(seen->user, "DESKTOP-7Q4M2KJ\\Lucas");
    // The process shows the encoded text in its arguments, just as a real PowerShell start would.
    // After run() returns, the same pid must be gone from the table.
    EXPECT_NE(seen->arguments.find("-EncodedCommand " + platform::encoded_command(request.text)), std::string::npos);
    EXPECT_FALSE(machine().processes().identity(r.pid).has_value()) << "still listed after its end";
}

TEST_F(SimScriptsTest, UnknownNamesAndTextsThatLostTheirDataAreRefused) {
    int ran = 0;
    machine().add_script("velqora.test.count", [&](SimContext&, const ScriptRequest&) {
        ++ran;
        return SpawnResult{};
    });
    auto request = platform::script_request("velqora.test.count", "$d='__VELQORA_DATA__'", Json{{"a", 1}});
    request.data = Json{{"a", 2}};  // the text still carries {"a":1}
    // The data no longer matches the literal in the text, so the handler must not be called.
    // Otherwise a test could pass with data that the real script would never receive.
    EXPECT_FALSE(machine().scripts().run(request).started);
    request.name = "velqora.test.nobody";
    EXPECT_FALSE(machine().scripts().run(request).started);
    EXPECT_EQ(ran, 0);
}

TEST_F(SimScriptsTest, TimeOutAndFailuresLookAsTheyDoOnWindows) {
    // The body only throws, so the result type has to be written out. Without it the lambda would
    // return void and could not serve as a handler.
    machine().add_script("velqora.test.fail", [](SimContext&, const ScriptRequest&) -> SpawnResult {
        throw std::runtime_error("Cannot find path");
    });
    const auto request = platform::script_request("velqora.test.fail", "exit 20", Json());
    const SpawnResult failed = machine().scripts().run(request);
    EXPECT_TRUE(failed.started);
    // The text says "exit 20", but the simulated machine does not run it: the handler's exception
    // becomes exit code 1 and its message goes to err. The process still counts as started.
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "Cannot find path");
    // A time-out can be aimed at the PowerShell program or at one script by name. In both cases
    // the helper did start, and its process must be gone afterwards.
    for (const char* target : {"powershell.exe", "script:velqora.test.fail"}) {
        arm("time_out", target);
        const SpawnResult r = machine().scripts().run(request);
        EXPECT_TRUE(r.started && r.timed_out) << target;
        EXPECT_FALSE(machine().processes().identity(r.pid).has_value());
    }
    arm("time_out", "script:velqora.test.other");
    // A time-out for another script leaves this one alone. The check also needs the two earlier
    // time-outs to be no longer in force.
    EXPECT_FALSE(machine().scripts().run(request).timed_out);
}

TEST(NoPowerShell, AMachineWithoutPowerShellStartsNothing) {
    ScriptRequest r;
    r.name = "x";
    // The missing program is reported in the result and not by an exception, with an error text
    // that a caller can show.
    const SpawnResult out = platform::unavailable_scripts().run(r);
    EXPECT_FALSE(out.started);
    EXPECT_FALSE(out.error.empty());
}

}  // namespace
}  // namespace velqora::testing
