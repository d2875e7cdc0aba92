// App Paths as the program installations read them on this machine: the current user's key, then
// the local machine's in the 64-bit and the 32-bit view, plain texts only, quotes taken off. WOW64
// shares App Paths between the views: the machine's key is one key seen from both, as the user's is.
#include <string>
#include <vector>

#include "conformance.hpp"
#include "velqora/services/discovery/program_installations.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
namespace installations = services::program_installations;

class AppPaths : public Conformance {
protected:
    // XSplit's two executable names: its first for the texts, its second for an expandable one.
    const std::string core_ = std::string(installations::APP_PATHS) + "xsplit.core.exe";
    const std::string broadcaster_ = std::string(installations::APP_PATHS) + "xsplitbroadcaster.exe";

    // Whether any view of either hive already has one of the keys (a real installation's).
    bool taken() {
        for (const Hive hive : {Hive::hkcu, Hive::hklm}) {
            for (const RegView view : {RegView::key64, RegView::key32}) {
                for (const auto& key : {core_, broadcaster_}) {
                    if (reg().key_exists(hive, view, key) != RegStatus::key_missing) return true;
                }
            }
        }
        return false;
    }
    void TearDown() override {
        if (user_key_) {
            (void)reg().remove_key(Hive::hkcu, RegView::key64, core_);
        }
        Conformance::TearDown();
    }
    std::string executable(const std::string& folder) {
        const std::string path = at(folder + "\\XSplit.Core.exe");
        fs().create_directories(at(folder));
        write_file(path, "MZ");
        return path;
    }

    bool user_key_ = false;
};

TEST_F(AppPaths, BothViewsOfTheMachineAfterTheUsersKey) {
    if (taken()) GTEST_SKIP() << "XSplit's App Paths keys belong to an installation here";
    const std::string user = executable("user");
    const std::string x64 = executable("x64");
    const std::string x86 = executable("x86");
    const std::string expanded = executable("expanded");

    user_key_ = true;
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, core_, "", RegValue::sz("\"" + user + "\"")), RegStatus::ok);
    remember_machine_key(core_);
    remember_machine_key(broadcaster_);
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key64, core_, "", RegValue::sz(x64)), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key32, core_, "").value.text, x64);
    // A 32-bit installer's write replaces it for both views.
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key32, core_, "", RegValue::sz(x86)), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, core_, "").value.text, x86);
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key32, broadcaster_, "", RegValue::expand_sz(expanded)), RegStatus::ok);
    EXPECT_EQ(reg().key_exists(Hive::hklm, RegView::key64, broadcaster_), RegStatus::ok);

    installations::ProgramInstallations programs(machine(), std::nullopt);
    const std::string_view xsplit[] = {"xsplit"};
    const auto candidates = programs.registry_candidates(xsplit);
    ASSERT_GE(candidates.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(candidates.begin(), candidates.begin() + 4),
              (std::vector<std::string>{user, user, x86, x86}));
    // After App Paths only Steam's roots follow.
    for (std::size_t i = 4; i < candidates.size(); ++i) {
        EXPECT_TRUE(candidates[i].ends_with("\\steam.exe")) << candidates[i];
    }
    EXPECT_TRUE(programs.confirm("xsplit"));
    EXPECT_TRUE(programs.valid("xsplit", x86));
}

}  // namespace
}  // namespace velqora::conformance
