// The session experiment journal's strict read (every record's snapshots checked and its target
// worked out again) and its save (made to fit, checked as the reader would, written atomically),
// on a journal of 256 records just below its size limit, against parsing and atomically writing
// the same bytes with no check at all.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "support/session_journal.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/state/storage.hpp"

namespace {

using velqora::Json;
namespace tweaks = velqora::services::session_tweaks;

const std::string& bytes() { return velqora::bench::session_journal_near_limit(); }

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
