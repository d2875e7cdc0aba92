/*
 * Finds, downloads and arms a new version of the program. check fetches a signed manifest, passes
 * it through verify and keeps the accepted payload in offer_. download fetches the installer that
 * offer names and sets file_ once size and digest match. launch_after_exit copies that file into a
 * restricted folder, starts a detached script that waits for this process to end, and writes the
 * gate file the script requires; disarm takes this back. The shared state sits behind lock_, which
 * must be re-entrant because methods holding it call others that take it again.
 */
#include "velqora/services/shell/app_updates.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "velqora/base/base64.hpp"
#include "velqora/base/config.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/release_version.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/services/shell/program_data.hpp"
#include "velqora/services/shell/update_notes.hpp"
#include "velqora/services/shell/update_trust.hpp"
#include "velqora/state/storage.hpp"

#ifndef VELQORA_UPDATE_DOMAIN
// A build may define another tag, but it must be a string literal, since sizeof is taken of it,
// and must have 17 characters: with the NUL that makes the 18 bytes asserted below. The tag is
// part of the signed bytes, so a manifest signed under one tag does not verify under another.
#define VELQORA_UPDATE_DOMAIN "VELQORA-UPDATE-V1"
#endif

namespace velqora::services::app_updates {

// The tag's text and its NUL: sizeof counts the literal's own terminator.
const std::string_view DOMAIN(VELQORA_UPDATE_DOMAIN, sizeof(VELQORA_UPDATE_DOMAIN));
static_assert(sizeof(VELQORA_UPDATE_DOMAIN) == 18, "the domain tag is 18 bytes with its NUL");

namespace {

using Clock = std::chrono::system_clock;

// These sentences are shown to the user, so they stay in Portuguese. The two URL texts come
// through when check tests the configured address; inside verify they are replaced by the general
// refusal of the manifest.
constexpr const char* URL_INVALID = "URL de atualização inválida.";
constexpr const char* URL_NOT_STANDARD = "Atualizações exigem HTTPS padrão sem credenciais.";
constexpr const char* REDIRECT_REFUSED = "Redirecionamento de atualização recusado.";
constexpr const char* MANIFEST_TOO_LARGE = "Manifesto muito grande.";
constexpr const char* OLDER_PUBLISHED = "O canal publicado ainda está em uma versão anterior à instalada.";
constexpr const char* UP_TO_DATE = "Você está na versão mais recente.";
constexpr const char* AVAILABLE =
    "Nova versão disponível. Seus ajustes e registros de restauração são preservados durante a atualização.";
constexpr const char* DEFAULT_NOTE = "Melhorias e correções nesta versão.";
constexpr const char* NEED_CONSENT = "Verifique e autorize a atualização.";
constexpr const char* DOWNLOAD_EXPIRED = "Atualização expirada. Verifique novamente.";
constexpr const char* ARMING_EXPIRED = "Atualização expirada; verifique novamente.";
constexpr const char* NO_SPACE = "Espaço insuficiente para baixar a atualização.";
constexpr const char* DOWNLOAD_EXCEEDED = "Download excedeu o tamanho ou tempo permitido.";
constexpr const char* INTEGRITY = "Integridade da atualização não confirmada.";
constexpr const char* WINDOWS_ONLY = "Atualização disponível na versão instalada para Windows.";
constexpr const char* OTHER_INSTALLATION = "A instalação registrada não corresponde a este Velqora.";

// In bytes; a manifest that declares a smaller installer is refused.
constexpr std::int64_t MIN_SIZE = 1024;
// 744 hours. It bounds how long one signed manifest can keep being offered, whatever expiry it
// carries.
constexpr auto MAX_AHEAD = std::chrono::hours(24 * 31);
// Used twice by download: as the timeout of the whole request and as the limit that the body
// callback measures itself on the monotonic clock.
constexpr double DOWNLOAD_SECONDS = 300.0;
constexpr const char* DOWNLOAD_RUNNING = "A atualização já está sendo baixada. Aguarde o download terminar.";
constexpr const char* HEX_DIGITS = "0123456789abcdef";
constexpr const char* EXECUTABLE = "Velqora.exe";
// 1601-01-01 to 1970-01-01 in 100-ns ticks.
constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// The payload's member names are compared with this set for equality, so a member that is missing
// and one that is unknown are both refused. "notes" is absent because verify takes it out before
// comparing. A new manifest member must be added here first, or installed programs refuse the
// manifest.
const std::set<std::string> REQUIRED = {"url", "size", "build", "sha256", "channel", "version", "expires_at"};

// Reads exactly `n` digits at `at`.
bool digits(std::string_view s, std::size_t& at, std::size_t n, int& out) {
    // The length is tested before anything is read. The position moves only on success, while
    // `out` may hold a partial number after a failure, so callers must not use it then.
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[at + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    at += n;
    return true;
}

// ISO-8601 date and time with an explicit offset ("Z" or ±HH:MM): the moment, or nothing.
std::optional<Clock::time_point> parse_moment(std::string_view s) {
    std::size_t at = 0;
    // Seconds are optional and default to 0, so "2030-01-02T03:04Z" is accepted. The other fields
    // are assigned by digits before anything reads them, because each failure returns at once.
    int year, month, day, hour, minute, second = 0;
    const auto expect = [&](char c) {
        if (at < s.size() && s[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    if (!digits(s, at, 4, year) || !expect('-') || !digits(s, at, 2, month) || !expect('-') ||
        !digits(s, at, 2, day)) {
        return std::nullopt;
    }
    if (!(expect('T') || expect(' '))) return std::nullopt;
    if (!digits(s, at, 2, hour) || !expect(':') || !digits(s, at, 2, minute)) return std::nullopt;
    std::int64_t micros = 0;
    if (expect(':')) {
        if (!digits(s, at, 2, second)) return std::nullopt;
        if (expect('.')) {
            int n = 0;
            std::int64_t scale = 100000;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
                // The first six fraction digits count and further ones are skipped. ".5" adds 5 *
                // 100000 = 500000 microseconds; ".1234567" gives 123456, the seventh digit being
                // read but not added. The scale has reached 0 by then, so a long fraction cannot
                // overflow.
                if (n < 6) micros += (s[at] - '0') * scale;
                scale /= 10;
                ++at;
                ++n;
            }
            if (n == 0) return std::nullopt;
        }
    }
    int offset_minutes = 0;
    // The empty branch is deliberate: "Z" has been consumed and the offset stays 0.
    if (expect('Z') || expect('z')) {
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        const int sign = s[at++] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(s, at, 2, oh)) return std::nullopt;
        // The result is ignored because the colon is optional: "+02:00" and "+0200" both give 120
        // minutes. The offset is subtracted at the end, so 12:00+02:00 becomes 10:00 UTC.
        expect(':');
        if (!digits(s, at, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;  // no offset: a local time of nobody knows where
    }
    // Text left over after the offset makes the whole value invalid instead of being dropped.
    if (at != s.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // digits only proves that the fields are numbers; the calendar is checked here. 30 February,
    // hour 24 and a leap second written as :60 are all refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const auto moment = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                        std::chrono::seconds(second) + std::chrono::microseconds(micros) -
                        std::chrono::minutes(offset_minutes);
    return std::chrono::time_point_cast<Clock::duration>(moment);
}

// Upper case is refused on purpose: the manifest's digest is later compared as plain text with a
// computed one, so there must be a single spelling.
bool lower_hex(const std::string& s, std::size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts 1 to 50 characters. The lambda takes unsigned char because isalnum is undefined for
// negative values, which a plain char holding a non-ASCII byte can be.
bool version_text(const std::string& s) {
    return !s.empty() && s.size() <= 50 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-';
    });
}

void write_canonical(std::string& out, const Json& value) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, member] : value.items()) keys.push_back(key);
        // Byte order of UTF-8 is code-point order.
        std::sort(keys.begin(), keys.end());
        out += '{';
        bool first = true;
        for (const auto& key : keys) {
            if (!first) out += ',';
            first = false;
            // The key goes through the same dump as a value, so quotes, control characters and
            // non-ASCII letters in it are escaped by the same rules.
            out += Json(key).dump(-1, ' ', true, Json::error_handler_t::strict);
            out += ':';
            write_canonical(out, value.at(key));
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ',';
            write_canonical(out, value[i]);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true, Json::error_handler_t::strict);
    }
}

// The length and alphabet must agree with hex_suffix, which recognises the names built from this
// text. If they differed, the clean-up would no longer find the program's own files.
std::string random_hex(platform::Platform& platform) { return platform.random().text(32, HEX_DIGITS); }

// An absent file counts as removed and other file system errors are only logged. It is called from
// catch blocks that rethrow, so an FsError leaving here would replace the error that matters.
void remove_quietly(platform::FileSystem& fs, const std::string& path) {
    try {
        fs.remove_nofollow(path);
    } catch (const platform::FsError& e) {
        if (e.code() != platform::FsErrc::not_found) {
            logging::get("velqora.updates")->warn("Arquivo de atualização não pôde ser removido: {}", e.what());
        }
    }
}

constexpr std::size_t MAX_AREA_ENTRIES = 256;
constexpr std::size_t MAX_COPY_ENTRIES = 16;

// Comparing the total size first keeps the substr calls in range and leaves exactly 32 characters
// in the middle. "setup-" with ".exe" therefore means 6 + 32 + 4 = 42 characters. Clean-up removes
// files by this test, so it must stay exact.
bool hex_suffix(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() != prefix.size() + 32 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix) {
        return false;
    }
    return lower_hex(std::string(name.substr(prefix.size(), 32)), 32);
}

// "update-" and 32 hex digits: a folder of one arming.
bool copy_folder_name(std::string_view name) { return hex_suffix(name, "update-", ""); }

// A downloaded installer or one being downloaded.
bool download_name(std::string_view name) { return hex_suffix(name, "setup-", ".exe") || hex_suffix(name, "setup-", ".part"); }

// A truncated listing counts as having a gate, because the gate may be among the entries not
// returned. The doubtful case thus keeps the folder.
bool has_gate(platform::FileSystem& fs, const std::string& folder) {
    const auto listing = fs.list(folder, MAX_COPY_ENTRIES);
    return listing.truncated || std::any_of(listing.entries.begin(), listing.entries.end(), [](const platform::DirEntry& e) {
               return !e.is_directory && hex_suffix(e.name, "allow-", ".json");
           });
}

// The folder of one arming with what it holds: the copy and the gate, nothing of another name
// (a folder that holds more stays).
void remove_copy(platform::FileSystem& fs, const std::string& folder) {
    // The files go first so that the folder is empty when it is removed. A failure is logged and
    // not thrown, and a folder that is already gone is not even logged, so remove_stale can
    // continue with the next one.
    try {
        const auto listing = fs.list(folder, MAX_COPY_ENTRIES);
        for (const auto& entry : listing.entries) {
            const bool ours = hex_suffix(entry.name, "setup-", ".exe") || hex_suffix(entry.name, "allow-", ".json");
            if (!entry.is_directory && ours) {
                remove_quietly(fs, platform::path::join(folder, entry.name));
            }
        }
        fs.remove_directory(folder);
    } catch (const platform::FsError& e) {
        if (e.code() != platform::FsErrc::not_found) {
            logging::get("velqora.updates")->warn("Pasta da atualização não pôde ser removida: {}", e.what());
        }
    }
}

}  // namespace

// If the address or the key is empty here, check answers that nothing is configured and makes no
// request.
UpdateConfig built_in_config() {
    return UpdateConfig{std::string(update_trust::UPDATE_MANIFEST_URL), std::string(update_trust::UPDATE_SIGNING_PUBLIC_KEY),
                        update_trust::build_number(), std::string(update_trust::UPDATE_CHANNEL),
                        std::string(config::APP_VERSION)};
}

namespace {

// Waits for the program (the process `pid` started at `started`) to end, then runs the installer
// only while the gate exists and the installer still has its digest. Exit codes: 2 the program
// did not end within two minutes, 3 the gate is gone, 4 the installer changed; any error 1.
constexpr std::string_view HANDOFF_SCRIPT = R"ps1($data = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$deadline = [DateTime]::UtcNow.AddMinutes(2)
while ($true) {
    $program = Microsoft.PowerShell.Management\Get-Process -Id ([int]$data.pid) -ErrorAction SilentlyContinue
    if ($null -eq $program) { break }
    $started = ([DateTimeOffset]$program.StartTime.ToUniversalTime()).ToUnixTimeMilliseconds()
    if ([Math]::Abs($started - [long]$data.started) -gt 1000) { break }
    if ([DateTime]::UtcNow -ge $deadline) { exit 2 }
    Microsoft.PowerShell.Utility\Start-Sleep -Milliseconds 250
}
if (-not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $data.gate -PathType Leaf)) { exit 3 }
$hash = (Microsoft.PowerShell.Utility\Get-FileHash -LiteralPath $data.installer -Algorithm SHA256).Hash.ToLowerInvariant()
if ($hash -ne ([string]$data.sha256).ToLowerInvariant()) { exit 4 }
$setup = Microsoft.PowerShell.Management\Start-Process -FilePath $data.installer -ArgumentList '/NORESTART', '/NOCLOSEAPPLICATIONS' -Wait -PassThru
if ($setup.ExitCode -ne 0) {
    Microsoft.PowerShell.Utility\Add-Type -AssemblyName System.Windows.Forms
    [void][System.Windows.Forms.MessageBox]::Show('A atualização não foi concluída. O Velqora será reaberto, se disponível.', 'Velqora')
}
if (Microsoft.PowerShell.Management\Test-Path -LiteralPath $data.restart -PathType Leaf) {
    [void](Microsoft.PowerShell.Management\Start-Process -FilePath $data.restart -PassThru)
}
Microsoft.PowerShell.Management\Remove-Item -LiteralPath $data.gate -Force -ErrorAction SilentlyContinue
exit 0
)ps1";

constexpr const char* HANDOFF_NAME = "app_updates.handoff";

// The sample request is built by the same handoff_request that launch_after_exit uses, so the
// script text and the set of members cannot drift apart between the two. A member added to the
// hand-off data must be added here as well, or `at` throws.
const platform::ScriptRegistration handoff_registration(HANDOFF_NAME, [] {
    return std::vector{handoff_request(Json{{"gate", "C:\\ProgramData\\Velqora\\update-0123456789abcdef0123456789abcdef\\allow-fedcba9876543210fedcba9876543210.json"},
                                            {"installer", "C:\\ProgramData\\Velqora\\update-0123456789abcdef0123456789abcdef\\setup-00112233445566778899aabbccddeeff.exe"},
                                            {"pid", 4242},
                                            {"restart", "C:\\Program Files\\Velqora\\Velqora.exe"},
                                            {"sha256", std::string(64, 'a')},
                                            {"started", 1798000000000}})};
});

}  // namespace

platform::ScriptRequest handoff_request(const Json& data) {
    // Members in sorted order, so that the data literal is the canonical form.
    Json sorted = Json::object();
    // Picks exactly the members the script reads. A missing one throws from `at`, and others in
    // `data` are left out.
    for (const char* name : {"gate", "installer", "pid", "restart", "sha256", "started"}) sorted[name] = data.at(name);
    auto request = platform::script_request(HANDOFF_NAME, HANDOFF_SCRIPT, sorted);
    request.timeout_seconds = 0;  // never waited for
    return request;
}

// ---- the checks ----

std::string AppUpdates::https_url(const Json& url) {
    // Checks an address and returns its text unchanged. It must be a string of at most 2048 bytes
    // with the https scheme in any case, no fragment, no user information and port 443. It serves
    // both for the configured manifest address and for the installer address in a payload.
    if (!url.is_string()) throw AdjustmentError(URL_INVALID);
    const auto& text = url.get_ref<const std::string&>();
    if (text.size() > 2048) throw AdjustmentError(URL_INVALID);
    constexpr std::string_view SCHEME = "https://";
    if (text.size() < SCHEME.size() || !text::equal_fold_ascii(std::string_view(text).substr(0, SCHEME.size()), SCHEME) ||
        text.find('#') != std::string::npos) {
        throw AdjustmentError(URL_NOT_STANDARD);
    }
    const auto end = text.find_first_of("/?", SCHEME.size());
    const std::string authority = text.substr(SCHEME.size(), end == std::string::npos ? end : end - SCHEME.size());
    if (authority.find('@') != std::string::npos) throw AdjustmentError(URL_NOT_STANDARD);
    try {
        const auto parsed = platform::parse_https_url(text);
        if (parsed.host.empty() || parsed.port != 443) throw AdjustmentError(URL_NOT_STANDARD);
    } catch (const platform::HttpError&) {
        throw AdjustmentError(URL_NOT_STANDARD);
    }
    return text;
}

std::string AppUpdates::canonical(const Json& value) {
    std::string out;
    write_canonical(out, value);
    return out;
}

// Returns the payload, without the envelope, when every check passes. `build` is an exclusive
// lower bound for the published build, and `now` allows the expiry to be judged by a given clock
// instead of the system's. The signature is tested before the payload's members are interpreted,
// so the later steps work on signed content.
Json AppUpdates::verify(const Json& envelope, const std::string& key, const std::string& channel, std::int64_t build,
                        std::optional<Clock::time_point> now) {
    const Clock::time_point moment = now ? *now : Clock::now();
    try {
        // 1. exactly the payload and its signature
        if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("payload") ||
            !envelope.contains("signature")) {
            throw AdjustmentError(MANIFEST_REFUSED);
        }
        const Json& payload = envelope.at("payload");
        const Json& signature = envelope.at("signature");
        if (!payload.is_object() || !signature.is_string()) throw AdjustmentError(MANIFEST_REFUSED);
        // 2. strict Base64 of both
        const auto signature_bytes = base64::decode(signature.get<std::string>());
        const auto key_bytes = base64::decode(key);
        if (!signature_bytes || !key_bytes || signature_bytes->empty() || key_bytes->empty()) {
            throw AdjustmentError(MANIFEST_REFUSED);
        }
        // 3. the signature over the domain tag and the canonical bytes
        const std::string signed_bytes = std::string(DOMAIN) + canonical(payload);
        // The tag, including its NUL, stands in front of the JSON, so a signature made over the
        // same JSON without it does not match. For an empty payload the signed text would be 18 +
        // 2 = 20 bytes.
        if (!host::ed25519_verify(*key_bytes, signed_bytes, *signature_bytes)) throw AdjustmentError(MANIFEST_REFUSED);
        // 4. exactly the members, notes optional and within their rules
        std::set<std::string> names;
        for (const auto& [name, member] : payload.items()) names.insert(name);
        if (payload.contains("notes")) {
            names.erase("notes");
            (void)update_notes::release_notes(payload.at("notes"));
        }
        // An unknown member refuses the manifest even when its signature is valid.
        if (names != REQUIRED) throw AdjustmentError(MANIFEST_REFUSED);
        // 5. version text, newer build, this channel
        const Json& version = payload.at("version");
        const Json& published = payload.at("build");
        // is_whole comes before the conversion to a signed number. A value above INT64_MAX would
        // turn negative in that conversion, so the unsigned test refuses it explicitly, which also
        // covers a negative `build`.
        if (!version.is_string() || !version_text(version.get<std::string>()) || !jsonutil::is_whole(published) ||
            published.get<std::int64_t>() <= build ||
            (published.is_number_unsigned() && published.get<std::uint64_t>() > INT64_MAX) ||
            !payload.at("channel").is_string() || payload.at("channel").get<std::string>() != channel) {
            throw AdjustmentError(MANIFEST_REFUSED);
        }
        // 6. size and digest
        const Json& size = payload.at("size");
        const Json& sha256 = payload.at("sha256");
        if (!size.is_number_integer() || (size.is_number_unsigned() && size.get<std::uint64_t>() > INT64_MAX) ||
            size.get<std::int64_t>() < MIN_SIZE || size.get<std::int64_t>() > static_cast<std::int64_t>(update_trust::MAX_SIZE) ||
            !sha256.is_string() || !lower_hex(sha256.get<std::string>(), 64)) {
            throw AdjustmentError(MANIFEST_REFUSED);
        }
        // 7. expiry after now and within 31 days
        const Json& expires = payload.at("expires_at");
        const auto expiry = expires.is_string() ? parse_moment(expires.get<std::string>()) : std::nullopt;
        // Both ends matter: an expiry equal to now is already over, while one exactly 31 days
        // ahead is still accepted.
        if (!expiry || *expiry <= moment || *expiry > moment + MAX_AHEAD) throw AdjustmentError(MANIFEST_REFUSED);
        // 8. the installer's address
        (void)https_url(payload.at("url"));
        return payload;
    } catch (...) {
        // Whatever went wrong, including errors from the notes, the address or the canonical form,
        // reaches the caller as the same refusal. A caller therefore never sees which step failed.
        throw AdjustmentError(MANIFEST_REFUSED);
    }
}

// ---- the service ----

AppUpdates::AppUpdates(platform::Platform& platform, platform::Http& http, std::string data_dir, UpdateConfig config)
    : platform_(platform),
      http_(http),
      config_(std::move(config)),
      root_(platform::path::join(data_dir, UPDATES_FOLDER)) {}

std::optional<std::string> AppUpdates::file() const {
    std::lock_guard guard(lock_);
    return file_;
}

// The offer was valid when check accepted it, but time may have passed before the download or the
// arming, so both ask again. An expiry that cannot be read counts as expired.
bool AppUpdates::expired(const Json& offer) const {
    const auto expiry = parse_moment(offer.at("expires_at").get<std::string>());
    return !expiry || *expiry <= platform_.clock().utc_now();
}

Json AppUpdates::check() {
    // A running download holds the lock for as long as it takes: the check says so instead of
    // waiting for it. The flag is set before the download takes the lock, so a lock that cannot
    // be had without it belongs to a short call (another check, the arming) and is waited for.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        if (downloading_) {
            return Json{{"configured", true}, {"available", false}, {"downloading", true}, {"message", DOWNLOAD_RUNNING}};
        }
        guard.lock();
    }
    // An offer and a download from before must not outlive the configuration they belong to, so
    // both are forgotten.
    if (config_.url.empty() || config_.key.empty()) {
        offer_.reset();
        file_.reset();
        return Json{{"configured", false}, {"available", false}, {"message", NOT_PUBLISHED}};
    }
    platform::HttpRequest request;
    request.url = https_url(config_.url);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "Velqora-Updater"}, {"Cache-Control", "no-cache"}};
    request.timeout_seconds = 10.0;
    // One byte above the limit, so a body of exactly MAX_MANIFEST_BYTES is accepted and one that
    // is a byte longer can still arrive and be refused by the size test below. Both ways of being
    // too large end in the same message.
    request.max_body_bytes = MAX_MANIFEST_BYTES + 1;
    platform::HttpResponse response;
    try {
        response = http_.get(request);
    } catch (const platform::HttpError& e) {
        if (e.kind() == platform::HttpErrorKind::too_large) throw AdjustmentError(MANIFEST_TOO_LARGE);
        throw;
    }
    // A redirect is refused, not followed, because https_url has checked the configured address
    // and not the one the answer points to.
    if (response.status >= 300 && response.status < 400) throw AdjustmentError(REDIRECT_REFUSED);
    if (response.status != 200) {
        throw std::runtime_error("the update channel answered HTTP " + std::to_string(response.status));
    }
    if (response.body.size() > MAX_MANIFEST_BYTES) throw AdjustmentError(MANIFEST_TOO_LARGE);
    Json envelope;
    try {
        jsonutil::ParseOptions options;
        options.max_bytes = MAX_MANIFEST_BYTES;
        envelope = jsonutil::parse(response.body, options);
    } catch (const jsonutil::ParseError&) {
        // Never partly trusted: a body that is no JSON is one more refused manifest.
        throw AdjustmentError(MANIFEST_REFUSED);
    }
    // The lower bound is 0 and not the installed build: a correctly signed manifest of the
    // installed version is normal and should lead to the "up to date" answer below, not to a
    // refusal.
    Json payload = verify(envelope, config_.key, config_.channel, 0, platform_.clock().utc_now());

    const auto published_order = release_version::version_order(payload.at("version"));
    const bool older = !config_.version.empty() && published_order < release_version::version_order(config_.version);
    // An offer needs a higher build and a version that is not lower. With build 40 and version
    // 2.1.0 installed, a published build 41 with version 2.0.9 is reported as older, and build 40
    // with 2.1.0 as up to date. An empty installed version leaves the decision to the build alone.
    if (payload.at("build").get<std::int64_t>() <= config_.build || older) {
        offer_.reset();
        file_.reset();
        return Json{{"configured", true}, {"available", false}, {"message", older ? OLDER_PUBLISHED : UP_TO_DATE}};
    }
    // A finished download survives a repeated check only while the payload is identical. Any
    // difference, even just the expiry, drops it, since the file was matched against the earlier
    // payload.
    if (!offer_ || *offer_ != payload) file_.reset();
    offer_ = payload;
    Json notes = Json::array();
    if (payload.contains("notes")) {
        for (auto& note : update_notes::release_notes(payload.at("notes"))) notes.push_back(std::move(note));
    } else {
        notes.push_back(DEFAULT_NOTE);
    }
    return Json{{"configured", true},
                {"available", true},
                {"message", AVAILABLE},
                {"version", payload.at("version")},
                {"build", payload.at("build")},
                {"notes", std::move(notes)}};
}

Json AppUpdates::download(const Json& consent) {
    downloading_ = true;
    struct Downloading {
        std::atomic<bool>& flag;
        // This object is declared before the lock guard and so is destroyed after it: the flag is
        // cleared once the lock has been released, also when the download throws.
        ~Downloading() { flag = false; }
    } downloading{downloading_};
    std::lock_guard guard(lock_);
    // Needs the user's consent and an offer left by check. The call that follows is made for its
    // refusals alone: an installer is not fetched for a program that is not the registered
    // installation.
    if (!jsonutil::is_exactly_true(consent) || !offer_) throw AdjustmentError(NEED_CONSENT);
    (void)installed_executable();
    const Json offer = *offer_;
    if (expired(offer)) throw AdjustmentError(DOWNLOAD_EXPIRED);
    auto& fs = platform_.fs();
    fs.create_directories(root_);
    // The folder has to exist before its path can be checked, and the check comes before anything
    // is written there.
    storage::validate_chain(fs, root_);
    const auto size = offer.at("size").get<std::uint64_t>();
    // verify has limited the size to MAX_SIZE, so it is a bounded number that enters this sum and
    // not an arbitrary one from the network.
    if (fs.free_bytes(root_) < size + SPACE_RESERVE_BYTES) throw AdjustmentError(NO_SPACE);

    const std::string name = "setup-" + random_hex(platform_);
    const std::string target = platform::path::join(root_, name + ".exe");
    const std::string part = platform::path::join(root_, name + ".part");
    // From here until the new file is complete nothing counts as ready, so launch_after_exit has
    // nothing to arm after a failed download.
    file_.reset();
    // Records that the partial file is this call's own. If the exclusive creation fails because
    // the name exists, the handler must not delete that other file.
    bool created = false;
    try {
        auto writer = fs.create_exclusive(part);
        created = true;
        host::Sha256 digest;
        std::uint64_t received = 0;
        auto& clock = platform_.clock();
        const double started = clock.monotonic();
        platform::HttpRequest request;
        request.url = offer.at("url").get<std::string>();
        request.headers = {{"User-Agent", "Velqora-Updater"}};
        // Each step within DOWNLOAD_STEP_SECONDS, so a server that stops sending fails at once
        // and frees the action lock; the whole within the download's 300 s.
        request.timeout_seconds = DOWNLOAD_SECONDS;
        request.step_timeout_seconds = DOWNLOAD_STEP_SECONDS;
        request.chunk_bytes = DOWNLOAD_CHUNK_BYTES;
        // Beyond the declared size the piece itself stops the download; the client's own bound
        // only keeps a declared length that can never fit from being read at all.
        request.max_body_bytes = static_cast<std::size_t>(size) + DOWNLOAD_CHUNK_BYTES;
        request.on_body = [&](std::string_view piece) {
            // The piece is counted and tested before it is hashed or written, so the file never
            // grows beyond the declared size. With size 1000000 and 999000 bytes received, a piece
            // of 4096 makes 1003096 and is dropped whole. The time is tested here too, piece by
            // piece.
            received += piece.size();
            if (received > size || clock.monotonic() - started > DOWNLOAD_SECONDS) {
                throw AdjustmentError(DOWNLOAD_EXCEEDED);
            }
            digest.update(piece);
            writer->write(piece);
        };
        platform::HttpResponse response;
        try {
            response = http_.get(request);
        } catch (const platform::HttpError& e) {
            if (e.kind() == platform::HttpErrorKind::too_large) throw AdjustmentError(DOWNLOAD_EXCEEDED);
            throw;
        }
        if (response.status >= 300 && response.status < 400) throw AdjustmentError(REDIRECT_REFUSED);
        if (response.status != 200) throw std::runtime_error("the installer's address answered HTTP " + std::to_string(response.status));
        writer->sync();
        writer->close();
        // The callback stops a body that is too long; a body that ended early is found here. The
        // digest is the one from the signed payload.
        if (received != size || digest.hex_digest() != offer.at("sha256").get<std::string>()) {
            throw AdjustmentError(INTEGRITY);
        }
        // The ".exe" name appears only after the data is flushed, closed and verified; until then
        // the file is called ".part". An existing target is not replaced.
        fs.rename_noreplace(part, target);
    } catch (...) {
        // The writer lives inside the try block, so it is already destroyed here and its handle
        // cannot hinder the removal on Windows. The offer stays, so the download can be tried
        // again without a new check.
        if (created) remove_quietly(fs, part);
        file_.reset();
        throw;
    }
    file_ = target;
    return Json{{"ready", true}, {"version", offer.at("version")}};
}

// Returns the path of the registered program after proving that this process runs from it. A wrong
// program name or another installation is refused with a sentence for the user; a missing or
// unusable registry value is a runtime error.
std::string AppUpdates::installed_executable() {
    std::lock_guard guard(lock_);
    const std::string own = platform_.processes().own_windows_executable();
    if (own.empty() || !platform::path::is_windows_absolute(own) ||
        !text::equal_fold_ascii(platform::path::file_name(own), EXECUTABLE)) {
        throw AdjustmentError(WINDOWS_ONLY);
    }
    const auto read = platform_.registry().get(platform::Hive::hklm, platform::RegView::key64,
                                               std::string(update_trust::INSTALLER_REGISTRY_KEY), "InstallLocation");
    if (!read.ok()) {
        throw std::runtime_error(std::string("the installation's uninstall key: ") + platform::reg_status_name(read.status));
    }
    if ((read.value.type != platform::RegType::sz && read.value.type != platform::RegType::expand_sz) ||
        read.value.text.empty()) {
        throw std::runtime_error("the installation's InstallLocation is no folder name");
    }
    // Trailing separators are cut before joining, but three characters are kept so that a drive
    // root such as "C:\" stays a root.
    std::string location = read.value.text;
    while (location.size() > 3 && (location.back() == '\\' || location.back() == '/')) location.pop_back();
    const std::string installed = platform::path::join(location, EXECUTABLE);
    // The same file, not merely the same text: links, short names and case all resolve to it.
    auto& fs = platform_.fs();
    const auto a = fs.stat_nofollow(installed);
    const auto b = fs.stat_nofollow(own);
    // Volume and file id together identify a file, so two differently written paths may pass. A
    // path whose last part is itself a reparse point is refused. Testing one side for a directory
    // is enough, because equal ids mean the same object.
    if (!a.exists || !b.exists || a.is_reparse() || b.is_reparse() || a.is_directory || a.volume != b.volume ||
        a.file_id != b.file_id) {
        throw AdjustmentError(OTHER_INSTALLATION);
    }
    return installed;
}

// Returns the gate's path, which disarm needs to undo the arming, or nothing when no download is
// ready. An expired offer or a changed installer throws, and the temporary folder is then cleared
// away.
std::optional<std::string> AppUpdates::launch_after_exit() {
    std::lock_guard guard(lock_);
    if (!file_ || !offer_) return std::nullopt;
    const Json offer = *offer_;
    if (expired(offer)) throw AdjustmentError(ARMING_EXPIRED);
    // Earlier armings of this process were undone, those of earlier runs have had their turn.
    remove_stale(false);
    const std::string installed = installed_executable();
    auto& fs = platform_.fs();
    const std::string downloaded = *file_;
    const auto size = offer.at("size").get<std::uint64_t>();
    const std::string sha256 = offer.at("sha256").get<std::string>();

    // A fresh folder only SYSTEM and Administrators can write, checked before use; the installer
    // is copied into it and verified as it is copied, so what the hand-off hashes and runs is
    // that copy.
    const std::string folder = platform::path::join(program_data::private_area(fs), "update-" + random_hex(platform_));
    fs.create_private_directory(folder);
    const std::string installer = platform::path::join(folder, platform::path::file_name(downloaded));
    const std::string gate = platform::path::join(folder, "allow-" + random_hex(platform_) + ".json");
    // The folder can only be removed when empty, so the caller removes the gate first and this
    // then removes the installer. Errors are logged, leaving the original exception to be
    // rethrown.
    const auto discard = [&] {
        remove_quietly(fs, installer);
        try {
            fs.remove_directory(folder);
        } catch (const platform::FsError& e) {
            logging::get("velqora.updates")->warn("Pasta da atualização não pôde ser removida: {}", e.what());
        }
    };
    try {
        storage::validate_chain(fs, folder);
        if (!program_data::administrators_only(fs, folder)) throw std::runtime_error("the update folder can be changed by other accounts");
        bool same = false;
        try {
            storage::validate_chain(fs, downloaded);
            const auto st = fs.stat_nofollow(downloaded);
            // The size is compared first, so a file that plainly differs is not copied at all.
            if (st.exists && !st.is_directory && st.size == size) {
                auto writer = fs.create_exclusive(installer);
                host::Sha256 digest;
                std::uint64_t copied = 0;
                fs.read_chunks(downloaded, DOWNLOAD_CHUNK_BYTES, [&](std::string_view piece) {
                    copied += piece.size();
                    // The file may grow after its size was read, so the copy stops as soon as it
                    // exceeds the signed size. The exception is caught just below and ends in the
                    // same message as a wrong digest.
                    if (copied > size) throw AdjustmentError(INSTALLER_CHANGED);
                    digest.update(piece);
                    writer->write(piece);
                });
                writer->sync();
                writer->close();
                same = copied == size && digest.hex_digest() == sha256;
            }
        } catch (const AdjustmentError&) {
            same = false;
        } catch (const platform::FsError& e) {
            // A download that has vanished counts as changed, which tells the user to act. Other
            // file system errors keep their own text.
            if (e.code() != platform::FsErrc::not_found) throw;
            same = false;
        }
        if (!same) throw AdjustmentError(INSTALLER_CHANGED);

        const auto created = platform_.processes().own_creation_time();
        const std::int64_t started_ms =
            created >= FILETIME_UNIX_EPOCH ? static_cast<std::int64_t>((created - FILETIME_UNIX_EPOCH + 5000) / 10000) : 0;
        const Json data{{"gate", gate},           {"installer", installer}, {"pid", platform_.processes().own_pid()},
                        {"restart", installed},   {"sha256", sha256},       {"started", started_ms}};
        const auto start = platform_.scripts().start_detached(handoff_request(data));
        if (!start.started) throw std::runtime_error("the update hand-off did not start: " + start.error);
        // The gate is written last, after the script has started. This order works because the
        // script first waits for this process to end and looks for the gate afterwards. If the
        // write fails, the script finds no gate and exits with code 3 without running the
        // installer.
        storage::atomic_write_json(platform_, gate, Json{{"authorized", true}});
    } catch (...) {
        remove_quietly(fs, gate);
        discard();
        throw;
    }
    // The copy is what runs now. The download stays until the program has gone (the next start
    // removes it), so that a window that does not close can arm it again.
    armed_ = Armed{gate, folder, installer, downloaded};
    // With file_ empty, a second call returns nothing instead of arming twice. disarm puts the
    // path back from armed_.
    file_.reset();
    return gate;
}

// The gate goes first, because its absence is what stops a waiting script; the rest is tidying. A
// gate that is not the current arming's is still removed, but then folder and state are left
// alone. Otherwise the download becomes ready again, provided it still exists.
void AppUpdates::disarm(const std::string& gate) {
    std::lock_guard guard(lock_);
    auto& fs = platform_.fs();
    remove_quietly(fs, gate);
    if (!armed_ || armed_->gate != gate) return;
    remove_copy(fs, armed_->folder);
    if (fs.stat_nofollow(armed_->downloaded).exists) file_ = armed_->downloaded;
    armed_.reset();
}

// Removes leftovers in two independent passes, arming folders under ProgramData and then downloads
// in root_. Each has its own handler that only logs, so a failure in the first does not prevent
// the second, nor the arming that called it.
void AppUpdates::remove_stale(bool at_start) {
    std::lock_guard guard(lock_);
    auto& fs = platform_.fs();
    const auto logger = logging::get("velqora.updates");
    try {
        const auto program_data = fs.known_folder(platform::KnownFolder::program_data);
        const std::string area = program_data ? platform::path::join(*program_data, "Velqora") : std::string();
        if (!area.empty() && fs.stat_nofollow(area).is_directory) {
            storage::validate_chain(fs, area);
            // Only where no other account could have put or swapped what is removed.
            if (!program_data::administrators_only(fs, area)) {
                throw std::runtime_error("the program's ProgramData folder can be changed by other accounts");
            }
            const auto listing = fs.list(area, MAX_AREA_ENTRIES);
            for (const auto& entry : listing.entries) {
                // Reparse points are skipped so that the removal does not follow a link to another
                // place, and other names are not the updater's to delete.
                if (!entry.is_directory || entry.is_reparse || !copy_folder_name(entry.name)) continue;
                const std::string folder = platform::path::join(area, entry.name);
                if (armed_ && armed_->folder == folder) continue;
                // The script deletes its gate only after restarting the program, so a gate seen at
                // start may belong to a hand-off that is still finishing. When called from
                // launch_after_exit, `at_start` is false and such folders are removed as well.
                if (at_start && has_gate(fs, folder)) continue;
                remove_copy(fs, folder);
            }
        }
    } catch (const std::exception& e) {
        logger->warn("Cópias antigas da atualização não foram conferidas: {}", e.what());
    }
    try {
        if (!fs.stat_nofollow(root_).is_directory) return;
        storage::validate_chain(fs, root_);
        const auto listing = fs.list(root_, MAX_AREA_ENTRIES);
        for (const auto& entry : listing.entries) {
            if (entry.is_directory || !download_name(entry.name)) continue;
            const std::string path = platform::path::join(root_, entry.name);
            // Keeps the download that is ready and the one behind the current arming, which disarm
            // may need to offer again.
            if ((file_ && *file_ == path) || (armed_ && armed_->downloaded == path)) continue;
            remove_quietly(fs, path);
        }
    } catch (const std::exception& e) {
        logger->warn("Downloads antigos da atualização não foram conferidos: {}", e.what());
    }
}

}  // namespace velqora::services::app_updates
