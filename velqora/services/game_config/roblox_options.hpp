#pragma once
// Roblox's saved preferences in GlobalBasicSettings_13.xml: the strict reader of the one structure
// the player writes (root `roblox` version 4 holding a single UserGameSettings item), the text
// rewrite that changes only the value inside each preference's one element, and RobloxOptions,
// the adapter that proposes up to four preferences by tier and goal and writes them under
// compare-and-swap behind a one-object journal that keeps the whole original file.
//
// Unlike the INI adapter: the file comes from a Roblox folder, a pending record refuses a new
// analysis, apply writes every offered change, and a preference absent on restore is a conflict.
// Whether Roblox runs (the player, its launcher and installer, and Studio) is asked before every
// write and by the games page.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::roblox_options {

// The lower-case process names that count as Roblox running.
inline constexpr std::array<std::string_view, 5> PROCESSES = {
    "robloxplayerbeta.exe", "robloxplayerlauncher.exe", "robloxplayerinstaller.exe", "robloxstudiobeta.exe", "roblox.exe"};
inline constexpr std::size_t MAX_PROCESSES = 2048;
inline constexpr std::string_view UNCONFIRMED = "Não foi possível conferir se o Roblox está fechado.";

inline constexpr std::size_t MAX_SIZE = 524288;
inline constexpr std::size_t MAX_ELEMENTS = 4096;
inline constexpr std::size_t MAX_DEPTH = 32;
inline constexpr std::size_t MAX_JOURNAL_BYTES = 2 * MAX_SIZE;
inline constexpr std::size_t MAX_LOCATION_BYTES = 8192;
inline constexpr double OFFER_SECONDS = 300.0;
inline constexpr std::string_view SETTINGS_FILE = "GlobalBasicSettings_13.xml";
inline constexpr std::string_view JOURNAL_FILE = "roblox_options.json";
inline constexpr std::string_view TITLE = "Configurações do Roblox";

// One preference: its name attribute, the element that holds it, and its row's title.
struct Field {
    std::string_view name;
    std::string_view element;
    std::string_view title;
};
inline constexpr std::array<Field, 4> FIELDS = {{
    {"SavedQualityLevel", "token", "Qualidade gráfica salva"},
    {"GraphicsOptimizationMode", "token", "Preferência gráfica"},
    {"FramerateCap", "int", "Limite de FPS"},
    {"Fullscreen", "bool", "Tela cheia"},
}};
const Field* field(std::string_view name);

// True while a Roblox process runs; AdjustmentError UNCONFIRMED when the process list could not
// be read whole.
bool running(platform::Platform& platform);

// Whether the value text is allowed for the preference.
bool allowed(std::string_view name, const Json& value);
// The label of an allowed value ("Automática", "3 de 10", "Padrão do Roblox", ...).
std::string label(std::string_view name, std::string_view value);

// One match of a preference's element pattern: the opening element, the value with the
// whitespace around it, the closing element, as offsets into the text.
struct Match {
    std::size_t open = 0;   // start of the opening element
    std::size_t value = 0;  // start of the value part
    std::size_t close = 0;  // start of the closing element
    std::size_t end = 0;    // one past the closing element
};
// Every non-overlapping match of the preference's element pattern in the text, in order.
std::vector<Match> matches(std::string_view text, const Field& field);

struct Parsed {
    std::string text;   // the decoded text, without the byte-order mark
    bool bom = false;   // the input began with one
    Json values = Json::object();  // name → value text of the preferences present, table order
};
// The file read strictly: AdjustmentError "Arquivo Roblox grande demais; preservado." or "XML
// Roblox não reconhecido ou com opções desconhecidas; arquivo preservado.".
Parsed parse(std::string_view data);
// The bytes with the values of `changes` (name → text) written into their elements; everything
// else stays. AdjustmentError "Proposta Roblox inválida." for a change the file cannot take.
std::string replace(std::string_view data, const Json& changes);

struct Offer {
    std::string id;
    double at = 0.0;  // monotonic seconds; the restore-point gate and the batch renew it
    std::string hash;
    Json changes = Json::object();  // name → target text, only those that differ
};

struct AdapterOptions {
    std::string journal;
    std::optional<std::string> file;  // a fixed settings file
    std::function<bool()> running;    // `running` when empty
};

class RobloxOptions {
public:
    RobloxOptions(platform::Platform& platform, AdapterOptions options);

    const std::string& journal_path() const { return journal_; }
    // roblox_options_location.json beside the journal.
    const std::string& location_path() const { return location_; }

    std::optional<std::string> file;
    std::optional<Offer> offer;
    std::function<bool()> running;

    // The settings file's path: the chosen file, the saved folder's, else the default folder's.
    std::string location();
    // The located file when it is a usable regular file, after the path guard.
    std::string usable_file();
    // Takes <folder>/GlobalBasicSettings_13.xml: {selected, folder, message}.
    Json select_folder(const Json& folder);
    // The validated journal record, or nothing.
    std::optional<Json> read();
    // Zero or one pending row {id, name, title, state, before_label}.
    Json pending();

    Json analyze(const Json& hardware, const Json& fullscreen, const Json& goal, const Json& limit_fps);
    Json apply(const Json& token, const Json& consent, const std::function<void()>& authorize = {});
    // Result rows; never raises for file or adapter errors.
    Json restore(const Json& selected = nullptr, bool override_conflicts = false,
                 const std::optional<std::string>& expected_hash = std::nullopt);

    static std::string key_title(const std::string& name);

private:
    std::optional<std::string> saved_folder();
    std::string read_settings(const std::string& path);
    void write_record(const Json& record);

    platform::Platform& platform_;
    std::string journal_;
    std::string location_;
    journal::Schema schema_;
};

}  // namespace velqora::services::roblox_options
