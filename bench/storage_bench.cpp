// The price of an atomic state-file write (serialise, temporary file, sync, rename) against the
// least a durable write costs: the same bytes written, flushed and synced in place. And the
// strict read of a state file (UTF-8, depth, count and repeated keys checked) against the JSON
// library's own unchecked parse of the same bytes: the simulated gaming desktop's 128 KB image,
// which the simulated machine reads at every start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/host_platform.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/state/storage.hpp"

namespace {

using velqora::Json;

constexpr std::size_t JOURNAL_BYTES = 64 * 1024;

// A user-adjustment journal of about 64 KiB: registry originals and targets with their states.
Json make_journal() {
    Json journal = Json::object();
    journal["version"] = 2;
    journal["records"] = Json::array();
    for (int i = 0; velqora::jsonutil::dump_state(journal).size() < JOURNAL_BYTES; ++i) {
        // Built by appending: GCC 12 at -O3 misreports chained operator+ on strings (-Wrestrict).
        const std::string n = std::to_string(i);
        std::string id = "r1";
        id.append(n).append("-Xk3pQ9vLm2Tz8wYb");
        std::string key = "explorer.option_";
        key.append(n);
        std::string title = "Mostrar extensões de arquivo conhecidas nº ";
        title.append(n);
        Json r = Json::object();
        r["id"] = id;
        r["key"] = key;
        r["title"] = title;
        r["state"] = i % 3 == 0 ? "restored" : "applied";
        r["original"] = Json::object({{"hive", "HKCU"},
                                      {"key", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced"},
                                      {"name", "HideFileExt"},
                                      {"type", "REG_DWORD"},
                                      {"value", i % 2},
                                      {"existed", i % 5 != 0}});
        r["target"] = Json::object({{"type", "REG_DWORD"}, {"value", 1 - i % 2}});
        r["created"] = "2024-05-01T12:00:00Z";
        r["updated"] = 1714564800.25 + i;
        r["uncertain"] = false;
        journal["records"].push_back(std::move(r));
    }
    return journal;
}

const Json& journal() {
    static const Json j = make_journal();
    return j;
}

void atomic_write_json_64k(benchmark::State& state) {
    auto platform = velqora::bench::make_host_platform();
    velqora::bench::ScratchDir dir;
    const std::string path = dir.file("journal.json");
    const Json& value = journal();
    for (auto _ : state) velqora::storage::atomic_write_json(*platform, path, value);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(velqora::jsonutil::dump_state(value).size()));
    state.SetLabel("baseline=plain_write_sync_64k");
}

void plain_write_sync_64k(benchmark::State& state) {
    velqora::bench::ScratchDir dir;
    const std::string path = dir.file("plain.json");
    const std::string bytes = velqora::jsonutil::dump_state(journal());
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("open failed");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write failed");
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("sync failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

const std::string& machine_image() {
    static const std::string text = [] {
        std::ifstream in(VELQORA_SOURCE_DIR "/sim/machines/gaming-desktop.json", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (!in || bytes.str().empty()) throw std::runtime_error("no gaming-desktop image in the source tree");
        return bytes.str();
    }();
    return text;
}

void strict_parse_machine_image(benchmark::State& state) {
    const std::string& text = machine_image();
    for (auto _ : state) benchmark::DoNotOptimize(velqora::jsonutil::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.SetLabel("baseline=plain_parse_machine_image");
}

void plain_parse_machine_image(benchmark::State& state) {
    const std::string& text = machine_image();
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(plain_write_sync_64k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(atomic_write_json_64k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_parse_machine_image)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(strict_parse_machine_image)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
