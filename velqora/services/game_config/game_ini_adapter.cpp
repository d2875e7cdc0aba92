/*
 * Reads, changes and restores the graphics settings file of one game. A file is selected and
 * validated, analyze() compares its values with proposed targets and leaves an offer in memory,
 * apply() writes the chosen keys of that offer, and restore() puts recorded originals back. These
 * steps share the selected file, the pending offer and a journal holding a single record, which
 * keeps the original bytes and the applied values. The journal is written as prepared before the
 * settings file is touched and as applied only after the file was read back, so an interrupted
 * apply can still be restored. State can change between two calls, so apply() and restore() check
 * the running game, the path and the file's bytes again just before they write.
 */
#include "velqora/services/game_config/game_ini_adapter.hpp"

#include <algorithm>
#include <set>

#include "velqora/base/base64.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/gpu_memory.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/competitive_configs.hpp"
#include "velqora/services/game_config/game_effects.hpp"
#include "velqora/services/game_config/game_goals.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/game_ini_rules.hpp"
#include "velqora/services/game_config/game_latency.hpp"
#include "velqora/services/game_config/gta_graphics.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_config/roblox_graphics.hpp"
#include "velqora/services/game_config/vram_options.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/services/tuning/task_tuning.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_ini_options {

namespace {

namespace fs_path = platform::path;
using platform::FsErrc;
using platform::FsError;

constexpr std::string_view UNKNOWN_GAME = "Jogo desconhecido.";
constexpr std::string_view BAD_LIMITS_FORMAT = "Formato de limite inválido.";
constexpr std::string_view PROCESS_LIST_INCOMPLETE = "Lista de processos incompleta; feche o jogo e tente novamente.";
constexpr std::string_view LAUNCHER_UNCONFIRMED =
    "Não foi possível confirmar a identidade do launcher. Feche-o e tente novamente.";
constexpr std::string_view CLOSED_UNCONFIRMED = "Jogo/launcher fechado não confirmado.";
constexpr std::string_view FILE_NOT_RECOGNISED = "Arquivo do jogo não reconhecido.";
constexpr std::string_view LOL_EXECUTABLE = "Executável do League of Legends não confirmado nessa pasta.";
constexpr std::string_view INI_UNAVAILABLE = "Arquivo INI indisponível.";
constexpr std::string_view NOT_FOUND_OR_DENIED =
    "Configuração não encontrada ou sem acesso. Abra o jogo uma vez e escolha o arquivo da instalação utilizada.";
constexpr std::string_view BAD_LOCATION = "Pasta de configuração registrada inválida.";
constexpr std::string_view LOST_ORIGINAL_FOLDER =
    "Não foi possível recuperar a pasta original registrada. Backup preservado.";
constexpr std::string_view CHOOSE_FIRST = "Escolha primeiro o arquivo de configuração do jogo.";
constexpr std::string_view RESTORE_BEFORE_SWITCH = "Restaure os registros anteriores antes de trocar o arquivo.";
constexpr std::string_view SELECTED = "Arquivo reconhecido; nenhuma opção alterada.";
// A location longer than its reader takes would read back as an invalid backup.
constexpr std::string_view PATH_TOO_LONG =
    "Caminho do arquivo longo demais para ser registrado. Nenhuma opção foi alterada.";
constexpr std::string_view NO_LIFTING = "Retirada explícita do limite não disponível neste jogo.";
constexpr std::string_view FILE_ABSENT = "Arquivo de configuração não encontrado.";
constexpr std::string_view OFFER_EXPIRED = "Proposta expirada ou não autorizada.";
constexpr std::string_view ONLY_PROPOSED = "Escolha somente as opções propostas.";
constexpr std::string_view RECORDS_CHANGED = "O jogo ou os registros mudaram. Feche o jogo e analise novamente.";
constexpr std::string_view READ_ONLY_APPLY = "Arquivo somente leitura. Nenhuma permissão será alterada.";
constexpr std::string_view READ_ONLY_ROW =
    "Arquivo somente leitura. Nenhuma permissão foi alterada; confira a instalação do jogo.";
constexpr std::string_view PROFILE_CHANGED =
    "O perfil ou a pasta selecionada mudou. Analise a instalação atual antes de aplicar.";
constexpr std::string_view FILE_CHANGED = "Arquivo mudou; analise novamente.";
constexpr std::string_view CHANGED_AFTER_JOURNAL = "Jogo/arquivo mudou. Original preservado em Restauração.";
constexpr std::string_view WRITE_UNCONFIRMED = "Gravação não confirmada; confira Restauração.";
constexpr std::string_view READ_BACK_FAILED =
    "As opções gravadas não passaram na leitura do formato do jogo. Confira Restauração.";
constexpr std::string_view NO_LIMIT_DONE =
    "Sem limite confirmado neste arquivo: FrameRateLimit=0. Confira os demais limites dentro do jogo.";
constexpr std::string_view VALUE_DONE = "Valor local salvo e lido novamente. Confira no jogo; não comprova aumento de FPS.";
constexpr std::string_view RESTORE_FILE_ABSENT = "Arquivo de configuração não encontrado; backup preservado.";
constexpr std::string_view REVIEW_CHANGED = "Revisão mudou; arquivo preservado.";
constexpr std::string_view RESTORE_CHANGED = "Arquivo/jogo mudou; tente novamente.";
constexpr std::string_view RESTORE_UNCONFIRMED = "Restauração não confirmada.";
constexpr std::string_view RESTORED_SAFE = "Opções sem conflito restauradas.";
constexpr std::string_view RESTORED_MISSING =
    "Opção ausente: registro encerrado sem recriar a chave. Backup original preservado.";
constexpr std::string_view JOURNAL_UNWRITABLE =
    "Não foi possível gravar o registro. Confira Restauração; não repita a operação.";
constexpr std::string_view RESTORE_CONFLICT = "Opção mudou depois da aplicação; use Revisar conflitos.";
// The Roblox fast flags.
constexpr std::string_view ROBLOX_PLAYER_UNCONFIRMED = "Instalação Roblox Player não confirmada nesta versão.";
constexpr std::string_view BAD_CLIENT_SETTINGS = "Pasta ClientSettings inválida.";
constexpr std::string_view ROBLOX_FILE_UNAVAILABLE = "Arquivo Roblox indisponível.";
constexpr std::string_view ROBLOX_OTHER_VERSION =
    "Este backup pertence à versão anterior do Roblox. Restaure o registro original antes de otimizar outra "
    "instalação; o backup foi preservado.";
// Stands in for the value of a flag the file does not hold. Like NOT_CONFIGURED, it is handed on
// through data() as a C string, so it must stay a whole literal with its terminating null.
constexpr std::string_view ROBLOX_DEFAULT = "Padrão do Roblox · sem substituição local";
constexpr std::string_view BAD_PRESET = "Preset visual Roblox inválido.";
constexpr std::string_view PRESET_ROBLOX_ONLY = "Preset visual disponível somente para Roblox.";
constexpr std::string_view EXISTENCE_CHANGED = "A existência do ClientAppSettings.json mudou. Analise novamente.";
constexpr std::string_view ROBLOX_VERSION_CHANGED = "A versão do Roblox mudou. Original preservado em Restauração.";
constexpr std::string_view ROBLOX_NO_CREATE = "A pasta da instalação Roblox não permite criar ClientAppSettings.json.";
constexpr std::string_view NOTE_ROBLOX = "Controles avançados opcionais; confira cada escolha.";
constexpr std::string_view ROBLOX_MESSAGE =
    "Fast Flags locais permitidas pela lista publicada do Roblox. Se ClientAppSettings.json não existir, ele só será "
    "criado após autorização e backup. O cliente pode ignorar ou substituir os valores; FPS não foi medido.";
// The executable that must sit directly in the version folder for that folder to count as a player
// installation, both when the file is validated and again just before it is written.
constexpr std::string_view ROBLOX_PLAYER = "RobloxPlayerBeta.exe";
// What an absent flag file reads as. It parses as an empty set of flags, so a first apply can work
// on it as on a real file; the separate existence flag tells the two cases apart.
constexpr std::string_view EMPTY_FLAGS = "{}";

constexpr std::string_view NOT_CONFIGURED = "Não configurado";
constexpr std::string_view OPTION_ABSENT = "Opção ausente";
constexpr std::string_view ALREADY_DESCRIPTION = "Já aplicado; o original está preservado em Restauração.";
constexpr std::string_view REVIEW_DESCRIPTION =
    "Há uma diferença em relação ao registro salvo. Revise Restauração antes de alterar.";
constexpr std::string_view HOLDS_MESSAGE =
    "As opções registradas continuam aplicadas. Para mudar a proposta, restaure este pacote primeiro.";
constexpr std::string_view REVIEW_MESSAGE =
    "Há ajustes anteriores para restaurar. Use o pacote de restauração; revise conflitos somente nas opções "
    "alteradas depois.";
constexpr std::string_view EXPERIMENTAL =
    "Experimental: altera somente chaves existentes no arquivo selecionado. O jogo/cloud pode substituir ou ignorar "
    "os valores; FPS não foi medido.";
// Begins with a space because it is appended directly to the sentence before it.
constexpr std::string_view WARZONE_NOTE =
    " O arquivo do Call of Duty pode ser compartilhado com outros modos; confira a seleção.";
constexpr std::string_view NOTE_VISUAL_GOAL = "Texturas e resolução preservadas pelo objetivo visual.";
constexpr std::string_view NOTE_REDUCE_VRAM =
    "Redução de texturas solicitada explicitamente; não é uma medição de falta de VRAM.";
constexpr std::string_view NOTE_NO_BUDGET =
    "Memória dedicada não confirmada para a GPU do jogo; qualidade de texturas preservada.";
constexpr std::string_view NOTE_BUDGET =
    "Texturas propostas conforme a memória dedicada do único adaptador confirmado; texturas já inferiores são "
    "preservadas.";
constexpr std::string_view FPS_UNLIMITED = "Retirar limite selecionado: confirme Teto de FPS → sem limite na revisão.";
constexpr std::string_view FPS_CONSERVATIVE = "Teto conservador selecionado; limites menores são preservados.";
constexpr std::string_view FPS_NOT_RECOGNISED =
    "Controle de FPS não reconhecido neste arquivo; nenhum limite será alterado.";

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

bool text_member(const Json& object, const char* key) {
    const auto at = object.find(key);
    return at != object.end() && at->is_string();
}

// An absent member and one of another type both give the empty string, so callers can compare the
// result with a literal without testing the member first.
std::string text_of(const Json& object, const char* key) {
    const auto at = object.find(key);
    return at != object.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// Whether the path names a file by an absolute path on either form the platform takes.
bool absolute(std::string_view p) { return fs_path::is_windows_absolute(p) || (!fs_path::windows_paths_only() && p.starts_with('/')); }

// The path made absolute against the current folder, without resolving links.
std::string absolute_form(platform::FileSystem& fs, const std::string& p) {
    // A relative path depends on the process's current folder, so it is fixed here before it is
    // compared with a recorded path or stored.
    return absolute(p) ? p : fs_path::join(fs.current_directory(), p);
}

bool separator(char c) { return c == '\\' || c == '/'; }

// The names of the parent folders, nearest first (a drive or root is not a name).
std::vector<std::string> parent_names(std::string_view p) {
    // For C:\Games\Rockstar Games\Launcher\Launcher.exe the loop collects C:, Games, Rockstar
    // Games, Launcher and Launcher.exe. The file and the drive are then dropped and the rest
    // reversed, which gives Launcher, Rockstar Games, Games.
    std::vector<std::string> parts;
    std::string current;
    for (const char c : p) {
        if (separator(c)) {
            // Doubled or leading separators leave the current name empty and add nothing. The
            // clear() is needed because a moved-from string has no guaranteed content.
            if (!current.empty()) parts.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    if (!parts.empty()) parts.pop_back();  // the file itself
    // Only a first part made of one character and a colon is taken for a drive; a longer first
    // part, such as a server name, stays in the list.
    if (!parts.empty() && parts.front().size() == 2 && parts.front()[1] == ':') parts.erase(parts.begin());
    std::reverse(parts.begin(), parts.end());
    return parts;
}

// The journal's name without its last suffix.
std::string stem(const std::string& journal) {
    const std::size_t slash = journal.find_last_of("\\/");
    const std::size_t dot = journal.rfind('.');
    // A dot before the last separator belongs to a folder, so a/b.c/journal comes back whole,
    // while a/b/lol.json becomes a/b/lol.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return journal;
    return journal.substr(0, dot);
}

// A prepared record counts as active because the program may have stopped between writing the
// journal and marking it applied. The settings file may already hold the new values then, and the
// original must stay restorable.
bool active_state(const Json& record) {
    const std::string state = text_of(record, "state");
    return state == "prepared" || state == "applied";
}

// The checks of a record that need nothing but the record and its game (the journal itself checks
// the state and the id); any failure refuses it. Whether an active record names the selected file
// is the adapter's own check, after the read.
void check_backup(const std::string& game, const Json& record) {
    const auto changes = record.find("changes");
    if (changes == record.end() || !changes->is_object() || changes->empty()) throw std::invalid_argument("changes");
    for (const auto& [key, value] : changes->items()) {
        if (!value.is_string()) throw std::invalid_argument("change");
    }
    // A missing or non-string original takes the same path as text that does not decode: both end
    // as an empty optional and are refused.
    const auto original = text_member(record, "original")
                              ? base64::decode(record.at("original").get_ref<const std::string&>())
                              : std::nullopt;
    if (!original) throw std::invalid_argument("original");
    // The original must parse in the game's own format, since restore reads values out of it. The
    // parsed values also serve as the reference for the key checks below.
    const Json values = parse(*original, game);
    if (const auto existed = record.find("original_file_existed"); existed != record.end() && !existed->is_boolean()) {
        throw std::invalid_argument("original_file_existed");
    }
    if (text_of(record, "game") != game) throw std::invalid_argument("game");
    if (!text_member(record, "file") || text::characters(record.at("file").get_ref<const std::string&>()) > MAX_RECORDED_PATH) {
        throw std::invalid_argument("file");
    }
    // The flag record names its own version folder's file, whatever is selected now; it may add
    // flags the original lacked.
    const bool flags = game == "robloxflags";
    // For the other games read() compares the file with the selection. A flag record may belong to
    // a folder that is no longer selected, so its path has to prove itself here by being absolute,
    // by its file name and by its parent folders.
    if (flags) {
        const std::string& file = record.at("file").get_ref<const std::string&>();
        if (!absolute(file) || text::fold_case(fs_path::file_name(file)) != "clientappsettings.json") {
            throw std::invalid_argument("file");
        }
        game_ini_rules::check_folders(game, parent_names(file));
    }
    for (const auto& [key, value] : changes->items()) {
        // A changed key must exist in the original, or for flags be a listed one. Both the applied
        // value and the original one must be allowed, because restoring writes the original value
        // back into the file.
        const bool known = values.contains(key) || (flags && roblox_graphics::flag(key) != nullptr);
        if (!known || !allowed(game, value, key) || (values.contains(key) && !allowed(game, values.at(key), key))) {
            throw std::invalid_argument("value");
        }
    }
    if (text_of(record, "original_hash") != digest(*original)) throw std::invalid_argument("original_hash");
    // The changes are replayed on the original and the result is hashed, so a record whose
    // changes, original or hashes no longer belong together is refused. apply() computes its hash
    // in the same way; the two must stay in step.
    if (text_of(record, "after_hash") != digest(replace(*original, game, *changes))) {
        throw std::invalid_argument("after_hash");
    }
    // The result is dropped on purpose: the call matters here only for what it may throw while
    // reading the record's key lists.
    restore_selection::remaining_keys(record);
}

// The journal: one object, the record itself, read with a repeated member allowed (the last one
// counts) and refused whole with one sentence.
journal::Schema backup_schema(const std::string& game, const std::string& invalid) {
    using journal::State;
    journal::Schema j;
    j.name = "game_ini";
    j.form = journal::Form::object;
    j.max_bytes = MAX_JOURNAL_BYTES;
    j.states = {State::prepared, State::applied, State::restored};
    j.finished = {State::restored};
    // The strings are captured by value because the schema outlives this call. Whatever
    // check_backup throws, parse failures included, leaves as the one sentence for an invalid
    // backup.
    j.check_record = [game, invalid](const Json& record) {
        try {
            check_backup(game, record);
        } catch (const std::exception&) {
            throw AdjustmentError(invalid);
        }
    };
    j.sentences = {invalid, invalid, invalid, invalid, std::string(JOURNAL_UNWRITABLE)};
    j.log_unreadable = [](const std::string&, const std::exception& e) {
        // Only the kind of error is logged; the callback's first argument is left unnamed and
        // unused, and the exception's text stays out of the log.
        logging::get("velqora.games")->warn("Registro de jogo ilegível ({}).", diagnosis::error_kind(e));
    };
    j.log_unwritable = [](const std::string&, const std::exception& e) {
        logging::get("velqora.games")->error("Registro de jogo não gravado ({}).", diagnosis::error_kind(e));
    };
    return j;
}


Json row(const std::string& title, std::string_view status, std::string_view message) {
    return Json{{"title", title}, {"status", status}, {"message", message}};
}

// Whether this program may create the absent Roblox flag file: ClientSettings, or its version
// folder while that does not exist yet, must let one of the groups every signed-in token holds, the
// token's own user, or Administrators when elevated, add entries. Being the owner does not count:
// it would take changing the access list first, and no permission is ever changed. An access list
// that cannot be read counts as a refusal.
bool may_create(platform::Platform& platform, const std::string& file) {
    constexpr std::string_view EVERYONE = "S-1-1-0";
    constexpr std::string_view INTERACTIVE = "S-1-5-4";
    constexpr std::string_view AUTHENTICATED_USERS = "S-1-5-11";
    constexpr std::string_view USERS = "S-1-5-32-545";
    constexpr std::string_view ADMINISTRATORS = "S-1-5-32-544";
    auto& fs = platform.fs();
    const std::string settings = fs_path::parent(file);
    // The folder tested is the one that would receive the next new entry: ClientSettings itself if
    // it exists, otherwise the version folder in which it would first have to be created.
    const std::string folder = fs.stat_nofollow(settings).exists ? settings : fs_path::parent(settings);
    std::vector<std::string> writers;
    std::string user;
    bool elevated = false;
    try {
        writers = fs.write_access(folder).writers;
        auto& processes = platform.processes();
        // If the process's own identity is not available, user stays empty and the comparison
        // below skips it, leaving the group entries to decide.
        if (const auto self = processes.identity(processes.own_pid())) user = self->user_sid;
        elevated = processes.is_elevated();
    } catch (const std::exception&) {
        return false;
    }
    // Administrators count only for an elevated process. A list that names that group alone
    // therefore gives false in an ordinary session and true in an elevated one.
    return std::any_of(writers.begin(), writers.end(), [&](const std::string& sid) {
        return sid == EVERYONE || sid == INTERACTIVE || sid == AUTHENTICATED_USERS || sid == USERS ||
               (!user.empty() && sid == user) || (elevated && sid == ADMINISTRATORS);
    });
}

}  // namespace

// Takes its settings from the options and refuses an unknown game before anything else uses the
// name. title() looks the name up with at(), so the schema's sentence can be built only after that
// check. An empty running callback is replaced by the process probe.
GameIniOptions::GameIniOptions(platform::Platform& platform, AdapterOptions options)
    : file(std::move(options.file)),
      platform_(platform),
      game_(std::move(options.game)),
      journal_(std::move(options.journal)),
      installed_(std::move(options.installed)),
      riot_fps_(options.riot_fps) {
    if (!adapter_catalog::NAMES.contains(game_)) throw RefusalError(std::string(UNKNOWN_GAME));
    if (riot_fps_ && game_ != "valorant") throw RefusalError(std::string(BAD_LIMITS_FORMAT));
    schema_ = backup_schema(game_, "Backup " + title() + " inválido; preserve os registros.");
    // The selection is kept beside the journal under the same stem: a journal named lol.json gives
    // lol.location.json.
    location_ = stem(journal_) + ".location.json";
    // The default callback captures this object, so it is valid only while the object lives at the
    // same address.
    running = options.running ? std::move(options.running) : std::function<bool()>([this] { return probe_running(); });
}

std::string GameIniOptions::title() const { return std::string(adapter_catalog::NAMES.at(game_)); }

// Asks the adapter's own keys first, then the flags for the Roblox adapter. The last line gives a
// readable title to a recorded key that neither list knows, so such a record can still be shown.
std::string GameIniOptions::key_title(const std::string& key) const {
    if (const auto* k = adapter_catalog::spec_key(game_, key)) return std::string(k->title);
    if (const auto* f = flags() ? roblox_graphics::flag(key) : nullptr) return std::string(f->title);
    return "Preferência registrada: " + key;
}

// The callback is optional and its result is not looked at, so it can stop the operation only by
// throwing.
void GameIniOptions::ensure_installed() const {
    if (installed_) installed_();
}

// ---- the process probe ----

bool GameIniOptions::probe_running() {
    // Gives true once a matching process is found, and false only after the whole list was
    // examined. When closure cannot be established it refuses instead, because callers treat false
    // as permission to write.
    auto& clock = platform_.clock();
    const double start = clock.monotonic();
    platform::Listing<platform::ProcessEntry> listing;
    try {
        // One entry more than the limit is requested, so a list that is too long becomes visible:
        // the loop examines up to MAX_PROBED_PROCESSES entries and refuses on reaching the next
        // one.
        listing = platform_.metrics().processes(MAX_PROBED_PROCESSES + 1);
    } catch (const std::exception&) {
        refuse(CLOSED_UNCONFIRMED);
    }
    const auto names = adapter_catalog::PROCESSES.at(game_);
    std::size_t examined = 0;
    for (const auto& process : listing.entries) {
        // The count and the elapsed time are tested before each entry. A list cut short by either
        // limit cannot prove that the game is closed, so it ends in a refusal and not in false.
        if (examined >= MAX_PROBED_PROCESSES || clock.monotonic() - start > PROBE_SECONDS) refuse(PROCESS_LIST_INCOMPLETE);
        ++examined;
        const std::string name = text::fold_case(process.name);
        // The process name is folded but the table entry is not, so the names in PROCESSES must be
        // stored already folded or they will not match.
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        if (game_ != "gta" || name != "launcher.exe") return true;
        // Only the Rockstar Games launcher counts: another program may be called launcher.exe.
        std::optional<platform::ProcessIdentity> identity;
        try {
            identity = platform_.processes().identity(process.pid);
        } catch (const std::exception&) {
            refuse(LAUNCHER_UNCONFIRMED);
        }
        if (!identity) {
            // A process that ended between the listing and this query is no obstacle and is
            // skipped. A launcher that is still there but cannot be identified is refused.
            if (platform_.metrics().process_counters(process.pid).status == platform::ProcessRead::gone) continue;
            refuse(LAUNCHER_UNCONFIRMED);
        }
        if (identity->image_path.empty()) refuse(LAUNCHER_UNCONFIRMED);
        auto parents = parent_names(identity->image_path);
        // The nearest parent must be Launcher and the next one Rockstar Games. So ...\Rockstar
        // Games\Launcher\Launcher.exe counts as running, and ...\Other\Launcher.exe does not; the
        // loop goes on after the latter.
        if (parents.size() >= 2 && text::fold_case(parents[0]) == "launcher" &&
            text::fold_case(parents[1]) == "rockstar games" &&
            text::fold_case(fs_path::file_name(identity->image_path)) == "launcher.exe") {
            return true;
        }
    }
    // Tested after the loop because a match in a partial list is still a match; only the answer
    // that nothing is running needs the full list.
    if (listing.truncated) refuse(PROCESS_LIST_INCOMPLETE);
    return false;
}

// ---- the settings file ----

std::string GameIniOptions::file_name() const {
    // With riot_fps_, which the constructor accepts only for valorant, the adapter works on
    // another file than the game's usual one.
    return riot_fps_ ? std::string(adapter_catalog::RIOT_FILE) : std::string(adapter_catalog::FILES.at(game_));
}

// Names are compared exactly, letter case included. Warzone is the one game here with several
// accepted names, so file_name() alone cannot answer for it.
bool GameIniOptions::file_name_fits(const std::string& name) const {
    if (!riot_fps_ && game_ == "warzone") {
        const auto& names = game_graphics_formats::WARZONE_FILES;
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    return name == file_name();
}

// Turns a given path into the absolute path of a file this adapter may work on, or refuses. It
// runs when a file is selected and again through selected_file(), so a selection made earlier is
// not relied on after the folder or its content changed. Cheap checks of the name and folders come
// before the disk is read.
std::string GameIniOptions::validate(const std::string& given) {
    auto& fs = platform_.fs();
    const std::string p = absolute_form(fs, given);
    if (!file_name_fits(fs_path::file_name(p))) refuse(FILE_NOT_RECOGNISED);
    game_ini_rules::check_folders(game_, parent_names(p));
    // The flag file is allowed to be absent, so it cannot go through the checks below, which
    // require an existing file.
    if (flags()) return validate_flag_file(p);
    if (game_ == "lol") {
        const std::string install = fs_path::parent(fs_path::parent(p));
        const std::string exe = fs_path::join(fs_path::join(install, "Game"), "League of Legends.exe");
        bool confirmed = false;
        try {
            const auto st = fs.stat_nofollow(exe);
            // A folder or a link under that name does not confirm the installation, and neither
            // does a failed query.
            confirmed = st.exists && !st.is_directory && !st.is_reparse();
        } catch (const FsError&) {
            confirmed = false;
        }
        if (confirmed) {
            storage::validate_chain(fs, exe);
        } else {
            // An installation moved or removed after an apply can still be restored.
            std::optional<Json> record;
            try {
                record = journal_file().read_document();
            } catch (const std::exception&) {
                record.reset();
            }
            // Without the executable, the path passes only if an active record names exactly this
            // file. An unreadable journal counts as no record, so it cannot open this exception.
            if (!record || !record->is_object() || !active_state(*record) || text_of(*record, "file") != p) {
                refuse(LOL_EXECUTABLE);
            }
        }
    }
    std::string bytes;
    try {
        storage::validate_chain(fs, p);
        const auto st = fs.stat_nofollow(p);
        // The size is checked before reading, and the same limit is passed to read_file in case
        // the file grows in between; the too_large error then gives the same refusal.
        if (!st.exists || st.is_directory || st.size > MAX_SIZE) refuse(INI_UNAVAILABLE);
        bytes = fs.read_file(p, MAX_SIZE);
    } catch (const FsError& e) {
        if (e.code() == FsErrc::too_large) refuse(INI_UNAVAILABLE);
        refuse(NOT_FOUND_OR_DENIED);
    }
    // The values are not needed here; parsing is done so that a file in the wrong format is
    // refused before its path is accepted.
    parse(bytes, game_);
    return p;
}

// Requires the version folder and the player executable to exist, while ClientSettings and the
// flag file may be absent. Whatever part does exist is checked, so an absent file is accepted and
// a malformed one is not.
std::string GameIniOptions::validate_flag_file(const std::string& p) {
    auto& fs = platform_.fs();
    const std::string settings = fs_path::parent(p);
    const std::string version = fs_path::parent(settings);
    storage::validate_chain(fs, version);
    const std::string player = fs_path::join(version, ROBLOX_PLAYER);
    const auto exe = fs.stat_nofollow(player);
    if (!exe.exists || exe.is_directory || exe.is_reparse()) refuse(ROBLOX_PLAYER_UNCONFIRMED);
    storage::validate_chain(fs, player);
    if (fs.stat_nofollow(settings).exists) {
        storage::validate_chain(fs, settings);
        if (!fs.stat_nofollow(settings).is_directory) refuse(BAD_CLIENT_SETTINGS);
    }
    if (fs.stat_nofollow(p).exists) {
        storage::validate_chain(fs, p);
        const auto st = fs.stat_nofollow(p);
        if (st.is_directory || st.size > MAX_SIZE) refuse(ROBLOX_FILE_UNAVAILABLE);
        std::string bytes;
        try {
            bytes = fs.read_file(p, MAX_SIZE);
        } catch (const FsError& e) {
            if (e.code() == FsErrc::too_large) refuse(ROBLOX_FILE_UNAVAILABLE);
            throw;
        }
        parse(bytes, game_);
    }
    return p;
}

// Looks for the path in a fixed order: the selection held in memory, then the location file, then
// the file named by the journal. The result is a path that still has to be validated; an empty
// optional means that nothing was ever selected or recorded.
std::optional<std::string> GameIniOptions::location_file() {
    if (file) return file;
    auto& fs = platform_.fs();
    std::string text;
    bool present = true;
    try {
        text = fs.read_file(location_, MAX_LOCATION_BYTES);
    } catch (const FsError& e) {
        // Only an absent location file lets the search go on to the journal. One that exists but
        // cannot be read stops here, so that another path does not silently take the place of the
        // user's choice.
        if (e.code() != FsErrc::not_found) refuse(BAD_LOCATION);
        present = false;
    }
    if (present) {
        Json location;
        try {
            location = jsonutil::parse(text);
        } catch (const std::exception&) {
            refuse(BAD_LOCATION);
        }
        if (!location.is_object() || !text_member(location, "file")) refuse(BAD_LOCATION);
        return location.at("file").get<std::string>();
    }
    // Without a location file the journal names the file it was made for.
    std::optional<Json> record;
    try {
        // The plain document is read instead of calling read(), because read() asks this method
        // for the selected file when it finds an active record, and the two would call each other
        // without end.
        record = journal_file().read_document();
    } catch (const std::exception&) {
        refuse(LOST_ORIGINAL_FOLDER);
    }
    if (!record) return std::nullopt;
    if (!record->is_object() || text_of(*record, "game") != game_ || !text_member(*record, "file")) {
        refuse(LOST_ORIGINAL_FOLDER);
    }
    const std::string recorded = record->at("file").get<std::string>();
    // The document has not been through check_backup on this path, so the length, form and name of
    // the recorded file are checked here before it is used.
    if (text::characters(recorded) > MAX_RECORDED_PATH || !absolute(recorded) || !file_name_fits(fs_path::file_name(recorded))) {
        refuse(LOST_ORIGINAL_FOLDER);
    }
    return recorded;
}

// The path is validated on each call, which also means that callers may get a refusal here long
// after a successful select().
std::string GameIniOptions::selected_file() {
    const auto p = location_file();
    if (!p) refuse(CHOOSE_FIRST);
    return validate(*p);
}

// Switches the adapter to another file and stores the choice. Nothing is changed in the settings
// file itself. The in-memory path is set only after the bounds were checked and the location
// written, so a failure leaves the previous selection in place.
Json GameIniOptions::select(const std::string& given, const std::optional<std::string>& version_root) {
    ensure_installed();
    // An active record belongs to the file it was made for; after a switch read() would refuse it
    // as naming another file. For flags, a refused journal also gives a pending row and blocks the
    // switch as well.
    if (!pending().empty()) refuse(RESTORE_BEFORE_SWITCH);
    const std::string p = validate(given);
    Json location = {{"file", p}};
    if (version_root) {
        const std::string root = absolute_form(platform_.fs(), *version_root);
        location["version_root"] = root;
        if (text::characters(root) > MAX_RECORDED_PATH) refuse(PATH_TOO_LONG);
    }
    // What is written here must read back: the location and the journal's file have bounds.
    if (text::characters(p) > MAX_RECORDED_PATH || jsonutil::dump_state(location).size() > MAX_LOCATION_BYTES) {
        refuse(PATH_TOO_LONG);
    }
    // A detached adapter keeps its choice to itself, so the stored location of the normal adapter
    // stays as it was. The version folder is overwritten even when none was given, to drop that of
    // an earlier selection.
    if (memory_only_) {
        held_version_root_ = location.contains("version_root") ? std::optional<std::string>(location["version_root"])
                                                                : std::nullopt;
    } else {
        storage::atomic_write_json(platform_, location_, location);
    }
    file = p;
    // The old offer was computed for another file.
    offer.reset();
    return Json{{"selected", true}, {"file", fs_path::file_name(p)}, {"message", SELECTED}};
}

// Makes an adapter for the same game and journal whose selections stay in memory. The current file
// and offer are not carried over. The running callback is shared: where it is the default probe,
// it still calls into this object, which must therefore outlive the copy.
GameIniOptions GameIniOptions::detached() const {
    AdapterOptions options;
    options.game = game_;
    options.journal = journal_;
    options.running = running;
    options.installed = installed_;
    options.riot_fps = riot_fps_;
    GameIniOptions copy(platform_, std::move(options));
    copy.memory_only_ = true;
    return copy;
}

// Tries the version folder given with the selection first and falls back to detection from the
// settings file. The fallback goes through selected_file(), so this can refuse where no valid file
// is selected.
Json GameIniOptions::version_info() {
    // A selection held in memory comes with its own version folder, never the location file's.
    if (memory_only_ && file) {
        if (held_version_root_) {
            Json found = game_version::detect(platform_, game_, *held_version_root_);
            if (found.value("identified", false)) return found;
        }
        return game_version::detect(platform_, game_, selected_file());
    }
    try {
        const std::string text = platform_.fs().read_file(location_, MAX_LOCATION_BYTES);
        const Json location = jsonutil::parse(text);
        const std::string root = location.is_object() ? text_of(location, "version_root") : std::string();
        // The stored text is checked for length and absolute form before use. Failing here is not
        // an error: the code goes on to the fallback below.
        if (!root.empty() && text::characters(root) <= MAX_RECORDED_PATH && absolute(root)) {
            Json found = game_version::detect(platform_, game_, root);
            if (found.value("identified", false)) return found;
        }
    } catch (const std::exception&) {
        // the folder kept for the version is only a hint
    }
    return game_version::detect(platform_, game_, selected_file());
}

// ---- the journal ----

void GameIniOptions::invalid_backup() const { refuse("Backup " + title() + " inválido; preserve os registros."); }

// Returns the validated record, or nothing if the journal is empty. A finished record is returned
// too, so callers must test its state or use active_record(). Each failure on the way, including
// one from location_file(), leaves as the same invalid-backup refusal.
std::optional<Json> GameIniOptions::read() {
    try {
        const journal::Records records = journal_file().read();
        if (records.empty()) return std::nullopt;
        Json record = records[0].json();
        // An active record names the file the adapter works on (the flag record, its own version
        // folder's file).
        if (active_state(record) && !flags()) {
            const auto selected = location_file();
            // Both sides must be the same absolute path. A record of another file is refused here,
            // because applying or restoring with it would put one file's values into another.
            if (!selected || record.at("file") != absolute_form(platform_.fs(), *selected)) invalid_backup();
        }
        return record;
    } catch (const std::exception&) {
        // A journal that fails validation is kept as it is for support; every use of it stops.
        invalid_backup();
    }
}

std::optional<Json> GameIniOptions::active_record() {
    auto record = read();
    if (record && active_state(*record)) return record;
    return std::nullopt;
}

// Gives an empty list or a single row for the record still to be restored. select() relies on
// this: a non-empty list blocks switching files.
Json GameIniOptions::pending() {
    std::optional<Json> record;
    try {
        record = active_record();
    } catch (const AdjustmentError&) {
        // A refused flag journal is a row of its own, kept for review; any other refusal passes.
        if (!flags()) throw;
        return Json::array({Json{{"id", "robloxflags-invalid"},
                                 {"name", "robloxflags_options"},
                                 {"title", "Roblox · backup preservado para revisão"},
                                 {"state", "invalid"}}});
    }
    if (!record) return Json::array();
    return Json::array({Json{{"id", record->at("id")},
                             {"name", game_ + "_options"},
                             {"title", "Configurações de " + title()},
                             {"state", record->at("state")}}});
}

// Builds a new set holding just this record, so a write replaces the previous record instead of
// adding to it. Callers must pass a complete record, with the original and the key lists that are
// to survive.
void GameIniOptions::write_journal(const Json& record) {
    journal::Records records(schema_);
    records.append(record);
    journal_file().write(records);
}

void GameIniOptions::write_archive(const Json& record) {
    auto& fs = platform_.fs();
    // The name contains a digest of the original as recorded, in its base64 form. The same
    // original therefore always leads to the same name, and different ones do not overwrite each
    // other.
    const std::string name = stem(journal_) + ".missing-" + digest(record.at("original").get_ref<const std::string&>()) + ".json";
    const auto st = fs.stat_nofollow(name);
    // An archive already there for this original is kept as it is, so a second restore does not
    // replace the first, fuller record with one whose keys are partly closed.
    if (st.exists) {
        storage::validate_chain(fs, name);
        return;
    }
    storage::atomic_write_json(platform_, name, record);
}

// ---- reading the settings file ----

bool GameIniOptions::read_only(const std::string& p) {
    const auto st = platform_.fs().stat_nofollow(p);
    // An absent flag file is judged by whether it could be created. For other games an absent file
    // gives false here; analyze() and apply() have already refused it by then.
    if (!st.exists) return flags() && !may_create(platform_, p);
    return (st.attributes & platform::ATTR_READONLY) != 0;
}

// Returns the content and reports through existed whether there was a file. Callers must look at
// existed too: an absent flag file and one that contains just {} give the same text.
std::string GameIniOptions::read_settings(const std::string& p, bool& existed) {
    auto& fs = platform_.fs();
    existed = fs.stat_nofollow(p).exists;
    if (!existed) return flags() ? std::string(EMPTY_FLAGS) : std::string();
    return fs.read_file(p, MAX_SIZE);
}

// Gives the caller's fallback text when the value is absent (null), is not a string or is not
// allowed for the key, so label() is asked only about values the game's rules accept.
std::string GameIniOptions::label_of(const std::string& key, const Json& value, const char* otherwise) const {
    if (value.is_string() && allowed(game_, value, key)) return game_ini_rules::label(game_, key, value.get<std::string>());
    return otherwise;
}

// ---- analysis ----

Json GameIniOptions::analyze(const Json& hardware, const Json& preferences, bool append, const Json& pixelated_mode) {
    // Reads the file, computes targets for the hardware and preferences, and leaves an offer for
    // apply(); it writes nothing. With an active record it normally just reports on that record,
    // without an offer. Only with append, and while the recorded values still hold, does it
    // propose additions to it.
    const Json prefs = game_ini_rules::validate_preferences(preferences);
    ensure_installed();
    if (!pixelated_mode.is_boolean()) refuse(BAD_PRESET);
    const bool pixelated = pixelated_mode.get<bool>();
    if (pixelated && !flags()) refuse(PRESET_ROBLOX_ONLY);
    const char* no_value = flags() ? ROBLOX_DEFAULT.data() : NOT_CONFIGURED.data();
    const auto asked = [&](const char* name) { return game_proposal::member_true(prefs, name); };
    if (asked("unlimit_fps")) {
        if (game_ != "fortnite" && game_ != "valorant") refuse(NO_LIFTING);
        // Lifting the limit has to work on top of an existing package, so it turns on append;
        // otherwise an active record would end the analysis with a report alone.
        append = true;
    }
    // Dropped before the work starts, so that a refusal further down cannot leave an older
    // proposal open to apply().
    offer.reset();
    const auto record = read();
    const bool active = record && active_state(*record);
    bool holds = false;
    Json record_values;
    if (active) {
        const std::string p = selected_file();
        // The selected installation may be newer than the recorded one. Comparing the old record
        // with the new version's file would mix two folders, so the old record has to be restored
        // first.
        if (flags() && p != record->at("file")) refuse(ROBLOX_OTHER_VERSION);
        bool existed = true;
        const std::string current_bytes = read_settings(p, existed);
        if (!existed && !flags()) refuse(FILE_ABSENT);
        const Json current = parse(current_bytes, game_);
        record_values = parse(*base64::decode(record->at("original").get_ref<const std::string&>()), game_);
        const auto remaining = restore_selection::remaining_keys(*record);
        const Json& changes = record->at("changes");
        // True only for an applied record with keys left, each of which still has its recorded
        // value in the file. One changed or vanished key is enough to make it false, and a
        // prepared record is always sent to review.
        holds = text_of(*record, "state") == "applied" && !remaining.empty();
        for (const auto& key : remaining) {
            if (!current.contains(key) || !equal(game_, current.at(key), changes.at(key), key)) holds = false;
        }
        // Report only: the id is null, the rows are empty and no offer is stored, so nothing in
        // this result can be passed to apply().
        if (!(append && holds)) {
            Json checked = Json::array();
            for (const auto& key : remaining) {
                const std::string before = label_of(key, record_values.value(key, Json()), no_value);
                std::string after;
                if (flags()) {
                    after = label_of(key, current.value(key, Json()), no_value);
                } else if (!current.contains(key)) {
                    after = OPTION_ABSENT;
                } else {
                    after = label_of(key, current.at(key), "");
                    // A value changed by hand may not be an allowed one and then has no label; its
                    // raw text is shown so the user can see what is in the file.
                    if (after.empty()) after = current.at(key).is_string() ? current.at(key).get<std::string>() : "";
                }
                checked.push_back(Json{{"id", key},
                                       {"title", key_title(key)},
                                       {"before", before},
                                       {"after", after},
                                       {"changed", false},
                                       {"available", false},
                                       {"status", holds ? "already" : "review"},
                                       {"description", holds ? ALREADY_DESCRIPTION : REVIEW_DESCRIPTION}});
            }
            return Json{{"id", nullptr},
                        {"game_version", version_info()},
                        {"hardware", minecraft_options::hardware_profile(hardware)},
                        {"checked", checked},
                        {"rows", Json::array()},
                        {"skipped", Json::array()},
                        {"running", running()},
                        {"registered", true},
                        {"already_optimized", holds},
                        {"message", holds ? HOLDS_MESSAGE : REVIEW_MESSAGE}};
        }
    }

    const std::string p = selected_file();
    bool existed = true;
    const std::string bytes = read_settings(p, existed);
    if (!existed && !flags()) refuse(FILE_ABSENT);
    const Json values = parse(bytes, game_);

    const Json tier = minecraft_options::hardware_profile(hardware);
    const std::string hardware_tier = text_of(tier, "tier");
    const auto budget = gpu_memory::dedicated_budget(hardware);
    const Json goal = prefs.contains("goal") ? prefs.at("goal") : Json();
    const Json plan = goal.is_null() ? Json() : game_goals::resolve(game_, tier, goal);
    // A goal may name its own tier for the proposal; without one, the tier of the hardware
    // decides. The INI branch below is given both.
    const std::string proposal_tier = plan.is_object() && text_member(plan, "proposal_tier") ? text_of(plan, "proposal_tier") : hardware_tier;

    game_proposal::Targets proposal;
    const Format format = DISPATCH.at(game_);
    if (format == Format::roblox_flags) {
        proposal = roblox_graphics::targets(values, proposal_tier, pixelated);
    } else if (format == Format::gta_xml) {
        proposal = gta_graphics::targets(values, proposal_tier, budget);
    } else if (format == Format::competitive) {
        proposal = competitive_configs::targets(game_, values, proposal_tier, prefs);
    } else if (format == Format::other_formats) {
        proposal = game_graphics_formats::targets(values, game_, proposal_tier, prefs, budget);
    } else {
        proposal = game_ini_rules::ini_targets(game_, values, hardware_tier, proposal_tier, budget, prefs);
    }
    Json targets = game_goals::adjust(game_, values, proposal.targets, plan);
    // This replaces the targets computed so far, including those adjusted for the goal. The result
    // then contains just what vram_options proposes.
    if (asked("reduce_vram")) {
        targets = vram_options::ini_targets(game_, values, [](std::string_view id, const Json& v, std::string_view k) {
            return allowed(id, v, k);
        });
    }
    const bool extends = active && holds;
    if (extends) {
        const bool fps = asked("limit_fps") || asked("unlimit_fps");
        const Json& old = record->at("changes");
        Json kept = Json::object();
        for (const auto& [key, value] : targets.items()) {
            const bool again = fps && (key == "FrameRateLimit" || key == "bUseVSync" || game_ini_rules::riot_limiter(game_, key));
            // Keys already recorded are left alone, except frame limit keys when an FPS choice was
            // made. A key must also exist in the recorded original. With A recorded, targets A, C
            // and D, and only A and C in the original, just C stays; with an FPS choice,
            // FrameRateLimit stays even if already recorded.
            if ((!old.contains(key) || again) && record_values.contains(key)) kept[key] = value;
        }
        targets = std::move(kept);
    }
    Json changes = Json::object();
    for (const auto& [key, value] : targets.items()) {
        // Values are compared through equal(), by the game's rules for that key, so a value that
        // merely is written differently need not become a change.
        if (!values.contains(key) || !equal(game_, values.at(key), value, key)) changes[key] = value;
    }
    const std::size_t change_count = changes.size();

    const bool locked = read_only(p);
    Offer made;
    made.id = platform_.random().token(24);
    made.at = platform_.clock().monotonic();
    made.hash = digest(bytes);
    made.file = p;
    made.file_existed = existed;
    // For a locked file the offer is made without changes, so apply() refuses whichever key is
    // sent with it.
    made.changes = locked ? Json::object() : changes;
    // The record as it was at analysis, or null. apply() compares it with the journal, which
    // exposes a restore or another apply done in between.
    made.record = extends ? *record : Json();
    offer = made;

    const bool optional_game = game_ == "overwatch" || flags() || unreal_game_catalog::GAMES.contains(game_);
    const bool fps_choice = asked("limit_fps") || asked("unlimit_fps");
    Json checked = Json::array();
    Json rows = Json::array();
    for (const auto& [key, target] : targets.items()) {
        const bool changed = changes.contains(key);
        const bool optional = optional_game || key == "sg.ResolutionQuality" || key == "bUseDynamicResolution" ||
                              key == "bUseHDRDisplayOutput" || game_effects::effect(game_, key) != nullptr ||
                              (game_ == "rocket" && adapter_catalog::in_group(adapter_catalog::ROCKET_EXTRA, key));
        // One row serves both lists: checked receives each target, while rows receives just those
        // that differ and can be written.
        Json r{{"id", key},
               {"title", key_title(key)},
               {"before", label_of(key, values.value(key, Json()), no_value)},
               {"after", game_ini_rules::label(game_, key, target.get<std::string>())},
               {"changed", changed},
               {"available", !locked},
               {"description", game_ini_rules::proposal_description(game_, key)},
               {"optional", optional}};
        // With an explicit FPS choice, changed limiter rows are marked as already selected.
        // Vertical sync is included only when lifting the limit.
        const bool limiter = key == "FrameRateLimit" || game_ini_rules::riot_limiter(game_, key) ||
                             (asked("unlimit_fps") && key == "bUseVSync");
        if (changed && fps_choice && limiter) r["explicit_selected"] = true;
        if (changed && pixelated) r["explicit_selected"] = true;
        if (locked) r["blocked_reason"] = READ_ONLY_ROW;
        if (changed && !locked) rows.push_back(r);
        checked.push_back(std::move(r));
    }

    std::size_t recognised = values.size();
    std::string message;
    // The changes are a subset of the checked targets, so the difference cannot go below zero: 12
    // targets with 5 changes give 7 already in place.
    const std::size_t unchanged = checked.size() - change_count;
    if (!checked.empty() && change_count == 0) {
        message = "Nenhuma nova alteração proposta: " + std::to_string(checked.size()) +
                  " controles já estão nos valores da proposta. ";
    } else if (checked.empty()) {
        message = "Nenhuma opção ajustável reconhecida para esta proposta. ";
    } else {
        message = std::to_string(change_count) + " alterações propostas; " + std::to_string(unchanged) +
                  " controles já ajustados. ";
    }
    message += flags() ? ROBLOX_MESSAGE : EXPERIMENTAL;
    if (game_ == "warzone") message += WARZONE_NOTE;

    std::string_view note;
    const std::string plan_goal = plan.is_object() ? text_of(plan, "goal") : std::string();
    // The order sets the priority: a goal that preserves visuals wins over the VRAM request, and
    // the memory budget is mentioned only when neither of these nor the flag adapter applies.
    if (plan_goal == "quality" || plan_goal == game_goals::PRESERVE) {
        note = NOTE_VISUAL_GOAL;
    } else if (asked("reduce_vram")) {
        note = NOTE_REDUCE_VRAM;
    } else if (flags()) {
        note = NOTE_ROBLOX;
    } else if (!budget) {
        note = NOTE_NO_BUDGET;
    } else {
        note = NOTE_BUDGET;
    }
    Json fps_plan = nullptr;
    if (game_ == "valorant" && fps_choice) {
        // If both FPS preferences are set, lifting the limit takes precedence. The message depends
        // on whether a FrameRateLimit target survived the steps above, so it does not announce a
        // cap that is not proposed.
        const bool lift = asked("unlimit_fps");
        fps_plan = Json{{"mode", lift ? "unlimited" : "conservative"},
                        {"message", targets.contains("FrameRateLimit") ? (lift ? FPS_UNLIMITED : FPS_CONSERVATIVE)
                                                                         : FPS_NOT_RECOGNISED}};
    }
    Json result{{"id", made.id},
                {"config_file", p},
                {"verification_scope", "local_file"},
                {"file_writable", !locked},
                {"game_version", version_info()},
                {"hardware", tier},
                {"goal_plan", plan},
                {"checked", checked},
                {"rows", rows},
                {"skipped", proposal.skipped},
                {"running", running()},
                {"memory_note", note},
                {"fps_plan", fps_plan},
                {"recognized_count", recognised},
                {"already_count", unchanged},
                {"available_count", locked ? 0 : change_count},
                {"message", message}};
    task_tuning::game_internal(result, Json(game_));
    return game_latency::annotate(std::move(result), prefs.value("low_latency", Json()));
}

// ---- apply ----

Json GameIniOptions::apply(const Json& token, const Json& selected, const Json& consent,
                           const std::function<void()>& authorize) {
    // Applies selected keys of the current offer. All checks and the new content come first, then
    // the journal, then the settings file, then the read-back. A refusal before the journal is
    // written leaves both files as they were; a later one leaves a prepared record that restore()
    // can use.
    ensure_installed();
    const double now = platform_.clock().monotonic();
    // Consent must be exactly true, not merely something that could pass for it. The test for an
    // existing offer stands before its uses and protects them by short-circuit. A clock reading
    // earlier than the offer also counts as expired.
    if (!jsonutil::is_exactly_true(consent) || !offer || !token.is_string() || token.get<std::string>() != offer->id ||
        now - offer->at > OFFER_SECONDS || now < offer->at) {
        refuse(OFFER_EXPIRED);
    }
    if (!selected.is_array() || selected.empty()) refuse(ONLY_PROPOSED);
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& key : selected) {
        // A key sent twice is refused along with unknown ones, because insert() reports false for
        // the second. The list used from here on holds distinct keys of the offer.
        if (!key.is_string() || !offer->changes.contains(key.get<std::string>()) || !seen.insert(key.get<std::string>()).second) {
            refuse(ONLY_PROPOSED);
        }
        keys.push_back(key.get<std::string>());
    }
    const auto active = active_record();
    if ((active ? *active : Json()) != offer->record || running()) refuse(RECORDS_CHANGED);

    const std::string p = selected_file();
    bool existed = true;
    const std::string bytes = read_settings(p, existed);
    // The digest below cannot show this difference: an absent file reads as {} and so hashes like
    // a file with exactly that text.
    if (flags() && existed != offer->file_existed) refuse(EXISTENCE_CHANGED);
    if (!existed && !flags()) refuse(FILE_ABSENT);
    if (read_only(p)) refuse(existed ? READ_ONLY_APPLY : ROBLOX_NO_CREATE);
    if (p != offer->file) refuse(PROFILE_CHANGED);
    // The offer's values were computed from these bytes. If another program has written the file
    // since, the proposal no longer describes it.
    if (digest(bytes) != offer->hash) refuse(FILE_CHANGED);

    Json changes = Json::object();
    for (const auto& key : keys) changes[key] = offer->changes.at(key);
    if (flags()) roblox_graphics::validate_selection(changes, parse(bytes, game_));
    // The new content is built before anything is written, so a failure here needs no restoring.
    const std::string written = replace(bytes, game_, changes);

    std::string original = bytes;
    bool original_existed = existed;
    Json record_changes = changes;
    Json carried = Json::object();
    if (!offer->record.is_null()) {
        // The new record covers the old keys and the new ones over the same original; a key
        // restored or closed before takes the value it has now as its original.
        const Json& old = offer->record;
        original = *base64::decode(old.at("original").get_ref<const std::string&>());
        const Json stored = parse(original, game_);
        const Json current = parse(bytes, game_);
        const auto remaining = restore_selection::remaining_keys(old);
        Json rebase = Json::object();
        for (const auto& key : keys) {
            if (!current.contains(key) || !stored.contains(key)) continue;
            // A key still applied from the old record keeps its older original. Its present value
            // was put there by this program and must not be taken for the user's.
            if (std::find(remaining.begin(), remaining.end(), key) != remaining.end()) continue;
            // Say the original had A=1, A=3 was applied and then restored, and the user later set
            // A=5. Applying A=7 now makes A=5 the recorded original, so a later restore returns 5
            // and not 1.
            if (!equal(game_, current.at(key), stored.at(key), key)) rebase[key] = current.at(key);
        }
        if (!rebase.empty()) original = replace(original, game_, rebase);
        record_changes = old.at("changes");
        for (const auto& key : keys) record_changes[key] = changes.at(key);
        original_existed = old.value("original_file_existed", true);
        // A key applied again is active again, so it leaves the lists of closed keys; otherwise a
        // later restore would pass over it. Keys not chosen now keep their place there.
        for (const char* list : {"restored_keys", "missing_keys"}) {
            if (!old.contains(list)) continue;
            Json left = Json::array();
            for (const auto& key : old.at(list)) {
                if (std::find(keys.begin(), keys.end(), key.get<std::string>()) == keys.end()) left.push_back(key);
            }
            carried[list] = left;
        }
    }

    // Called once before the journal is written and once more before the settings file is. Its
    // result is void, so it can stop the operation only by throwing.
    authorize();
    Json record{{"game", game_},
                {"id", offer->id},
                {"file", p},
                {"state", "prepared"},
                {"original", base64::encode(original)},
                {"original_hash", digest(original)},
                {"after_hash", digest(replace(original, game_, record_changes))},
                {"changes", record_changes},
                {"original_file_existed", original_existed}};
    for (const auto& [list, keys_left] : carried.items()) record[list] = keys_left;
    // This must come before the settings file is written. In the other order, an interruption
    // could leave changed values with no record of the originals.
    write_journal(record);
    journal_file().checkpoint(journal::step::prepared);
    authorize();

    bool still = true;
    const std::string again = read_settings(p, still);
    // Closes most of the gap since the first read: the game may have started or saved its settings
    // meanwhile. Refusing here leaves the settings file alone, with the prepared record still in
    // the journal.
    if (running() || still != existed || again != bytes) refuse(CHANGED_AFTER_JOURNAL);

    auto& fs = platform_.fs();
    if (flags()) {
        // The version folder is still the installed one; its ClientSettings folder is made here,
        // one level, after the journal holds the original.
        const std::string settings = fs_path::parent(p);
        const std::string version = fs_path::parent(settings);
        try {
            storage::validate_chain(fs, version);
        } catch (const FsError& e) {
            // An update took the version folder away after the journal was written.
            if (e.code() == FsErrc::not_found) refuse(ROBLOX_VERSION_CHANGED);
            throw;
        }
        const auto exe = fs.stat_nofollow(fs_path::join(version, ROBLOX_PLAYER));
        if (!exe.exists || exe.is_directory || exe.is_reparse()) refuse(ROBLOX_VERSION_CHANGED);
        if (!fs.stat_nofollow(settings).exists) fs.create_directories(settings);
        storage::validate_chain(fs, settings);
    }
    // For a file yet to be created the chain can only be checked as far as its folder; the file
    // itself is checked once it has been written.
    storage::validate_chain(fs, existed ? p : fs_path::parent(p));
    storage::atomic_write_bytes(platform_, p, written);
    storage::validate_chain(fs, p);
    journal_file().checkpoint(journal::step::renamed);

    bool back_exists = true;
    const std::string back = read_settings(p, back_exists);
    // The exact bytes are compared first, then the content is parsed and each chosen key compared.
    // The first shows that the write arrived, the second that the game's format still yields the
    // intended values.
    if (!back_exists || back != written) refuse(WRITE_UNCONFIRMED);
    Json read_back;
    try {
        read_back = parse(back, game_);
    } catch (const AdjustmentError&) {
        refuse(READ_BACK_FAILED);
    }
    for (const auto& key : keys) {
        if (!read_back.contains(key) || !equal(game_, read_back.at(key), changes.at(key), key)) refuse(READ_BACK_FAILED);
    }
    journal_file().checkpoint("before_applied");
    // The state changes only after the read-back. If this second journal write fails, the record
    // stays prepared, which still counts as active and can be restored.
    record["state"] = "applied";
    write_journal(record);
    // An offer is used once; the next apply needs a new analysis.
    offer.reset();

    Json rows = Json::array();
    for (const auto& key : keys) {
        const std::string value = changes.at(key).get<std::string>();
        std::string message(VALUE_DONE);
        if (key == "FrameRateLimit") {
            message = equal(game_, Json("0"), Json(value), key) ? std::string(NO_LIMIT_DONE)
                                                                : "Teto confirmado neste arquivo: " + value + " FPS.";
        }
        rows.push_back(row(key_title(key), "done", message));
    }
    return rows;
}

// ---- restore ----

Json GameIniOptions::restore(const Json& selected, bool override_conflicts, const std::optional<std::string>& expected_hash) {
    // Turns refusals and file errors into a single failed row, so callers receive rows in these
    // cases too. Other exceptions pass through.
    try {
        return restore_steps(selected, override_conflicts, expected_hash);
    } catch (const UserError& e) {
        return Json::array({row(title(), "failed", e.what())});
    } catch (const FsError& e) {
        return Json::array({row(title(), "failed", e.what())});
    }
}

// Sorts each selected key by its current, applied and original values, writes the originals back
// into the file as it is now, and then closes the handled keys in the journal. Options outside the
// record keep the values they have at present. Without an active record there is nothing to do and
// the result is empty.
Json GameIniOptions::restore_steps(const Json& selected, bool override_conflicts,
                                   const std::optional<std::string>& expected_hash) {
    const auto found = read();
    if (!found || !active_state(*found)) return Json::array();
    const Json& record = *found;
    if (running()) refuse("Feche " + title() + " e o launcher para restaurar.");
    const auto keys = restore_selection::selected_keys(record, selected);
    std::string p;
    if (flags()) {
        // A Roblox update replaces the version folder the record was made in: its keys are gone
        // with it and can only be closed, never recreated elsewhere.
        const std::string recorded = record.at("file").get<std::string>();
        if (version_folder_gone(recorded)) return close_missing(record);
        p = validate(recorded);
    } else {
        p = selected_file();
    }
    bool existed = true;
    const std::string bytes = read_settings(p, existed);
    if (!existed && !flags()) refuse(RESTORE_FILE_ABSENT);
    const Json current = parse(bytes, game_);
    const std::string original_bytes = *base64::decode(record.at("original").get_ref<const std::string&>());
    const Json original = parse(original_bytes, game_);
    // Overriding conflicts is tied to the content the user reviewed: the caller must send its
    // digest, and a file changed since then is refused.
    if (override_conflicts && (!expected_hash || *expected_hash != digest(bytes))) refuse(REVIEW_CHANGED);

    std::vector<std::string> safe, missing, conflicts;
    Json writes = Json::object();
    Json removals = Json::array();
    const Json& changes = record.at("changes");
    for (const auto& key : keys) {
        // With original 1 and applied 3, a current 1 needs no write, a current 3 is set back to 1,
        // and a current 5 is a conflict unless overridden. A key no longer in the file is closed
        // as missing and is not added again.
        if (!current.contains(key)) {
            missing.push_back(key);
        } else if (flags() && !original.contains(key)) {
            // A flag the program added goes away again while it holds what was applied.
            if (override_conflicts || equal(game_, current.at(key), changes.at(key), key)) {
                removals.push_back(key);
                safe.push_back(key);
            } else {
                conflicts.push_back(key);
            }
        } else if (!original.contains(key)) {
            missing.push_back(key);
        } else if (equal(game_, current.at(key), original.at(key), key)) {
            safe.push_back(key);
        } else if (override_conflicts || equal(game_, current.at(key), changes.at(key), key)) {
            writes[key] = original.at(key);
            safe.push_back(key);
        } else {
            conflicts.push_back(key);
        }
    }
    const bool touched = !writes.empty() || !removals.empty();
    // The replacement works on the present bytes and not on the stored original, so changes the
    // user made to other options survive. Removals are passed for flags alone.
    std::string written =
        touched ? game_ini_options::replace(bytes, game_, writes, flags() ? removals : Json()) : bytes;
    bool remove_file = false;
    if (flags() && touched) {
        const Json now = roblox_graphics::decode(written);
        // If the flags are now the same as in the original, the original bytes are written, which
        // brings back its formatting as well as its values.
        if (journal::same_value(roblox_graphics::decode(original_bytes), now)) written = original_bytes;
        // A file that did not exist before the first apply is removed once its last flag is gone.
        // If the user has added a flag of their own meanwhile, the file stays.
        if (!record.value("original_file_existed", true) && now.empty()) remove_file = true;
    }

    bool still = true;
    // The last check before writing: the result was computed from the earlier bytes, and writing
    // it over newer content would lose what changed.
    if (running() || read_settings(p, still) != bytes || still != existed) refuse(RESTORE_CHANGED);
    auto& fs = platform_.fs();
    if (remove_file) {
        storage::validate_chain(fs, p);
        fs.remove_nofollow(p);
    } else if (written != bytes) {
        storage::validate_chain(fs, existed ? p : fs_path::parent(p));
        storage::atomic_write_bytes(platform_, p, written);
    }
    bool after_exists = true;
    const std::string after = read_settings(p, after_exists);
    // If the file exists, it must not have been due for removal and must hold the expected bytes.
    // If it is absent, either it was removed here, or it was absent before and nothing had to be
    // written.
    if (after_exists ? (remove_file || after != written) : !(remove_file || (!existed && written == bytes))) {
        refuse(RESTORE_UNCONFIRMED);
    }
    // If the selection gave nothing but conflicts, the journal is left untouched and the keys stay
    // available for a review.
    const bool closes = !safe.empty() || !missing.empty();
    if (closes) journal_file().checkpoint(journal::step::closing);
    // The full record is archived before its keys are marked missing, so the original outlives the
    // closing of the record in the journal.
    if (!missing.empty()) {
        storage::validate_chain(fs, fs_path::parent(journal_));
        write_archive(record);
    }
    if (closes) {
        Json next = record;
        if (!safe.empty()) restore_selection::mark_restored(next, safe);
        if (!missing.empty()) restore_selection::mark_missing(next, missing);
        write_journal(next);
    }
    Json rows = Json::array();
    if (!safe.empty()) rows.push_back(row(title(), "done", RESTORED_SAFE));
    for (const auto& key : missing) rows.push_back(row(title() + " · " + key_title(key), "done", RESTORED_MISSING));
    for (const auto& key : conflicts) rows.push_back(row(title() + " · " + key_title(key), "failed", RESTORE_CONFLICT));
    return rows;
}

// Tells a version folder that was removed from one that merely cannot be reached. Only a not_found
// error on the folder gives true; other errors are thrown on, because true leads to the record
// being closed for good.
bool GameIniOptions::version_folder_gone(const std::string& file) {
    auto& fs = platform_.fs();
    const std::string version = fs_path::parent(fs_path::parent(file));
    const std::string versions = fs_path::parent(version);
    // The Roblox folder's own place must answer first: a drive or profile that is not there now
    // says nothing of the version folder, and keeps the record.
    storage::validate_chain(fs, fs_path::parent(fs_path::parent(versions)));
    try {
        storage::validate_chain(fs, version);
    } catch (const FsError& e) {
        if (e.code() == FsErrc::not_found) return true;
        throw;
    }
    return false;
}

// Closes the remaining keys of a record whose version folder is gone, regardless of which keys
// were selected. The settings file is not touched. The archive is written before the journal, so a
// failure between the two leaves the record active and the call can be repeated.
Json GameIniOptions::close_missing(const Json& record) {
    const std::vector<std::string> keys = restore_selection::remaining_keys(record);
    journal_file().checkpoint(journal::step::closing);
    storage::validate_chain(platform_.fs(), fs_path::parent(journal_));
    write_archive(record);
    Json next = record;
    restore_selection::mark_missing(next, keys);
    write_journal(next);
    Json rows = Json::array();
    for (const auto& key : keys) rows.push_back(row(title() + " · " + key_title(key), "done", RESTORED_MISSING));
    return rows;
}

}  // namespace velqora::services::game_ini_options
