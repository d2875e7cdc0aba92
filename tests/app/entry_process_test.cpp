// The built program itself, started as a separate process on a simulated machine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/app/single_instance.hpp"

extern char** environ;

namespace velqora {
namespace {

namespace fs = std::filesystem;

const std::string TOKEN = "0123456789abcdef0123456789abcdef";
const std::string ALREADY_OPEN = "O Velqora já está aberto. Procure o ícone perto do relógio para abrir a janela.";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        built = fs::path(VELQORA_BINARY_DIR) / "velqora";
        if (!fs::exists(built)) GTEST_SKIP() << "the program is not built: " << built;
        // Beside the build, so that the installed program can be a hard link instead of a copy.
        const fs::path base = fs::path(VELQORA_BINARY_DIR) / "tests";
        std::string pattern = (base / "velqora-program-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // An installation: the program beside its front-end and asset folders.
        install = root / "install";
        fs::create_directories(install);
        fs::copy(fs::path(VELQORA_SOURCE_DIR) / "frontend", install / "frontend", fs::copy_options::recursive);
        fs::copy(fs::path(VELQORA_SOURCE_DIR) / "assets", install / "assets", fs::copy_options::recursive);
        std::error_code ec;
        fs::create_hard_link(built, install / "velqora", ec);
        if (ec) fs::copy_file(built, install / "velqora");
        data = root / "data";
        sim = root / "sim";
        local = root / "local";
    }
    void TearDown() override {
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    Result start(const fs::path& exe, const std::vector<std::string>& args) { return finish(spawn(exe, args)); }

    // The window role serves until asked to close: wait for its launch address, then ask it to
    // close as Ctrl+C would.
    Result start_and_close(const std::vector<std::string>& args) {
        const pid_t pid = spawn(install / "velqora", args);
        for (int i = 0; i < 600; ++i) {
            if (read_file(root / "stdout.txt").find("Velqora: http://127.0.0.1:") != std::string::npos) break;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return collect(status);
            usleep(50 * 1000);
        }
        kill(pid, SIGTERM);
        return finish(pid);
    }

    Result collect(int status) {
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(root / "stdout.txt");
        r.err = read_file(root / "stderr.txt");
        return r;
    }

    Result finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return collect(status);
    }

    pid_t spawn(const fs::path& exe, const std::vector<std::string>& args) {
        const fs::path out_file = root / "stdout.txt";
        const fs::path err_file = root / "stderr.txt";
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name.rfind("VELQORA_", 0) == 0 || name == "LOCALAPPDATA" || name == "XDG_DATA_HOME") continue;
            env.push_back(entry);
        }
        env.push_back("VELQORA_DATA_DIR=" + data.string());
        env.push_back("VELQORA_SIM_DIR=" + sim.string());
        env.push_back("LOCALAPPDATA=" + local.string());
        env.push_back("VELQORA_BROWSER=none");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {exe.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(o, 1);
            dup2(e, 2);
            dup2(in, 0);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }
    Result velqora(const std::vector<std::string>& args) { return start(install / "velqora", args); }

    // Another process that holds the single instance of the simulated machine until killed.
    void hold_instance() {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(ready[0]);
            auto machine = platform::sim::SimPlatform::open(sim.string());
            SingleInstance instance(machine->mutexes());
            const char c = instance.acquire() ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(3);
            for (;;) pause();
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(c, 'y');
    }
    void kill_holder() {
        ASSERT_EQ(kill(holder, SIGKILL), 0);
        waitpid(holder, nullptr, 0);
        holder = -1;
    }

    fs::path built, root, install, data, sim, local;
    pid_t holder = -1;
};

TEST_F(ProgramTest, VersionIsOneLineAndOpensNothing) {
    const Result r = velqora({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Velqora Beta — versão de testes 0.9.0-beta.319\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(data)) << "no log, no data folder";
    EXPECT_FALSE(fs::exists(sim)) << "no machine";
}

TEST_F(ProgramTest, HelpAndExitCodesOfTheCommandLine) {
    Result r = velqora({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("--background"), std::string::npos);
    EXPECT_EQ(r.out.find("--driver-worker"), std::string::npos);
    const std::vector<std::vector<std::string>> malformed = {
        {"--bogus"}, {"--resume-task"}, {"--session-guard", "1", "2"}, {"--display-watch", "ABC"}, {"--version=1"}, {"x"}};
    for (const auto& args : malformed) {
        r = velqora(args);
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_TRUE(r.out.empty()) << args[0];
    }
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(ProgramTest, HelperNamesAreRealFilesThatKeepTheirRole) {
    for (const char* name : {"Velqora-Driver", "Velqora-Recovery"}) {
        const fs::path helper = built.parent_path() / name;
        ASSERT_TRUE(fs::exists(helper)) << name;
        EXPECT_FALSE(fs::is_symlink(helper)) << name << ": a link would be resolved to the main name";
        EXPECT_EQ(fs::file_size(helper), fs::file_size(built)) << name;
    }
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Case> cases = {
        {"Velqora-Driver", {}, 2},
        {"Velqora-Driver", {"--version"}, 2},
        {"Velqora-Driver", {"--driver-worker"}, 1},
        {"Velqora-Recovery", {}, 2},
        {"Velqora-Recovery", {"--driver-worker"}, 2},
        {"Velqora-Recovery", {"--display-watch", TOKEN}, 1},
        {"Velqora-Recovery", {"--display-watch", TOKEN.substr(1)}, 2},
    };
    for (const auto& c : cases) {
        const Result r = start(built.parent_path() / c.exe, c.args);
        EXPECT_EQ(r.code, c.code) << c.exe << " " << (c.args.empty() ? "" : c.args[0]) << "\n" << r.err;
        if (c.code == 1) {
            EXPECT_NE(r.err.find("ainda não está disponível"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ProgramTest, PlainStartServesTheWindowAndEndsWhenAskedToClose) {
    const Result r = start_and_close({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Velqora: http://127.0.0.1:"), std::string::npos) << r.out;
    const std::string log = read_file(data / "logs" / "velqora.log");
    EXPECT_NE(log.find("A interface principal terminou."), std::string::npos) << log;
    EXPECT_NE(log.find(" WARNING velqora: Plataforma linux: o Velqora é feito para Windows 10/11"), std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(data / "logs" / "falha_nativa.log"));
    EXPECT_EQ(fs::file_size(data / "logs" / "falha_nativa.log"), 0u);
}

TEST_F(ProgramTest, SecondProcessIsRefusedWhileTheFirstRunsAndAcceptedAfterItWasKilled) {
    hold_instance();
    Result r = velqora({});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find(ALREADY_OPEN), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("início concluído"), std::string::npos);

    r = velqora({"--background"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, ALREADY_OPEN + "\n");
    EXPECT_EQ(r.err.find(ALREADY_OPEN), std::string::npos) << "no box with --background";

    kill_holder();
    r = start_and_close({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Velqora: http://127.0.0.1:"), std::string::npos) << r.out;
}

TEST_F(ProgramTest, UnelevatedMachineFollowsTheElevationSteps) {
    platform::sim::SimPlatform::open(sim.string())->set_elevated(false);
    Result r = velqora({});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("A autorização foi cancelada ou não pôde ser iniciada."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("início concluído"), std::string::npos);

    r = velqora({"--elevation-attempted"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("Não foi possível confirmar o acesso de administrador."), std::string::npos) << r.err;

    r = velqora({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Velqora Beta — versão de testes 0.9.0-beta.319\n");
}

TEST_F(ProgramTest, MalformedWatcherValuesAreAFailedStartUpWithItsReport) {
    const Result r = velqora({"--session-guard", "doze", "1.5", "t"});
    EXPECT_EQ(r.code, 1);
    const std::string report = read_file(local / "Velqora" / "logs" / "inicializacao.log");
    EXPECT_NE(report.find("RefusalError"), std::string::npos) << report;
    EXPECT_NE(r.err.find(report), std::string::npos);
}

}  // namespace
}  // namespace velqora
