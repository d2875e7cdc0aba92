// Entry of Velqora (all roles).
#include <cstdio>
#include <exception>
#include <string>

#include "velqora/platform/sim/sim_platform.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    try {
        velqora::platform::sim::ProcessEnvironment env;
        const char* home = std::getenv("HOME");
        std::string data = env.get("VELQORA_DATA_DIR").value_or(std::string(home ? home : ".") + "/.local/share/Velqora");
        auto machine = velqora::platform::sim::open_from_environment(env, data);
        std::printf("Velqora: simulated machine in %s\nVelqora: data folder %s\n", machine->machine_dir().c_str(),
                    data.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Velqora: %s\n", e.what());
        return 1;
    }
}
