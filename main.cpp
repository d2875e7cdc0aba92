// Entry of Velqora (all roles). The build's platform backend is bound here.
#include "velqora/app/app_main.hpp"
#include "velqora/platform/default_platform.hpp"

int main(int argc, char** argv) {
    return velqora::app::run_main(
        argc, argv,
        {velqora::platform::make_process_environment, velqora::platform::make_default_platform,
         [](const velqora::platform::Platform& machine) { return machine.description(); }});
}
