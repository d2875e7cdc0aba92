/*
 * Checks how ensure_admin decides whether the running copy may go on or must end. A test sets the
 * simulated machine's elevation or its consent answer, calls the fixture's ensure(), and then
 * looks at two records: the messages collected in boxes and the elevated launches kept in the
 * machine's state. A true result means go on without a prompt. A false result means this copy is
 * finished, either because an elevated copy took over or because the user was told why none could
 * start.
 */
#include "velqora/services/shell/elevation.hpp"

#include <gtest/gtest.h>

#include "runner_machine.hpp"

namespace velqora::testing {
namespace {

namespace elevation = services::elevation;

const std::string EXE = "C:\\Program Files\\Velqora\\Velqora.exe";
const std::string PROGRAM_DIR = "C:\\Program Files\\Velqora";
const std::string ADVICE = "\nO Velqora precisa abrir como administrador. Abra novamente e autorize no Windows.";

class ElevationTest : public RunnerMachine {
protected:
    std::string image() const override { return "enterprise-workstation"; }
    // The base SetUp comes first because machine() is used right after it. The small file gives
    // the machine an executable to launch at EXE, and the Missing.exe case depends on there being
    // no other file beside it.
    void SetUp() override {
        RunnerMachine::SetUp();
        machine().fs().create_directories(PROGRAM_DIR);
        auto f = machine().fs().create_exclusive(EXE);
        f->write("MZ");
        f->close();
    }
    void answer(const std::string& how) {
        machine().update_state([&](Json& s) {
            s["consent_prompt"] = how;
            return true;
        });
    }
    // With the default empty relauncher the machine's own prompt is used. Title and text are
    // joined with "|", so one string comparison covers both.
    bool ensure(const std::vector<std::string>& args, const elevation::Relauncher& relaunch = {},
                const std::string& exe = EXE) {
        return elevation::ensure_admin(machine(), args, exe, PROGRAM_DIR, relaunch,
                                       [&](const std::string& title, const std::string& text) {
                                           boxes.push_back(title + "|" + text);
                                       });
    }
    // The key may not exist before a launch is recorded. The default array lets a test ask for
    // empty() or size() either way.
    Json launches() { return machine().read_state().value("elevated_launches", Json::array()); }
    std::vector<std::string> boxes;
};

TEST_F(ElevationTest, AnElevatedProcessGoesOnWithoutAPrompt) {
    machine().set_elevated(true);
    EXPECT_TRUE(elevation::is_admin(machine()));
    EXPECT_TRUE(ensure({"--background"}));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(launches().empty());
}

TEST_F(ElevationTest, AcceptedPromptHandsOverToTheElevatedCopyOnce) {
    EXPECT_FALSE(elevation::is_admin(machine()));
    answer("accept");
    // The arguments are the hard cases for quoting: a path with spaces that ends in a backslash,
    // and a text with quotes inside.
    EXPECT_FALSE(ensure({"--background", "C:\\dir with space\\", "say \"hi\""})) << "this copy must end";
    EXPECT_TRUE(boxes.empty());
    const Json l = launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["executable"], EXE);
    EXPECT_EQ(l[0]["working_directory"], PROGRAM_DIR);
    EXPECT_EQ(l[0]["arguments"],
              (Json{"--background", "C:\\dir with space\\", "say \"hi\"", "--elevation-attempted"}));
    // Joined by the C runtime's quoting rules.
    EXPECT_EQ(l[0]["command_line"],
              R"(--background "C:\dir with space\\" "say \"hi\"" --elevation-attempted)");
}

TEST_F(ElevationTest, RefusedUnansweredOrImpossiblePromptIsTold) {
    for (const char* how : {"refuse", "unanswered"}) {
        answer(how);
        boxes.clear();
        EXPECT_FALSE(ensure({}));
        EXPECT_EQ(boxes, std::vector<std::string>{"Velqora|A autorização foi cancelada ou não pôde ser iniciada." + ADVICE})
            << how;
    }
    answer("accept");
    boxes.clear();
    // The consent answer is "accept" here, so the missing executable alone makes the launch fail.
    // The launch list is read once at the end and covers all three attempts.
    EXPECT_FALSE(ensure({}, {}, "C:\\Program Files\\Velqora\\Missing.exe"));
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(launches().empty());
}

TEST_F(ElevationTest, ASecondUnelevatedStartNeverPromptsAgain) {
    answer("accept");
    // The prompt would be accepted, so only the marker argument keeps a launch from happening.
    // Without that stop, a copy that never gains elevation could start itself again and again.
    EXPECT_FALSE(ensure({"--elevation-attempted"}));
    EXPECT_EQ(boxes, std::vector<std::string>{"Velqora|Não foi possível confirmar o acesso de administrador." + ADVICE});
    EXPECT_TRUE(launches().empty());
}

TEST_F(ElevationTest, AGivenRelauncherStandsInForTheMachinesPrompt) {
    std::vector<std::string> seen;
    // It records what it was given before it throws. The return after the throw is never reached,
    // but it gives the lambda the result type a Relauncher needs.
    const auto relaunch = [&](const std::string& exe, const std::vector<std::string>& args, const std::string& dir) {
        seen = args;
        seen.push_back(exe);
        seen.push_back(dir);
        throw std::runtime_error("shell refused");
        return elevation::RelaunchOutcome::accepted;
    };
    EXPECT_FALSE(ensure({"-x"}, relaunch));
    EXPECT_EQ(seen, (std::vector<std::string>{"-x", "--elevation-attempted", EXE, PROGRAM_DIR}));
    EXPECT_EQ(boxes.size(), 1u) << "a relauncher that throws counts as a failure";
    EXPECT_TRUE(launches().empty());
}

}  // namespace
}  // namespace velqora::testing
