/*
 * Proposes, writes, checks and undoes changes to Sodium's settings file in a Minecraft folder,
 * each stage relying on what the one before left behind. analyze reads the mods folder and the
 * file and leaves an offer in memory; apply needs that offer's id, stores the whole original in a
 * one-record journal, and only then writes. restore and verify_saved start from that journal
 * instead. decode and replace handle the file's JSON for all of them and for the journal's own
 * checks. The metadata cache is shared by the whole process and used under its lock.
 */
#include "velqora/services/game_config/sodium_options.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "velqora/base/base64.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/json_file.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/zip_archive.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/services/game_config/settings_restore.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::sodium_options {

namespace {

namespace path = platform::path;
using platform::FsErrc;
using platform::FsError;

// The settings file.
constexpr std::string_view TOO_LARGE = "Configuração Sodium grande demais; preservada.";
constexpr std::string_view JSON_UNRECOGNISED = "JSON do Sodium não reconhecido; preservado.";
constexpr std::string_view SCHEMA_UNRECOGNISED = "Esquema Sodium não reconhecido; preservado.";
constexpr std::string_view CHANGE_INVALID = "Alteração Sodium inválida.";
constexpr std::string_view OPTION_INVALID = "Opção Sodium ausente ou inválida; preservada.";
constexpr std::string_view UNAVAILABLE = "Configuração Sodium indisponível; preservada.";
// The journal.
constexpr std::string_view BACKUP_INVALID = "Backup Sodium inválido; preserve os dados de recuperação.";
constexpr std::string_view RECORD_UNWRITTEN = "Não foi possível gravar o registro. Confira Restauração; não repita a operação.";
// The analysis.
constexpr std::string_view PENDING_ANALYSIS = "Há opções Sodium pendentes. Restaure antes de analisar outra proposta.";
constexpr std::string_view NOT_ONE_SODIUM =
    "Sodium ausente, duplicado ou inventário incompleto; configuração preservada.";
constexpr std::string_view UNKNOWN_VERSION_AFTER = " identificado; versão ainda sem adaptador validado. Arquivo preservado.";
constexpr std::string_view RECOGNISED_AFTER = " reconhecido por metadados. Revise as opções desta versão.";
constexpr std::string_view ALREADY_SET = "Sodium reconhecido: opções compatíveis já ajustadas.";
// The pre-check and the write.
constexpr std::string_view OFFER_INVALID = "Proposta Sodium inválida ou expirada; analise novamente.";
constexpr std::string_view CLOSE_GAME = "Feche o jogo/Java e confira a restauração do Sodium.";
constexpr std::string_view FILE_CHANGED = "Arquivo Sodium mudou. Analise novamente.";
constexpr std::string_view INSTALLATION_CHANGED = "Instalação Sodium mudou. Analise novamente.";
constexpr std::string_view SELECTION_INVALID = "Seleção Sodium inválida.";
constexpr std::string_view CHANGED_AFTER_JOURNAL = "Jogo aberto ou arquivo Sodium alterado. Confira Restauração.";
constexpr std::string_view INSTALLATION_CHANGED_AFTER = "Instalação Sodium mudou. Confira Restauração.";
constexpr std::string_view WRITE_UNCONFIRMED = "Gravação Sodium não confirmada. Confira Restauração.";
constexpr std::string_view SAVED = "Opção Sodium salva. Confira na próxima abertura.";
// The restoration.
constexpr std::string_view CLOSE_BEFORE_RESTORE = "Feche o Minecraft e outros aplicativos Java para restaurar o Sodium.";
constexpr std::string_view REVIEW_CHANGED = "Revisão mudou; arquivo preservado.";
constexpr std::string_view CHANGED_DURING_RESTORE = "Sodium mudou durante a restauração. Tente com o jogo fechado.";
constexpr std::string_view RESTORE_UNCONFIRMED = "Restauração Sodium não confirmada.";
constexpr std::string_view RESTORED = "Opções sem conflito restauradas; demais preservadas.";
constexpr std::string_view CONFLICT = "Opção alterada; use Revisar conflitos.";

constexpr std::array<std::string_view, 3> QUALITIES = {"DEFAULT", "FANCY", "FAST"};

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

Json row(const std::string& title, std::string_view status, std::string_view message) {
    return Json{{"title", title}, {"status", status}, {"message", message}};
}

// [a-z][a-z0-9_-]{1,63}
bool mod_id(std::string_view id) {
    if (id.size() < 2 || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A missing, non-string or overlong member gives nothing; the length is counted in characters, not
// bytes.
std::optional<std::string> bounded_text(const Json& object, const char* key) {
    const auto at = object.find(key);
    if (at == object.end() || !at->is_string() || text::characters(at->get_ref<const std::string&>()) > MAX_TEXT_CHARACTERS) {
        return std::nullopt;
    }
    return at->get<std::string>();
}

// The mod record of one JAR's bytes; any failure raises.
Json read_mod(std::string_view jar, const std::string& file, std::uint64_t size, std::int64_t mtime) {
    const auto entries = zip_archive::entries(jar, MAX_ARCHIVE_ENTRIES);
    const zip_archive::Entry* metadata = nullptr;
    // The walk goes on after the first hit, because a JAR with two metadata entries is refused
    // rather than read by whichever comes first.
    for (const auto& e : entries) {
        if (e.name != METADATA_ENTRY) continue;
        if (metadata != nullptr) throw zip_archive::ArchiveError("zip: two metadata entries");
        metadata = &e;
    }
    if (metadata == nullptr) throw zip_archive::ArchiveError("zip: no metadata entry at the root");
    // The size the archive declares is checked before the entry is unpacked, and the read below
    // has a limit of its own.
    if (metadata->size > MAX_METADATA_BYTES || metadata->encrypted()) {
        throw zip_archive::ArchiveError("zip: metadata entry too large or encrypted");
    }
    const std::string content = zip_archive::read(jar, *metadata, METADATA_READ_BYTES);
    const Json doc = jsonutil::parse(content, {.max_bytes = METADATA_READ_BYTES});
    if (!doc.is_object()) throw zip_archive::ArchiveError("metadata: not an object");
    const auto id = doc.find("id");
    if (id == doc.end() || !id->is_string() || !mod_id(id->get_ref<const std::string&>())) {
        throw zip_archive::ArchiveError("metadata: bad id");
    }
    const auto version = bounded_text(doc, "version");
    if (!version) throw zip_archive::ArchiveError("metadata: bad version");
    // Stays null when the JAR gives no single text range; supported then needs a version that
    // carries its own +mc suffix.
    Json minecraft = nullptr;
    if (const auto depends = doc.find("depends"); depends != doc.end() && depends->is_object()) {
        if (auto range = bounded_text(*depends, "minecraft")) minecraft = *range;
    }
    const auto name = doc.find("name");
    const std::string shown = name != doc.end() && name->is_string() ? name->get<std::string>() : id->get<std::string>();
    // file, size and mtime identify this JAR later: same_installation compares just these three
    // with a new inventory.
    return Json{{"minecraft", minecraft},
                {"id", *id},
                {"version", *version},
                {"name", text::cut_characters(shown, MAX_TEXT_CHARACTERS)},
                {"file", file},
                {"size", size},
                {"mtime", mtime}};
}

// The process's one metadata cache: (path, size, modification time) → record.
struct MetadataCache {
    using Key = std::tuple<std::string, std::uint64_t, std::int64_t>;
    std::mutex lock;
    std::map<Key, Json> records;
};

// A function-local static is built once, at first use, even with several threads calling; its
// records are then reached under the lock.
MetadataCache& cache() {
    static MetadataCache instance;
    return instance;
}

// Returns a copy, so the caller holds no reference into the map once the lock is released and
// another thread may clear it.
std::optional<Json> cached_record(const MetadataCache::Key& key) {
    auto& c = cache();
    const std::lock_guard guard(c.lock);
    const auto at = c.records.find(key);
    if (at == c.records.end()) return std::nullopt;
    return at->second;
}

void keep_record(MetadataCache::Key key, const Json& record) {
    auto& c = cache();
    const std::lock_guard guard(c.lock);
    // Emptied whole when full: no order of use to keep, and a walk of 200 JARs refills it.
    if (c.records.size() >= CACHE_ENTRIES) c.records.clear();
    c.records.insert_or_assign(std::move(key), record);
}

// The nine keys' current values in a decoded file, absent for a missing group or name.
std::optional<Json> value_in(const Json& values, const std::string& key) {
    const auto at = values.find(key);
    if (at == values.end() || at->is_null()) return std::nullopt;
    return *at;
}

std::string label_of(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// A record in state prepared counts as pending too, since the file may or may not have been
// written when the operation stopped.
bool pending_state(const Json& record) { return record.value("state", "") != "restored"; }

// The record's own checks that need nothing but the record.
void check_record(const Json& record) {
    // Types are proved first, so the get_ref calls on these members cannot meet a non-string.
    for (const char* key : {"id", "root", "original", "original_hash", "after_hash"}) {
        const auto at = record.find(key);
        if (at == record.end() || !at->is_string()) refuse(BACKUP_INVALID);
    }
    const auto original = base64::decode(record.at("original").get_ref<const std::string&>());
    if (!original) refuse(BACKUP_INVALID);
    const auto changes = record.find("changes");
    if (changes == record.end() || !changes->is_object() || changes->empty()) refuse(BACKUP_INVALID);
    if (record.at("original_hash") != sha(*original)) refuse(BACKUP_INVALID);
    // The changes are replayed on the stored original and must give the recorded after_hash. This
    // ties the original, the changes and both hashes together, and it means that altering how
    // replace writes JSON makes records already on disk fail here.
    std::string replayed;
    try {
        (void)decode(*original);
        replayed = replace(*original, *changes);
    } catch (const AdjustmentError&) {
        refuse(BACKUP_INVALID);
    }
    if (record.at("after_hash") != sha(replayed)) refuse(BACKUP_INVALID);
    (void)restore_selection::remaining_keys(record);
}

journal::Schema journal_schema() {
    journal::Schema s;
    s.name = "sodium_options";
    s.form = journal::Form::object;
    s.max_bytes = MAX_JOURNAL_BYTES;
    s.states = {journal::State::prepared, journal::State::applied, journal::State::restored};
    s.finished = {journal::State::restored};
    s.check_record = [](const Json& record) {
        try {
            // Whatever AdjustmentError check_record raises, the journal reports the one backup
            // sentence.
            check_record(record);
        } catch (const AdjustmentError&) {
            refuse(BACKUP_INVALID);
        }
    };
    s.sentences = {std::string(BACKUP_INVALID), std::string(BACKUP_INVALID), std::string(BACKUP_INVALID),
                   std::string(BACKUP_INVALID), std::string(RECORD_UNWRITTEN)};
    return s;
}

}  // namespace

// ---- the module functions ----

bool Field::allows(const Json& value) const {
    // A field without texts takes only a JSON boolean, so the string "true" and the number 1 are
    // refused; one with texts takes the three names in exact upper case.
    if (!texts) return value.is_boolean();
    return value.is_string() &&
           std::find(QUALITIES.begin(), QUALITIES.end(), value.get_ref<const std::string&>()) != QUALITIES.end();
}

const Field* field(std::string_view key) {
    for (const auto& f : ALL_FIELDS) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

// Splits at the first dot: "a.b" is member b of group a, while a key without a dot, such as "b",
// lies in performance.
std::pair<std::string, std::string> field_path(std::string_view key) {
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return {"performance", std::string(key)};
    return {std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

// A group that is absent leaves its keys out, and a name absent from a present group becomes null;
// value_in treats both as no value.
Json values_of(const Json& obj) {
    Json out = Json::object();
    if (!obj.is_object()) return out;
    for (const auto& f : ALL_FIELDS) {
        const auto [group, name] = field_path(f.key);
        const auto g = obj.find(group);
        if (g == obj.end() || !g->is_object()) continue;
        const auto v = g->find(name);
        out[std::string(f.key)] = v == g->end() ? Json(nullptr) : *v;
    }
    return out;
}

std::optional<std::string> supported(const Json& mod) {
    if (!mod.is_object()) return std::nullopt;
    const std::string version = mod.value("version", Json()).is_string() ? mod.at("version").get<std::string>() : "";
    const Json minecraft = mod.value("minecraft", Json());
    // Ranges are compared as whole texts and not evaluated: "~26.2" matches, but ">=26.2" does
    // not.
    const auto one_of = [&](std::initializer_list<std::string_view> ranges) {
        if (!minecraft.is_string()) return false;
        const auto& m = minecraft.get_ref<const std::string&>();
        return std::any_of(ranges.begin(), ranges.end(), [&](std::string_view r) { return m == r; });
    };
    // A version with the game suffix is enough alone. Plain "0.9.2" also needs its range: with
    // "=26.2" it is modern, with "26.1" or null it is nothing.
    if (version == "0.9.2+mc26.2" || (version == "0.9.2" && one_of({"26.2", "=26.2", "~26.2"}))) return "modern";
    if (version == "0.6.13+mc1.21.1" || (version == "0.6.13" && one_of({"1.21.1", "=1.21.1", "~1.21.1"}))) {
        return "legacy_0613";
    }
    return std::nullopt;
}

std::string sha(std::string_view data) { return host::sha256_hex(data); }

// Refuses in three steps, size, JSON and shape, each with its own sentence. Only the FIELDS
// booleans are demanded; the remaining keys may be missing or hold another type here, and the
// callers decide on them.
Json decode(std::string_view data) {
    if (data.size() > MAX_FILE_BYTES) refuse(TOO_LARGE);
    Json obj;
    try {
        obj = jsonutil::parse(data, {.max_bytes = MAX_FILE_BYTES});
    } catch (const jsonutil::ParseError&) {
        refuse(JSON_UNRECOGNISED);
    }
    if (!obj.is_object()) refuse(SCHEMA_UNRECOGNISED);
    const auto performance = obj.find("performance");
    if (performance == obj.end() || !performance->is_object()) refuse(SCHEMA_UNRECOGNISED);
    for (const auto& f : FIELDS) {
        const auto at = performance->find(std::string(f.key));
        if (at == performance->end() || !at->is_boolean()) refuse(SCHEMA_UNRECOGNISED);
    }
    return obj;
}

std::string replace(std::string_view data, const Json& changes) {
    Json obj = decode(data);
    if (!changes.is_object()) refuse(CHANGE_INVALID);
    // All names are checked before the first assignment, which is what makes the unchecked
    // field(key)-> in the next loop valid.
    for (const auto& [key, value] : changes.items()) {
        if (field(key) == nullptr) refuse(CHANGE_INVALID);
    }
    for (const auto& [key, value] : changes.items()) {
        const auto [group, name] = field_path(key);
        const auto g = obj.find(group);
        // Only a member that already exists is overwritten, so a replacement never adds an option
        // that the file did not have.
        if (!field(key)->allows(value) || g == obj.end() || !g->is_object() || !g->contains(name)) refuse(OPTION_INVALID);
        (*g)[name] = value;
    }
    std::string out;
    try {
        // The whole object is written out anew, so the file's own spacing is not kept; restore
        // makes up for this by returning the original bytes when the values agree.
        out = jsonutil::dump_file(obj);
    } catch (const InternalError&) {
        // A number that parsed to infinity has no JSON form to write back.
        refuse(JSON_UNRECOGNISED);
    }
    (void)decode(out);
    // The result went through decode once more: the new formatting could push a file near the
    // limit past MAX_FILE_BYTES, and that ends in a refusal instead of a file this code could not
    // read back.
    return out;
}

// With `cached` true the walk has a time budget and reuses records; with false it reads each JAR
// again and has no deadline. `limited` means that entries may have been left out, so the mods
// listed are not the full set, while `skipped` counts JARs that were reached but could not be
// used.
Json inventory(platform::Platform& platform, const std::string& root, bool cached) {
    auto& fs = platform.fs();
    Json mods = Json::array();
    std::int64_t skipped = 0;
    bool limited = false;
    const auto result = [&] { return Json{{"mods", mods}, {"skipped", skipped}, {"limited", limited}}; };
    const std::string folder = path::join(root, "mods");
    // No mods folder is an ordinary empty inventory, neither limited nor skipped.
    if (!fs.stat_nofollow(folder).exists) return result();
    storage::validate_chain(fs, folder);
    // One more entry than the limit is requested, so a folder of exactly MAX_MOD_ENTRIES is
    // complete and one entry more shows as limited.
    const auto listing = fs.list(folder, MAX_MOD_ENTRIES + 1);
    if (listing.entries.size() > MAX_MOD_ENTRIES || listing.truncated) limited = true;
    auto& clock = platform.clock();
    const double deadline = clock.monotonic() + CACHED_SECONDS;
    const std::size_t count = std::min(listing.entries.size(), MAX_MOD_ENTRIES);
    for (std::size_t i = 0; i < count; ++i) {
        if (cached && clock.monotonic() > deadline) {
            limited = true;
            break;
        }
        const auto& entry = listing.entries[i];
        if (!text::fold_ascii(entry.name).ends_with(".jar")) continue;
        const std::string jar = path::join(folder, entry.name);
        try {
            storage::validate_chain(fs, jar);
            const auto st = fs.stat_nofollow(jar);
            if (!st.exists || st.is_directory || st.is_reparse() || st.size > MAX_JAR_BYTES) {
                ++skipped;
                continue;
            }
            // Size and modification time are part of the key, so a JAR that changed in either
            // misses the cache and is parsed again.
            MetadataCache::Key key{jar, st.size, st.modified_ns};
            if (cached) {
                if (auto record = cached_record(key)) {
                    mods.push_back(std::move(*record));
                    continue;
                }
            }
            Json record = read_mod(fs.read_file(jar, MAX_JAR_BYTES), entry.name, st.size, st.modified_ns);
            if (cached) keep_record(std::move(key), record);
            mods.push_back(std::move(record));
        } catch (const std::exception&) {
            // One damaged or unreadable JAR only raises the count; the rest of the folder is still
            // listed.
            ++skipped;
        }
    }
    return result();
}

void clear_metadata_cache() {
    auto& c = cache();
    const std::lock_guard guard(c.lock);
    c.records.clear();
}

std::size_t metadata_cache_size() {
    auto& c = cache();
    const std::lock_guard guard(c.lock);
    return c.records.size();
}

// ---- the adapter ----

SodiumOptions::SodiumOptions(platform::Platform& platform, SodiumConfig config)
    : running(std::move(config.running)),
      platform_(platform),
      journal_path_(std::move(config.journal)),
      root_(std::move(config.root)),
      pin_(std::move(config.pin)),
      schema_(journal_schema()) {}

std::string SodiumOptions::key_title(const std::string& key) {
    if (const Field* f = field(key)) return std::string(f->title);
    return "Preferência registrada: " + key;
}

// Asked again on each call, so the answer may change while a record is pending; read refuses a
// pending record whose root differs from it.
std::string SodiumOptions::root_folder() { return root_(); }

std::string SodiumOptions::file() {
    auto& fs = platform_.fs();
    const std::string target = path::join(path::join(root_folder(), "config"), SETTINGS_FILE);
    storage::validate_chain(fs, target);
    const auto st = fs.stat_nofollow(target);
    // The size is taken from the stat, so an oversized file is refused here before read_file opens
    // it.
    if (!st.exists || st.is_directory || st.is_reparse() || st.size > MAX_FILE_BYTES) refuse(UNAVAILABLE);
    return target;
}

std::string SodiumOptions::read_file(const std::string& target) {
    try {
        return platform_.fs().read_file(target, MAX_FILE_BYTES);
    } catch (const FsError& e) {
        // The file may have grown since file() looked at its size; that case gets the size
        // sentence, and other file errors go on to the caller.
        if (e.code() == FsErrc::too_large) refuse(TOO_LARGE);
        throw;
    }
}

std::optional<Json> SodiumOptions::read() {
    auto& fs = platform_.fs();
    if (!fs.stat_nofollow(journal_path_).exists) return std::nullopt;
    // The journal component's one-object form lets a repeated member stand; this record's own
    // form never has one, so the strict parse comes first.
    Json document;
    try {
        document = jsonutil::parse(fs.read_file(journal_path_, MAX_JOURNAL_BYTES), {.max_bytes = MAX_JOURNAL_BYTES});
    } catch (const std::exception&) {
        refuse(BACKUP_INVALID);
    }
    const journal::Records records = journal::parse(schema_, document);
    if (records.empty()) return std::nullopt;
    Json record = records[0].json();
    // A pending record belongs to one folder. If another folder were current, restore would put
    // this original's values into the wrong file, so a different root, or none that can be found,
    // is refused; a finished record is not compared.
    if (pending_state(record)) {
        std::string current;
        try {
            current = root_folder();
        } catch (const std::exception&) {
            refuse(BACKUP_INVALID);
        }
        if (record.at("root").get_ref<const std::string&>() != current) refuse(BACKUP_INVALID);
    }
    return record;
}

// The journal is written with this record alone. preflight refuses while one is pending, so a new
// operation can displace only a restored record.
void SodiumOptions::write_record(const Json& record) {
    journal::Journal journal(platform_, journal_path_, schema_);
    journal::Records records(schema_);
    records.append(record);
    journal.write(records);
}

Json SodiumOptions::pending() {
    const auto record = read();
    if (!record || !pending_state(*record)) return Json::array();
    return Json::array({Json{{"id", record->at("id")},
                             {"name", "sodium_options"},
                             {"title", TITLE},
                             {"state", record->at("state")},
                             {"before_label", "Opções originais salvas"}}});
}

// ---- the analysis ----

Json SodiumOptions::analyze() {
    // Dropped first: an early exit or throw below leaves no offer, and an id from an earlier
    // analysis can no longer be applied.
    offer.reset();
    if (!pending().empty()) refuse(PENDING_ANALYSIS);
    const std::string root = root_folder();
    const Json found = inventory(platform_, root, true);
    Json result{{"mods", found.at("mods")},      {"skipped", found.at("skipped")}, {"limited", found.at("limited")},
                {"supported", false},           {"checked", Json::array()},      {"rows", Json::array()},
                {"message", ""}};
    std::vector<const Json*> sodium;
    for (const auto& mod : found.at("mods")) {
        if (mod.at("id") == "sodium") sodium.push_back(&mod);
    }
    // A limited inventory might hide a second Sodium, so even a single one found is not enough
    // then.
    if (sodium.size() != 1 || found.at("limited") == true) {
        result["message"] = NOT_ONE_SODIUM;
        return result;
    }
    const Json mod = *sodium.front();
    const std::string version = mod.at("version").get<std::string>();
    const auto kind = supported(mod);
    if (!kind) {
        result["message"] = "Sodium " + version + std::string(UNKNOWN_VERSION_AFTER);
        return result;
    }
    std::string data;
    Json values;
    try {
        // An unusable file is a normal answer here: its sentence goes into the message, and
        // supported stays false.
        data = read_file(file());
        values = values_of(decode(data));
    } catch (const UserError& e) {
        result["message"] = e.what();
        return result;
    } catch (const FsError& e) {
        result["message"] = e.what();
        return result;
    }
    Offer made;
    made.id = platform_.random().token(24);
    made.at = platform_.clock().monotonic();
    // Hash of the raw bytes, so a file that merely changed its spacing also counts as changed in
    // preflight.
    made.hash = sha(data);
    made.mod = mod;
    Json checked = Json::array();
    for (const auto& f : FIELDS) {
        // decode has proved these booleans, so the get cannot fail. A key at false yields
        // changes[key] = true and a row from desativado to ativado; one at true is listed
        // unchanged.
        const bool on = values.at(std::string(f.key)).get<bool>();
        if (!on) made.changes[std::string(f.key)] = true;
        checked.push_back(Json{{"id", "sodium_" + std::string(f.key)},
                               {"title", f.title},
                               {"before", on ? "ativado" : "desativado"},
                               {"after", "ativado"},
                               {"changed", !on},
                               {"description", f.description}});
    }
    if (*kind == "legacy_0613") {
        for (const auto& f : EXTRA_FIELDS) {
            const auto current = value_in(values, std::string(f.key));
            // decode does not check these keys. A missing one, or a quality text such as "fancy"
            // outside the known names, is left out altogether instead of being overwritten.
            if (!current || !f.allows(*current)) continue;
            const Json target = f.target();
            const bool changed = *current != target;
            if (changed) made.changes[std::string(f.key)] = target;
            checked.push_back(Json{{"id", "sodium_" + std::string(f.key)},
                                   {"title", f.title},
                                   {"before", label_of(*current)},
                                   {"after", label_of(target)},
                                   {"changed", changed},
                                   {"description", f.description},
                                   {"optional", true}});
        }
    }
    Json rows = Json::array();
    for (const auto& r : checked) {
        if (r.at("changed") == true) rows.push_back(r);
    }
    // With nothing to change an offer is still stored; apply on it returns no rows and writes
    // nothing.
    const bool any = !made.changes.empty();
    result["supported"] = true;
    result["version"] = version;
    result["id"] = made.id;
    result["checked"] = std::move(checked);
    result["rows"] = std::move(rows);
    result["message"] = any ? "Sodium " + version + std::string(RECOGNISED_AFTER) : std::string(ALREADY_SET);
    offer = std::move(made);
    return result;
}

// ---- the write ----

bool SodiumOptions::same_installation(const std::string& root, const Json& mod) {
    // Uncached, so the JARs themselves are read again; a limited walk counts as a different
    // installation. The match is on name, size and modification time, not on content.
    const Json found = inventory(platform_, root, false);
    if (found.at("limited") == true) return false;
    std::vector<const Json*> sodium;
    for (const auto& m : found.at("mods")) {
        if (m.at("id") == "sodium") sodium.push_back(&m);
    }
    if (sodium.size() != 1) return false;
    const Json& now = *sodium.front();
    return now.at("file") == mod.at("file") && now.at("size") == mod.at("size") && now.at("mtime") == mod.at("mtime");
}

const Offer& SodiumOptions::preflight(const Json& token, const Json& consent) {
    const double now = platform_.clock().monotonic();
    // Consent must be the JSON value true. A time before offer->at is refused like an expired one,
    // as the age would be negative and pass the first comparison.
    if (!jsonutil::is_exactly_true(consent) || !offer || !token.is_string() || token.get<std::string>() != offer->id ||
        now - offer->at > OFFER_SECONDS || now < offer->at) {
        refuse(OFFER_INVALID);
    }
    // A refusal does not drop the offer, so the same token works after the game is closed, until
    // it expires.
    if (!pending().empty() || running()) refuse(CLOSE_GAME);
    if (sha(read_file(file())) != offer->hash) refuse(FILE_CHANGED);
    if (!same_installation(root_folder(), offer->mod)) refuse(INSTALLATION_CHANGED);
    // Refers to the member, so it is valid only until offer is reset or replaced.
    return *offer;
}

Json SodiumOptions::apply(const Json& token, const Json& consent, const std::function<void()>& authorize,
                          const Json& selected) {
    // 1.
    (void)preflight(token, consent);
    // 2.
    Json changes = Json::object();
    // Null takes the whole offer. In a list, an unknown key or the same key twice refuses
    // everything; an empty list ends below with no rows.
    if (selected.is_null()) {
        changes = offer->changes;
    } else {
        if (!selected.is_array()) refuse(SELECTION_INVALID);
        for (const auto& key : selected) {
            if (!key.is_string() || !offer->changes.contains(key.get<std::string>()) ||
                changes.contains(key.get<std::string>())) {
                refuse(SELECTION_INVALID);
            }
            changes[key.get<std::string>()] = offer->changes.at(key.get<std::string>());
        }
    }
    if (changes.empty()) return Json::array();
    // 3. The folder is pinned first, so that the record's root stays the current folder whatever
    // is discovered later; then the whole original is kept before the file is touched.
    if (authorize) authorize();
    const std::string folder = root_folder();
    const std::string target = file();
    const std::string bytes = read_file(target);
    const std::string written = replace(bytes, changes);
    if (pin_) pin_(folder);
    // Both hashes come from the bytes read just above, and after_hash from the same replace that
    // check_record replays; a hash of anything else here would make read refuse the record later.
    Json record{{"id", offer->id},
                {"root", folder},
                {"state", "prepared"},
                {"original", base64::encode(bytes)},
                {"original_hash", sha(bytes)},
                {"after_hash", sha(written)},
                {"changes", changes}};
    write_record(record);
    journal::Journal journal(platform_, journal_path_, schema_);
    journal.checkpoint(journal::step::prepared);
    // 4.
    if (authorize) authorize();
    // The write replaces the whole file, so a change made since it was read would be lost. On
    // refusal the record stays prepared and blocks a new analysis; if the keys still have their
    // original values, restore closes it without a write.
    if (running() || read_file(target) != bytes) refuse(CHANGED_AFTER_JOURNAL);
    if (!same_installation(folder, offer->mod)) refuse(INSTALLATION_CHANGED_AFTER);
    // 5.
    storage::validate_chain(platform_.fs(), target);
    storage::atomic_write_bytes(platform_, target, written);
    journal.checkpoint(journal::step::renamed);
    if (read_file(target) != written) refuse(WRITE_UNCONFIRMED);
    // 6.
    record["state"] = "applied";
    // Marked applied only after the read-back. A stop before this leaves state prepared, which
    // read and restore treat as pending in the same way.
    write_record(record);
    // One token serves one write; another needs a new analysis.
    offer.reset();
    Json rows = Json::array();
    for (const auto& [key, value] : changes.items()) rows.push_back(row(key_title(key), "done", SAVED));
    return rows;
}

// ---- the check of saved values ----

Json SodiumOptions::verify_saved() {
    const auto record = read();
    if (!record || !pending_state(*record)) return Json{{"state", "unregistered"}, {"changed", Json::array()}};
    const Json values = values_of(decode(read_file(file())));
    const Json& changes = record->at("changes");
    Json changed = Json::array();
    // Only keys still to be restored are compared, so one already put back does not show as
    // changed. A value that has disappeared does.
    for (const auto& key : restore_selection::remaining_keys(*record)) {
        const auto current = value_in(values, key);
        if (!current || !journal::same_value(changes.at(key), *current)) changed.push_back(key_title(key));
    }
    return Json{{"state", changed.empty() ? "saved" : "changed"}, {"changed", changed}};
}

// ---- restoration ----

Json SodiumOptions::restore(const Json& selected, bool override_conflicts, const std::optional<std::string>& expected_hash) {
    settings_restore::Adapter a;
    a.title = std::string(TITLE);
    a.sentences = {CLOSE_BEFORE_RESTORE, REVIEW_CHANGED, CHANGED_DURING_RESTORE, RESTORE_UNCONFIRMED, RESTORED};
    a.read_record = [this] { return read(); };
    a.running = running;
    a.file = [this] { return file(); };
    a.read = [this](const std::string& target) { return read_file(target); };
    a.values = [](std::string_view bytes) { return values_of(decode(bytes)); };
    a.equal = [](const std::string&, const Json& now, const Json& recorded) { return journal::same_value(recorded, now); };
    // Once every value is back the original bytes themselves return, formatting and all.
    a.replace = [](const std::string& bytes, const Json& writes, const std::string& original) {
        // Of two changed keys, restoring the first alone gives rewritten JSON, since the second
        // still differs; restoring the second makes all values equal and the original bytes
        // return. If another option has changed meanwhile, the values differ and the rewritten
        // text keeps it.
        const std::string written = replace(bytes, writes);
        return journal::same_value(decode(written), decode(original)) ? original : written;
    };
    a.closing = [this] { journal::Journal(platform_, journal_path_, schema_).checkpoint(journal::step::closing); };
    a.write_record = [this](const Json& next) { write_record(next); };
    a.conflict_row = [](const std::string& key) { return row(key_title(key), "failed", CONFLICT); };
    return settings_restore::restore(platform_, a, selected, override_conflicts, expected_hash);
}

}  // namespace velqora::services::sodium_options
