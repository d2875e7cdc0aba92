// The game settings formats at their bounds: parse plus replace of a 524,288-byte, 12,000-line
// UTF-16LE INI file and of a 262,144-byte options.txt, each against decoding the same bytes and
// taking their SHA-256, the least that any reading of the file must do; and of a 524,288-byte file
// of each other text format against decoding it, and of GTA V's settings.xml (at 524,288 bytes, and
// at 4,096 elements 24 levels deep) against the XML parser reading the same text alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/base/xml.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/gta_graphics.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

namespace {

namespace ini = velqora::services::game_ini_options;
namespace minecraft = velqora::services::minecraft_options;
namespace formats = velqora::services::game_graphics_formats;
namespace gta = velqora::services::gta_graphics;
using velqora::Json;

// Lines of filler after `head`, their lengths one apart at most, so that the text has exactly
// `lines` lines and `units` characters (all ASCII, so characters are bytes and UTF-16 units).
std::string filled(std::string head, std::size_t head_lines, std::size_t lines, std::size_t units,
                   const char* format, const char* ending) {
    // There must be more lines than head_lines, or the divisions below are by zero, and units must
    // be at least the size of the head, or the unsigned subtraction wraps.
    const std::size_t fillers = lines - head_lines;
    const std::size_t each = (units - head.size()) / fillers;
    // The remainder is handed out one character at a time to the first lines. For 100 characters
    // over 8 lines, each is 12 and longer is 4: four lines of 13 and four of 12 make exactly 100.
    const std::size_t longer = (units - head.size()) % fillers;
    for (std::size_t i = 0; i < fillers; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, format, i);
        std::string line = key;
        const std::size_t length = each + (i < longer ? 1 : 0);
        // The length counts the key and the line ending too, so it must be at least as long as
        // both together; a shorter one would wrap to a huge count and make append throw.
        line.append(length - line.size() - std::string_view(ending).size(), 'v');
        head += line + ending;
    }
    return head;
}

// Built as ASCII text first and widened to UTF-16 at the end, so the line and size arithmetic can
// be done in characters. The static keeps one copy for both INI benchmarks, built before their
// loops start.
const std::string& ini_file() {
    static const std::string bytes = [] {
        std::string head = "[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\nFrameRateLimit=144.000000\r\n"
                           "FullscreenMode=1\r\n[ScalabilityGroups]\r\n";
        // Counts the five lines of the head above. It has to follow any change to that text,
        // because the number of filler lines is worked out from it.
        std::size_t head_lines = 5;
        for (const auto& key : velqora::services::adapter_catalog::QUALITY) {
            head += std::string(key.key) + "=3\r\n";
            ++head_lines;
        }
        // Opens another section, so that the filler keys do not fall among the quality keys of
        // ScalabilityGroups.
        head += "[/Script/Engine.Other]\r\n";
        ++head_lines;
        // Two bytes are set aside for the byte order mark and the rest is halved into UTF-16
        // units: (524,288 - 2) / 2 = 262,143 characters, which come back to 524,286 bytes plus the
        // mark.
        const std::string text = filled(head, head_lines, ini::MAX_LINES, (ini::MAX_SIZE - 2) / 2, "Setting%05zu=", "\r\n");
        const auto units = velqora::unicode::utf16_from_utf8(text);
        std::string out = "\xFF\xFE";
        // ASCII is valid UTF-8, so the conversion has a result to dereference. Little-endian order
        // puts the low byte first: 'S' becomes 0x53, 0x00.
        for (const char16_t u : *units) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        }
        return out;
    }();
    return bytes;
}

const std::string& options_file() {
    static const std::string bytes = [] {
        std::string head = "version:3953\nrenderDistance:12\nsimulationDistance:12\n";
        std::size_t head_lines = 3;
        for (const auto& [key, title] : minecraft::TITLES) {
            // These two are already in the head with realistic values; writing them here again
            // would make duplicate keys.
            if (key == "renderDistance" || key == "simulationDistance") continue;
            // The value has to suit the key: a quoted list for resourcePacks, a boolean for
            // entityShadows and a plain 0 for the others.
            const char* value = key == "resourcePacks" ? "[\"vanilla\",\"file/pack.zip\"]" : key == "entityShadows" ? "true" : "0";
            head += std::string(key) + ":" + value + "\n";
            ++head_lines;
        }
        // 262,144 bytes over 6,000 lines is roughly 43 bytes a line, of which the numbered key and
        // the newline take 21.
        return filled(head, head_lines, 6000, minecraft::MAX_OPTIONS_BYTES, "key_key.custom%05zu:", "\n");
    }();
    return bytes;
}

void decode_sha256_ini(benchmark::State& state) {
    const std::string& bytes = ini_file();
    // An error reported before the loop makes the loop run no passes, so a file of the wrong size
    // gives an error and not a misleading time.
    if (bytes.size() != ini::MAX_SIZE) state.SkipWithError("the INI file is not at its bound");
    for (auto _ : state) {
        auto decoded = ini::decode(bytes);
        // The digest is taken over the raw file bytes, not over the decoded text.
        std::string hex = velqora::host::sha256_hex(bytes);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void ini_parse_replace(benchmark::State& state) {
    const std::string& bytes = ini_file();
    Json changes = {{"bUseVSync", "False"}, {"FrameRateLimit", "60"}};
    for (const auto& key : velqora::services::adapter_catalog::QUALITY) {
        // The file holds 3 for every quality key, so both 75 and 1 are real changes and replace
        // cannot pass a key by as already equal.
        changes[std::string(key.key)] = key.key == "sg.ResolutionQuality" ? "75" : "1";
    }
    for (auto _ : state) {
        Json values = ini::parse(bytes, "dbd");
        // Works from the original bytes and not from the values just parsed, so the pass includes
        // whatever reading replace does for itself. The input is never modified, which keeps the
        // passes identical.
        std::string written = ini::replace(bytes, "dbd", changes);
        benchmark::DoNotOptimize(values);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel("baseline=decode_sha256_ini");
}

void decode_sha256_options(benchmark::State& state) {
    const std::string& bytes = options_file();
    if (bytes.size() != minecraft::MAX_OPTIONS_BYTES) state.SkipWithError("options.txt is not at its bound");
    for (auto _ : state) {
        bool valid = velqora::jsonutil::valid_utf8(bytes);
        // UTF-8 needs no conversion once it is found valid, so a plain copy is the least that
        // decoding can cost.
        std::string text(bytes);
        std::string hex = velqora::host::sha256_hex(bytes);
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void options_parse_replace(benchmark::State& state) {
    const std::string& bytes = options_file();
    // The new values differ in length from the old ones: renderDistance goes from 12 to 8 and
    // resourcePacks from two entries to one, so the text after them has to move.
    const Json changes = {{"renderDistance", "8"}, {"maxFps", "120"}, {"graphicsMode", "1"}, {"resourcePacks", "[\"vanilla\"]"}};
    for (auto _ : state) {
        auto read = minecraft::parse(bytes);
        std::string written = minecraft::replace_values(bytes, changes);
        benchmark::DoNotOptimize(read);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel("baseline=decode_sha256_options");
}

// `head`, then lines made by `line(i, length)` of lengths one apart at most, then `tail`, so that
// the whole has exactly `bytes` bytes in `lines` lines of filler.
template <class Line>
std::string sized(const std::string& head, const std::string& tail, std::size_t lines, std::size_t bytes, Line line) {
    // Head and tail together must not exceed bytes, and lines must not be zero. The total is exact
    // only if line returns precisely the length it is asked for.
    const std::size_t room = bytes - head.size() - tail.size();
    std::string out = head;
    // The first room % lines lines get the spare bytes: 10 bytes over 4 lines gives 3, 3, 2 and 2.
    for (std::size_t i = 0; i < lines; ++i) out += line(i, room / lines + (i < room % lines ? 1 : 0));
    return out + tail;
}

// A filler line of exactly `length` bytes: `before` with the number, 'v's, `after`.
std::string filler(const char* before, std::size_t i, std::size_t length, const char* after) {
    char key[64];
    std::snprintf(key, sizeof key, before, i);
    std::string out = key;
    // As in filled, length must cover both fixed parts or the subtraction wraps. For
    // "custom_%05zu:" with i = 7, length 47 and a newline, the key takes 13 bytes, so 33 v's are
    // added.
    out.append(length - out.size() - std::string_view(after).size(), 'v');
    return out + after;
}

// One file with the game id that formats::parse and formats::replace take to choose its format,
// and the edits to make in it.
struct TextFormat {
    const char* game;
    std::string bytes;
    Json changes;
};

// The position in this vector is the benchmark argument, so the order decides which game a result
// such as /1 belongs to. A new entry also needs the DenseRange of both text format benchmarks
// widened, or it is never run.
const std::vector<TextFormat>& text_formats() {
    static const std::vector<TextFormat> files = [] {
        // Leaves 47 or 48 bytes for each filler line, enough for the longest prefix and suffix
        // used below.
        constexpr std::size_t lines = 11000;
        const std::size_t size = ini::MAX_SIZE;
        std::vector<TextFormat> out;
        out.push_back({"sims4",
                       sized("[Options]\r\nsimquality = 4\r\nobjectquality = 4\r\nreflections = 2\r\nframeratelimit = 500\r\n", "",
                             lines, size, [](std::size_t i, std::size_t n) { return filler("custom%05zu = ", i, n, "\r\n"); }),
                       {{"simquality", "1"}, {"frameratelimit", "60"}}});
        // The closing brace is the tail, so the filler stays inside the block and the brace still
        // counts towards the exact size.
        out.push_back({"cs2",
                       sized("\"video.cfg\"\n{\n\t\"setting.msaa_samples\"\t\t\"4\"\n\t\"setting.mat_vsync\"\t\t\"1\"\n"
                             "\t\"setting.r_ssao\"\t\t\"1\"\n",
                             "}\n", lines, size, [](std::size_t i, std::size_t n) { return filler("\t\"custom%05zu\"\t\t\"", i, n, "\"\n"); }),
                       {{"setting.msaa_samples", "0"}, {"setting.mat_vsync", "0"}}});
        // The changes name the bare key, while the file writes it with a :0.0 suffix.
        out.push_back({"warzone",
                       sized("TextureQuality:0.0 = \"High\"\nShadowQuality:0.0 = \"Ultra\"\nDepthOfField:0.0 = \"true\"\n", "",
                             lines, size, [](std::size_t i, std::size_t n) { return filler("Custom%05zu:0.0 = \"", i, n, "\"\n"); }),
                       {{"ShadowQuality", "Low"}, {"DepthOfField", "false"}}});
        // The file quotes its values but the changes give them bare. LightQuality is not in the
        // changes, so one known key is left as it was.
        out.push_back({"overwatch",
                       sized("[Render.13]\r\nAADetail = \"3\"\r\nSSAOEnabled = \"1\"\r\nLightQuality = \"3\"\r\n", "", lines, size,
                             [](std::size_t i, std::size_t n) { return filler("Custom%05zu = \"", i, n, "\"\r\n"); }),
                       {{"AADetail", "0"}, {"SSAOEnabled", "0"}}});
        // The tail has no newline, so this file ends in the middle of a line, with a setting that
        // comes after all the filler.
        out.push_back({"bedrock",
                       sized("gfx_viewdistance:448\ngfx_vsync:1\n", "gfx_max_framerate:0", lines, size,
                             [](std::size_t i, std::size_t n) { return filler("custom_%05zu:", i, n, "\n"); }),
                       {{"gfx_viewdistance", "256"}, {"gfx_vsync", "0"}}});
        return out;
    }();
    return files;
}

void decode_text_format(benchmark::State& state) {
    // The lookup with at() throws for an argument outside the vector instead of reading past its
    // end.
    const TextFormat& f = text_formats().at(static_cast<std::size_t>(state.range(0)));
    if (f.bytes.size() != ini::MAX_SIZE) state.SkipWithError("the file is not at its bound");
    for (auto _ : state) {
        auto decoded = formats::decode(f.bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
    state.SetLabel(f.game);
}

void text_format_parse_replace(benchmark::State& state) {
    const TextFormat& f = text_formats().at(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Json values = formats::parse(f.bytes, f.game);
        std::string written = formats::replace(f.bytes, f.game, f.changes);
        benchmark::DoNotOptimize(values);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
    // Carries the same argument as the baseline, so that like is compared with like: argument 1
    // gives "baseline=decode_text_format/1 cs2".
    state.SetLabel("baseline=decode_text_format/" + std::to_string(state.range(0)) + " " + f.game);
}

// Leaves the video element open so that callers can put their filler inside it; GTA_TAIL closes it
// and the root. It opens seven elements, a number gta_deep relies on.
const std::string GTA_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Settings>\r\n  <version value=\"27\" />\r\n"
                             "  <graphics>\r\n    <ShadowQuality value=\"2\" />\r\n    <MSAA value=\"8\" />\r\n"
                             "    <LodScale value=\"1.000000\" />\r\n  </graphics>\r\n  <video>\r\n";
const std::string GTA_TAIL = "  </video>\r\n</Settings>\r\n";
const Json GTA_CHANGES = {{"ShadowQuality", "0"}, {"MSAA", "2"}, {"LodScale", "0.5"}};

// 524,288 bytes: long attribute values in 4,000 elements of the video block.
const std::string& gta_large() {
    // 4,000 fillers and the seven elements of the head make 4,007, below the element bound, so
    // here it is the byte size that is at its limit. Each filler is about 131 bytes long, most of
    // them attribute value.
    static const std::string bytes = sized(GTA_HEAD, GTA_TAIL, 4000, ini::MAX_SIZE, [](std::size_t i, std::size_t n) {
        return filler("    <Custom%05zu value=\"", i, n, "\" />\r\n");
    });
    return bytes;
}

// 4,096 elements with the root, a chain of them 24 levels below the root.
const std::string& gta_deep() {
    static const std::string bytes = [] {
        std::string chain;
        // The video element is one level below the root, so the chain starts at level 2. With a
        // depth limit of 24 this opens 23 elements, and the next loop must close the same number.
        for (std::size_t depth = 2; depth <= gta::MAX_DEPTH; ++depth) chain += "<Level>";
        for (std::size_t depth = 2; depth <= gta::MAX_DEPTH; ++depth) chain += "</Level>";
        // Seven from the head and 23 from the chain make 30; the siblings then fill from 30 up to
        // the bound, 4,066 of them for 4,096 in all.
        const std::size_t elements = 7 + (gta::MAX_DEPTH - 1);
        std::string siblings;
        for (std::size_t i = elements; i < gta::MAX_ELEMENTS; ++i) siblings += "    <Other value=\"1\" />\r\n";
        return GTA_HEAD + "    " + chain + "\r\n" + siblings + GTA_TAIL;
    }();
    return bytes;
}

const std::string& gta_file(std::int64_t which) { return which == 0 ? gta_large() : gta_deep(); }

void gta_xml_reader(benchmark::State& state) {
    const std::string& bytes = gta_file(state.range(0));
    for (auto _ : state) {
        // The parser gets the same two bounds that size the deep file, so that file sits exactly
        // on them.
        auto elements = velqora::xml::parse(bytes, {gta::MAX_ELEMENTS, gta::MAX_DEPTH});
        benchmark::DoNotOptimize(elements);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(state.range(0) == 0 ? "524288 bytes" : "4096 elements, depth 24");
}

void gta_parse_replace(benchmark::State& state) {
    const std::string& bytes = gta_file(state.range(0));
    // The byte check is for the large file alone. The deep one is bound by elements and depth and
    // is far smaller, about 102,000 bytes.
    if (state.range(0) == 0 && bytes.size() != ini::MAX_SIZE) state.SkipWithError("settings.xml is not at its bound");
    for (auto _ : state) {
        Json values = gta::parse(bytes);
        std::string written = gta::replace(bytes, GTA_CHANGES);
        benchmark::DoNotOptimize(values);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel("baseline=gta_xml_reader/" + std::to_string(state.range(0)));
}

BENCHMARK(decode_sha256_ini)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ini_parse_replace)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decode_sha256_options)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(options_parse_replace)->UseRealTime()->Unit(benchmark::kMillisecond);
// Arguments 0 to 4 match the five entries of text_formats; the GTA pair below uses 0 for the large
// file and 1 for the deep one.
BENCHMARK(decode_text_format)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(text_format_parse_replace)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gta_xml_reader)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gta_parse_replace)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
