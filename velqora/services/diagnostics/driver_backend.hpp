#pragma once
// Every call into a graphics vendor's driver library runs in a short-lived child, the driver
// worker (this program as Velqora-Driver with "--driver-worker"), so that a fault or a hang inside
// the vendor's library ends only that child. One worker serves one request and exits; it keeps no
// state and no journal (the caller records the original before it asks for a write).
//
// Request (one line on the worker's standard input, then the input is closed): exactly the
// members identity, operation, key, expected, target. Reply (one line on its standard output):
// {"ok": true, "data": ...} or {"ok": false, "error": "<sentence>"}. Both in jsonutil::dump_line's
// form. The main side never interprets a snapshot.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services {
class WriterTracking;
}

namespace velqora::services::driver_backend {

inline constexpr const char* WORKER_STEM = "Velqora-Driver";
inline constexpr const char* WORKER_FLAG = "--driver-worker";
// The worker ends itself after this; the main side waits a little longer.
inline constexpr double WORKER_LIMIT_S = 30.0;
inline constexpr double CALL_TIMEOUT_S = 35.0;
inline constexpr int LIMIT_EXIT_CODE = 124;
inline constexpr std::size_t MAX_REQUEST_CHARACTERS = 131072;

inline constexpr const char* INVALID_VENDOR = "Fabricante inválido.";
inline constexpr const char* WINDOWS_ONLY = "Ajustes de driver disponíveis somente no Windows.";
inline constexpr const char* WORKER_MISSING =
    "Auxiliar Velqora-Driver não encontrado; reinstale esta versão completa.";
inline constexpr const char* TOO_SLOW =
    "O driver demorou demais; nenhuma confirmação de sucesso. Confira Restauração.";
inline constexpr const char* ENDED_UNCONFIRMED =
    "O auxiliar do driver encerrou sem confirmar. Originais preservados; confira Restauração.";
inline constexpr const char* REPLY_UNRECOGNISED = "Resposta do driver não reconhecida.";
inline constexpr const char* REFUSED = "O driver recusou o ajuste.";
inline constexpr const char* REQUEST_TOO_LONG = "Pedido do driver extenso.";
inline constexpr const char* INVALID_REQUEST = "Pedido inválido.";
inline constexpr const char* KEY_NOT_ALLOWED = "Configuração não permitida.";
inline constexpr const char* CHANGED_SINCE_CONSENT = "Configuração mudou após a autorização.";
inline constexpr const char* INVALID_OPERATION = "Operação inválida.";
inline constexpr const char* COMMUNICATION_FAILED = "Falha de comunicação com o driver.";

// Whether `key` is one the worker accepts for `identity` ("nvidia": power, vsync, render_queue,
// low_latency; "amd": rsr).
bool allowed_key(const std::string& identity, const std::string& key);

// The request line for one call.
std::string request_line(const std::string& identity, const std::string& operation, const std::string& key,
                         const Json& expected, const Json& target);

struct Options {
    // The running executable; the worker is Velqora-Driver beside it, with its extension. Empty:
    // the machine's own_executable().
    std::string executable;
    // Where the worker's process is recorded while it runs. Null: the data folder's records.
    WriterTracking* tracking = nullptr;
    double timeout_s = CALL_TIMEOUT_S;
};

// The main side: one object per vendor; holds no lock and no state beyond its vendor.
class DriverBackend {
public:
    // Fails with AdjustmentError INVALID_VENDOR for anything but "nvidia" or "amd".
    DriverBackend(platform::Platform& platform, std::string identity, Options options = {});

    const std::string& identity() const { return identity_; }

    // Runs one worker and returns the reply's `data`. Every failure is an AdjustmentError.
    Json call(const std::string& operation, const std::string& key, const Json& expected = nullptr,
              const Json& target = nullptr);
    Json read(const std::string& key) { return call("read", key); }
    // True once the worker confirmed the write and its read-back.
    bool write(const std::string& key, const Json& expected, const Json& target);
    // The wanted snapshot, computed here without a worker.
    Json target(const std::string& key, const Json& before) const;

private:
    platform::Platform& platform_;
    std::string identity_;
    Options options_;
};

// What a vendor's settings provider offers the worker. Both fail with AdjustmentError (a complete
// sentence) when they refuse or cannot confirm.
class Provider {
public:
    virtual ~Provider() = default;
    virtual Json read(const std::string& key) = 0;
    virtual void write(const std::string& key, const Json& expected, const Json& target) = 0;
};

// Makes the provider of a vendor ("nvidia" or "amd"); it must not touch the library yet.
using ProviderFactory = std::function<std::unique_ptr<Provider>(const std::string& identity)>;
// NVIDIA and AMD on the machine's own libraries.
ProviderFactory installed_providers(platform::Platform& platform);

// The reply line (without its line break) to one request text of at most
// MAX_REQUEST_CHARACTERS + 1 characters (`input_ended` false: the input went on beyond what was
// read, so it is too long whatever it holds).
std::string answer(std::string_view input, bool input_ended, const ProviderFactory& providers);

struct WorkerIo {
    // Standard input, at most `max_bytes` of it; nothing when it cannot be read.
    std::function<std::optional<std::string>(std::size_t max_bytes)> read_input;
    std::function<void(const std::string& line)> write_reply;
};

// The worker's main: a limit timer, one request, one reply, 0. When the limit strikes first,
// `on_limit` runs on the timer's thread (by default the process ends at once with
// LIMIT_EXIT_CODE, printing nothing and cleaning nothing up).
int worker_main(WorkerIo& io, const ProviderFactory& providers, double limit_s = WORKER_LIMIT_S,
                std::function<void()> on_limit = {});

}  // namespace velqora::services::driver_backend
