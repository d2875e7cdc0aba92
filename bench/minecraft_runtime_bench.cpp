// The running Minecraft client's folder over a full process list: 8,192 processes, every one a
// javaw.exe of this user with a long class path that is no client (each is read, split and
// recognised), and one client among them, against enumerating the same processes and reading
// each one's identity with its command line in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/sim_desktop.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"

namespace {

using namespace velqora;
namespace runtime = services::minecraft_runtime;

constexpr const char* GAME = "C:\\Games\\MC";
constexpr std::uint32_t FIRST_PID = 4194304 + 100000;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;

    Machine() {
        sim = bench::open_still_machine(dir);
        const auto host = std::filesystem::path(sim->host_path(GAME));
        std::filesystem::create_directories(host / "saves");
        std::ofstream(host / "options.txt", std::ios::binary) << "version:3465\nrenderDistance:8\n";
        std::string class_path;
        // As long as the whole list stays within what the simulated machine's state file may hold.
        while (class_path.size() < 256) class_path += "C:\\Users\\Lucas\\.gradle\\caches\\lib\\module.jar;";
        const std::string user = sim->read_state().at("user").at("domain").get<std::string>() + "\\" +
                                 sim->read_state().at("user").at("name").get<std::string>();
        sim->update_state([&](Json& state) {
            // The listing bound counts this process too.
            const std::size_t count = runtime::MAX_PROCESSES - 1;
            Json table = Json::array();
            for (std::size_t i = 0; i < count; ++i) {
                const bool client = i == count / 2;
                const std::string tail = client ? std::string(" net.minecraft.client.main.Main --gameDir ") + GAME +
                                                      " --accessToken token"
                                                : " org.gradle.launcher.daemon.bootstrap.GradleDaemon 8.8";
                table.push_back(Json{{"pid", FIRST_PID + 4 * i},
                                     {"name", "javaw.exe"},
                                     {"image_path", "C:\\Java\\bin\\javaw.exe"},
                                     {"user", user},
                                     {"creation_time", 133700000000000000ull + i},
                                     {"arguments", "\"C:\\Java\\bin\\javaw.exe\" -Xmx2G -cp " + class_path + tail}});
            }
            state["processes"] = std::move(table);
            return true;
        });
    }
};

Machine& machine() {
    static Machine m;
    return m;
}

void enumerate_with_identities(benchmark::State& state) {
    auto& sim = *machine().sim;
    for (auto _ : state) {
        std::size_t read = 0;
        const auto listing = sim.metrics().processes(runtime::MAX_PROCESSES);
        for (const auto& p : listing.entries) {
            if (const auto id = sim.processes().identity(p.pid)) read += id->arguments.size();
        }
        benchmark::DoNotOptimize(read);
    }
}

void active_folder_over_full_list(benchmark::State& state) {
    auto& sim = *machine().sim;
    for (auto _ : state) {
        const auto folder = runtime::active_folder(sim);
        if (!folder) state.SkipWithError("the client's folder was not found");
        benchmark::DoNotOptimize(folder);
    }
    state.SetLabel("baseline=enumerate_with_identities");
}

BENCHMARK(enumerate_with_identities)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(active_folder_over_full_list)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
