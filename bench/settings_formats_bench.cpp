// The game settings formats at their bounds: parse plus replace of a 524,288-byte, 12,000-line
// UTF-16LE INI file and of a 262,144-byte options.txt, each against decoding the same bytes and
// taking their SHA-256, the least that any reading of the file must do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

namespace {

namespace ini = velqora::services::game_ini_options;
namespace minecraft = velqora::services::minecraft_options;
using velqora::Json;

// Lines of filler after `head`, their lengths one apart at most, so that the text has exactly
// `lines` lines and `units` characters (all ASCII, so characters are bytes and UTF-16 units).
std::string filled(std::string head, std::size_t head_lines, std::size_t lines, std::size_t units,
                   const char* format, const char* ending) {
    const std::size_t fillers = lines - head_lines;
    const std::size_t each = (units - head.size()) / fillers;
    const std::size_t longer = (units - head.size()) % fillers;
    for (std::size_t i = 0; i < fillers; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, format, i);
        std::string line = key;
        const std::size_t length = each + (i < longer ? 1 : 0);
        line.append(length - line.size() - std::string_view(ending).size(), 'v');
        head += line + ending;
    }
    return head;
}

const std::string& ini_file() {
    static const std::string bytes = [] {
        std::string head = "[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\nFrameRateLimit=144.000000\r\n"
                           "FullscreenMode=1\r\n[ScalabilityGroups]\r\n";
        std::size_t head_lines = 5;
        for (const auto& key : velqora::services::adapter_catalog::QUALITY) {
            head += std::string(key.key) + "=3\r\n";
            ++head_lines;
        }
        head += "[/Script/Engine.Other]\r\n";
        ++head_lines;
        const std::string text = filled(head, head_lines, ini::MAX_LINES, (ini::MAX_SIZE - 2) / 2, "Setting%05zu=", "\r\n");
        const auto units = velqora::unicode::utf16_from_utf8(text);
        std::string out = "\xFF\xFE";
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
            if (key == "renderDistance" || key == "simulationDistance") continue;
            const char* value = key == "resourcePacks" ? "[\"vanilla\",\"file/pack.zip\"]" : key == "entityShadows" ? "true" : "0";
            head += std::string(key) + ":" + value + "\n";
            ++head_lines;
        }
        return filled(head, head_lines, 6000, minecraft::MAX_OPTIONS_BYTES, "key_key.custom%05zu:", "\n");
    }();
    return bytes;
}

void decode_sha256_ini(benchmark::State& state) {
    const std::string& bytes = ini_file();
    if (bytes.size() != ini::MAX_SIZE) state.SkipWithError("the INI file is not at its bound");
    for (auto _ : state) {
        auto decoded = ini::decode(bytes);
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
        changes[std::string(key.key)] = key.key == "sg.ResolutionQuality" ? "75" : "1";
    }
    for (auto _ : state) {
        Json values = ini::parse(bytes, "dbd");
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

BENCHMARK(decode_sha256_ini)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ini_parse_replace)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decode_sha256_options)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(options_parse_replace)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
