// Several processes on one simulated machine: what one writes the others see, faults reach them
// all, named mutexes keep them apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_mutexes.hpp"

namespace velqora::platform::sim::testing {
namespace {

const std::string KEY = "Software\\VelqoraTest";
// This profile belongs to the default image, so the tests that use it must open the machine
// without naming another.
const std::string HOME = "C:\\Users\\Lucas";

// Reads up to end of input, whitespace included, so it returns only once the parent has closed its
// end.
std::string read_all_stdin() {
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return in;
}

// The helper process: does what its request asks on the machine named there and prints the result.
TEST(SimChild, Run) {
    const char* mode = std::getenv(CHILD_MODE_VARIABLE);
    // Skipping here keeps an ordinary run of the whole suite from waiting on standard input.
    if (!mode) GTEST_SKIP() << "only runs as a helper process";
    const Json request = Json::parse(read_all_stdin());
    auto m = SimPlatform::open(request["dir"].get<std::string>());
    Json result = Json::object();
    const std::string what = mode;
    if (what == "read_write") {
        const RegRead r = m->registry().get(Hive::hkcu, RegView::key64, KEY, "FromParent");
        // A failed read sends back the name of its status, so the parent's comparison shows the
        // cause.
        result["registry"] = r.ok() ? Json(r.value.text) : Json(reg_status_name(r.status));
        result["file"] = m->fs().read_file(HOME + "\\parent.txt", 100);
        result["elevated"] = m->processes().is_elevated();
        result["written"] =
            reg_status_name(m->registry().set(Hive::hkcu, RegView::key64, KEY, "FromChild", RegValue::sz("child")));
        auto f = m->fs().create_exclusive(HOME + "\\child.txt");
        f->write("written by the child");
        f->sync();
        f->close();
    } else if (what == "hit_fault") {
        result["status"] = reg_status_name(m->registry().set(Hive::hkcu, RegView::key64, KEY, "V", RegValue::dword(1)));
    } else if (what == "checkpoint") {
        // With a crash_at fault armed for this step the process ends inside the call, so neither
        // "survived" nor the RESULT line is produced.
        m->checkpoint("child_step");
        result["survived"] = true;
    }
    // The prefix sets the answer apart from GoogleTest's own output on the same stream.
    std::cout << "RESULT:" << result.dump() << std::endl;
}

class MultiProcessTest : public SimTest {
protected:
    void SetUp() override { machine_ = open(); }
    std::unique_ptr<SimPlatform> machine_;
};

TEST_F(MultiProcessTest, AnotherProcessSeesWritesAndItsWritesAreSeen) {
    ASSERT_EQ(machine_->registry().set(Hive::hkcu, RegView::key64, KEY, "FromParent", RegValue::sz("parent")), RegStatus::ok);
    auto f = machine_->fs().create_exclusive(HOME + "\\parent.txt");
    f->write("written by the parent");
    f->close();
    // The default image starts elevated, so the helper can only report false if it reads the
    // changed state.
    machine_->set_elevated(false);

    const SpawnResult r = run_child(machine_->processes(), "read_write", Json{{"dir", machine_->machine_dir()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Json result = child_result(r);
    EXPECT_EQ(result["registry"], "parent");
    EXPECT_EQ(result["file"], "written by the parent");
    EXPECT_EQ(result["elevated"], false);
    EXPECT_EQ(result["written"], "ok");

    EXPECT_EQ(machine_->registry().get(Hive::hkcu, RegView::key64, KEY, "FromChild").value.text, "child");
    EXPECT_EQ(machine_->fs().read_file(HOME + "\\child.txt", 100), "written by the child");
}

TEST_F(MultiProcessTest, ArmedFaultsReachOtherProcesses) {
    // The fault is good for one hit. The helper uses it up, so the list is empty here afterwards
    // too, and the same write by this process succeeds.
    machine_->arm_fault(Fault{"fail_write", "registry:HKCU\\" + KEY + "\\V", "", Json(), 1, ""});
    const SpawnResult r = run_child(machine_->processes(), "hit_fault", Json{{"dir", machine_->machine_dir()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(child_result(r)["status"], "access_denied");
    EXPECT_TRUE(machine_->armed_faults().empty());
    EXPECT_EQ(machine_->registry().set(Hive::hkcu, RegView::key64, KEY, "V", RegValue::dword(1)), RegStatus::ok);
}

TEST_F(MultiProcessTest, ACrashInAnotherProcessEndsItWithItsCode) {
    machine_->arm_fault(Fault{"crash_at", "child_step", "", Json(), 1, ""});
    const SpawnResult crashed = run_child(machine_->processes(), "checkpoint", Json{{"dir", machine_->machine_dir()}});
    // A simulated crash ends the process with code 86. The fault is then spent, so the second run
    // passes the same step.
    EXPECT_EQ(crashed.exit_code, 86);
    EXPECT_TRUE(child_result(crashed).is_null());
    const SpawnResult again = run_child(machine_->processes(), "checkpoint", Json{{"dir", machine_->machine_dir()}});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(child_result(again)["survived"], true);
}

TEST_F(MultiProcessTest, ConcurrentChangesAreNeverLost) {
    constexpr int ROUNDS = 30;
    auto bump = [](SimPlatform& m) {
        for (int i = 0; i < ROUNDS; ++i) {
            m.update_state([](Json& state) {
                // Reading and adding must form one step across processes. If both read 12 and both
                // wrote 13, one change would be lost and the total would stay below 60.
                state["counter"] = state.value("counter", 0) + 1;
                return true;
            });
        }
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the machine for itself and leaves through _exit on both paths. Returning
        // instead would let it carry on as a second copy of the test program, with the same
        // cleanup to run.
        try {
            auto own = SimPlatform::open(machine_dir());
            bump(*own);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    // The parent counts before it waits, so that the two loops can overlap.
    bump(*machine_);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(machine_->read_state()["counter"], 2 * ROUNDS);
}

TEST_F(MultiProcessTest, MutexIsRefusedWhileHeldInThisProcess) {
    auto& mutexes = machine_->mutexes();
    MutexOpen first = mutexes.create("Global\\VelqoraSingleInstance");
    ASSERT_TRUE(first.handle);
    EXPECT_FALSE(first.already_exists);
    // The second attempt comes from another platform object in the same process, so the refusal
    // does not depend on being a different process.
    MutexOpen second = open()->mutexes().create("Global\\VelqoraSingleInstance");
    EXPECT_TRUE(second.already_exists);
    EXPECT_FALSE(second.failed);
    // Names that sanitise alike stay different mutexes.
    MutexOpen lookalike = mutexes.create("Global_VelqoraSingleInstance");
    EXPECT_FALSE(lookalike.already_exists);
    // The mutex lasts as long as its handle, and dropping that frees the name at once.
    first.handle.reset();
    MutexOpen third = mutexes.create("Global\\VelqoraSingleInstance");
    EXPECT_FALSE(third.already_exists);
    EXPECT_TRUE(mutexes.create("").failed);
    EXPECT_FALSE(mutexes.create(std::string(300, 'n')).handle);
    // A long name that fits still works, and is told apart from its neighbours.
    MutexOpen long_a = mutexes.create(std::string(200, 'a') + "1");
    MutexOpen long_b = mutexes.create(std::string(200, 'a') + "2");
    EXPECT_FALSE(long_a.already_exists);
    EXPECT_FALSE(long_b.already_exists);
}

TEST_F(MultiProcessTest, MutexHeldByAnotherProcessIsFreedWhenItDies) {
    // The pipe carries one byte once the child has tried to take the mutex, so the parent cannot
    // get there first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        auto own = SimPlatform::open(machine_dir());
        MutexOpen held = own->mutexes().create("Local\\VelqoraCrashWatcher");
        const char c = held.handle && !held.already_exists ? '1' : '0';
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        while (true) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own writing end, so if the child dies early this returns 0 instead
    // of blocking.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, '1');

    MutexOpen refused = machine_->mutexes().create("Local\\VelqoraCrashWatcher");
    EXPECT_TRUE(refused.already_exists);
    // SIGKILL cannot be caught, so no destructor runs in the holder, and only the system's own
    // cleanup can free the mutex.
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure that the holder is gone before the mutex is tried again.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    MutexOpen taken = machine_->mutexes().create("Local\\VelqoraCrashWatcher");
    EXPECT_FALSE(taken.already_exists);
    EXPECT_TRUE(taken.handle);
}

TEST_F(MultiProcessTest, ChildrenInheritNoLocks) {
    // A helper started while this process holds a mutex must not keep holding it after we let go.
    MutexOpen held = machine_->mutexes().create("Local\\VelqoraInherit");
    ASSERT_FALSE(held.already_exists);
    SpawnRequest r;
    r.executable = "/bin/sh";
    r.arguments = {"-c", "ls /proc/self/fd | wc -l"};
    const SpawnResult res = machine_->processes().run(r);
    // 0, 1, 2 and the descriptor ls opens to read the folder.
    EXPECT_LE(std::stoi(res.out), 4);
    held.handle.reset();
    EXPECT_FALSE(machine_->mutexes().create("Local\\VelqoraInherit").already_exists);
}

TEST(MutexFileName, KeepsDistinctNamesApart) {
    EXPECT_NE(mutex_file_name("Global\\A"), mutex_file_name("Global_A"));
    // Windows treats object names as case-sensitive, so these are two mutexes.
    EXPECT_NE(mutex_file_name("a"), mutex_file_name("A"));
    EXPECT_EQ(mutex_file_name("Velqora-1.0"), "Velqora-1.0.lock");
    // The leading underscore keeps a name made of dots from pointing to the parent folder.
    EXPECT_EQ(mutex_file_name("..").front(), '_');
    // 250 characters and the five of ".lock" make exactly 255, the usual limit for a file name on
    // Linux.
    EXPECT_LE(mutex_file_name(std::string(250, 'x')).size(), 255u);
}

}  // namespace
}  // namespace velqora::platform::sim::testing
