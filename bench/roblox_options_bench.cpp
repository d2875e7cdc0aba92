// Roblox's GlobalBasicSettings_13.xml at its element bound: the strict read (declarations refused,
// the tag pre-scan, the parse, the structure and each preference's pattern counted over the whole
// text) plus the rewrite of all four preferences, which parses the result again, against
// Boost.PropertyTree reading the same 4,096 elements alone.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_config/roblox_options.hpp"

namespace {

namespace roblox = velqora::services::roblox_options;
using velqora::Json;

// The root, the item, Properties, the four preferences and unrelated properties up to the bound.
const std::string& settings_file() {
    static const std::string text = [] {
        std::string out =
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<roblox version=\"4\">\r\n"
            "\t<Item class=\"UserGameSettings\" referent=\"RBX0\">\r\n\t\t<Properties>\r\n"
            "\t\t\t<int name=\"FramerateCap\">-1</int>\r\n\t\t\t<bool name=\"Fullscreen\">false</bool>\r\n"
            "\t\t\t<token name=\"GraphicsOptimizationMode\">2</token>\r\n\t\t\t<token name=\"SavedQualityLevel\">0</token>\r\n";
        for (std::size_t i = 7; i < roblox::MAX_ELEMENTS; ++i) {
            out += "\t\t\t<float name=\"Setting" + std::to_string(i) + "\">0.5</float>\r\n";
        }
        out += "\t\t</Properties>\r\n\t</Item>\r\n</roblox>\r\n";
        return out;
    }();
    return text;
}

void ptree_read(benchmark::State& state) {
    const std::string& text = settings_file();
    for (auto _ : state) {
        boost::property_tree::ptree tree;
        std::istringstream in(text.substr(3));
        boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::no_comments);
        benchmark::DoNotOptimize(tree);
    }
}

void roblox_parse_replace(benchmark::State& state) {
    const std::string& text = settings_file();
    const Json changes{{"SavedQualityLevel", "1"}, {"GraphicsOptimizationMode", "0"}, {"FramerateCap", "60"},
                       {"Fullscreen", "true"}};
    if (roblox::parse(text).values.size() != 4) state.SkipWithError("the file is not recognised");
    for (auto _ : state) {
        auto parsed = roblox::parse(text);
        auto written = roblox::replace(text, changes);
        benchmark::DoNotOptimize(parsed);
        benchmark::DoNotOptimize(written);
    }
    state.SetLabel("baseline=ptree_read");
}

}  // namespace

BENCHMARK(ptree_read)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(roblox_parse_replace)->UseRealTime()->Unit(benchmark::kMillisecond);
