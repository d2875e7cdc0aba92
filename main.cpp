// Entry of Velqora (all roles).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "velqora/platform/default_platform.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    try {
        auto env = velqora::platform::make_process_environment();
        const char* home = std::getenv("HOME");
        std::string data =
            env->get("VELQORA_DATA_DIR").value_or(std::string(home ? home : ".") + "/.local/share/Velqora");
        auto machine = velqora::platform::make_default_platform(*env, data);
        std::printf("Velqora: %s\nVelqora: data folder %s\n", velqora::platform::describe(*machine).c_str(), data.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Velqora: %s\n", e.what());
        return 1;
    }
}
