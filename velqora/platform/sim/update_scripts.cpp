// The post-exit update hand-off on the simulated machine, carried out by its data as the real
// script does once the program has ended (SimPlatform::run_detached_scripts):
//   - the program still runs (a process with `pid` whose start lies within 1000 ms of `started`):
//     exit 2, as after the real script's two minutes of waiting;
//   - no gate file: exit 3; an installer whose SHA-256 is not `sha256`: exit 4;
//   - the installer "runs": the state's "installer_runs" gets {installer, arguments, exit_code}
//     (a "fail_run" fault of "installer" makes it end with that fault's value, else 1); a run that
//     ends with 0 records the version the file names on a line "version=<text>" as the state's
//     "installed_version"; any other end adds the script's notice to "message_boxes";
//   - an existing `restart` is recorded in "reopened_programs"; the gate is deleted; exit 0.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"

namespace velqora::platform::sim {

namespace {

// 1601-01-01 to 1970-01-01 in 100-ns ticks.
constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

SpawnResult ended(int code) {
    SpawnResult r;
    r.started = true;
    r.exit_code = code;
    return r;
}

std::string file_sha256(FileSystem& fs, const std::string& path, std::string& content_head) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    fs.read_chunks(path, 262144, [&](std::string_view piece) {
        if (content_head.size() < 4096) content_head.append(piece.substr(0, 4096 - content_head.size()));
        EVP_DigestUpdate(ctx, piece.data(), piece.size());
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

SpawnResult handoff(SimContext& context, const ScriptRequest& request) {
    SimPlatform& machine = context.machine;
    const Json& data = request.data;
    const auto pid = data.at("pid").get<std::uint32_t>();
    const auto started_ms = data.at("started").get<std::int64_t>();
    if (const auto running = machine.processes().identity(pid); running && running->creation_time >= FILETIME_UNIX_EPOCH) {
        const auto ms = static_cast<std::int64_t>((running->creation_time - FILETIME_UNIX_EPOCH) / 10000);
        if ((ms > started_ms ? ms - started_ms : started_ms - ms) <= 1000) return ended(2);
    }
    FileSystem& fs = machine.fs();
    const std::string gate = data.at("gate").get<std::string>();
    if (!fs.stat_nofollow(gate).exists) return ended(3);
    const std::string installer = data.at("installer").get<std::string>();
    std::string head;
    if (lower(file_sha256(fs, installer, head)) != lower(data.at("sha256").get<std::string>())) return ended(4);

    int code = 0;
    if (const auto fault = machine.consume_fault("fail_run", "installer")) {
        code = fault->value.is_number_integer() ? fault->value.get<int>() : 1;
    }
    std::string version;
    if (const auto at = head.find("version="); at != std::string::npos) {
        const auto end = head.find_first_of("\r\n", at);
        version = head.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    }
    const std::string restart = data.at("restart").get<std::string>();
    const bool reopen = fs.stat_nofollow(restart).exists;
    machine.update_state([&](Json& state) {
        Json& runs = state["installer_runs"];
        if (!runs.is_array()) runs = Json::array();
        runs.push_back(Json{{"installer", installer},
                            {"arguments", Json::array({"/NORESTART", "/NOCLOSEAPPLICATIONS"})},
                            {"exit_code", code}});
        if (code == 0 && !version.empty()) state["installed_version"] = version;
        if (code != 0) {
            Json& boxes = state["message_boxes"];
            if (!boxes.is_array()) boxes = Json::array();
            boxes.push_back(Json{{"caption", "Velqora"},
                                 {"text", "A atualização não foi concluída. O Velqora será reaberto, se disponível."}});
        }
        if (reopen) {
            Json& reopened = state["reopened_programs"];
            if (!reopened.is_array()) reopened = Json::array();
            reopened.push_back(restart);
        }
        return true;
    });
    try {
        fs.remove_nofollow(gate);
    } catch (const FsError&) {
        // Remove-Item -ErrorAction SilentlyContinue
    }
    return ended(0);
}

}  // namespace

void register_update_scripts(ScriptTable& table) { table.add("app_updates.handoff", handoff); }

}  // namespace velqora::platform::sim
