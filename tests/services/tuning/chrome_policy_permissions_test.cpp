// The elevated Chrome policy fallback: its rows, the account query, the helper's exit codes on
// the simulated machine and the one-helper-at-a-time rule.
#include "velqora/services/tuning/chrome_policy_permissions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"

namespace velqora::testing {
namespace {

namespace cp = services::chrome_policy_permissions;
using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;

constexpr const char* SID = "S-1-5-21-3623811015-3361044348-30300820-1001";
// Windows mounts a loaded account hive under HKEY_USERS by its SID. The tests read the result
// here, since an elevated helper's own current-user hive could belong to another account.
constexpr const char* USER_KEY = "S-1-5-21-3623811015-3361044348-30300820-1001\\Software\\Policies\\Google\\Chrome";

// An empty result means that the body ran to its end. AdjustmentError alone is caught, so an
// unexpected exception type still fails the test.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// The helper's exit codes share one sentence and differ in the number only: `code(22)` ends in
// "Código 22. Confira Restauração."
std::string code(int n) {
    return "Política Chrome não confirmada após autorização administrativa; cancelamento, bloqueio ou conflito. Código " +
           std::to_string(n) + ". Confira Restauração.";
}

// Both scripts the writer can start are wrapped with a counter and then handed to the built-in
// simulation. A test can thus tell a refusal made before elevation from one made by the helper,
// and compare the user's hive before and after.
class ChromeWrites : public ShellMachine {
protected:
    void SetUp() override {
        ShellMachine::SetUp();
        attach();
    }
    // A new machine of the image in a folder of its own, with a writer over it.
    void fresh_machine(int n) {
        // The writer was built over the tracking object, and both over the machine, so they are
        // released in this order before `sim_` is replaced.
        writer_.reset();
        tracking_.reset();
        started_.clear();
        // Cleared so that a hook arranged for one case can't fire on the machine of the next.
        before_helper_ = nullptr;
        // Each number gets its own folder, which keeps a domain join or a changed SID from
        // reaching the following case.
        sim_ = platform::sim::SimPlatform::open((dir_.parent_path() / ("machine-" + std::to_string(n))).string(), image());
        sim_->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1717171717)));
        attach();
    }
    void attach() {
        tracking_ = std::make_unique<services::WriterTracking>(sim(), temp_.path() + "/data");
        writer_ = std::make_unique<cp::ChromePolicyPermissions>(sim(), sim().elevated_scripts(), *tracking_);
        for (const char* name : {cp::SCRIPT_NAME, cp::SID_SCRIPT_NAME}) {
            // `name` is captured by value because the handler runs long after the loop variable is
            // gone.
            sim().add_script(name, [this, name](platform::sim::SimContext& context, const platform::ScriptRequest& request) {
                ++started_[name];
                // The hook fires after the writer has passed its own checks and before the helper
                // makes its own. That gap is how a domain join can go unnoticed by the writer and
                // still end in exit code 21.
                if (name == std::string(cp::SCRIPT_NAME) && before_helper_) before_helper_();
                return (*platform::sim::builtin_scripts().find(name))(context, request);
            });
        }
    }
    void TearDown() override {
        writer_.reset();
        tracking_.reset();
        ShellMachine::TearDown();
    }
    std::string write(const std::string& row, const Json& expected, const Json& target) {
        return refusal([&] { writer_->write(row, expected, target); });
    }
    // Null stands for a value that could not be read, absence included. A dword comes back as a
    // number and other types as text, so a stored "0" is not mistaken for 0.
    Json user_value(const std::string& name) {
        const auto r = sim().registry().get(Hive::hku, RegView::key64, USER_KEY, name);
        if (!r.ok()) return Json();
        return r.value.type == platform::RegType::dword ? Json(r.value.number) : Json(r.value.text);
    }
    void set_user(const std::string& name, std::uint32_t value) {
        ASSERT_EQ(sim().registry().set(Hive::hku, RegView::key64, USER_KEY, name, RegValue::dword(value)), RegStatus::ok);
    }
    void state(const std::function<void(Json&)>& change) {
        sim().update_state([&](Json& s) {
            change(s);
            return true;
        });
    }
    // Declared ahead of the writer, so that even without `TearDown` the writer would be destroyed
    // first.
    std::unique_ptr<services::WriterTracking> tracking_;
    std::unique_ptr<cp::ChromePolicyPermissions> writer_;
    std::function<void()> before_helper_;
    // Counts starts by script name, including runs that the helper itself then refuses.
    std::map<std::string, int> started_;
};

TEST(ChromePolicyScript, RowsValuesAndIdentityAreCheckedBeforeAScriptExists) {
    ASSERT_EQ(cp::LABELS().size(), 6u);
    EXPECT_EQ(cp::label("chrome_memory_savings")->value, "MemorySaverModeSavings");
    const platform::ScriptRequest request = cp::script_for("chrome_notifications", SID, Json(2), Json(3));
    // Everything variable travels as data, and the script text stays free of it. A SID with a
    // quote in it therefore has no place in the text where it could end a string.
    EXPECT_EQ(request.data, Json({{"sid", SID}, {"value", "DefaultNotificationsSetting"}, {"expected", 2}, {"target", 3}}));
    EXPECT_EQ(request.text.find(SID), std::string::npos);  // the SID travels in the data literal only
    struct Case {
        const char* row;
        std::string sid;
        Json expected;
        Json target;
        const char* refused;
    };
    // A null `expected` means that the value is absent. The thirteen-digit part exceeds the 32
    // bits a SID sub-authority has. Target 0 is fine for autoplay but refused for notifications,
    // where 3 passed above: each row has its own set of values. True and 1.0 show that the type
    // counts, not just the numeric value.
    const Case cases[] = {
        {"chrome_autoplay", SID, nullptr, 0, ""},
        {"chrome_cast", SID, nullptr, 0, "Política ou identidade não autorizada."},
        {"chrome_autoplay", "S-1-5-21-1234567890123-1-2-1001", nullptr, 0, "Política ou identidade não autorizada."},
        {"chrome_autoplay", std::string(SID) + " ", nullptr, 0, "Política ou identidade não autorizada."},
        {"chrome_autoplay", std::string(SID) + "';exit 0;'", nullptr, 0, "Política ou identidade não autorizada."},
        {"chrome_autoplay", "S-1-5-18", nullptr, 0, "Política ou identidade não autorizada."},
        {"chrome_notifications", SID, nullptr, 0, "Valor de política inválido."},
        {"chrome_background", SID, true, 0, "Valor de política inválido."},
        {"chrome_background", SID, 1.0, 0, "Valor de política inválido."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + c.sid);
        EXPECT_EQ(refusal([&] { (void)cp::script_for(c.row, c.sid, c.expected, c.target); }), c.refused);
    }
}

TEST_F(ChromeWrites, WritesAndRemovesInTheUsersOwnHive) {
    EXPECT_EQ(write("chrome_autoplay", nullptr, 0), "");
    EXPECT_EQ(user_value("AutoplayAllowed"), 0);
    // A null target asks for removal. `expected` has to follow the stored state, so it is 0 here
    // and was null in the first call.
    EXPECT_EQ(write("chrome_autoplay", 0, nullptr), "");
    EXPECT_EQ(user_value("AutoplayAllowed"), Json());
    // Nothing there and nothing asked for: the helper ends well and nothing changes.
    EXPECT_EQ(write("chrome_background", nullptr, nullptr), "");
    EXPECT_EQ(user_value("BackgroundModeEnabled"), Json());
    // The write with nothing to do still ran the helper, and the account was queried anew for each
    // write rather than remembered.
    EXPECT_EQ(started_[cp::SCRIPT_NAME], 3);
    EXPECT_EQ(started_[cp::SID_SCRIPT_NAME], 3);
}

TEST_F(ChromeWrites, EachRefusalAndExitCodeLeavesTheValue) {
    struct Case {
        const char* what;
        // Runs on the fresh machine just before the write, so a case can change the machine, the
        // registry or the hook.
        std::function<void()> arrange;
        Json expected;
        const char* refused;  // empty: the "Código" sentence of `exit`
        int exit = 0;
        // False when the elevated script must not have started at all; the account query does not
        // count here.
        bool helper = true;
    };
    // The first four cases and the refused consent stop before the helper. The others reach it: 21
    // for a managed machine, 22 for a value that is owned elsewhere or not as expected, 23 for an
    // account without a loaded hive. That last SID is well formed, which is why it gets past the
    // check that rejects trailing text.
    const std::vector<Case> cases = {
        {"chrome_cast is not a row", [] {}, nullptr, "Política não autorizada.", 0, false},
        {"a managed machine", [&] { state([](Json& s) { s["windows"]["domain_joined"] = true; }); }, nullptr,
         "Gestão corporativa ausente não confirmada; política preservada.", 0, false},
        {"the account query fails", [&] { state([](Json& s) { s["user_sid_query"]["exit_code"] = 1; }); }, nullptr,
         "Conta original não confirmada; política preservada.", 0, false},
        {"a SID with trailing text", [&] { state([](Json& s) { s["user"]["sid"] = std::string(SID) + "x"; }); }, nullptr,
         "Conta original não confirmada; política preservada.", 0, false},
        {"domain-joined inside the helper",
         [&] { before_helper_ = [&] { state([](Json& s) { s["windows"]["domain_joined"] = true; }); }; }, nullptr, "", 21},
        {"a machine policy owns the value",
         [&] {
             ASSERT_EQ(sim().registry().set(Hive::hklm, RegView::key64, cp::PATH, "AutoplayAllowed", RegValue::dword(1)),
                       RegStatus::ok);
         },
         nullptr, "", 22},
        {"expected 1 while the hive holds 0", [&] { set_user("AutoplayAllowed", 0); }, 1, "", 22},
        {"another type", [&] {
             ASSERT_EQ(sim().registry().set(Hive::hku, RegView::key64, USER_KEY, "AutoplayAllowed", RegValue::sz("0")),
                       RegStatus::ok);
         },
         nullptr, "", 22},
        {"the account's hive is not loaded",
         [&] { state([](Json& s) { s["user"]["sid"] = "S-1-5-21-1-2-3-4444"; }); }, nullptr, "", 23},
        {"consent refused", [&] { state([](Json& s) { s["elevation_prompt"]["consent"] = "refuse"; }); }, nullptr,
         "Preparação cancelada ou não iniciada pelo Windows.", 0, false},
    };
    int machines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_machine(++machines);
        c.arrange();
        // Taken after `arrange`, so a value the case itself planted is the baseline and must
        // survive the write.
        const Json stored = user_value("AutoplayAllowed");
        // One case is about the row name, so it is picked by its label; the others use a valid
        // row.
        const std::string row = std::string(c.what) == "chrome_cast is not a row" ? "chrome_cast" : "chrome_autoplay";
        EXPECT_EQ(write(row, c.expected, 1), *c.refused ? std::string(c.refused) : code(c.exit));
        EXPECT_EQ(user_value("AutoplayAllowed"), stored);
        EXPECT_EQ(started_[cp::SCRIPT_NAME], c.helper ? 1 : 0);
    }
}

TEST_F(ChromeWrites, ASecondCallWhileTheHelperRunsIsRefusedAsUncertain) {
    // The helper runs longer than the writer waits for it, so the first call comes back with a
    // refusal while the helper is still at work.
    state([](Json& s) { s["elevation_prompt"]["helper_seconds"] = 100; });
    EXPECT_NE(write("chrome_autoplay", nullptr, 0), "");
    try {
        // A different row than the first call's, which shows that the limit covers the helper as a
        // whole and not one policy.
        writer_->write("chrome_background", nullptr, 0);
        ADD_FAILURE() << "a second helper was started";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), "A autorização administrativa anterior ainda está em andamento.");
        // The flag tells a caller that the earlier write may yet take effect, unlike a plain
        // refusal where nothing was started.
        EXPECT_TRUE(e.uncertain());
    }
    EXPECT_EQ(started_[cp::SCRIPT_NAME], 1);
}

}  // namespace
}  // namespace velqora::testing
