/*
 * Checks that one holder at a time owns the instance name, and that a refused start can ask the
 * holder to show its window. The first tests use an in-memory fake to count handles and calls; the
 * later ones use simulated machines that share a directory, once with a real second process. In
 * the window exchange the holder listens, the second start asks and blocks, and the holder's
 * answer becomes an outcome with its own sentence. The holder must be listening before the request
 * is made, or the asker gets no answer.
 */
#include "velqora/app/single_instance.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora {
namespace {

// Names held in this process; enough to check what SingleInstance does with the platform's answers.
class FakeMutexes : public platform::Mutexes {
public:
    // Every handle counts as open, but only the one that created the name frees it on closing. The
    // destructor writes to the owner, so the FakeMutexes must outlive its handles; the tests
    // declare it before any SingleInstance.
    class Handle : public platform::NamedMutex {
    public:
        Handle(FakeMutexes& owner, std::string name, bool owns) : owner_(owner), name_(std::move(name)), owns_(owns) {
            ++owner_.open_handles;
        }
        ~Handle() override {
            --owner_.open_handles;
            if (owns_) owner_.held.erase(name_);
        }

    private:
        FakeMutexes& owner_;
        std::string name_;
        bool owns_;
    };

    // A name already held still yields a handle, with already_exists set, as CreateMutexW does on
    // Windows. The caller must therefore look at the flag and close that handle itself. The name
    // is recorded before the failure check, so failed attempts are listed too.
    platform::MutexOpen create(const std::string& name) override {
        names.push_back(name);
        platform::MutexOpen out;
        if (fail) {
            out.failed = true;
            return out;
        }
        const bool exists = held.count(name) != 0;
        if (!exists) held.insert(name);
        out.handle = std::make_unique<Handle>(*this, name, !exists);
        out.already_exists = exists;
        return out;
    }

    std::set<std::string> held;
    std::vector<std::string> names;
    int open_handles = 0;
    bool fail = false;
};

TEST(SingleInstance, TakesTheSessionMutexOfItsName) {
    FakeMutexes m;
    SingleInstance first(m);
    EXPECT_EQ(first.name(), "Velqora.Desktop.SingleInstance");
    EXPECT_FALSE(first.held());
    ASSERT_TRUE(first.acquire());
    EXPECT_TRUE(first.held());
    EXPECT_EQ(m.names, std::vector<std::string>{"Local\\Velqora.Desktop.SingleInstance"});
    EXPECT_TRUE(first.acquire()) << "already held by this object";
    // Still one recorded name: the repeated acquire() was answered from the object's own state,
    // without another create().
    EXPECT_EQ(m.names.size(), 1u);

    SingleInstance other(m, "Outro");
    EXPECT_TRUE(other.acquire()) << "another name is another instance";
    EXPECT_EQ(m.names.back(), "Local\\Outro");
}

TEST(SingleInstance, SecondHolderIsRefusedAndKeepsNoHandle) {
    FakeMutexes m;
    SingleInstance first(m);
    ASSERT_TRUE(first.acquire());
    SingleInstance second(m);
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.held());
    // The count is needed here because the fake frees a name with its owner's handle, so a leaked
    // second handle would not make the later acquire() fail. On Windows the name lives until its
    // last handle is closed.
    EXPECT_EQ(m.open_handles, 1) << "the refused handle must be closed at once";
    first.release();
    EXPECT_TRUE(second.acquire());
}

TEST(SingleInstance, ReleaseIsSafeTwiceAndWithoutHolding) {
    FakeMutexes m;
    SingleInstance never(m);
    never.release();
    SingleInstance s(m);
    ASSERT_TRUE(s.acquire());
    s.release();
    s.release();
    EXPECT_FALSE(s.held());
    EXPECT_EQ(m.open_handles, 0);
    EXPECT_TRUE(m.held.empty());
}

TEST(SingleInstance, DestructionReleases) {
    FakeMutexes m;
    {
        SingleInstance s(m);
        ASSERT_TRUE(s.acquire());
    }
    SingleInstance again(m);
    EXPECT_TRUE(again.acquire());
}

TEST(SingleInstance, MutexThatCannotBeCreatedFails) {
    FakeMutexes m;
    m.fail = true;
    SingleInstance s(m);
    try {
        s.acquire();
        FAIL();
    } catch (const platform::FsError& e) {
        EXPECT_NE(std::string(e.what()).find("CreateMutexW falhou"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(s.held());
}

class SimInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velqora-instance-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string machine_dir() const { return dir_ + "/sim"; }

    std::string dir_;
};

TEST_F(SimInstanceTest, OneHolderPerSimulatedMachineInOneProcess) {
    auto a = platform::sim::SimPlatform::open(machine_dir());
    // Two platform objects on one directory stand for one machine, so they must exclude each other
    // even within a process. A lock owned per process, such as a POSIX fcntl record lock, would
    // let both in.
    auto b = platform::sim::SimPlatform::open(machine_dir());
    SingleInstance first(a->mutexes());
    SingleInstance second(b->mutexes());
    ASSERT_TRUE(first.acquire());
    EXPECT_FALSE(second.acquire());
    first.release();
    EXPECT_TRUE(second.acquire());
}

// A second process is refused while the first holds the instance, and accepted as soon as the
// first has gone, even when it was killed.
TEST_F(SimInstanceTest, SecondProcessRefusedUntilTheFirstIsKilled) {
    auto machine = platform::sim::SimPlatform::open(machine_dir());
    // The child reports over ready whether it got the instance, and blocks on hold so that it
    // keeps it.
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        // Without closing its own copy of the write end, the child would never see end of file on
        // hold. With it closed, the child also ends if the test process goes away before killing
        // it.
        close(hold[1]);
        auto own = platform::sim::SimPlatform::open(machine_dir());
        SingleInstance instance(own->mutexes());
        const char answer = instance.acquire() ? 'y' : 'n';
        // The child leaves through _exit so that it runs neither the rest of the test nor
        // TearDown, which would delete the directory the parent is using.
        if (write(ready[1], &answer, 1) != 1) _exit(3);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);  // never reached normally: the test kills this process
    }
    // With the parent's write end closed, the read below returns 0 if the child dies before
    // answering, instead of blocking for good.
    close(ready[1]);
    close(hold[0]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    SingleInstance mine(machine->mutexes());
    EXPECT_FALSE(mine.acquire());
    EXPECT_FALSE(mine.acquire()) << "still refused on a second try";

    // SIGKILL runs no destructors, so release() is never called in the child and the name must
    // become free through the process's end alone. waitpid then makes sure it has ended before the
    // last acquire().
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(mine.acquire());
    close(ready[0]);
    close(hold[1]);
}

// A second start asks the holder to show its window and learns how it was shown; the holder
// answers each request, and without a holder the asking start hears nothing at once.
TEST_F(SimInstanceTest, ASecondStartAsksForTheWindowAndHearsHowItWasShown) {
    auto holder_machine = platform::sim::SimPlatform::open(machine_dir());
    auto second_machine = platform::sim::SimPlatform::open(machine_dir());
    EXPECT_EQ(show_window::ask(second_machine->events(), 1.0), show_window::Outcome::no_answer)
        << "nobody listens yet";

    struct Case {
        web_app::Reopened how;
        show_window::Outcome outcome;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {web_app::Reopened::window, show_window::Outcome::window,
         "O Velqora já está aberto; a janela dele foi aberta de novo."},
        {web_app::Reopened::address, show_window::Outcome::address,
         "O Velqora já está aberto; um novo endereço de abertura da janela foi mostrado no terminal em que ele foi "
         "iniciado."},
        {web_app::Reopened::failed, show_window::Outcome::failed,
         "O Velqora já está aberto, mas não conseguiu abrir a janela de novo; a mensagem dele diz por quê."},
    };
    show_window::Listener listener(holder_machine->events());
    ASSERT_TRUE(listener.listening());
    // A zero wait only polls. It also shows that the request made before this listener existed was
    // not kept for it.
    EXPECT_FALSE(listener.wait(0)) << "no request yet";
    for (const auto& c : cases) {
        // ask() blocks until it is answered, so the holder's side needs its own thread. The
        // 30-second limits turn a lost request into a failed check instead of a hang, and the join
        // keeps two rounds from using the listener at once.
        std::thread holder([&]() {
            if (listener.wait(30)) listener.answer(c.how);
        });
        const show_window::Outcome outcome = show_window::ask(second_machine->events(), 30.0);
        holder.join();
        EXPECT_EQ(outcome, c.outcome) << c.sentence;
        EXPECT_EQ(show_window::sentence(outcome), c.sentence);
    }
    // A holder that never answers.
    EXPECT_EQ(show_window::ask(second_machine->events(), 0.5), show_window::Outcome::no_answer);
    // Giving up does not withdraw the request, so a holder can still find it after the asker has
    // stopped waiting.
    EXPECT_TRUE(listener.wait(0)) << "the unanswered request was still there";
    EXPECT_EQ(show_window::sentence(show_window::Outcome::no_answer),
              "O Velqora já está aberto, mas não respondeu ao pedido de mostrar a janela. Tente de novo em alguns "
              "instantes.");
    // wake() ends a wait of the holder's own.
    listener.wake();
    // wait() returns true for wake() as well as for a request, so its result alone does not say
    // that someone is asking.
    EXPECT_TRUE(listener.wait(30));
}

}  // namespace
}  // namespace velqora
