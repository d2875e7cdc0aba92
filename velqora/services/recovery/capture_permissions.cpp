/*
 * Keeps one elevated helper at a time in handle_ from its start until _poll sees it end, and turns
 * the outcome into an exit code or an AdjustmentError. Both launch paths, _elevated and the
 * tracked _launch, pass refuse_if_busy, store the process and then loop on _poll until a deadline;
 * a timeout leaves handle_ set, so a later call finds the helper and either refuses or collects
 * it. The DNS flush runs its script directly first and turns to _elevated only for a nonzero exit
 * code. handle_, token_ and last_flush_ are used under lock_, which is recursive because these
 * methods call one another while holding it.
 */
#include "velqora/services/recovery/capture_permissions.hpp"

#include <limits>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/services/shell/elevation.hpp"
#include "velqora/services/shell/windows_shortcuts.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services {

namespace {

// _launch
constexpr const char* LAUNCH_REFUSED = "Preparação cancelada ou não iniciada pelo Windows.";
constexpr const char* LAUNCH_NO_HANDLE = "Processo de preparação não confirmado.";
constexpr const char* LAUNCH_STILL_RUNNING =
    "A preparação ainda não terminou. Aguarde antes de repetir; não foi confirmado sucesso.";
// _poll
constexpr const char* WAIT_UNCONFIRMED = "Término da limpeza não confirmado. Aguarde antes de repetir.";
constexpr const char* RESULT_UNCONFIRMED = "Resultado da limpeza não confirmado. Não repita imediatamente.";
// _elevated
constexpr const char* ELEVATED_CANCELLED = "Autorização cancelada. Operação não confirmada.";
constexpr const char* ELEVATED_NOT_STARTED = "O Windows não iniciou a operação DNS.";
constexpr const char* ELEVATED_NO_HANDLE = "Processo de operação não confirmado.";
constexpr const char* ELEVATED_FAILED = "O Windows não confirmou a operação DNS. Confira a conexão e tente atualizar o estado.";
constexpr const char* ELEVATED_SLOW =
    "A operação está demorando. Aguarde terminar antes de repetir; o resultado ainda não foi confirmado.";
// flush
constexpr const char* FLUSH_CONSENT = "Autorize a limpeza do cache DNS antes de continuar.";
constexpr const char* FLUSH_NOT_WINDOWS = "Disponível somente no Windows.";
constexpr const char* FLUSH_RUNNING = "A limpeza anterior ainda está em execução. Aguarde.";
constexpr const char* FLUSH_SPACING = "Aguarde 30 segundos entre limpezas DNS.";
constexpr const char* FLUSH_NO_POWERSHELL = "Windows PowerShell não encontrado. Cache preservado.";
constexpr const char* FLUSH_UNCONFIRMED = "Não foi possível confirmar a limpeza DNS.";
constexpr const char* FLUSH_DONE =
    "Comando de limpeza do cache DNS concluído pelo Windows. Novas consultas reconstruirão o cache. DNS, IP e "
    "gateway foram preservados.";
// prepare
constexpr const char* PREPARE_CONSENT = "Marque a autorização para verificar a coleta de desempenho.";
constexpr const char* PREPARE_NOT_WINDOWS = "A preparação requer Windows 10/11 x64.";
constexpr const char* PREPARE_NOT_ADMIN =
    "Feche o Velqora e abra como administrador para medir. Nenhum grupo ou permissão permanente será alterado.";
constexpr const char* PREPARE_DONE =
    "Sessão de administrador confirmada; tente Começar medição. Nenhuma permissão permanente foi alterada.";

// After the shared prelude, which stops on errors and resets the module path.
constexpr const char* DNS_FLUSH_SCRIPT =
    "try {\n"
    "    DnsClient\\Clear-DnsClientCache -ErrorAction Stop\n"
    "    exit 0\n"
    "} catch {\n"
    "    exit 20\n"
    "}\n";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.elevated"); }

}  // namespace

// Scans the text once by hand for the form in SID_PATTERN. `groups` counts the dashes after the
// prefix and `digits` the length of the current group: "S-1-5-21-1-2-3-1001" ends with groups 3
// and digits 4 and passes, while "S-1-5-21-1-2-3" ends with groups 2 and fails.
bool is_local_user_sid(std::string_view sid) {
    constexpr std::string_view PREFIX = "S-1-5-21-";
    if (sid.substr(0, PREFIX.size()) != PREFIX) return false;
    sid.remove_prefix(PREFIX.size());
    int groups = 0;
    std::size_t digits = 0;
    for (char c : sid) {
        if (c >= '0' && c <= '9') {
            if (++digits > 12) return false;
        } else if (c == '-') {
            // A dash must close a group that has digits, so "1--2" fails here, and a fourth dash
            // fails as well.
            if (digits == 0 || ++groups > 3) return false;
            digits = 0;
        } else {
            return false;
        }
    }
    // No dash closes the last group, so it is checked here; a text ending in "-" leaves digits at
    // 0 and is refused.
    return groups == 3 && digits > 0;
}

// Both attempts of flush use this request. The elevated one is waited for by the deadline in
// _elevated, HELPER_WAIT_SECONDS, not by the timeout set here.
platform::ScriptRequest dns_flush_request() {
    platform::ScriptRequest r = platform::script_request("dns_cache.flush", DNS_FLUSH_SCRIPT, Json());
    r.timeout_seconds = DNS_DIRECT_TIMEOUT_SECONDS;
    return r;
}

namespace {
// Registers through a namespace-scope object, so it happens during static initialisation and no
// method here has to call it. The id must stay equal to the one in dns_flush_request.
const platform::ScriptRegistration DNS_FLUSH_REGISTRATION("dns_cache.flush", [] { return std::vector{dns_flush_request()}; });
}  // namespace

// Minus infinity makes the first `now - last_flush_` infinite, so the first flush passes the
// spacing test even when the monotonic clock still reads less than 30.
DNSCache::DNSCache(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking)
    : platform_(platform),
      elevated_(elevated),
      tracking_(tracking),
      last_flush_(-std::numeric_limits<double>::infinity()) {}

DNSCache::~DNSCache() {
    // The helper runs on; its tracking record stays so that the crash watcher can still stop it.
    if (handle_) log()->warn("Auxiliar elevado ainda não coletado ao encerrar o serviço.");
}

// An empty result means either that no helper is held or that it still runs; a caller that must
// tell them apart tests handle_ first. Both throws leave handle_ and token_ in place, so a later
// call can poll the same helper again.
std::optional<std::uint32_t> DNSCache::_poll(std::uint32_t timeout_ms) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!handle_) return std::nullopt;
    switch (handle_->wait(timeout_ms)) {
        case platform::ElevatedProcess::Wait::running: return std::nullopt;
        case platform::ElevatedProcess::Wait::failed: throw AdjustmentError(WAIT_UNCONFIRMED, true);
        case platform::ElevatedProcess::Wait::ended: break;
    }
    // The code has to be read before handle_ is released, since the process object is the only
    // source of it.
    const auto code = handle_->exit_code();
    if (!code) throw AdjustmentError(RESULT_UNCONFIRMED, true);
    handle_.reset();
    // Helpers started by _elevated were never registered and have no token.
    if (token_) {
        tracking_.unregister(token_);
        token_.reset();
    }
    return code;
}

bool DNSCache::has_running_helper() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The handle_ test must come first, because _poll also returns nothing when no helper is held.
    // A finished helper is collected here and its exit code dropped; a failed wait throws out of
    // this test.
    return handle_ && !_poll(0);
}

// The error has no uncertain mark, unlike the same sentence at the end of _launch, because this
// call has started nothing.
void DNSCache::refuse_if_busy() {
    // Replacing a held handle would lose the running helper and its record.
    if (has_running_helper()) throw AdjustmentError(LAUNCH_STILL_RUNNING);
}

void DNSCache::_elevated(const std::string& powershell, const platform::ScriptRequest& request) {
    const call_steps::Step step;
    // Held through the whole wait, so another thread that calls flush or _poll may block for about
    // 30 seconds.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    refuse_if_busy();
    platform::ElevatedStart start = elevated_.start(powershell, request, platform::path::parent(powershell));
    if (!start.launched) {
        throw AdjustmentError(start.last_error == platform::USER_CANCELLED_CODE ? ELEVATED_CANCELLED
                                                                                 : ELEVATED_NOT_STARTED);
    }
    // Nothing is stored in handle_ on this path, so the launcher does not count as busy
    // afterwards.
    if (!start.process) throw AdjustmentError(ELEVATED_NO_HANDLE);
    handle_ = std::move(start.process);
    auto& clock = platform_.clock();
    const double deadline = clock.monotonic() + HELPER_WAIT_SECONDS;
    // Polls at least once, then looks at the deadline.
    for (;;) {
        // Tests whether a code is present, not its value, so exit code 0 also enters the branch.
        // One poll can block for 500 ms: a poll begun at 29.9 s may return at about 30.4 s, and
        // its result still counts.
        if (const auto code = _poll(HELPER_POLL_MS)) {
            if (*code != 0) throw AdjustmentError(ELEVATED_FAILED);
            return;
        }
        // handle_ is kept, so the next launch is refused until the helper has ended.
        if (clock.monotonic() >= deadline) throw AdjustmentError(ELEVATED_SLOW);
    }
}

// The refusals for consent, platform, running helper and spacing come before last_flush_ is set,
// so they do not delay the next attempt. Every later failure does, a missing PowerShell included.
Json DNSCache::flush(const Json& consent) {
    const call_steps::Step step;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(FLUSH_CONSENT);
    if (!platform_.system_info().is_windows()) throw AdjustmentError(FLUSH_NOT_WINDOWS);
    if (has_running_helper()) throw AdjustmentError(FLUSH_RUNNING);
    const double now = platform_.clock().monotonic();
    // After a flush at 100.0, one at 120.0 is refused and one at 130.0 passes, since 30 is not
    // less than 30.
    if (now - last_flush_ < DNS_FLUSH_SPACING_SECONDS) throw AdjustmentError(FLUSH_SPACING);
    // Before anything runs, so that a failed attempt is spaced as well.
    last_flush_ = now;

    std::optional<std::string> powershell;
    try {
        powershell = windows_shortcuts::find_program(platform_.fs(), "WindowsPowerShell\\v1.0\\powershell.exe");
    } catch (const AdjustmentError&) {
        // No Windows folder: no PowerShell either.
    }
    if (!powershell) throw AdjustmentError(FLUSH_NO_POWERSHELL);

    int exit_code = 0;
    try {
        exit_code = winutil::run_script(platform_, tracking_, dns_flush_request()).exit_code;
    } catch (const std::exception& e) {
        // Whatever kept the direct attempt from running to its end (it did not start, its helper
        // could not be recorded, it timed out) leaves the cache's state unknown.
        log()->warn("Limpeza DNS direta não confirmada: {}", e.what());
        throw AdjustmentError(FLUSH_UNCONFIRMED);
    }
    // Only a direct run that ended with a nonzero code is repeated with elevation; one that threw
    // has already left through the catch above.
    if (exit_code != 0) {
        log()->info("Limpeza DNS direta terminou com {}; tentando com autorização do Windows.", exit_code);
        // Throws unless the helper ended with 0, so the success answer below holds for both ways.
        _elevated(*powershell, dns_flush_request());
    }
    return Json{{"completed", true}, {"message", FLUSH_DONE}};
}

// Returns whatever code the helper ended with, nonzero ones included; the caller interprets it.
// The lock stays held during the wait, and a caller that already holds lock() enters it again.
std::uint32_t CapturePermissions::_launch(const std::string& powershell, const platform::ScriptRequest& request) {
    const call_steps::Step step;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    refuse_if_busy();
    platform::ElevatedStart start = elevated_.start(powershell, request, "");
    if (!start.launched) throw AdjustmentError(LAUNCH_REFUSED);
    // Marked uncertain because Windows reported a launch, so the helper may be running although it
    // can be neither waited for nor stopped from here.
    if (!start.process) throw AdjustmentError(LAUNCH_NO_HANDLE, true);
    // Stored before the registration so that the handler below can terminate the helper if that
    // fails.
    handle_ = std::move(start.process);

    const std::uint32_t pid = handle_->pid();
    try {
        token_ = tracking_.register_helper(pid);
    } catch (...) {
        // An untracked helper must not go on: it is stopped, and the registration's own error
        // goes to the caller as it is (its sentence and its uncertain mark).
        const bool stopped = handle_->terminate(TERMINATED_BY_LAUNCHER);
        // If the helper could not be stopped, handle_ is kept: the launcher stays busy and later
        // polls can still collect it. token_ is empty then, as the registration gave none.
        if (stopped) {
            handle_.reset();
        } else {
            log()->error("Auxiliar elevado {} não pôde ser encerrado após falha do registro.", pid);
        }
        throw;
    }

    auto& clock = platform_.clock();
    const double deadline = clock.monotonic() + HELPER_WAIT_SECONDS;
    // The deadline is tested before each poll, so a last poll begun just under 30 s can stretch
    // the wait to about 30.5 s.
    while (clock.monotonic() < deadline) {
        if (const auto code = _poll(HELPER_POLL_MS)) return *code;
    }
    // The helper runs on: the launcher stays busy and its record stays for the crash watcher.
    throw AdjustmentError(LAUNCH_STILL_RUNNING, true);
}

// Starts no helper and takes no lock. A session without administrator rights is refused by an
// error, so needs_admin_launch is false in every answer returned.
Json CapturePermissions::prepare(const Json& consent) {
    const call_steps::Step step;
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(PREPARE_CONSENT);
    if (!platform_.system_info().is_windows()) throw AdjustmentError(PREPARE_NOT_WINDOWS);
    if (!elevation::is_admin(platform_)) throw AdjustmentError(PREPARE_NOT_ADMIN);
    return Json{{"completed", true},
                {"changed", false},
                {"needs_signout", false},
                {"needs_admin_launch", false},
                {"message", PREPARE_DONE}};
}

}  // namespace velqora::services
