/*
 * Checks installation_size, which adds up the file sizes under a folder and tells whether the sum
 * is only partial. The fixture writes real files on the host behind simulated Windows paths, and
 * measure() then runs the walk over them. Tests that need a failing folder, a cancellation in
 * mid-walk or passing time put a Watched wrapper between the walk and the simulated machine. The
 * other tests use the machine directly.
 */
#include "velqora/services/shell/installation_size.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "shell_machine.hpp"

namespace velqora::services::installation {
namespace {

namespace fsys = std::filesystem;
using platform::sim::SimPlatform;

constexpr const char* ROOT = "C:\\Program Files\\Velqora";

// The simulated machine seen through a file system that can fail or act on chosen calls, and a
// clock that moves a fixed step on every reading.
class Watched : public platform::Platform {
public:
    // fs_ and clock_ receive *this while the object is still being built. That works because their
    // constructors only keep the reference. The wrapped machine is not owned and must outlive the
    // wrapper.
    explicit Watched(SimPlatform& inner) : inner_(inner), fs_(*this), clock_(*this) {}

    std::function<void(const std::string& path)> on_list;  // may throw
    double step = 0.0;                                       // seconds per clock reading
    int lists = 0;

    // Only the clock and the file system are replaced. The other services come straight from the
    // wrapped machine.
    platform::Clock& clock() override { return clock_; }
    platform::Random& random() override { return inner_.random(); }
    platform::Environment& environment() override { return inner_.environment(); }
    platform::FileSystem& fs() override { return fs_; }
    platform::Registry& registry() override { return inner_.registry(); }
    platform::Processes& processes() override { return inner_.processes(); }
    platform::Mutexes& mutexes() override { return inner_.mutexes(); }

private:
    class Fs : public platform::FileSystem {
    public:
        explicit Fs(Watched& w) : w_(w) {}
        platform::FileSystem& in() { return w_.inner_.fs(); }
        std::optional<std::string> known_folder(platform::KnownFolder f) override { return in().known_folder(f); }
        std::string current_directory() override { return in().current_directory(); }
        platform::FileStat stat_nofollow(const std::string& p) override { return in().stat_nofollow(p); }
        std::string read_file(const std::string& p, std::size_t m) override { return in().read_file(p, m); }
        std::unique_ptr<platform::WritableFile> create_exclusive(const std::string& p) override {
            return in().create_exclusive(p);
        }
        void replace(const std::string& a, const std::string& b) override { in().replace(a, b); }
        void rename_noreplace(const std::string& a, const std::string& b) override { in().rename_noreplace(a, b); }
        void remove_nofollow(const std::string& p) override { in().remove_nofollow(p); }
        void remove_directory(const std::string& p) override { in().remove_directory(p); }
        void create_directories(const std::string& p) override { in().create_directories(p); }
        // The counter goes up before the hook, so a refused listing counts too. The hook runs
        // before the real listing, so throwing from it looks to the walk like a folder that cannot
        // be read.
        platform::DirListing list(const std::string& p, std::size_t m) override {
            ++w_.lists;
            if (w_.on_list) w_.on_list(p);
            return in().list(p, m);
        }
        void set_attributes(const std::string& p, std::uint32_t a) override { in().set_attributes(p, a); }

    private:
        Watched& w_;
    };
    class TickingClock : public platform::Clock {
    public:
        explicit TickingClock(Watched& w) : w_(w) {}
        // The step is added before the value is returned: with a step of 1.5 the first readings
        // are 501.5, 503 and 504.5. A step of 0 makes the clock stand still.
        double monotonic() override {
            now_ += w_.step;
            return now_;
        }
        std::chrono::system_clock::time_point utc_now() override { return w_.inner_.clock().utc_now(); }

    private:
        Watched& w_;
        double now_ = 500.0;
    };

    SimPlatform& inner_;
    Fs fs_;
    TickingClock clock_;
};

class InstallationSizeTest : public testing::ShellMachine {
protected:
    fsys::path host(const std::string& p) { return sim().host_path(p); }
    // Writes to the host's disk without going through the simulated file system. The temporary
    // stream closes at the end of the statement, so the size is final before anything measures it.
    void put_host(const std::string& windows_path, std::size_t bytes) {
        fsys::create_directories(host(windows_path).parent_path());
        std::ofstream(host(windows_path), std::ios::binary) << std::string(bytes, 'x');
    }
    // The counted files add up to 1000 + 200 + 30 + 4 = 1234. The files that must be left out are
    // far larger, so counting one by mistake changes the sum visibly.
    void layout() {
        put_host(std::string(ROOT) + "\\Velqora.exe", 1000);
        put_host(std::string(ROOT) + "\\frontend\\index.html", 200);
        put_host(std::string(ROOT) + "\\frontend\\locales\\en-US.json", 30);
        put_host(std::string(ROOT) + "\\assets\\logo.png", 4);
        // Not counted: a repository folder, a folder link, a file link, a junction-marked folder.
        put_host(std::string(ROOT) + "\\.git\\objects\\pack.bin", 100000);
        put_host("C:\\Fora\\grande.bin", 50000);
        fsys::create_directory_symlink(host("C:\\Fora"), host(std::string(ROOT) + "\\link-pasta"));
        fsys::create_symlink(host("C:\\Fora\\grande.bin"), host(std::string(ROOT) + "\\link-arquivo.bin"));
        put_host(std::string(ROOT) + "\\montagem\\dentro.bin", 7777);
        // On the host this is an ordinary folder. Only the simulated machine reports it as a
        // junction, so the walk has to rely on what the platform says.
        sim().set_reparse_point(std::string(ROOT) + "\\montagem", "junction");
    }
    // Uses a fresh token that nobody cancels. Tests about cancellation call installation_size
    // themselves with their own token.
    InstallationSize measure(platform::Platform& p, const std::string& folder, SizeBudget budget = {}) {
        CancelToken token;
        return installation_size(p, token, folder, budget);
    }
};

TEST_F(InstallationSizeTest, WalksTheFolderWithoutFollowingLinksOrEnteringGit) {
    layout();
    EXPECT_EQ(measure(sim(), ROOT), (InstallationSize{FOLDER_LABEL, 1234, false}));
}

TEST_F(InstallationSizeTest, ARootThatIsALinkOrMissingIsPartialAndEmpty) {
    layout();
    // The link leads to the folder that measures 1234 bytes elsewhere, so a result of 0 shows that
    // the root is not followed either. Nothing is thrown for a root that cannot be walked.
    fsys::create_directory_symlink(host(ROOT), host("C:\\Atalho"));
    EXPECT_EQ(measure(sim(), "C:\\Atalho"), (InstallationSize{FOLDER_LABEL, 0, true}));
    EXPECT_EQ(measure(sim(), std::string(ROOT) + "\\montagem"), (InstallationSize{FOLDER_LABEL, 0, true}));
    EXPECT_EQ(measure(sim(), "C:\\Nada\\Aqui"), (InstallationSize{FOLDER_LABEL, 0, true}));
}

TEST_F(InstallationSizeTest, AnUnlistableFolderMakesTheAnswerPartial) {
    layout();
    Watched w(sim());
    w.on_list = [](const std::string& p) {
        if (p.find("locales") != std::string::npos) throw platform::FsError(platform::FsErrc::access_denied, p);
    };
    // 1234 less the 30 bytes in locales gives 1204. The folders beside the failed one are still
    // counted.
    EXPECT_EQ(measure(w, ROOT), (InstallationSize{FOLDER_LABEL, 1204, true}));
}

TEST_F(InstallationSizeTest, TheEntryBudgetStopsTheWalkWithTheSizesCountedSoFar) {
    // The root holds one file and one folder (2 entries); the folder holds the rest.
    put_host(std::string(ROOT) + "\\Velqora.exe", 10);
    const fsys::path many = host(std::string(ROOT) + "\\muitos");
    fsys::create_directories(many);
    // These 49998 files and the 2 names in the root make exactly 50000 entries, which is still
    // within the default budget.
    for (int i = 0; i < 49998; ++i) std::ofstream(many / ("f" + std::to_string(i)), std::ios::binary) << "ab";
    EXPECT_EQ(measure(sim(), ROOT), (InstallationSize{FOLDER_LABEL, 10 + 2 * 49998, false})) << "50000 entries";
    std::ofstream(many / "one-more", std::ios::binary) << "ab";
    // One name too many costs the whole folder and not just the last file: only the 10 bytes from
    // the root remain. Code that adds sizes while a folder is still being listed would change this
    // result.
    EXPECT_EQ(measure(sim(), ROOT), (InstallationSize{FOLDER_LABEL, 10, true})) << "50001 entries";
}

TEST_F(InstallationSizeTest, EntriesOfSkippedFoldersStillCount) {
    layout();
    // Root: Velqora.exe, frontend, assets, .git, link-pasta, link-arquivo.bin, montagem = 7;
    // frontend: index.html, locales = 2; locales: 1; assets: 1. Eleven names in all.
    EXPECT_FALSE(measure(sim(), ROOT, {4.0, 11}).partial);
    // The four skipped names are among the eleven. If they did not count, the seven others would
    // fit into a budget of 10 and the answer would be complete.
    EXPECT_TRUE(measure(sim(), ROOT, {4.0, 10}).partial);
}

TEST_F(InstallationSizeTest, TheTimeBudgetStopsTheWalk) {
    layout();
    Watched w(sim());
    w.step = 1.5;  // every folder visit reads the clock once
    const auto answer = measure(w, ROOT);
    EXPECT_TRUE(answer.partial);
    // A full walk lists four folders: the root, frontend, locales and assets. Fewer than four
    // means that the walk ended early.
    EXPECT_LT(w.lists, 4) << "stopped before visiting every folder";
    // The clock keeps the value it reached in the first run and now stands still. The full sum
    // shows that the time is measured from the start of each call.
    w.step = 0.0;
    EXPECT_EQ(measure(w, ROOT), (InstallationSize{FOLDER_LABEL, 1234, false}));
}

TEST_F(InstallationSizeTest, CancellationEndsTheWalk) {
    layout();
    CancelToken cancelled;
    cancelled.cancel();
    // A token cancelled beforehand must throw both with a given folder and without one.
    // Cancellation is never turned into a partial answer.
    EXPECT_THROW(installation_size(sim(), cancelled, std::string(ROOT)), OperationCancelled);
    EXPECT_THROW(installation_size(sim(), cancelled), OperationCancelled);

    Watched w(sim());
    CancelToken token;
    // The hook cancels but does not throw, so the listing of frontend itself succeeds. The walk
    // has to look at the token again by itself to end here.
    w.on_list = [&](const std::string& p) {
        if (p.find("frontend") != std::string::npos) token.cancel();
    };
    EXPECT_THROW(installation_size(w, token, std::string(ROOT)), OperationCancelled);
}

TEST_F(InstallationSizeTest, WithoutAFolderADevelopmentBuildMeasuresItsExecutable) {
    // Tests run from the build folder, which is not the installation folder.
    const std::string exe = sim().processes().own_executable();
    CancelToken token;
    const auto answer = installation_size(sim(), token);
    EXPECT_EQ(answer, (InstallationSize{EXECUTABLE_LABEL, static_cast<std::uint64_t>(fsys::file_size(exe)), false}));
}

}  // namespace
}  // namespace velqora::services::installation
