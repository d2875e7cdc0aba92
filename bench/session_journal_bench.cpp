// The session experiment journal's strict read (every record's snapshots checked and its target
// worked out again) and its save (made to fit, checked as the reader would, written atomically),
// on a journal of 256 records just below its size limit, against parsing and atomically writing
// the same bytes with no check at all.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/state/storage.hpp"

namespace {

using velqora::Json;
namespace tweaks = velqora::services::session_tweaks;
namespace experiments = velqora::services::machine_experiments;

// A GPU interrupt snapshot of one device whose instance id has `length` characters.
Json msi(std::size_t length, int value) {
    std::string path = experiments::ENUM_PREFIX;
    path.append("PCI\\VEN_10DE&DEV_").append(length, 'A').append("\\0").append(experiments::MSI_SUFFIX);
    return Json{{"items", Json::array({Json{{"path", path}, {"name", "MSISupported"}, {"kind", "dword"}, {"value", value}}})},
                {"cpus", 0}};
}

Json journal_of(std::size_t length) {
    Json records = Json::array();
    for (std::size_t i = 0; i < tweaks::MAX_RECORDS; ++i) {
        std::string id = std::to_string(100000 + i);
        id.append(26, '0');
        const bool live = i + 1 == tweaks::MAX_RECORDS;
        records.push_back(Json{{"id", id},
                               {"key", "gpu_msi"},
                               {"before", msi(length, 0)},
                               {"after", msi(length, 1)},
                               {"state", live ? "applied" : "restored"}});
    }
    return records;
}

// 256 records within 2.5 KiB of the limit.
const std::string& bytes() {
    static const std::string b = [] {
        // Each character of the device id is in both paths of every record.
        const std::size_t shortest = velqora::jsonutil::dump_state(journal_of(1)).size();
        if (shortest > tweaks::MAX_BYTES - 2048) throw std::logic_error("the shortest journal is already too large");
        const std::size_t length = 1 + (tweaks::MAX_BYTES - 2048 - shortest) / (2 * tweaks::MAX_RECORDS);
        return velqora::jsonutil::dump_state(journal_of(length));
    }();
    return b;
}

void put(velqora::platform::Platform& platform, const std::string& path) {
    velqora::storage::atomic_write_bytes(platform, path, bytes(), tweaks::MAX_BYTES);
}

void session_journal_read_write_256(benchmark::State& state) {
    auto platform = velqora::bench::make_host_platform();
    velqora::bench::ScratchDir dir;
    const std::string path = dir.file(tweaks::PROFILE_FILE);
    put(*platform, path);
    velqora::journal::Journal journal(*platform, path, tweaks::journal_schema());
    for (auto _ : state) {
        const velqora::journal::Records records = journal.read();
        if (records.size() != tweaks::MAX_RECORDS) throw std::runtime_error("records lost");
        journal.write(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes().size()));
    state.SetLabel("baseline=plain_parse_write_256");
}

void plain_parse_write_256(benchmark::State& state) {
    auto platform = velqora::bench::make_host_platform();
    velqora::bench::ScratchDir dir;
    const std::string path = dir.file(tweaks::PROFILE_FILE);
    put(*platform, path);
    for (auto _ : state) {
        const Json document = velqora::jsonutil::parse(platform->fs().read_file(path, tweaks::MAX_BYTES));
        benchmark::DoNotOptimize(document);
        velqora::storage::atomic_write_bytes(*platform, path, velqora::jsonutil::dump_state(document), tweaks::MAX_BYTES);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes().size()));
}

BENCHMARK(plain_parse_write_256)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(session_journal_read_write_256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
