/*
 * Resolves an adjustment name to one registry key and value through an ordered list of lookup
 * tables, then puts a .reg file for that key on disk and proves it by reading it back.
 * export_key() is where the steps meet: it checks the id and the folder, asks whether the key
 * exists, and then either has reg.exe export it or writes a small file that deletes the value.
 * Both branches end in the same read-back, and the digest in the result comes from the bytes read
 * there. Step failures are logged and reach the caller as fixed sentences.
 */
#include "velqora/services/recovery/registry_backup.hpp"

#include <exception>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/services/tuning/additional_user_settings.hpp"
#include "velqora/services/tuning/explorer_preferences.hpp"
#include "velqora/services/tuning/gaming_registry.hpp"
#include "velqora/services/tuning/machine_policies.hpp"
#include "velqora/state/storage.hpp"
#include "velqora/base/ids.hpp"

namespace velqora::services::registry_backup {

namespace {

// The sentences an AdjustmentError from export_key() carries, by stage. The underlying exception
// text goes to the log, not to the user.
constexpr const char* NOT_WINDOWS = "Backup do Registro disponível somente no Windows.";
constexpr const char* BAD_ID = "Identificador do backup inválido.";
constexpr const char* ALREADY_EXISTS = "Backup já existe; nenhuma configuração foi alterada.";
constexpr const char* SCOPE_UNREADABLE = "Não foi possível ler o escopo para backup; aplicação bloqueada.";
constexpr const char* EXPORT_NOT_COMPLETED = "Exportação do Registro não concluída; aplicação bloqueada.";
constexpr const char* EXPORT_NOT_CONFIRMED = "Exportação do Registro não confirmada; aplicação bloqueada.";
constexpr const char* BACKUP_NOT_CONFIRMED = "Backup do Registro não confirmado; aplicação bloqueada.";
constexpr const char* FORMAT_NOT_CONFIRMED = "Formato do backup do Registro não confirmado.";
constexpr const char* SCOPE_NOT_CONFIRMED = "Escopo do backup do Registro não confirmado.";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.registry_backup"); }

// Compares the full names exactly, so a short form such as "HKLM" gives nothing. hive_source()
// treats that as a programming error, export_key() as an unreadable scope.
std::optional<platform::Hive> hive_of(const std::string& hive) {
    if (hive == LOCAL_MACHINE) return platform::Hive::hklm;
    if (hive == CURRENT_USER) return platform::Hive::hkcu;
    return std::nullopt;
}

// The closure owns its name and scope, because the source list outlives the temporaries they are
// built from.
ScopeSource fixed_scope(std::string name, Scope scope) {
    return [name = std::move(name), scope = std::move(scope)](const std::string& asked) -> std::optional<Scope> {
        if (asked == name) return scope;
        return std::nullopt;
    };
}

// A value name as a .reg file quotes it.
std::string quoted_name(const std::string& name) {
    // A key's default value has an empty name, which the .reg format writes as a bare @ without
    // quotes.
    if (name.empty()) return "@";
    std::string out = "\"";
    for (char c : name) {
        // A backslash or quote inside the name needs a backslash in front, or the quoted name
        // would end early or be read differently: a\b becomes "a\\b".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Used both to write the deletion file and to check the file read back, so the two cannot drift
// apart. Backslashes stay single here, unlike in value names:
// [HKEY_CURRENT_USER\Software\Microsoft\GameBar].
std::string key_line(const Scope& scope) { return "[" + scope.hive + "\\" + scope.path + "]"; }

// Whether one line of `text` is the key line. A whole line, so that a value's data or a longer
// key that merely contains the text does not count.
bool has_key_line(const std::string& text, const std::string& wanted) {
    for (const std::string_view line : text::split_lines(text)) {
        // Registry key names ignore case, so an export that spells the key with other capitals
        // still matches.
        if (text::equal_fold_ascii(line, wanted)) return true;
    }
    return false;
}

// Every failure of a step becomes that step's sentence; the path guard's own refusal of a link
// keeps its sentence where it is raised before anything was written.
template <class Body>
auto step(const char* sentence, Body body) -> decltype(body()) {
    try {
        // Works for a body that returns nothing as well as for one that returns a value, such as
        // the existence test in export_key().
        return body();
    } catch (const AdjustmentError&) {
        throw;
    } catch (const std::exception& e) {
        log()->warn("Backup do Registro: {}", e.what());
        throw AdjustmentError(sentence);
    }
}

}  // namespace

// key_existed tells a later reader which kind of file this is: an export of the key, or a deletion
// entry for a value whose key was absent.
Json to_json(const Backup& backup) {
    Json j = Json::object();
    j["file"] = backup.file;
    j["sha256"] = backup.sha256;
    j["key_existed"] = backup.key_existed;
    return j;
}

ScopeSource hive_source(std::string hive,
                        std::function<std::optional<std::pair<std::string, std::string>>(const std::string&)> lookup) {
    // Checked when the source is built rather than when a name is looked up, so a wrong table
    // entry shows on the first call of scope_sources().
    if (!hive_of(hive)) throw InternalError("a backup scope lies in HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER: " + hive);
    if (!lookup) throw InternalError("a backup scope source needs its lookup");
    return [hive = std::move(hive), lookup = std::move(lookup)](const std::string& name) -> std::optional<Scope> {
        auto found = lookup(name);
        if (!found) return std::nullopt;
        return Scope{hive, std::move(found->first), std::move(found->second)};
    };
}

// Built on the first call and shared from then on; the language makes that first initialisation
// safe across threads.
const std::vector<ScopeSource>& scope_sources() {
    // Asked in this order: the gaming registry experiments' and the machine policies' tables
    // (HKEY_LOCAL_MACHINE), then the browser and input preferences' policies and the Explorer
    // preferences' fields (HKEY_CURRENT_USER); the fixed names last. The keyboard and mouse rows
    // and the account preferences have no scope.
    static const std::vector<ScopeSource> sources = {
        hive_source(LOCAL_MACHINE,
                    [](const std::string& name) -> std::optional<std::pair<std::string, std::string>> {
                        const gaming_registry::Field* row = gaming_registry::field(name);
                        if (!row) return std::nullopt;
                        // The return type turns the row's fields into strings of their own, so the
                        // resulting scope does not point into the table.
                        return std::pair{row->path, row->value};
                    }),
        hive_source(LOCAL_MACHINE,
                    [](const std::string& name) -> std::optional<std::pair<std::string, std::string>> {
                        const machine_policies::Policy* row = machine_policies::policy(name);
                        if (!row) return std::nullopt;
                        return std::pair{row->path, row->value};
                    }),
        hive_source(CURRENT_USER,
                    [](const std::string& name) -> std::optional<std::pair<std::string, std::string>> {
                        const additional_user_settings::Policy* row = additional_user_settings::policy(name);
                        if (!row) return std::nullopt;
                        return std::pair{row->path, row->value};
                    }),
        hive_source(CURRENT_USER,
                    [](const std::string& name) -> std::optional<std::pair<std::string, std::string>> {
                        const explorer_preferences::Field* row = explorer_preferences::field(name);
                        if (!row) return std::nullopt;
                        return std::pair{row->path, row->value};
                    }),
        fixed_scope("game_mode", {CURRENT_USER, "Software\\Microsoft\\GameBar", "AutoGameModeEnabled"}),
    };
    return sources;
}

// An unknown name is no error: export_key() passes the empty result on, meaning that there is
// nothing to back up.
std::optional<Scope> scope(const std::string& name) {
    for (const auto& source : scope_sources()) {
        if (auto found = source(name)) return found;
    }
    return std::nullopt;
}

// For "game_mode" the text is the header, an empty line,
// [HKEY_CURRENT_USER\Software\Microsoft\GameBar] and "AutoGameModeEnabled"=-. The trailing minus
// removes the value on import; the key itself stays.
std::string deletion_file(const Scope& scope) {
    const std::string text = std::string(HEADER) + "\r\n" + "\r\n" + key_line(scope) + "\r\n" +
                             quoted_name(scope.value) + "=-" + "\r\n";
    // FF FE is the UTF-16LE byte-order mark. reg.exe exports in the same encoding, so one decoder
    // serves both branches of export_key().
    return "\xFF\xFE" + platform::utf16le_bytes(text);
}

std::optional<Backup> export_key(platform::Platform& platform, const std::string& name, const std::string& record_id,
                                 const std::string& directory, platform::Registry* registry, Runner run) {
    const std::optional<Scope> found = scope(name);
    if (!found) return std::nullopt;
    // A registry passed in by the caller also skips the Windows test; that test guards only the
    // use of the platform's own registry.
    if (!registry) {
        if (!platform.system_info().is_windows()) throw AdjustmentError(NOT_WINDOWS);
        registry = &platform.registry();
    }
    // The id is the only part of the file's path that is not fixed.
    if (!utils::is_canonical_uuid(record_id)) throw AdjustmentError(BAD_ID);
    // fixed_scope() takes its hive unchecked, so the name is tested again before the registry is
    // asked.
    const auto hive = hive_of(found->hive);
    if (!hive) throw AdjustmentError(SCOPE_UNREADABLE);

    auto& fs = platform.fs();
    const std::string file = platform::path::join(directory, record_id + ".reg");
    // The chain is validated after the folders exist and before a file is written into them.
    step(BACKUP_NOT_CONFIRMED, [&] {
        fs.create_directories(directory);
        storage::validate_chain(fs, directory);
    });
    // Checked before the registry is read: a second backup under one id would hide the first.
    if (step(BACKUP_NOT_CONFIRMED, [&] { return fs.stat_nofollow(file).exists; })) {
        throw AdjustmentError(ALREADY_EXISTS);
    }

    // Starts as an error, so that an exception from key_exists() ends in the refusal below.
    platform::RegStatus status = platform::RegStatus::error;
    try {
        status = registry->key_exists(*hive, platform::RegView::key64, found->path);
    } catch (const std::exception& e) {
        log()->warn("Backup do Registro: leitura do escopo falhou: {}", e.what());
    }
    // Only these two answers are definite. Taking a failed read for a missing key would store a
    // deletion entry for a key that may hold data.
    if (status != platform::RegStatus::ok && status != platform::RegStatus::key_missing) {
        throw AdjustmentError(SCOPE_UNREADABLE);
    }
    const bool key_existed = status == platform::RegStatus::ok;

    if (key_existed) {
        // The default runner refers to the platform by reference, which is enough because it is
        // not kept beyond this call.
        if (!run) {
            run = [&platform](const std::vector<std::string>& argv, double timeout) {
                return winutil::run_command(platform, argv, timeout, winutil::console_encoding(platform));
            };
        }
        // The /y switch answers reg.exe's overwrite question in advance; a prompt would otherwise
        // hold the tool until its time-out.
        winutil::CommandResult result;
        try {
            // The system's own reg.exe; this program is 64-bit, so it sees the 64-bit view.
            const std::vector<std::string> argv = {winutil::system32_exe(platform, "reg.exe"), "export",
                                                   found->hive + "\\" + found->path, file, "/y"};
            result = run(argv, EXPORT_TIMEOUT_SECONDS);
        } catch (const std::exception& e) {
            log()->warn("Backup do Registro: reg.exe não concluiu: {}", e.what());
            throw AdjustmentError(EXPORT_NOT_COMPLETED);
        }
        // A tool that ran and reported failure gets a different sentence from one that did not
        // start or did not finish.
        if (result.exit_code != 0) {
            log()->warn("Backup do Registro: reg.exe terminou com o código {}", result.exit_code);
            throw AdjustmentError(EXPORT_NOT_CONFIRMED);
        }
    } else {
        // With no key there is nothing to export, so the file records that the value was absent.
        step(BACKUP_NOT_CONFIRMED, [&] { storage::atomic_write_bytes(platform, file, deletion_file(*found), MAX_BYTES); });
    }

    // Whatever wrote the file, only what is read back here counts.
    const std::string bytes = [&] {
        try {
            storage::validate_chain(fs, file);
            const platform::FileStat st = fs.stat_nofollow(file);
            // The size is tested before the content is loaded: exactly 8388608 bytes pass, one
            // more is refused. A folder or link under the file's name is refused too.
            if (!st.exists || st.is_directory || st.is_reparse() || st.size > MAX_BYTES) {
                throw AdjustmentError(BACKUP_NOT_CONFIRMED);
            }
            return fs.read_file(file, MAX_BYTES);
        } catch (const std::exception& e) {
            log()->warn("Backup do Registro: arquivo não confirmado: {}", e.what());
            throw AdjustmentError(BACKUP_NOT_CONFIRMED);
        }
    }();
    const std::optional<std::string> text = platform::decode_utf16(bytes);
    if (!text) throw AdjustmentError(FORMAT_NOT_CONFIRMED);
    // rfind with position 0 is a starts-with test. An export also lists subkeys with key lines of
    // their own, so one matching line is enough.
    if (text->rfind(HEADER, 0) != 0 || !has_key_line(*text, key_line(*found))) {
        throw AdjustmentError(SCOPE_NOT_CONFIRMED);
    }
    // The digest covers the raw bytes, byte-order mark included, so it can be compared with the
    // file without decoding it.
    return Backup{file, writer_tracking_detail::sha256_hex(bytes), key_existed};
}

}  // namespace velqora::services::registry_backup
