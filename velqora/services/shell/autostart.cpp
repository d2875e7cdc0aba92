/*
 * Builds the command that starts this program at logon and keeps it in the Run key in step with a
 * small JSON record. Autostart::set reads the record and the Run value, refuses when they
 * disagree, writes the new record, then the Run value, and reads the value back to confirm it. The
 * order matters: the record must already name a command before that command can appear in the Run
 * key. When the registry step fails, the record is rolled back if the Run value proves unchanged.
 * One mutex covers the whole sequence within an Autostart object.
 */
#include "velqora/services/shell/autostart.hpp"

#include <utility>

#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/paths.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::autostart {

namespace {

using platform::Hive;
using platform::RegStatus;
using platform::RegView;

// Sentences for the user: down to NOT_CONFIRMED they are RefusalError texts, and the last two are
// the message of a successful set().
constexpr const char* NOT_FOUND = "Executável do Velqora não foi encontrado.";
constexpr const char* TOO_LONG = "Caminho longo demais para iniciar com o Windows. Extraia em uma pasta mais curta.";
constexpr const char* BAD_PATH = "Caminho de inicialização inválido.";
constexpr const char* UNRECOGNISED = "Entrada Velqora não reconhecida; preservada.";
constexpr const char* BAD_PREFERENCE = "Preferência de inicialização inválida.";
constexpr const char* BAD_RECORD = "Registro de inicialização inválido; entrada preservada.";
constexpr const char* CHANGED_OUTSIDE =
    "A entrada de inicialização foi alterada fora do Velqora. Preservada; confira no Windows.";
constexpr const char* BAD_COMMAND = "Comando de inicialização inválido.";
constexpr const char* NOT_CONFIRMED = "Inicialização não confirmada. Confira no Windows.";
constexpr const char* ENABLED = "Velqora registrado para iniciar em segundo plano ao entrar no Windows.";
constexpr const char* DISABLED = "Inicialização automática removida.";

// The record is tiny; anything near this size is not ours.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

// The explicit length 3 is needed because the literal starts with NUL, which would otherwise end
// the searched set at once.
bool has_line_breaks_or_nul(const std::string& text) { return text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos; }

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Absolute, with "." and ".." folded, spelling kept; the disk is not asked.
std::string resolve_full(platform::FileSystem& fs, const std::string& input) {
    std::string p = input;
    if (p.empty()) throw RefusalError(NOT_FOUND);
    const auto absolute = [](const std::string& s) {
        return platform::path::is_windows_absolute(s) || (!s.empty() && s[0] == '/');
    };
    // A relative path is taken from the current directory; if the result is still not absolute, it
    // is refused rather than guessed.
    if (!absolute(p)) p = platform::path::join(fs.current_directory(), p);
    if (!absolute(p)) throw RefusalError(NOT_FOUND);
    // The kind of path picks the separator for the whole result, so "C:/a/b" comes out as
    // "C:\a\b".
    const bool windows = platform::path::is_windows_absolute(p);
    const char sep = windows ? '\\' : '/';

    std::vector<std::string> parts;
    std::string current;
    for (char c : p) {
        if (is_sep(c)) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);

    // `first` is the index of the first part after the root. "C:\a" splits into "C:", "a" and
    // starts at 1; "\\srv\share\x" splits into two empty parts, "srv", "share", "x" and starts at
    // 4; "/a" splits into an empty part and "a" and starts at 1.
    std::string root;
    std::size_t first = 0;
    if (windows && p[1] == ':') {
        root = parts[0] + sep;  // "C:\"
        first = 1;
    } else if (windows) {
        // "\\server\share\..." keeps server and share as its root.
        if (parts.size() < 4 || parts[2].empty() || parts[3].empty()) throw RefusalError(NOT_FOUND);
        root = std::string(2, sep) + parts[2] + sep + parts[3] + sep;
        first = 4;
    } else {
        root = "/";
        first = 1;
    }
    std::vector<std::string> kept;
    for (std::size_t i = first; i < parts.size(); ++i) {
        // Doubled separators give empty parts and are dropped like ".". For example
        // "C:\a\.\b\..\x.exe" keeps "a" and "x.exe" and becomes "C:\a\x.exe".
        if (parts[i].empty() || parts[i] == ".") continue;
        if (parts[i] == "..") {
            // A ".." at the root has nothing to remove and is ignored, so the path cannot climb
            // above its drive or share.
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(parts[i]);
    }
    std::string out = root;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += sep;
        out += kept[i];
    }
    return out;
}

// A missing file means nothing was recorded yet and gives nothing. A file that cannot be read or
// has the wrong shape is a refusal instead, so set() stops before it overwrites a record it does
// not understand.
std::optional<Json> read_record(platform::Platform& platform, const std::string& path) {
    storage::ReadStatus status = storage::ReadStatus::ok;
    Json record = storage::read_json(platform, path, Json::object(), &status, MAX_RECORD_BYTES);
    if (status == storage::ReadStatus::missing) return std::nullopt;
    if (status != storage::ReadStatus::ok) throw RefusalError(BAD_RECORD);
    const auto schema = record.find("schema");
    const auto command = record.find("command");
    const auto enabled = record.find("enabled");
    // The order of the tests matters: each iterator is compared with end() before it is
    // dereferenced, and the type is checked before the value is taken.
    const bool valid = record.is_object() && schema != record.end() && jsonutil::is_whole(*schema) &&
                       *schema == 1 && command != record.end() && command->is_string() &&
                       text::characters(command->get<std::string>()) <= MAX_COMMAND && enabled != record.end() &&
                       enabled->is_boolean();
    if (!valid) throw RefusalError(BAD_RECORD);
    return record;
}

}  // namespace

std::string record_path(const platform::Environment& env) {
    return platform::path::join(paths::data_dir(env), RECORD_FILE);
}

std::string join_command_line(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& arg : arguments) {
        if (!out.empty()) out += ' ';
        const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) out += '"';
        // A run of backslashes is held back until the next character shows what it means: n of
        // them become 2n+1 before a quote (the extra one escapes it) and stay n before anything
        // else.
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                out.append(backslashes * 2 + 1, '\\');
            } else {
                out.append(backslashes, '\\');
            }
            backslashes = 0;
            out += c;
        }
        out.append(backslashes, '\\');
        if (quote) {
            out.append(backslashes, '\\');
            out += '"';
        }
    }
    return out;
}

// Resolves the path, checks that the file is there, then quotes and measures the result, so the
// limits apply to the exact text that goes into the Run key.
std::string launch_command(platform::Platform& platform, const std::optional<std::string>& executable) {
    const std::string given = executable ? *executable : platform.processes().own_executable();
    const std::string full = resolve_full(platform.fs(), given);
    platform::FileStat st;
    try {
        st = platform.fs().stat_nofollow(full);
    } catch (const platform::FsError&) {
        throw RefusalError(NOT_FOUND);
    }
    // A link could be pointed elsewhere later; only the file itself is started at logon.
    if (!st.exists || st.is_directory || st.is_reparse()) throw RefusalError(NOT_FOUND);
    const std::string command = join_command_line({full, BACKGROUND_ARGUMENT});
    // The limit counts quotes and argument too. A path without spaces gains 13 characters (a space
    // and "--background"), so 247 still fit into 260; with spaces the two quotes lower that to
    // 245.
    if (text::characters(command) > MAX_COMMAND) throw RefusalError(TOO_LONG);
    if (has_line_breaks_or_nul(command)) throw RefusalError(BAD_PATH);
    return command;
}

std::optional<std::string> RunRegistry::read() {
    const platform::RegRead r = registry_.get(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE);
    if (r.status == RegStatus::key_missing || r.status == RegStatus::value_missing) return std::nullopt;
    if (!r.ok()) {
        throw RegistryError(std::string("Run value could not be read: ") + platform::reg_status_name(r.status), r.status);
    }
    // write() stores REG_SZ alone, so another type cannot be this program's entry and is left as
    // it is.
    if (r.value.type != platform::RegType::sz) throw RefusalError(UNRECOGNISED);
    return r.value.text;
}

void RunRegistry::write(const std::optional<std::string>& command) {
    if (command) {
        const RegStatus s = registry_.set(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE, platform::RegValue::sz(*command));
        if (s != RegStatus::ok) {
            throw RegistryError(std::string("Run value could not be written: ") + platform::reg_status_name(s), s);
        }
        return;
    }
    const RegStatus s = registry_.remove_value(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE);
    // A key or value that is already gone is the wanted end state, so deleting twice succeeds.
    if (s != RegStatus::ok && s != RegStatus::key_missing && s != RegStatus::value_missing) {
        throw RegistryError(std::string("Run value could not be deleted: ") + platform::reg_status_name(s), s);
    }
}

// The default builder captures `this`, so the object must stay in place; its mutex already rules
// out copying and moving.
Autostart::Autostart(platform::Platform& platform, std::string record_path, std::shared_ptr<RunRegistry> registry,
                     CommandBuilder build_command)
    : platform_(platform),
      record_path_(std::move(record_path)),
      registry_(registry ? std::move(registry) : std::make_shared<RunRegistry>(platform.registry())),
      build_command_(build_command ? std::move(build_command) : CommandBuilder([this] { return launch_command(platform_); })) {}

Json Autostart::set(const Json& enabled_value) {
    if (!enabled_value.is_boolean()) throw RefusalError(BAD_PREFERENCE);
    const bool enabled = enabled_value.get<bool>();
    std::lock_guard<std::mutex> guard(mutex_);
    auto log = logging::get("velqora.autostart");

    const std::optional<Json> previous = read_record(platform_, record_path_);
    const std::optional<std::string> old = registry_->read();
    // A Run value counts as ours only if the record holds exactly the same text. An absent value
    // is no conflict even when a record exists, so an entry removed in Windows can be switched on
    // again here.
    if (old && (!previous || *old != (*previous)["command"].get<std::string>())) {
        log->warn("Entrada Run do Velqora diferente do registro ({}); preservada.", previous ? "alterada" : "sem registro");
        throw RefusalError(CHANGED_OUTSIDE);
    }

    std::optional<std::string> wanted;
    if (enabled) {
        // The command is built only for switching on; switching off works even when the executable
        // can no longer be resolved. The checks are repeated because an injected builder may not
        // make them.
        wanted = build_command_();
        if (wanted->empty() || text::characters(*wanted) > MAX_COMMAND || has_line_breaks_or_nul(*wanted)) {
            throw RefusalError(BAD_COMMAND);
        }
    }

    Json record = Json::object();
    record["schema"] = 1;
    // Switching off keeps the previous command in the record. If the deletion then fails, the Run
    // value still matches it and the next call is not refused as an outside change.
    record["command"] = wanted ? *wanted : (previous ? (*previous)["command"].get<std::string>() : std::string());
    record["enabled"] = enabled;
    // Written before the Run value: on a first activation, a stop between the two steps leaves a
    // record without an entry, which the next call accepts, whereas an entry without a record
    // would be refused.
    storage::atomic_write_json(platform_, record_path_, record);

    try {
        if (old != wanted) registry_->write(wanted);
        // Success is judged by reading back, so a value altered or dropped right after the write
        // is reported and not announced as done.
        const std::optional<std::string> now = registry_->read();
        if (now != wanted) {
            log->warn("Entrada Run do Velqora não confirmada na releitura ({}).", now ? "valor diferente" : "ausente");
            throw RefusalError(NOT_CONFIRMED);
        }
    } catch (const std::exception& failure) {
        const bool ours = dynamic_cast<const RefusalError*>(&failure) || dynamic_cast<const RegistryError*>(&failure);
        if (!ours) throw;
        // The record goes back only when the Run value is certainly unchanged; otherwise it
        // names what was written, and the next switch sees any difference as a conflict.
        bool unchanged = false;
        try {
            unchanged = registry_->read() == old;
        } catch (const std::exception& e) {
            log->warn("Entrada Run ilegível após falha; registro mantido: {}", e.what());
        }
        if (unchanged) {
            try {
                if (previous) {
                    storage::atomic_write_json(platform_, record_path_, *previous);
                } else {
                    // There was no record before this call, so going back means deleting the new
                    // one.
                    platform_.fs().remove_nofollow(record_path_);
                }
            } catch (const std::exception& e) {
                log->error("Registro de inicialização não pôde ser revertido: {}", e.what());
            }
        }
        // Rethrows the first failure with its own type; errors met during the rollback were only
        // logged and do not replace it.
        throw;
    }

    Json answer = Json::object();
    answer["enabled"] = enabled;
    answer["message"] = enabled ? ENABLED : DISABLED;
    log->info("Iniciar com o Windows {}.", enabled ? "ativado" : "desativado");
    return answer;
}

}  // namespace velqora::services::autostart
