// The maintenance worker: the operation runs on its own named thread, its result or its very
// failure comes back to the caller, and the thread asks for throttling only where Windows has it.
#include "velqora/services/cleanup/maintenance_worker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "velqora/base/errors.hpp"
#include "velqora/host/threads.hpp"

namespace velqora::services::maintenance_worker {
namespace {

// A system whose platform and build each test picks, so the throttling decision can be checked for
// any Windows version wherever the tests run. The other answers are constants.
class FakeSystem : public platform::SystemInfo {
public:
    FakeSystem(bool windows, std::optional<std::uint32_t> build) : windows_(windows), build_(build) {}
    bool is_windows() override { return windows_; }
    // kernel_build and reported_build give the same number, so no expectation here depends on
    // which of the two is read.
    std::optional<std::uint32_t> kernel_build() override { return build_; }
    std::optional<std::uint32_t> reported_build() override { return build_; }
    std::optional<std::uint32_t> product_type() override { return 1; }
    std::string architecture() override { return "AMD64"; }
    platform::JoinInformation join_information() override { return {}; }
    std::optional<bool> mdm_registered() override { return false; }
    std::uint32_t oem_code_page() override { return 850; }

private:
    bool windows_;
    std::optional<std::uint32_t> build_;
};

TEST(MaintenanceWorker, RunsOnItsOwnNamedThreadAndAnswersTheResult) {
    FakeSystem system(true, 22631);
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    std::string name;
    // The lambda writes worker and name on the other thread and the test reads them afterwards
    // without a lock. That is sound only because run returns after the operation has ended.
    const std::string result = run(system, [&] {
        worker = std::this_thread::get_id();
        name = logging::current_thread_name();
        return std::string("feito");
    }, [] { return true; });
    EXPECT_EQ(result, "feito");
    EXPECT_NE(worker, caller);
    EXPECT_EQ(name, THREAD_NAME);

    int calls = 0;
    // An operation without a result is accepted too, and a throttling request that answers false
    // neither skips nor repeats it.
    run(system, [&] { ++calls; }, [] { return false; });
    EXPECT_EQ(calls, 1);
}

TEST(MaintenanceWorker, TheOperationsOwnFailureIsRaisedOnTheCaller) {
    FakeSystem system(true, 22631);
    try {
        // An exception that leaves a std::thread's function ends the whole program, so run has to
        // catch it on the worker and raise it again here with its type and text kept.
        run(system, []() -> int { throw AdjustmentError("Análise cancelada."); });
        ADD_FAILURE() << "no failure";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), "Análise cancelada.");
    }
    // Whatever was raised, as it was raised.
    EXPECT_THROW(run(system, [] { throw 7; }), int);
    // A throttling request that fails stops nothing.
    EXPECT_EQ(run(system, [] { return 3; }, []() -> bool { throw std::runtime_error("no"); }), 3);
}

TEST(MaintenanceWorker, ThrottlingIsAskedOnWindowsFromBuild16299OnTheWorkerThread) {
    struct Case {
        const char* what;
        bool windows;
        std::optional<std::uint32_t> build;
        bool asked;
    };
    // 16299 is the first build that counts and 15063 falls below it. An unknown build is treated
    // as too old, and a high build number does not help when the system is not Windows.
    const Case cases[] = {
        {"Windows 11", true, 22631, true},
        {"Windows 10 1709", true, 16299, true},
        {"Windows 10 1703", true, 15063, false},
        {"unknown build", true, std::nullopt, false},
        {"not Windows", false, 22631, false},
    };
    for (const auto& c : cases) {
        FakeSystem system(c.windows, c.build);
        EXPECT_EQ(asks_throttling(system), c.asked) << c.what;
        bool asked = false;
        std::thread::id asked_on;
        std::thread::id ran_on;
        // Both lambdas note their thread, so the check below can tell a request made on the worker
        // from one made on the caller.
        run(system, [&] { ran_on = std::this_thread::get_id(); }, [&] {
            asked = true;
            asked_on = std::this_thread::get_id();
            return true;
        });
        EXPECT_EQ(asked, c.asked) << c.what;
        // Without a request asked_on keeps its default value, which names no thread, so comparing
        // it would say nothing.
        if (asked) {
            EXPECT_EQ(asked_on, ran_on) << c.what;
        }
    }
}

}  // namespace
}  // namespace velqora::services::maintenance_worker
