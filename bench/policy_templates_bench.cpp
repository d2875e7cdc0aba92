// The administrative-template check. One analysis confirms the eleven rows that Search.admx backs
// against a template of 2 MiB: with the analysis's parsed templates that costs about one parse
// (the baseline: the same template parsed once). And a cold parse of a template of 20,000
// elements, the most the check accepts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/host_platform.hpp"
#include "velqora/base/xml.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/tuning/policy_catalog.hpp"

namespace {

using namespace velqora;
namespace pc = services::policy_catalog;

// A path on the simulated machine; host_path turns it into the real file to write.
constexpr const char* SEARCH_ADMX = "C:\\Windows\\PolicyDefinitions\\Search.admx";

// Every Search.admx row of the catalogue declared with its target, then filler up to `bytes`.
std::string search_template(std::size_t bytes) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><policyDefinitions><policies>";
    for (const pc::Field& f : pc::FIELDS()) {
        if (f.admx != "Search.admx") continue;
        // The catalogue's strings go in without escaping, so they must hold no XML special
        // characters.
        out += "<policy name=\"" + f.policy + "\" class=\"Machine\" key=\"" + f.path + "\" valueName=\"" + f.value +
               "\"><enabledValue><decimal value=\"" + std::to_string(f.target) + "\"/></enabledValue></policy>";
    }
    const std::string tail = "</policies></policyDefinitions>";
    // One filler element is 1,024 characters: 15 for the opening tag, 1,000 of text and 9 for the
    // closing tag.
    const std::string filler = "<string id=\"s\">" + std::string(1000, 'x') + "</string>";
    // The 12 in the loop below is the length of "</resources>". Counting it and the tail before
    // adding filler keeps the finished text under `bytes`, by about one filler at most, as long as
    // the rows themselves fit.
    out += "<resources>";
    while (out.size() + filler.size() + tail.size() + 12 < bytes) out += filler;
    return out + "</resources>" + tail;
}

std::string many_elements(std::size_t elements) {
    std::string out = "<policyDefinitions><policies>";
    // Starts at 2 because the two enclosing elements count as well: 20,000 asked for gives 19,998
    // policies.
    for (std::size_t i = 2; i < elements; ++i) out += "<policy name=\"p\" class=\"Machine\" key=\"k\"/>";
    return out + "</policies></policyDefinitions>";
}

// Keeps the template's text as well as writing it to the machine, so the baseline parses the same
// bytes that the check reads.
struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::string text;

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        sim->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
        text = search_template(pc::MAX_TEMPLATE_BYTES);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anything reads it.
        std::ofstream(sim->host_path(SEARCH_ADMX), std::ios::binary | std::ios::trunc) << text;
    }
};

// Uses the same filter as search_template, so each row returned here has its policy in the
// template.
std::vector<std::string> search_rows() {
    std::vector<std::string> rows;
    for (const pc::Field& f : pc::FIELDS()) {
        if (f.admx == "Search.admx") rows.push_back(f.name);
    }
    return rows;
}

void search_rows_in_one_analysis(benchmark::State& state) {
    Machine m;
    const auto rows = search_rows();
    for (auto _ : state) {
        // Opened inside the loop so that each iteration is a whole analysis; one scope around the
        // loop would let later iterations reuse what the first had parsed.
        const services::compatibility::AnalysisScope scope(*m.sim);
        for (const auto& name : rows) pc::confirm(*m.sim, name);
    }
    state.SetLabel("baseline=search_template_parsed_once rows=" + std::to_string(rows.size()));
}

// Parses from memory, so reading the file is not part of the baseline.
void search_template_parsed_once(benchmark::State& state) {
    Machine m;
    for (auto _ : state) benchmark::DoNotOptimize(xml::parse(m.text));
}

void cold_parse_of_twenty_thousand_elements(benchmark::State& state) {
    const std::string text = many_elements(pc::MAX_TEMPLATE_ELEMENTS);
    for (auto _ : state) benchmark::DoNotOptimize(xml::parse(text));
}

}  // namespace

BENCHMARK(search_template_parsed_once)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(search_rows_in_one_analysis)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cold_parse_of_twenty_thousand_elements)->UseRealTime()->Unit(benchmark::kMillisecond);
