/*
 * Keeps a JSON list of running helper processes on disk, so that another process can find and stop
 * them once their owner has died. register_helper identifies a child and queues its record, and
 * unregister queues the matching removal. Both go through commit, where one thread writes the
 * whole queue with write_batch while the others wait. cancel_owned is the reading side: it opens
 * the dead owner's file, compares each record with the live process of that id and ends those that
 * match. The queues are shared by the whole process and keyed by file path; a further lock
 * serialises the file access itself.
 */
#include "velqora/services/shell/writer_tracking.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "velqora/base/errors.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/paths.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services {

namespace {

constexpr const char* IDENTITY_UNCONFIRMED =
    "Identidade do auxiliar nativo não confirmada; operação não será anunciada como concluída.";
constexpr const char* RECORDS_INVALID = "Registro dos auxiliares inválido; preserve os originais.";
constexpr const char* RECORDS_FULL = "Limite dos auxiliares atingido; aguarde as operações em andamento.";
constexpr const char* RECORDS_UNCHECKED =
    "Auxiliares em andamento não puderam ser conferidos; restauração automática aguardará a próxima abertura.";
constexpr const char* RECORD_INVALID = "Registro de auxiliar inválido.";
constexpr const char* STILL_ENDING =
    "Auxiliar de escrita ainda está encerrando. Originais preservados; restauração será retomada.";
constexpr const char* END_UNCONFIRMED =
    "Windows não confirmou o encerramento de um auxiliar de escrita; confira Restauração.";

// A record holds exactly these members. well_formed_record compares the count as well as the
// names, so a member added in register_helper must be added here too, or cancel_owned refuses the
// file.
constexpr const char* RECORD_MEMBERS[] = {"pid", "created", "exe", "user", "command"};
// Kept in lower case because may_record compares them with the folded process name.
constexpr const char* RECORDED_PROGRAMS[] = {"powershell.exe", "powercfg.exe", "bcdedit.exe", "netsh.exe", "sc.exe"};
constexpr const char* DRIVER_WORKER_ARGUMENT = "--driver-worker";

// One lock for the whole process: every read-modify-write of a record file, from any object.
std::recursive_mutex& records_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// ---- batches: one read and one write of a record file for every change queued meanwhile ----

// The record changes waiting for one file. While a thread writes, the changes of others queue
// here; the next writer takes them all at once, so concurrent helpers cost one write, not one
// each. A change returns only after the write that holds it has finished: a helper is on disk
// before its start returns.
struct Batch {
    // The writing thread moves both lists out whole, so a change queued during a write lands in an
    // empty list and waits for the next write.
    std::vector<Json> adds;                                        // records to append, in order
    std::vector<std::pair<std::uint32_t, double>> removes;         // keys to drop
    // queued and done are running totals, not list sizes: a caller notes queued after adding its
    // change and is finished once done has reached that number.
    std::uint64_t queued = 0;                                      // changes queued so far
    std::uint64_t done = 0;                                        // changes written (or failed)
    // True while one thread is writing without the batches' mutex; the others then wait instead of
    // starting a second write of the same file.
    bool writing = false;
    // The outcome of each add by its key: empty when it was written, else its refusal.
    std::map<std::pair<std::uint32_t, double>, std::string> outcomes;
};

std::mutex& batch_mutex() {
    static std::mutex m;
    return m;
}
// One condition variable serves every file, so a woken thread has to look at its own batch again
// before it goes on.
std::condition_variable& batch_done() {
    static std::condition_variable cv;
    return cv;
}
// Call with batch_mutex held. Elements of a std::map stay in place when others are inserted, so
// the reference remains usable after commit has released and retaken the lock.
Batch& batch_for(const std::string& file) {
    static std::map<std::string, Batch> batches;
    return batches[file];
}

// ---- SHA-256 (FIPS 180-4); small, and the same on both builds ----

constexpr std::array<std::uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(std::array<std::uint32_t, 8>& h, const unsigned char* block) {
    std::uint32_t w[64];
    // The words are put together by shifts, so the digest does not depend on the machine's byte
    // order: bytes 01 02 03 04 give 0x01020304.
    for (int i = 0; i < 16; ++i) {
        w[i] = (static_cast<std::uint32_t>(block[i * 4]) << 24) | (static_cast<std::uint32_t>(block[i * 4 + 1]) << 16) |
               (static_cast<std::uint32_t>(block[i * 4 + 2]) << 8) | static_cast<std::uint32_t>(block[i * 4 + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, instead of replacing it, chains this block to those before it; the
    // unsigned sums wrap at 32 bits, as the algorithm needs.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

// The number may be held as unsigned or signed, so each form is range-checked before the narrowing
// cast. Zero and negative numbers are refused, and so is 4294967296, which the cast would turn
// into 0.
bool whole_pid(const Json& v, std::uint32_t& out) {
    if (!jsonutil::is_whole(v)) return false;
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n == 0 || n > 0xFFFFFFFFull) return false;
        out = static_cast<std::uint32_t>(n);
        return true;
    }
    const auto n = v.get<std::int64_t>();
    if (n <= 0 || n > 0xFFFFFFFFll) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

// The record's (pid, created) key; nothing when the record does not have one.
std::optional<std::pair<std::uint32_t, double>> record_key(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto pid = record.find("pid");
    const auto created = record.find("created");
    std::uint32_t p = 0;
    if (pid == record.end() || created == record.end() || !whole_pid(*pid, p) || !created->is_number()) {
        return std::nullopt;
    }
    // The time stays the exact double. Keys are compared without tolerance, so a removal must
    // carry the very value that was recorded.
    return std::make_pair(p, created->get<double>());
}

bool well_formed_record(const Json& record) {
    if (!record.is_object() || record.size() != std::size(RECORD_MEMBERS)) return false;
    for (const char* member : RECORD_MEMBERS) {
        if (!record.contains(member)) return false;
    }
    return record_key(record).has_value();
}

bool text_equals(const Json& value, const std::string& expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace

namespace writer_tracking_detail {

std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t full = bytes.size() / 64;
    for (std::size_t i = 0; i < full; ++i) compress(h, data + i * 64);
    unsigned char tail[128] = {};
    const std::size_t rest = bytes.size() % 64;
    for (std::size_t i = 0; i < rest; ++i) tail[i] = data[full * 64 + i];
    // The padding needs one marker byte and eight length bytes. With 55 bytes left over they just
    // fit into 64; with 56 the length would overlap the marker, so a second block is used.
    tail[rest] = 0x80;
    const std::size_t tail_size = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    // The length is stored in bits, highest byte first, at the very end: for a 3-byte input the
    // last byte of the block is 24.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compress(h, tail);
    if (tail_size == 128) compress(h, tail + 64);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint32_t word : h) {
        for (int shift = 28; shift >= 0; shift -= 4) out += HEX[(word >> shift) & 15];
    }
    return out;
}

std::string ascii_json_array(const std::vector<std::string>& items) {
    Json list = Json::array();
    // Undecodable bytes count as U+FFFD, as the system's own conversion makes them.
    for (const auto& item : items) list.push_back(platform::decode_utf8_replace(item));
    // Compact with every character outside ASCII escaped: the same bytes as Python's json.dumps.
    return list.dump(-1, ' ', true, Json::error_handler_t::strict);
}

}  // namespace writer_tracking_detail

WriterTracking::WriterTracking(platform::Platform& platform, std::string data_dir)
    : platform_(platform), data_dir_(std::move(data_dir)) {}

WriterTracking::WriterTracking(platform::Platform& platform)
    : WriterTracking(platform, paths::data_dir(platform.environment())) {}

std::string WriterTracking::file_for(std::uint32_t pid, double created) {
    const double micro = created * 1000000.0;
    // A time that no 64-bit count can hold names the same file as an unknown one, never a wild cast.
    const bool fits = std::isfinite(micro) && std::fabs(micro) < 9.2e18;
    // For pid 42 and a creation time of 1700000000.5 seconds the count is 1700000000500000, and
    // the file is writers-42-1700000000500000.json.
    const long long whole = fits ? static_cast<long long>(std::trunc(micro)) : 0;
    return "writers-" + std::to_string(pid) + "-" + std::to_string(whole) + ".json";
}

std::string WriterTracking::path_for(std::uint32_t pid, double created) const {
    return platform::path::join(data_dir_, file_for(pid, created));
}

std::string WriterTracking::fingerprint(const std::vector<std::string>& arguments) {
    return writer_tracking_detail::sha256_hex(writer_tracking_detail::ascii_json_array(arguments));
}

bool WriterTracking::may_record(const ProcessFacts& facts) {
    const std::string name = text::fold_ascii(facts.name);
    for (const char* program : RECORDED_PROGRAMS) {
        if (name == program) return true;
    }
    // The driver worker is recognised by its argument, whatever its program is called; the
    // argument must match exactly, case included.
    for (const auto& arg : facts.arguments) {
        if (arg == DRIVER_WORKER_ARGUMENT) return true;
    }
    return false;
}

std::optional<WriterToken> WriterTracking::register_helper(std::uint32_t pid) {
    auto& processes = platform_.processes();
    const std::uint32_t own_pid = processes.own_pid();
    // The file is named after this process, not the helper. cancel_owned builds the same name from
    // the owner's pid and creation time, so both sides must derive that time alike.
    const double own_created = created_seconds(processes.own_creation_time());

    const auto facts = process_identity(platform_, pid);
    if (!facts) return std::nullopt;
    if (!facts->complete()) {
        // A helper that ended while it was being read leaves half an answer: it needs no record.
        if (!processes.identity(pid)) return std::nullopt;
        throw AdjustmentError(IDENTITY_UNCONFIRMED);
    }
    if (!may_record(*facts)) return std::nullopt;

    Json record = Json::object();
    record["pid"] = pid;
    record["created"] = facts->created;
    record["exe"] = facts->exe;
    record["user"] = facts->user;
    record["command"] = fingerprint(facts->arguments);

    WriterToken token{path_for(own_pid, own_created), pid, facts->created};
    const auto key = std::make_pair(pid, facts->created);
    // The mutex is held from queueing until the outcome has been taken, except where commit
    // releases it, so the count that commit reads includes this change.
    std::unique_lock lock(batch_mutex());
    Batch& batch = batch_for(token.file);
    batch.adds.push_back(std::move(record));
    ++batch.queued;
    commit(lock, token.file);
    const auto outcome = batch.outcomes.find(key);
    // An add without an outcome counts as refused. The outcome is erased once read, so the map
    // does not grow with every helper started.
    const std::string refusal = outcome == batch.outcomes.end() ? std::string(RECORDS_INVALID) : outcome->second;
    if (outcome != batch.outcomes.end()) batch.outcomes.erase(outcome);
    if (!refusal.empty()) throw AdjustmentError(refusal);
    return token;
}

void WriterTracking::commit(std::unique_lock<std::mutex>& lock, const std::string& file) {
    Batch& batch = batch_for(file);
    // Suppose A writes change 1 while B and C queue 2 and 3. A sets done to 1; B wakes, takes both
    // changes and sets done to 3; C then finds its number reached and returns without writing.
    const std::uint64_t mine = batch.queued;
    while (batch.done < mine) {
        if (batch.writing) {
            batch_done().wait(lock);
            continue;
        }
        batch.writing = true;
        std::vector<Json> adds = std::move(batch.adds);
        std::vector<std::pair<std::uint32_t, double>> removes = std::move(batch.removes);
        batch.adds.clear();
        batch.removes.clear();
        const std::uint64_t upto = batch.queued;
        // The file is written without the batches' mutex, which is what lets other threads queue
        // their changes meanwhile.
        lock.unlock();
        std::map<std::pair<std::uint32_t, double>, std::string> outcomes;
        try {
            outcomes = write_batch(file, adds, removes);
        } catch (...) {
            // An exception must still end the batch. Without outcomes, and done and writing set
            // below, the waiting threads would sleep for good.
            for (const auto& r : adds) outcomes[*record_key(r)] = RECORDS_INVALID;
        }
        lock.lock();
        for (auto& [k, v] : outcomes) batch.outcomes[k] = std::move(v);
        batch.done = upto;
        batch.writing = false;
        batch_done().notify_all();
    }
}

std::map<std::pair<std::uint32_t, double>, std::string> WriterTracking::write_batch(
    const std::string& file, const std::vector<Json>& adds, const std::vector<std::pair<std::uint32_t, double>>& removes) {
    std::map<std::pair<std::uint32_t, double>, std::string> outcomes;
    const auto fail_all = [&](const char* refusal) {
        for (const auto& r : adds) outcomes[*record_key(r)] = refusal;
        return outcomes;
    };
    std::lock_guard lock(records_lock());
    Json records;
    try {
        records = storage::read_json_strict(platform_, file, Json(), MAX_HELPER_FILE_BYTES);
    } catch (const storage::StateFileError&) {
        // A damaged file takes no new record; an end is not written over it either.
        return fail_all(RECORDS_INVALID);
    } catch (const platform::FsError&) {
        return fail_all(RECORDS_INVALID);
    } catch (const InternalError&) {
        return fail_all(RECORDS_INVALID);
    }
    const bool had_file = !records.is_null();
    if (records.is_null()) records = Json::array();  // no file yet
    if (!records.is_array()) return fail_all(RECORDS_FULL);
    const std::size_t before = records.size();
    // Removals go first and so make room for the adds. A key cannot be in both lists through a
    // token, since register_helper hands the token out after its add was written.
    if (!removes.empty()) {
        Json kept = Json::array();
        for (auto& r : records) {
            const auto k = record_key(r);
            if (k && std::find(removes.begin(), removes.end(), *k) != removes.end()) continue;
            kept.push_back(std::move(r));
        }
        records = std::move(kept);
    }
    const bool removed = records.size() != before;
    bool added = false;
    for (const auto& r : adds) {
        const auto k = *record_key(r);
        records.push_back(r);
        // Never larger than cancel_owned reads, or the watcher would refuse the whole file later.
        if (records.size() > MAX_HELPER_RECORDS || jsonutil::dump_state(records).size() > MAX_HELPER_FILE_BYTES) {
            // Just this record is taken back; the loop goes on, and a shorter one may still fit
            // under the byte limit.
            records.erase(records.size() - 1);
            outcomes[k] = RECORDS_FULL;
        } else {
            outcomes[k] = "";
            added = true;
        }
    }
    // Nothing changed, so the file is left as it is; refused adds already have their outcome.
    if (!added && !removed) return outcomes;
    try {
        if (records.empty()) {
            // The last removal deletes the file instead of leaving an empty list behind.
            if (had_file) platform_.fs().remove_nofollow(file);
            return outcomes;
        }
        platform_.fs().create_directories(data_dir_);
        storage::atomic_write_bytes(platform_, file, jsonutil::dump_state(records), MAX_HELPER_FILE_BYTES);
    } catch (const platform::FsError& e) {
        logging::get("velqora.writers")->warn("Registro de auxiliar não gravado: {}", platform::fs_errc_name(e.code()));
        // This overwrites the outcomes already marked as written above, because nothing reached
        // the disk. Removals have no outcome, so a failed one passes unnoticed here.
        return fail_all(RECORDS_INVALID);
    } catch (const InternalError&) {
        return fail_all(RECORDS_INVALID);
    }
    return outcomes;
}

void WriterTracking::unregister(const std::optional<WriterToken>& token) noexcept {
    if (!token) return;
    try {
        std::unique_lock lock(batch_mutex());
        Batch& batch = batch_for(token->file);
        batch.removes.emplace_back(token->pid, token->created);
        ++batch.queued;
        commit(lock, token->file);
    } catch (...) {
        // A record that stays behind only makes the watcher look at one more process later.
    }
}

std::vector<std::uint32_t> WriterTracking::cancel_owned(std::uint32_t pid, double created) {
    const std::string file = path_for(pid, created);
    std::lock_guard lock(records_lock());
    Json records;
    try {
        records = storage::read_json_strict(platform_, file, Json(), MAX_HELPER_FILE_BYTES);
    } catch (const std::exception&) {
        throw AdjustmentError(RECORDS_UNCHECKED);
    }
    if (records.is_null()) return {};
    // Here an unusable list stops the call, where a missing file means that there is nothing to
    // do.
    if (!records.is_array() || records.size() > MAX_HELPER_RECORDS) throw AdjustmentError(RECORDS_UNCHECKED);

    auto log = logging::get("velqora.writers");
    std::vector<std::uint32_t> stopped;
    for (const auto& record : records) {
        // Checked before the members are read below: operator[] on a const JSON object requires
        // the key to exist. Helpers stopped earlier in the loop stay stopped when this throws.
        if (!well_formed_record(record)) throw AdjustmentError(RECORD_INVALID);
        const auto [helper, helper_created] = *record_key(record);
        const auto facts = process_identity(platform_, helper);
        if (!facts) continue;
        // Another process that took the id over (or one we may not even look at) is left alone.
        const bool same = facts->complete() && facts->created == helper_created && text_equals(record["exe"], facts->exe) &&
                          text_equals(record["user"], facts->user) &&
                          text_equals(record["command"], fingerprint(facts->arguments));
        if (!same) {
            log->info("Auxiliar {} registrado já não é o mesmo processo; ignorado.", helper);
            continue;
        }
        if (!may_record(*facts)) continue;
        // The creation time goes along with the id, so an id that changed hands after the
        // comparison above can be answered with other_process.
        switch (platform_.processes().terminate(helper, facts->creation_filetime, HELPER_STOP_WAIT_SECONDS)) {
            case platform::TerminateOutcome::ended:
                log->info("Auxiliar de escrita {} encerrado.", helper);
                stopped.push_back(helper);
                break;
            case platform::TerminateOutcome::gone:
            case platform::TerminateOutcome::other_process:
                break;
            case platform::TerminateOutcome::still_running:
                log->warn("Auxiliar de escrita {} não terminou em {} s.", helper, HELPER_STOP_WAIT_SECONDS);
                // Throwing skips the deletion below. The file stays, and a later call goes through
                // its records again, passing over those whose process is gone.
                throw AdjustmentError(STILL_ENDING);
            case platform::TerminateOutcome::access_denied:
            case platform::TerminateOutcome::failed:
                log->warn("Encerramento do auxiliar de escrita {} não confirmado.", helper);
                throw AdjustmentError(END_UNCONFIRMED);
        }
    }
    try {
        // Reached once no record is left to deal with. A failed deletion is just logged, since the
        // helpers have been handled and the list of stopped ids is still valid.
        platform_.fs().remove_nofollow(file);
    } catch (const platform::FsError& e) {
        if (e.code() != platform::FsErrc::not_found) {
            log->warn("Registro dos auxiliares não removido: {}", platform::fs_errc_name(e.code()));
        }
    }
    return stopped;
}

}  // namespace velqora::services
