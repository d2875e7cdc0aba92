// The Minecraft client test at its bounds (512 arguments of 32,768 characters, none of which
// decides early) against folding the same text to lower case once: the recogniser reads each
// argument in place, so it should cost no more than one pass over it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "velqora/base/text.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/discovery/game_marks.hpp"

namespace {

namespace game_marks = velqora::services::game_marks;

const std::vector<std::string>& bound_arguments() {
    static const std::vector<std::string> args = [] {
        std::vector<std::string> out;
        out.reserve(game_marks::MAX_ARGUMENTS);
        for (std::size_t i = 0; i < game_marks::MAX_ARGUMENTS; ++i) {
            // Mixed case, and a launch-target option every so often so that its values are searched too.
            std::string a = (i % 64 == 0) ? "--launchTarget" : "";
            if (a.empty()) {
                a.reserve(game_marks::MAX_ARGUMENT_CHARACTERS);
                while (a.size() < game_marks::MAX_ARGUMENT_CHARACTERS) a += "Net.MineCraft-Lib/";
                a.resize(game_marks::MAX_ARGUMENT_CHARACTERS);
            }
            out.push_back(std::move(a));
        }
        return out;
    }();
    return args;
}

void lower_case_once(benchmark::State& state) {
    const auto& args = bound_arguments();
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& a : args) total += velqora::text::fold_ascii(a).size();
        benchmark::DoNotOptimize(total);
    }
}

void minecraft_client_at_bounds(benchmark::State& state) {
    const auto& args = bound_arguments();
    for (auto _ : state) {
        benchmark::DoNotOptimize(game_marks::minecraft_client(args, "Prism Launcher"));
    }
    state.SetLabel("baseline=lower_case_once");
}

BENCHMARK(lower_case_once)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(minecraft_client_at_bounds)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
