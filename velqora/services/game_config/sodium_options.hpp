#pragma once
// SodiumOptions, the settings adapter of the Sodium rendering mod's config/sodium-options.json in
// the selected Minecraft Java folder. It acts only for the Sodium versions it knows, recognised
// from the fabric.mod.json entry of the JARs in the folder's mods directory (read as archives,
// never run, nothing written there), and changes a small allow-listed set of options behind a
// one-object journal that holds the whole original file.
//
// It rides on the Minecraft options adapter: its folder and its process check are Minecraft's,
// and its apply pins that folder (the Minecraft location file) before its journal is written, so a
// folder discovered later cannot leave the record pointing at a folder that is no longer the
// current one. It differs from the INI adapter where the mod does: the file is found, never
// chosen, and never created; no analysis while a record is pending; the same Sodium JAR must
// still be there at apply; an option deleted after the apply is a conflict, never "missing". It
// holds no lock: every changing call reaches it under the bridge's action lock. The metadata
// cache is the process's one and serialises its own access.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::sodium_options {

inline constexpr std::string_view JOURNAL_FILE = "sodium_options.json";
inline constexpr std::string_view SETTINGS_FILE = "sodium-options.json";
inline constexpr std::string_view METADATA_ENTRY = "fabric.mod.json";
inline constexpr std::size_t MAX_JOURNAL_BYTES = 150000;
inline constexpr std::size_t MAX_FILE_BYTES = 65536;
inline constexpr std::size_t MAX_JAR_BYTES = 16777216;
inline constexpr std::size_t MAX_ARCHIVE_ENTRIES = 12000;
inline constexpr std::size_t MAX_METADATA_BYTES = 65536;
// What is inflated of the metadata entry: one byte past its bound tells a size that lied.
inline constexpr std::size_t METADATA_READ_BYTES = 65537;
inline constexpr std::size_t MAX_MOD_ENTRIES = 200;
inline constexpr double CACHED_SECONDS = 0.8;
inline constexpr std::size_t MAX_TEXT_CHARACTERS = 120;
inline constexpr std::size_t CACHE_ENTRIES = 400;
inline constexpr double OFFER_SECONDS = 300.0;
inline constexpr std::string_view TITLE = "Configurações do Sodium";

// One option: its key ("group.name", a core key lives in "performance"), title, description, and
// its allowed values: the three quality names when `texts` is set, else the two booleans.
struct Field {
    std::string_view key;
    std::string_view title;
    std::string_view description;
    bool texts = false;
    std::string_view target_text = {};
    bool target_bool = true;

    Json target() const { return texts ? Json(std::string(target_text)) : Json(target_bool); }
    // Same JSON type as an allowed value and equal to it: "fast" and 1 never count.
    bool allows(const Json& value) const;
};

inline constexpr std::array<Field, 4> FIELDS = {{
    {"animate_only_visible_textures", "Sodium · animar somente texturas visíveis",
     "Pode alterar animações de texturas personalizadas."},
    {"use_entity_culling", "Sodium · ocultar entidades fora da visão", "Evita desenhar entidades que não aparecem na tela."},
    {"use_fog_occlusion", "Sodium · ocultar terreno atrás da névoa", "Evita desenhar terreno oculto pela névoa."},
    {"use_block_face_culling", "Sodium · ocultar faces de blocos",
     "Evita desenhar faces ocultas. Confira seus blocos personalizados."},
}};

inline constexpr std::array<Field, 5> EXTRA_FIELDS = {{
    {"quality.weather_quality", "Sodium · simplificar chuva e neve",
     "Reduz a qualidade visual do clima sem alterar as regras de chuva e neve.", true, "FAST"},
    {"quality.leaves_quality", "Sodium · usar folhas simples",
     "Folhas ficam mais opacas. Pode reduzir trabalho de desenho; confira seus pacotes de recursos.", true, "FAST"},
    {"quality.enable_vignette", "Sodium · desligar vinheta",
     "Retira o escurecimento das bordas da tela; preferência visual, sem ganho de FPS medido.", false, {}, false},
    {"advanced.enable_memory_tracing", "Sodium · desligar rastreamento de memória",
     "Retira instrumentação de depuração de memória se tiver sido ativada. Preserve se está investigando uma falha.",
     false, {}, false},
    {"performance.always_defer_chunk_updates_v2", "Sodium · adiar atualizações de chunks",
     "Pode suavizar atualizações ao adiar o desenho de mudanças nos blocos; mudanças podem aparecer mais tarde.", false,
     {}, true},
}};

// Both tables, core first: the nine keys every row and count takes its title from.
inline constexpr std::array<Field, 9> ALL_FIELDS = {FIELDS[0],       FIELDS[1],       FIELDS[2],
                                                    FIELDS[3],       EXTRA_FIELDS[0], EXTRA_FIELDS[1],
                                                    EXTRA_FIELDS[2], EXTRA_FIELDS[3], EXTRA_FIELDS[4]};

// The field of one of the nine keys, or null.
const Field* field(std::string_view key);
// (group, name): a core key's group is "performance"; an extra key splits at its first dot.
std::pair<std::string, std::string> field_path(std::string_view key);
// Key → value for each of the nine keys whose group is an object in `obj` (null when the name is
// absent from it), in table order.
Json values_of(const Json& obj);
// "modern", "legacy_0613" or nothing for a mod record.
std::optional<std::string> supported(const Json& mod);
// SHA-256 hex of the bytes.
std::string sha(std::string_view data);
// The settings file's object after the strict checks; AdjustmentError with the file's sentence.
Json decode(std::string_view data);
// The file with `changes` (key → allowed value, keys existing in their groups) written in, the
// whole object serialised again (two-space indent, non-ASCII as itself, key order kept, one final
// newline); AdjustmentError when a change is refused or the result has no JSON form.
std::string replace(std::string_view data, const Json& changes);

// The mod records of `<root>/mods` (`mods`, `skipped`, `limited`). With `cached`, a time budget
// bounds the walk and the process's metadata cache is read and filled. The path guard's refusal on
// the mods folder and a folder that cannot be listed pass to the caller; a JAR that cannot be read
// only counts in `skipped`.
Json inventory(platform::Platform& platform, const std::string& root, bool cached = false);
// Empties the process's metadata cache (a benchmark's cold run); its entries now.
void clear_metadata_cache();
std::size_t metadata_cache_size();

struct Offer {
    std::string id;
    double at = 0.0;  // monotonic seconds
    std::string hash;
    Json changes = Json::object();  // key → target, core keys first, each table in its order
    Json mod;                       // the Sodium record at analysis time
};

struct SodiumConfig {
    std::string journal;
    // The selected Minecraft folder; may raise (the Minecraft adapter's root_folder).
    std::function<std::string()> root;
    // Whether Minecraft or another Java program runs; may raise (the Minecraft adapter's probe).
    std::function<bool()> running;
    // Keeps the folder as the selected one before the journal names it (the Minecraft adapter's
    // pin_root); nothing when empty.
    std::function<void(const std::string&)> pin;
};

class SodiumOptions {
public:
    SodiumOptions(platform::Platform& platform, SodiumConfig config);

    const std::string& path() const { return journal_path_; }
    std::optional<Offer> offer;
    // The running probe, open to the restoration owner.
    std::function<bool()> running;

    // <root>/config/sodium-options.json after the path guard and its checks.
    std::string file();
    // The validated record, or nothing; AdjustmentError "Backup Sodium inválido; ..." otherwise.
    std::optional<Json> read();
    // Zero or one pending row {id, name, title, state, before_label}.
    Json pending();

    // {mods, skipped, limited, supported, checked, rows, message[, version, id]}; rows' ids are
    // "sodium_" + key.
    Json analyze();
    const Offer& preflight(const Json& token, const Json& consent);
    // Result rows; `selected` null or a list of the offer's keys (without the "sodium_" prefix).
    Json apply(const Json& token, const Json& consent, const std::function<void()>& authorize = {},
               const Json& selected = nullptr);
    // {state: "unregistered" | "saved" | "changed", changed: [titles]}; read failures propagate.
    Json verify_saved();
    // Result rows; never raises.
    Json restore(const Json& selected = nullptr, bool override_conflicts = false,
                 const std::optional<std::string>& expected_hash = std::nullopt);

    // The title of one of the nine keys, or "Preferência registrada: " and the key.
    static std::string key_title(const std::string& key);

private:
    std::string root_folder();
    std::string read_file(const std::string& file);
    void write_record(const Json& record);
    bool same_installation(const std::string& root, const Json& mod);

    platform::Platform& platform_;
    std::string journal_path_;
    std::function<std::string()> root_;
    std::function<void(const std::string&)> pin_;
    journal::Schema schema_;
};

}  // namespace velqora::services::sodium_options
