#pragma once
// GameIniOptions, the settings adapter of one game of the INI catalogue: it reads the game's file
// strictly through the format dispatch, proposes values for keys that already exist, keeps one
// offer, and on consent writes only the chosen keys under compare-and-swap behind a journal that
// holds the whole original file, written before the settings file is touched. Restoration goes
// key by key: a key goes back to its original only while it still holds the applied value; a
// changed key is a conflict, a vanished one is closed without being recreated.
//
// The adapter holds no lock: every changing call reaches it under the bridge's action lock, or
// from a restoration that runs when no other request is accepted.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::game_ini_options {

inline constexpr std::size_t MAX_JOURNAL_BYTES = 1500000;
inline constexpr std::size_t MAX_LOCATION_BYTES = 4096;
inline constexpr std::size_t MAX_RECORDED_PATH = 2048;
inline constexpr double OFFER_SECONDS = 300.0;
inline constexpr std::size_t MAX_PROBED_PROCESSES = 2049;
inline constexpr double PROBE_SECONDS = 2.0;

// The one offer an analysis leaves, lost with the process.
struct Offer {
    std::string id;
    double at = 0.0;  // monotonic seconds; callers renew it after a verified restore point
    std::string hash;
    std::string file;
    bool file_existed = true;
    Json changes = Json::object();  // key → target text, only keys whose target differs
    Json record;                    // the active record this offer extends, else null
};

struct AdapterOptions {
    std::string game;
    std::string journal;  // the journal file
    // An explicit settings file; while set it takes the place of the location file.
    std::optional<std::string> file;
    // Whether the game or one of its launchers runs; the adapter's own probe when empty.
    std::function<bool()> running;
    // Refuses (AdjustmentError) when the game's installation is not confirmed; none: no check.
    std::function<void()> installed;
    // The Riot limits file of VALORANT instead of the game's settings file.
    bool riot_fps = false;
};

class GameIniOptions {
public:
    // RefusalError "Jogo desconhecido." for an id outside the catalogue, "Formato de limite
    // inválido." for the Riot limits on any game but VALORANT.
    GameIniOptions(platform::Platform& platform, AdapterOptions options);

    const std::string& game() const { return game_; }
    bool riot_fps() const { return riot_fps_; }
    const std::string& journal_path() const { return journal_; }
    // The location file: the journal's name with its last suffix replaced by ".location.json".
    const std::string& location() const { return location_; }
    // The journal's title in NAMES.
    std::string title() const;

    // Callers may pin a file in memory, and read or renew the offer.
    std::optional<std::string> file;
    std::optional<Offer> offer;
    // Whichever running test applies; every user calls it.
    std::function<bool()> running;

    void ensure_installed() const;
    // The process probe over PROCESSES, bounded by MAX_PROBED_PROCESSES and PROBE_SECONDS.
    bool probe_running();
    // The absolute path of a recognised settings file of this game, or a refusal.
    std::string validate(const std::string& path);
    // The selected settings file path, or nothing.
    std::optional<std::string> location_file();
    // The validated selected settings file.
    std::string selected_file();
    // Records the validated file as this game's choice: {selected, file, message}. A detached copy
    // only holds it in memory.
    Json select(const std::string& path, const std::optional<std::string>& version_root = std::nullopt);
    // A copy for reading beside the live adapter: the same journal, location file, running probe
    // and installation hook, without the live offer or pinned file (read from nothing but this
    // object's construction), whose selections stay in memory; it writes no location file.
    GameIniOptions detached() const;
    // The version result of the game's installation.
    Json version_info();
    // The validated journal record, or nothing. Every call validates it completely.
    std::optional<Json> read();
    // Zero or one pending row {id, name, title, state}.
    Json pending();

    // The analysis object, or the review result of an active record; sets the offer. The
    // pixelated preset is Roblox's alone.
    Json analyze(const Json& hardware = Json::object(), const Json& preferences = nullptr, bool append = false,
                 const Json& pixelated_mode = false);
    // Writes the chosen keys of the offer; result rows.
    Json apply(const Json& token, const Json& selected, const Json& consent,
               const std::function<void()>& authorize = [] {});
    // Restores the chosen remaining keys (all when null); result rows, never a raised refusal.
    Json restore(const Json& selected = nullptr, bool override_conflicts = false,
                 const std::optional<std::string>& expected_hash = std::nullopt);

    // The title of a key of this game's row (a key outside it: "Preferência registrada: " + key).
    std::string key_title(const std::string& key) const;

private:
    std::string format_id() const { return game_; }
    // The Roblox fast-flag adapter: its file may be absent (read as "{}"), flags may be added and
    // removed, and its record follows its own version folder.
    bool flags() const { return game_ == "robloxflags"; }
    std::string validate_flag_file(const std::string& path);
    // The record's version folder, for its restoration: true when it is gone (so its keys can only
    // be closed), false when present; a folder that denies access or that the path guard refuses
    // raises, keeping the record pending.
    bool version_folder_gone(const std::string& file);
    Json close_missing(const Json& record);
    std::string file_name() const;
    bool file_name_fits(const std::string& name) const;
    [[noreturn]] void invalid_backup() const;
    // The journal is built on each use: the schema's checks hold no reference to this object, so a
    // copy of the adapter reads and writes on its own.
    journal::Journal journal_file() { return journal::Journal(platform_, journal_, schema_); }
    std::optional<Json> active_record();
    bool read_only(const std::string& path);
    // The file's bytes; an absent Roblox flag file reads as "{}", any other absent file as "".
    std::string read_settings(const std::string& path, bool& existed);
    Json restore_steps(const Json& selected, bool override_conflicts, const std::optional<std::string>& expected_hash);
    void write_journal(const Json& record);
    void write_archive(const Json& record);
    std::string label_of(const std::string& key, const Json& value, const char* otherwise) const;

    platform::Platform& platform_;
    std::string game_;
    std::string journal_;
    std::string location_;
    std::function<void()> installed_;
    bool riot_fps_ = false;
    journal::Schema schema_;
    // A detached copy: select() holds the file (and its version folder) here instead of writing.
    bool memory_only_ = false;
    std::optional<std::string> held_version_root_;
};

}  // namespace velqora::services::game_ini_options
