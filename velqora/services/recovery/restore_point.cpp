/*
 * Answers whether Windows has a restore point from the last 24 hours and makes one on request,
 * through two embedded PowerShell scripts. recent() and create() share one remembered expiry: a
 * successful creation or query sets it, and remembered() turns it into an answer. create() first
 * asks busy(), then starts the elevated helper and polls collect() until an exit code arrives,
 * which it maps to a result or a refusal. Both hold the recursive lock from start to end, while
 * busy() reads two atomics first and merely tries the lock. Expiry is kept in wall-clock time,
 * spacing and waiting in monotonic time.
 */
#include "velqora/services/recovery/restore_point.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/shell/windows_shortcuts.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::restore_point {

namespace {

// Sentences shown to the user, in Portuguese. CREATED and RECENT_VERIFIED travel in the "message"
// of a result; the others are thrown as refusals.
constexpr const char* BUSY = "O Windows ainda está criando o ponto. Aguarde antes de tentar novamente.";
constexpr const char* NOT_WINDOWS = "A criação de ponto está disponível somente no Windows 10/11.";
constexpr const char* NO_POWERSHELL = "Windows PowerShell não encontrado. Nenhum ajuste foi aplicado.";
constexpr const char* BAD_DESCRIPTION = "Descrição interna inválida.";
constexpr const char* CANCELLED = "Autorização de administrador cancelada.";
constexpr const char* NOT_STARTED = "O Windows não iniciou a criação do ponto. Confira a Proteção do Sistema.";
constexpr const char* NO_HANDLE = "Processo de criação não confirmado. Nenhum ajuste será liberado.";
constexpr const char* SLOW =
    "A criação está demorando. Aguarde o Windows terminar; os ajustes continuam bloqueados. Depois tente novamente.";
constexpr const char* RECENT_UNCONFIRMED =
    "O Windows encontrou um ponto recente, mas seu horário não pôde ser confirmado. Tente novamente.";
constexpr const char* RECENT_VERIFIED = "Ponto recente do Windows verificado. Você pode continuar com esta proteção.";
// The numbers in these names are the exit codes of CREATE_TEXT, which the switch at the end of
// create() maps to them.
constexpr const char* FAILED_20 =
    "O Windows não criou o ponto. Confira se a Proteção do Sistema está ativa e se houve um ponto nas últimas 24 "
    "horas.";
constexpr const char* FAILED_21 =
    "Nenhum ponto novo foi confirmado. O Windows pode limitar a criação a um ponto por 24 horas. Nenhum ajuste foi "
    "aplicado.";
constexpr const char* FAILED_22 =
    "O Windows não permitiu verificar os pontos. Confira a Proteção do Sistema. Nenhum ajuste foi aplicado.";
constexpr const char* FAILED_OTHER = "A criação do ponto não foi confirmada. Nenhum ajuste foi aplicado.";
constexpr const char* CREATED = "Ponto Velqora criado e confirmado pelo Windows.";
constexpr const char* END_UNCONFIRMED = "O Windows não confirmou o término. Aguarde; os ajustes continuam bloqueados.";
constexpr const char* RESULT_UNCONFIRMED = "Não foi possível confirmar o resultado do ponto. Ajustes bloqueados.";

// Prefix and digit count describe the same form that CREATE_TEXT checks with its own regular
// expression, so the two must change together: 8 characters of prefix and 32 digits make 40.
constexpr std::string_view DESCRIPTION_PREFIX = "Velqora-";
constexpr std::size_t DESCRIPTION_DIGITS = 32;
// The answer is one short object; anything larger is not the query's.
constexpr std::size_t RECENT_MAX_OUTPUT = 4096;

// After the shared prelude. Creation times are WMI dates (with their UTC offset); only points
// not in the future and younger than 24 hours count, and the newest one is printed.
constexpr const char* RECENT_TEXT = R"PS(
$now = [DateTime]::UtcNow
$epoch = [DateTime]::new(1970, 1, 1, 0, 0, 0, [DateTimeKind]::Utc)
$recent = @(Microsoft.PowerShell.Management\Get-ComputerRestorePoint | Microsoft.PowerShell.Core\ForEach-Object {
    $created = [Management.ManagementDateTimeConverter]::ToDateTime([string]$_.CreationTime).ToUniversalTime()
    $age = ($now - $created).TotalSeconds
    if ($age -ge 0 -and $age -lt 86400) { $created }
} | Microsoft.PowerShell.Utility\Sort-Object -Descending)
if ($recent.Count -gt 0) {
    $point = [pscustomobject]@{ created = [int64][Math]::Floor(($recent[0] - $epoch).TotalSeconds) }
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $point -Compress
}
exit 0
)PS";

// After the shared prelude. Each step has its own exit code; the read-back that decides is the
// last step: a point with exactly our description that was not there before.
constexpr const char* CREATE_TEXT = R"PS(
$data = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$description = [string]$data.description
if ($description -cnotmatch '^Velqora-[0-9a-f]{32}$') { exit 20 }
try {
    $now = [DateTime]::Now
    foreach ($point in @(Microsoft.PowerShell.Management\Get-ComputerRestorePoint)) {
        $created = [Management.ManagementDateTimeConverter]::ToDateTime([string]$point.CreationTime)
        if ($created -le $now -and ($now - $created).TotalSeconds -lt 86400) { exit 23 }
    }
} catch {
    exit 22
}
try {
    $known = @(Microsoft.PowerShell.Management\Get-ComputerRestorePoint | Microsoft.PowerShell.Core\ForEach-Object { [uint32]$_.SequenceNumber })
} catch {
    exit 22
}
try {
    Microsoft.PowerShell.Management\Checkpoint-Computer -Description $description -RestorePointType MODIFY_SETTINGS -ErrorAction Stop
} catch {
    exit 20
}
try {
    $made = @(Microsoft.PowerShell.Management\Get-ComputerRestorePoint | Microsoft.PowerShell.Core\Where-Object {
        $_.Description -ceq $description -and $known -notcontains [uint32]$_.SequenceNumber
    })
} catch {
    exit 22
}
if ($made.Count -gt 0) { exit 0 }
exit 21
)PS";

// One description of the right form, for the script check.
constexpr const char* EXAMPLE_DESCRIPTION = "Velqora-0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.restore_point"); }

// "verified" is fixed at true because an unconfirmed outcome never gets this far: create() throws
// instead.
Json result(bool created, bool existing, std::int64_t seconds, const char* message) {
    Json out = Json::object();
    out["created"] = created;
    out["verified"] = true;
    out["existing"] = existing;
    out["valid_seconds"] = seconds;
    out["message"] = message;
    return out;
}

// The shorter answer of recent(), without "created" and "message". create() takes just
// valid_seconds out of it when the helper ends with 23.
Json point_answer(std::int64_t seconds) {
    return Json{{"verified", true}, {"existing", true}, {"valid_seconds", seconds}};
}

// Both registrations run during static initialization and hand over a function that builds sample
// requests with the same builders the real calls use, so a sample cannot drift from what is really
// run.
const platform::ScriptRegistration RECENT_REGISTRATION(RECENT_SCRIPT, [] { return std::vector{recent_request()}; });
const platform::ScriptRegistration CREATE_REGISTRATION(CREATE_SCRIPT, [] {
    return std::vector{create_request(EXAMPLE_DESCRIPTION)};
});

}  // namespace

bool valid_description(std::string_view description) {
    // The length is compared first, so the loop below sees exactly 32 characters. Upper-case
    // digits are refused, as they are by the case-sensitive match in the helper.
    if (description.size() != DESCRIPTION_PREFIX.size() + DESCRIPTION_DIGITS) return false;
    if (description.substr(0, DESCRIPTION_PREFIX.size()) != DESCRIPTION_PREFIX) return false;
    for (const char c : description.substr(DESCRIPTION_PREFIX.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

platform::ScriptRequest recent_request() {
    platform::ScriptRequest r = platform::script_request(RECENT_SCRIPT, RECENT_TEXT, Json());
    // The query reads no data, hence the null Json. It runs while the caller holds the lock, so
    // this time-out also bounds how long a simultaneous create() is kept waiting by it.
    r.timeout_seconds = QUERY_TIMEOUT_SECONDS;
    r.max_output_bytes = RECENT_MAX_OUTPUT;
    return r;
}

platform::ScriptRequest create_request(const std::string& description) {
    // The description goes to the elevated script as data, not as script text. create() checks the
    // form beforehand, so reaching this throw means a caller skipped that check.
    if (!valid_description(description)) throw InternalError("a restore point description of another form");
    return platform::script_request(CREATE_SCRIPT, CREATE_TEXT, Json{{"description", description}});
}

// Minus infinity makes the time since the last query infinite, so the first recent() is not held
// back by the 30 s spacing, whatever the monotonic clock starts at.
RestorePoint::RestorePoint(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking)
    : platform_(platform),
      elevated_(elevated),
      tracking_(tracking),
      recent_checked_(-std::numeric_limits<double>::infinity()) {}

RestorePoint::~RestorePoint() {
    // Windows goes on creating the point; nothing of ours depends on the handle any more.
    if (handle_) log()->warn("Criação do ponto de restauração ainda em andamento ao encerrar.");
}

// Wall-clock seconds, because they are compared with the creation times Windows reports. A clock
// change can therefore shift them, which remembered() allows for.
double RestorePoint::unix_now() {
    return std::chrono::duration<double>(platform_.clock().utc_now().time_since_epoch()).count();
}

std::optional<Json> RestorePoint::remembered(double now_unix) const {
    const double left = recent_until_ - now_unix;
    // More than a full day left means the clock was set back after the expiry was stored, so the
    // memory is not used and Windows has to be asked again.
    if (recent_until_ <= 0 || left <= 0 || left > POINT_VALID_SECONDS) return std::nullopt;
    // Rounded down so the answer never promises more than is left. A point created at 1,000,000
    // expires at 1,086,400; asked at 1,003,600.4, 82,799.6 s are left and 82,799 is reported.
    return point_answer(static_cast<std::int64_t>(std::floor(left)));
}

// Turns a failed lookup into an empty result, which ask_windows() treats as no point and create()
// as a refusal.
std::optional<std::string> RestorePoint::powershell() {
    try {
        return windows_shortcuts::find_program(platform_.fs(), "WindowsPowerShell\\v1.0\\powershell.exe");
    } catch (const std::exception& e) {
        // No Windows folder: no PowerShell either.
        log()->warn("Windows PowerShell não localizado: {}", e.what());
        return std::nullopt;
    }
}

std::optional<Json> RestorePoint::ask_windows(double now_unix) {
    // Noted before anything can fail, so failed queries count for the spacing too and a broken
    // PowerShell is not started again on every call.
    recent_checked_ = platform_.clock().monotonic();
    if (!powershell()) return std::nullopt;
    try {
        const call_steps::Step step;
        const winutil::CommandResult run = winutil::run_script(platform_, tracking_, recent_request());
        const std::string output = text::trim_ascii(run.output);
        // The script ends with 0 and prints nothing when no recent point exists, so empty output
        // is an ordinary "none" and must not reach the parser.
        if (run.exit_code != 0 || output.empty()) return std::nullopt;
        const Json answer = jsonutil::parse(output, jsonutil::ParseOptions{true, RECENT_MAX_OUTPUT, 4, 16});
        const auto created = answer.is_object() ? answer.find("created") : answer.end();
        if (created == answer.end() || !created->is_number()) return std::nullopt;
        const double when = created->get<double>();
        const double age = now_unix - when;
        // Repeats the script's age test against our own clock reading, taken before the script
        // started. A point made while the query ran can give a negative age and is then left for a
        // later query.
        if (!std::isfinite(when) || age < 0 || age >= POINT_VALID_SECONDS) return std::nullopt;
        // Stored only after every check has passed; a failed query leaves the previous expiry as
        // it was.
        recent_until_ = when + POINT_VALID_SECONDS;
    } catch (const std::exception& e) {
        // A start failure, the time-out or an answer that is not the query's: no point.
        log()->info("Pontos de restauração não confirmados: {}", e.what());
        return std::nullopt;
    }
    return remembered(now_unix);
}

std::optional<Json> RestorePoint::recent() {
    // Waits while another thread is inside create(), which can last the whole 300 s wait. Callers
    // that must not block use busy().
    std::lock_guard guard(lock_);
    const double now_unix = unix_now();
    if (auto known = remembered(now_unix)) return known;
    if (!platform_.system_info().is_windows()) return std::nullopt;
    // Inside the spacing the answer is "nothing", even if a point has appeared since. create()
    // avoids this by calling ask_windows() directly.
    if (platform_.clock().monotonic() - recent_checked_ < QUERY_SPACING_SECONDS) return std::nullopt;
    return ask_windows(now_unix);
}

std::optional<std::uint32_t> RestorePoint::collect(std::uint32_t timeout_ms) {
    switch (handle_->wait(timeout_ms)) {
        case platform::ElevatedProcess::Wait::running: return std::nullopt;
        case platform::ElevatedProcess::Wait::failed: throw RefusalError(END_UNCONFIRMED);
        case platform::ElevatedProcess::Wait::ended: break;
    }
    const auto code = handle_->exit_code();
    if (!code) throw RefusalError(RESULT_UNCONFIRMED);
    // Handle and flag are cleared only once the code has been read. Both throws above leave them
    // set, so busy() goes on answering true and no second helper is started.
    handle_.reset();
    outstanding_ = false;
    return code;
}

bool RestorePoint::busy() {
    // Tested before the lock because create() sets this flag while holding it; another thread gets
    // its answer without waiting.
    if (creating_) return true;
    if (!outstanding_) return false;
    // A helper that outlived create()'s wait is collected here, unless another call holds the
    // lock: the helper then still counts as running.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return true;
    // Another thread may have collected the helper between the flag test and taking the lock.
    if (!handle_) return false;
    try {
        // A helper that has ended is collected here; its code no longer matters.
        return !collect(0).has_value();
    } catch (const RefusalError& e) {
        log()->warn("Término da criação do ponto não confirmado: {}", e.what());
        return true;
    }
}

// The random part makes each description unique, which lets the helper recognize its own point
// when it reads the list back.
std::string RestorePoint::new_description() {
    // A version-4 UUID's 32 digits.
    std::vector<std::uint8_t> bytes = platform_.random().bytes(16);
    if (bytes.size() != 16) throw InternalError("the random source gave too few bytes");
    // Bytes 6 and 8 carry the version and variant bits: 0xA7 becomes 0x47, and 0xE1 becomes 0xA1.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(DESCRIPTION_PREFIX);
    for (const std::uint8_t b : bytes) {
        // High half first, so 0x4F gives "4f" and 16 bytes give 32 digits.
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
    }
    return out;
}

Json RestorePoint::create() {
    const call_steps::Step step;
    std::lock_guard guard(lock_);
    // Must come before creating_ is set, or busy() would always answer true here. It takes the
    // lock a second time, hence the recursive mutex, and collects an earlier helper that has ended
    // so that a retry can go ahead.
    if (busy()) throw RefusalError(BUSY);
    creating_ = true;
    // Clears the flag on every way out, including the throws below. Declared after the lock guard,
    // it is destroyed first, while the lock is still held.
    struct Creating {
        std::atomic<bool>& flag;
        ~Creating() { flag = false; }
    } creating_guard{creating_};
    if (!platform_.system_info().is_windows()) throw RefusalError(NOT_WINDOWS);
    const auto executable = powershell();
    if (!executable) throw RefusalError(NO_POWERSHELL);
    const std::string description = new_description();
    if (!valid_description(description)) throw RefusalError(BAD_DESCRIPTION);

    platform::ElevatedStart start =
        elevated_.start(*executable, create_request(description), platform::path::parent(*executable));
    // A declined consent prompt has its own error code and gets its own sentence.
    if (!start.launched) throw RefusalError(start.last_error == platform::USER_CANCELLED_CODE ? CANCELLED : NOT_STARTED);
    // Without a handle there is no end to wait for and no exit code to read, so success could not
    // be shown.
    if (!start.process) throw RefusalError(NO_HANDLE);
    // From here the helper belongs to this object and survives a throw: only collect() releases
    // it.
    handle_ = std::move(start.process);
    outstanding_ = true;

    auto& clock = platform_.clock();
    // collect() waits up to 500 ms per round and the deadline is tested after it, so a helper that
    // ends in the last round still counts and the total can slightly exceed 300 s.
    const double deadline = clock.monotonic() + CREATE_WAIT_SECONDS;
    std::uint32_t code = 0;
    for (;;) {
        if (const auto ended = collect(CREATE_POLL_MS)) {
            code = *ended;
            break;
        }
        // The helper runs on: the handle stays, so busy() holds every gate until it ends.
        if (clock.monotonic() >= deadline) throw RefusalError(SLOW);
    }

    // Read again here, since the wait may have taken minutes.
    const double now_unix = unix_now();
    switch (code) {
        case 0:
            // The day is counted from this moment, and recent() then answers from memory without
            // asking Windows.
            recent_until_ = now_unix + POINT_VALID_SECONDS;
            return result(true, false, static_cast<std::int64_t>(POINT_VALID_SECONDS), CREATED);
        case 23: {
            // The helper saw a point of the last 24 hours. The caller has usually just asked
            // recent() and found nothing, so the spacing of queries must not decide here: Windows
            // is asked again.
            auto point = remembered(now_unix);
            if (!point && platform_.system_info().is_windows()) point = ask_windows(now_unix);
            if (!point) throw RefusalError(RECENT_UNCONFIRMED);
            // "created" is false because the point is not ours, and the seconds left run from its
            // own creation time, so they are fewer than a full day.
            return result(false, true, (*point)["valid_seconds"].get<std::int64_t>(), RECENT_VERIFIED);
        }
        case 20: throw RefusalError(FAILED_20);
        case 21: throw RestorePointNotCreated(FAILED_21);
        case 22: throw RefusalError(FAILED_22);
        default:
            log()->warn("Criação do ponto terminou com o código {}.", code);
            throw RefusalError(FAILED_OTHER);
    }
}

}  // namespace velqora::services::restore_point
