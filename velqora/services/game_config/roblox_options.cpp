/*
 * Reads preferences from the Roblox settings XML, proposes values by hardware tier and goal,
 * writes the accepted ones and restores them later. analyze leaves an offer with the file's hash
 * and the changes; apply accepts only that offer, while it is recent and the file is unchanged.
 * apply writes a journal record before the settings file and marks it applied after reading the
 * file back, and restore works from that same record. Until the record is restored, analyze, apply
 * and select_folder refuse. Values are edited as spans of the text, so everything outside them
 * stays as it was.
 */
#include "velqora/services/game_config/roblox_options.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "velqora/base/base64.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/xml.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/game_config/game_goals.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_config/proposal.hpp"
#include "velqora/services/game_config/settings_restore.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::roblox_options {

namespace {

namespace path = platform::path;
using platform::FsErrc;
using platform::FsError;

constexpr std::string_view TOO_LARGE = "Arquivo Roblox grande demais; preservado.";
constexpr std::string_view UNRECOGNISED = "XML Roblox não reconhecido ou com opções desconhecidas; arquivo preservado.";
constexpr std::string_view BAD_PROPOSAL = "Proposta Roblox inválida.";
constexpr std::string_view BAD_SAVED_FOLDER = "Pasta Roblox salva inválida; preserve os dados de recuperação.";
constexpr std::string_view OFF_WINDOWS = "Roblox disponível no Windows, na instalação do site oficial.";
constexpr std::string_view NOT_FOUND =
    "Configuração Roblox não encontrada. Abra uma experiência, feche o Roblox e analise novamente.";
constexpr std::string_view RESTORE_BEFORE_FOLDER = "Restaure o Roblox antes de escolher outra pasta.";
constexpr std::string_view CHOOSE_LOCAL = "Escolha uma pasta local do Roblox.";
constexpr std::string_view FOLDER_SELECTED = "Pasta reconhecida. Nenhuma preferência foi alterada.";
constexpr std::string_view BAD_FPS_CHOICE = "Escolha de FPS inválida.";
constexpr std::string_view BAD_FULLSCREEN_CHOICE = "Escolha de tela cheia inválida.";
constexpr std::string_view PENDING_ANALYSIS = "Restaure as preferências Roblox antes de preparar outra proposta.";
constexpr std::string_view WITH_CHANGES = "Confira a proposta antes de autorizar.";
constexpr std::string_view WITHOUT_CHANGES = "Estas preferências já estão no arquivo. Confira dentro do Roblox.";
constexpr std::string_view OFFER_INVALID = "Proposta Roblox inválida ou expirada. Analise novamente.";
constexpr std::string_view CLOSE_TO_APPLY = "Feche o Roblox, Studio e launcher antes de aplicar.";
constexpr std::string_view FILE_CHANGED = "Arquivo Roblox mudou; analise novamente.";
// This sentence and the next point to the restoration screen because a prepared record is already
// on disk when they are raised.
constexpr std::string_view CHANGED_AFTER_JOURNAL = "Roblox aberto ou arquivo alterado. Confira Restauração.";
constexpr std::string_view WRITE_UNCONFIRMED = "Gravação Roblox não confirmada. Confira Restauração.";
constexpr std::string_view APPLIED = "Preferência salva. Abra uma experiência para conferir.";
constexpr std::string_view CLOSE_TO_RESTORE = "Feche Roblox, Studio e launcher para restaurar.";
constexpr std::string_view REVIEW_CHANGED = "Revisão mudou; arquivo preservado.";
constexpr std::string_view CHANGED_DURING_RESTORE =
    "Roblox mudou durante a restauração. Tente novamente com o jogo fechado.";
constexpr std::string_view RESTORE_UNCONFIRMED = "Restauração Roblox não confirmada.";
constexpr std::string_view RESTORED = "Preferências sem conflito restauradas; demais preservadas.";
constexpr std::string_view CONFLICT = "Opção alterada ou ausente; use Revisar conflitos.";
constexpr std::string_view BACKUP_INVALID = "Backup Roblox inválido; preserve os dados de recuperação.";

constexpr std::string_view NOT_IDENTIFIED = "Não identificado";
constexpr std::string_view UNAVAILABLE = "Indisponível neste PC";
constexpr std::string_view KEPT_DESCRIPTION = "Preferência preservada na seleção atual.";
constexpr std::string_view ABSENT_DESCRIPTION =
    "Preferência não identificada no arquivo desta instalação; nenhum valor será criado.";
constexpr std::string_view QUALITY_DESCRIPTION =
    "Menos qualidade reduz efeitos e alcance visual. Compare na experiência que você joga.";
constexpr std::string_view RAISED_DESCRIPTION =
    "Qualidade visual mais alta pode reduzir FPS e aumentar uso de GPU. Compare a mesma experiência antes/depois.";
constexpr std::string_view MODE_DESCRIPTION = "Prioriza desempenho ou equilíbrio junto à qualidade manual.";
constexpr std::string_view CAP_DESCRIPTION =
    "É um teto, não uma previsão. Preserva limites explícitos menores e propõe um teto conservador conforme o "
    "hardware. Compare consumo e fluidez; o valor padrão do Roblox pode variar.";
constexpr std::string_view FULLSCREEN_DESCRIPTION = "Abre em tela cheia. Compare a fluidez; o overlay pode ficar oculto.";

constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

std::string digest(std::string_view bytes) { return host::sha256_hex(bytes); }

Json row(const std::string& title, std::string_view status, std::string_view message) {
    return Json{{"title", title}, {"status", status}, {"message", message}};
}

// Either slash may stand in either place, so "\\server", "//server" and mixed forms all count, as
// does the "\\?\" prefix.
bool network_path(std::string_view p) {
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

bool local_absolute(std::string_view p) { return path::is_windows_absolute(p) && !network_path(p); }

// The folder choice is kept beside the journal: "C:\data\roblox.json" gives
// "C:\data\roblox_location.json". A dot that belongs to a folder, as in "C:\a.b\journal", is not
// an extension, so nothing is cut there.
std::string location_of(const std::string& journal) {
    const std::size_t slash = journal.find_last_of("\\/");
    const std::size_t dot = journal.rfind('.');
    const std::string stem =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? journal : journal.substr(0, dot);
    return stem + "_location.json";
}

// ---- the element pattern ----

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && text::is_ascii_space(text[at])) ++at;
    return at;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The pattern anchored at `at` (a '<'): the end of the match, or nothing.
std::optional<Match> match_at(std::string_view text, std::size_t at, const Field& f) {
    // The span from value to close runs from just after '>' to just before "</", including white
    // space. In <int name="FramerateCap"> 60 </int> it covers " 60 ", so a replacement also drops
    // the padding.
    Match m;
    m.open = at;
    std::size_t i = at + 1;
    if (text.substr(i, f.element.size()) != f.element) return std::nullopt;
    i += f.element.size();
    const std::size_t spaced = skip_space(text, i);
    // At least one space must follow the element name; without this rule "<int" would also match
    // the start of a longer element name.
    if (spaced == i) return std::nullopt;
    i = spaced;
    // The name must be the first attribute, and the '>' test below makes it the only one. An
    // element written otherwise gives no match, and parse then refuses the file.
    if (text.substr(i, 5) != "name=") return std::nullopt;
    i += 5;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
    const char quote = text[i++];
    if (text.substr(i, f.name.size()) != f.name) return std::nullopt;
    i += f.name.size();
    // The same kind of quote must follow at once, so a longer name that merely starts with the
    // field's name is not taken for it.
    if (i >= text.size() || text[i] != quote) return std::nullopt;
    i = skip_space(text, i + 1);
    if (i >= text.size() || text[i] != '>') return std::nullopt;
    m.value = ++i;
    i = skip_space(text, i);
    if (f.element == "bool") {
        if (text.substr(i, 4) == "true") {
            i += 4;
        } else if (text.substr(i, 5) == "false") {
            i += 5;
        } else {
            return std::nullopt;
        }
    } else {
        if (i < text.size() && text[i] == '-') ++i;
        const std::size_t digits = i;
        while (i < text.size() && digit(text[i])) ++i;
        // A lone "-" or an empty element has no digits and is no match. The range is not tested
        // here; parse does that through allowed.
        if (i == digits) return std::nullopt;
    }
    i = skip_space(text, i);
    m.close = i;
    if (text.substr(i, 2) != "</") return std::nullopt;
    i += 2;
    if (text.substr(i, f.element.size()) != f.element) return std::nullopt;
    i = skip_space(text, i + f.element.size());
    if (i >= text.size() || text[i] != '>') return std::nullopt;
    m.end = i + 1;
    return m;
}

bool number_in(std::string_view v, int low, int high) {
    // At most three characters, which covers "-10" and "100" and keeps stoi far from overflow
    // before the range is tested.
    if (v.empty() || v.size() > 3) return false;
    const bool minus = v.front() == '-';
    const std::string_view digits = minus ? v.substr(1) : v;
    // A bare "-" is refused, and so is a leading zero: "05" is not read as 5.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
    if (!std::all_of(digits.begin(), digits.end(), digit)) return false;
    const int n = std::stoi(std::string(v));
    return n >= low && n <= high;
}

int number_of(const std::string& v) { return std::stoi(v); }

}  // namespace

const Field* field(std::string_view name) {
    for (const auto& f : FIELDS) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

bool running(platform::Platform& platform) {
    platform::Listing<platform::ProcessEntry> listing;
    try {
        // One entry more than the limit is requested, so a list that is exactly full can be told
        // from one that is too long.
        listing = platform.metrics().processes(MAX_PROCESSES + 1);
    } catch (const std::exception&) {
        // A failed listing must not count as "not running", because apply would then write under
        // an open game.
        throw AdjustmentError(std::string(UNCONFIRMED));
    }
    for (const auto& process : listing.entries) {
        // One hit settles the answer even when the list is incomplete, so this comes before the
        // test for a cut list.
        if (std::find(PROCESSES.begin(), PROCESSES.end(), text::fold_case(process.name)) != PROCESSES.end()) return true;
    }
    // A list cut short may have hidden the one that runs.
    if (listing.truncated || listing.entries.size() > MAX_PROCESSES) throw AdjustmentError(std::string(UNCONFIRMED));
    return false;
}

// The same table judges stored values in parse and new ones in replace. A file with FramerateCap
// 75 is therefore refused as a whole, not read with that entry left out.
bool allowed(std::string_view name, const Json& value) {
    if (!value.is_string()) return false;
    const std::string& v = value.get_ref<const std::string&>();
    if (name == "SavedQualityLevel") return number_in(v, 0, 10);
    if (name == "GraphicsOptimizationMode") return v == "0" || v == "1" || v == "2";
    if (name == "FramerateCap") return v == "-1" || v == "60" || v == "120" || v == "144" || v == "240";
    if (name == "Fullscreen") return v == "true" || v == "false";
    return false;
}

std::string label(std::string_view name, std::string_view value) {
    if (name == "SavedQualityLevel") return value == "0" ? std::string("Automática") : std::string(value) + " de 10";
    if (name == "GraphicsOptimizationMode") {
        if (value == "0") return "Desempenho";
        if (value == "1") return "Equilibrado";
        if (value == "2") return "Qualidade";
    }
    if (name == "FramerateCap") return value == "-1" ? std::string("Padrão do Roblox") : std::string(value) + " FPS (limite)";
    if (name == "Fullscreen") return value == "true" ? "ativada" : "desativada";
    return std::string(value);
}

std::vector<Match> matches(std::string_view text, const Field& f) {
    std::vector<Match> out;
    // The search text has no trailing space, so it can also stop at longer element names; match_at
    // sorts those out.
    const std::string opening = "<" + std::string(f.element);
    std::size_t at = 0;
    while ((at = text.find(opening, at)) != std::string_view::npos) {
        if (auto m = match_at(text, at, f)) {
            out.push_back(*m);
            // After a match the search resumes behind it, so spans never overlap. After a miss it
            // moves one character, so a later candidate is still seen.
            at = m->end;
        } else {
            ++at;
        }
    }
    return out;
}

Parsed parse(std::string_view data) {
    if (data.size() > MAX_SIZE) refuse(TOO_LARGE);
    Parsed out;
    // The mark is remembered so that replace can put it back. Offsets from matches refer to the
    // text without it.
    out.bom = data.starts_with(UTF8_MARK);
    const std::string_view body = out.bom ? data.substr(UTF8_MARK.size()) : data;
    if (!jsonutil::valid_utf8(body) || body.find('\0') != std::string_view::npos) refuse(UNRECOGNISED);
    // Refused before the parser sees the text: a declaration anywhere, and more elements or deeper
    // nesting than allowed (the reader's pre-scan counts them; Boost's parser recurses per level).
    if (xml::declares_document_type(body)) refuse(UNRECOGNISED);
    // The elements form one flat list in document order, and each element's end is the index just
    // past its last descendant.
    std::vector<xml::Element> elements;
    try {
        elements = xml::parse(body, {.max_elements = MAX_ELEMENTS, .max_depth = MAX_DEPTH});
    } catch (const xml::XmlError&) {
        refuse(UNRECOGNISED);
    }
    out.text = std::string(body);
    const auto& root = elements.front();
    const std::string* version = root.attribute("version");
    if (root.name != "roblox" || version == nullptr || *version != "4") refuse(UNRECOGNISED);

    // The direct children of an element.
    const auto children = [&](std::size_t parent) {
        std::vector<std::size_t> found;
        // Jumping from end to end skips grandchildren: if child 1 ends at 4, the next sibling is
        // looked for at 4, not at 2.
        for (std::size_t i = parent + 1; i < elements[parent].end; i = elements[i].end) found.push_back(i);
        return found;
    };
    std::optional<std::size_t> item;
    for (const std::size_t i : children(0)) {
        if (elements[i].name != "Item") continue;
        // With two Item elements it would be unclear which one holds the settings, so the file is
        // refused; the same holds for Properties below.
        if (item) refuse(UNRECOGNISED);
        item = i;
    }
    const std::string* item_class = item ? elements[*item].attribute("class") : nullptr;
    // No Item, an Item without a class and an Item of another class all end in this one refusal.
    if (item_class == nullptr || *item_class != "UserGameSettings") refuse(UNRECOGNISED);
    std::optional<std::size_t> properties;
    for (const std::size_t i : children(*item)) {
        if (elements[i].name != "Properties") continue;
        if (properties) refuse(UNRECOGNISED);
        properties = i;
    }
    if (!properties) refuse(UNRECOGNISED);

    // Matching by name alone, whatever the element type, makes a bool and an int with the same
    // name count as a duplicate.
    const auto named = [&](std::string_view name) {
        std::vector<std::size_t> found;
        for (const std::size_t i : children(*properties)) {
            const std::string* n = elements[i].attribute("name");
            if (n != nullptr && *n == name) found.push_back(i);
        }
        return found;
    };
    const auto overrides = named("SerializedOverrides");
    // This property may be missing, or present once with nothing but white space in it.
    if (overrides.size() > 1 || (overrides.size() == 1 && !text::trim_ascii(elements[overrides[0]].text).empty())) {
        refuse(UNRECOGNISED);
    }
    const auto max_quality = named("MaxQualityEnabled");
    // Missing is accepted here as well, but when present it must appear once and read "false".
    if (max_quality.size() > 1 || (max_quality.size() == 1 && text::trim_ascii(elements[max_quality[0]].text) != "false")) {
        refuse(UNRECOGNISED);
    }
    for (const auto& f : FIELDS) {
        const auto found = named(f.name);
        if (found.size() > 1) refuse(UNRECOGNISED);
        if (found.empty()) {
            // The other preferences may be missing, but this one is required: analyze converts it
            // to a number without first checking that it is there.
            if (f.name == "SavedQualityLevel") refuse(UNRECOGNISED);
            continue;
        }
        const auto& e = elements[found[0]];
        const std::string value = text::trim_ascii(e.text);
        // The element must have the expected type, hold no child elements (its end is the very
        // next index) and carry an allowed value.
        if (e.name != f.element || e.end != found[0] + 1 || !allowed(f.name, Json(value))) refuse(UNRECOGNISED);
        // The tree above validates the value, but replace edits the raw text, so both must point
        // to one place. A second lookalike, such as one inside an XML comment, would make the edit
        // ambiguous.
        if (matches(out.text, f).size() != 1) refuse(UNRECOGNISED);
        out.values[std::string(f.name)] = value;
    }
    return out;
}

std::string replace(std::string_view data, const Json& changes) {
    const Parsed parsed = parse(data);
    if (!changes.is_object()) refuse(BAD_PROPOSAL);
    for (const auto& [name, value] : changes.items()) {
        // A change may only overwrite a preference the file already has; no element is ever
        // created.
        if (!parsed.values.contains(name) || !allowed(name, value)) refuse(BAD_PROPOSAL);
    }
    std::string text = parsed.text;
    for (const auto& [name, value] : changes.items()) {
        // The position is searched again for each change because the previous edit may have
        // shifted it: "-1" to "240" adds one character. front() has an element because parse found
        // exactly one match for every value it returned.
        const Match m = matches(text, *field(name)).front();
        text = text.substr(0, m.value) + value.get<std::string>() + text.substr(m.close);
    }
    // The result, mark included, has to pass the same checks as any input before it is handed out.
    std::string out = parsed.bom ? std::string(UTF8_MARK) + text : text;
    (void)parse(out);
    return out;
}

// ---- the adapter ----

namespace {

void check_record(const Json& record) {
    const auto text_member = [&](const char* key) { return record.contains(key) && record.at(key).is_string(); };
    if (!text_member("id") || !text_member("file")) throw std::invalid_argument("record");
    const auto changes = record.find("changes");
    // An empty set of changes is not a valid record; apply returns before journaling in that case.
    if (changes == record.end() || !changes->is_object() || changes->empty()) throw std::invalid_argument("changes");
    const auto original = text_member("original") ? base64::decode(record.at("original").get_ref<const std::string&>())
                                                  : std::nullopt;
    if (!original) throw std::invalid_argument("original");
    (void)parse(*original);
    if (!text_member("original_hash") || record.at("original_hash") != digest(*original)) {
        throw std::invalid_argument("original_hash");
    }
    // The write is replayed from the original and must give the recorded hash. If the output of
    // replace ever changes for the same input, records already on disk will fail here.
    if (!text_member("after_hash") || record.at("after_hash") != digest(replace(*original, *changes))) {
        throw std::invalid_argument("after_hash");
    }
    (void)restore_selection::remaining_keys(record);
}

journal::Schema journal_schema() {
    journal::Schema s;
    s.name = "roblox_options";
    s.form = journal::Form::object;
    s.max_bytes = MAX_JOURNAL_BYTES;
    s.states = {journal::State::prepared, journal::State::applied, journal::State::restored};
    s.finished = {journal::State::restored};
    // Any failure, whether a wrong type, bad XML or a hash mismatch, becomes the one sentence that
    // asks the user to keep the recovery data.
    s.check_record = [](const Json& record) {
        try {
            check_record(record);
        } catch (const std::exception&) {
            refuse(BACKUP_INVALID);
        }
    };
    const std::string invalid(BACKUP_INVALID);
    s.sentences = {invalid, invalid, invalid, invalid, "Registro Roblox não gravado; confira Restauração."};
    return s;
}

// A record without a state counts as active, so it blocks new writes instead of being passed over
// as finished.
bool active_state(const Json& record) { return record.value("state", "") != "restored"; }

}  // namespace

// location_ is built from the member journal_, not from options.journal, which has been moved from
// by then. This needs journal_ to be declared before location_.
RobloxOptions::RobloxOptions(platform::Platform& platform, AdapterOptions options)
    : file(std::move(options.file)),
      running(std::move(options.running)),
      platform_(platform),
      journal_(std::move(options.journal)),
      location_(location_of(journal_)),
      schema_(journal_schema()) {
    // The default check captures this, so the function stays tied to this object's address. A
    // check supplied in the options takes its place.
    if (!running) running = [this] { return roblox_options::running(platform_); };
}

std::string RobloxOptions::key_title(const std::string& name) {
    if (const Field* f = field(name)) return std::string(f->title);
    return "Preferência registrada: " + name;
}

std::optional<std::string> RobloxOptions::saved_folder() {
    auto& fs = platform_.fs();
    std::string text;
    try {
        // Only a missing file means that no folder was chosen. An unreadable or damaged one is
        // refused, since falling back to the default folder could silently switch to another
        // settings file.
        if (!fs.stat_nofollow(location_).exists) return std::nullopt;
        text = fs.read_file(location_, MAX_LOCATION_BYTES);
    } catch (const FsError&) {
        refuse(BAD_SAVED_FOLDER);
    }
    Json saved;
    try {
        saved = jsonutil::parse(text, {.max_bytes = MAX_LOCATION_BYTES});
    } catch (const std::exception&) {
        refuse(BAD_SAVED_FOLDER);
    }
    const auto at = saved.is_object() ? saved.find("folder") : saved.end();
    // The folder is tested on every load, because the file on disk may no longer hold what
    // select_folder wrote.
    if (!saved.is_object() || at == saved.end() || !at->is_string() || !local_absolute(at->get_ref<const std::string&>())) {
        refuse(BAD_SAVED_FOLDER);
    }
    return at->get<std::string>();
}

std::string RobloxOptions::location() {
    // An explicit file wins over the saved folder, and the saved folder over the system's default.
    if (file) return *file;
    if (auto folder = saved_folder()) return path::join(*folder, SETTINGS_FILE);
    // The folder as the system names it: an elevated program must not take it from an environment
    // variable the user's session may set.
    const auto local = game_installations::system_folder(platform_, platform::KnownFolder::local_app_data);
    if (!local) refuse(OFF_WINDOWS);
    return path::join(path::join(*local, "Roblox"), SETTINGS_FILE);
}

std::string RobloxOptions::usable_file() {
    const std::string p = location();
    auto& fs = platform_.fs();
    platform::FileStat st;
    try {
        st = fs.stat_nofollow(p);
    } catch (const FsError&) {
        refuse(NOT_FOUND);
    }
    // A folder, a reparse point and an oversized file are all reported as not found, so callers
    // receive only a plain file within the limit.
    if (!st.exists || st.is_directory || st.is_reparse() || st.size > MAX_SIZE) refuse(NOT_FOUND);
    storage::validate_chain(fs, p);
    return p;
}

std::string RobloxOptions::read_settings(const std::string& p) {
    try {
        return platform_.fs().read_file(p, MAX_SIZE);
    } catch (const FsError& e) {
        // usable_file has already looked at the size, but the file can grow before it is read.
        // Other file errors pass through unchanged.
        if (e.code() == FsErrc::too_large) refuse(TOO_LARGE);
        throw;
    }
}

Json RobloxOptions::select_folder(const Json& given) {
    // An active record is tied to the current location: after a change of folder, read would find
    // a different path and reject the backup.
    if (!pending().empty()) refuse(RESTORE_BEFORE_FOLDER);
    if (!given.is_string() || !local_absolute(given.get_ref<const std::string&>())) refuse(CHOOSE_LOCAL);
    const std::string folder = given.get<std::string>();
    auto& fs = platform_.fs();
    try {
        storage::validate_chain(fs, folder);
    } catch (const FsError& e) {
        if (e.code() == FsErrc::not_found) refuse(NOT_FOUND);
        throw;
    }
    // file is borrowed for the trial so that usable_file looks at the candidate folder through the
    // normal route. It is put back on success and on failure; later calls find the new folder
    // through the saved location.
    const auto previous = file;
    try {
        file = path::join(folder, SETTINGS_FILE);
        (void)parse(read_settings(usable_file()));
        // The choice is saved only after the settings file in that folder has been read and
        // parsed.
        storage::atomic_write_json(platform_, location_, Json{{"folder", folder}});
    } catch (...) {
        file = previous;
        throw;
    }
    file = previous;
    // A standing offer carries the hash of the file in use before, so it is dropped with the
    // change of folder.
    offer.reset();
    return Json{{"selected", true}, {"folder", folder}, {"message", FOLDER_SELECTED}};
}

// ---- the journal ----

std::optional<Json> RobloxOptions::read() {
    auto& fs = platform_.fs();
    Json document;
    try {
        if (!fs.stat_nofollow(journal_).exists) return std::nullopt;
        document = jsonutil::parse(fs.read_file(journal_, MAX_JOURNAL_BYTES), {.max_bytes = MAX_JOURNAL_BYTES});
    } catch (const std::exception&) {
        refuse(BACKUP_INVALID);
    }
    journal::Records records = journal::parse(schema_, document);
    if (records.empty()) return std::nullopt;
    // One record is enough, because write_record stores exactly one.
    Json record = records[0].json();
    // The path is compared only while the record is active. A restored record may name an old
    // folder without blocking the current one.
    if (active_state(record)) {
        std::string located;
        try {
            located = location();
        } catch (const std::exception&) {
            refuse(BACKUP_INVALID);
        }
        if (record.at("file") != located) refuse(BACKUP_INVALID);
    }
    return record;
}

void RobloxOptions::write_record(const Json& record) {
    // The list starts empty, so the new record replaces whatever the journal held. This is why
    // apply first insists that nothing is pending.
    journal::Records records(schema_);
    records.append(record);
    journal::Journal(platform_, journal_, schema_).write(records);
}

Json RobloxOptions::pending() {
    const auto record = read();
    if (!record || !active_state(*record)) return Json::array();
    return Json::array({Json{{"id", record->at("id")},
                             {"name", "roblox_options"},
                             {"title", TITLE},
                             {"state", record->at("state")},
                             {"before_label", "Preferências originais salvas"}}});
}

// ---- the proposal ----

Json RobloxOptions::analyze(const Json& hardware, const Json& fullscreen, const Json& goal, const Json& limit_fps) {
    // The three argument checks come before the reset, so a call with a bad argument leaves an
    // earlier offer usable. After the reset, a refusal on the way to the new offer leaves none.
    if (!limit_fps.is_boolean()) refuse(BAD_FPS_CHOICE);
    if (!goal.is_null()) (void)game_goals::validate(Json{{"goal", goal}}, {});
    if (!fullscreen.is_boolean()) refuse(BAD_FULLSCREEN_CHOICE);
    offer.reset();
    if (!pending().empty()) refuse(PENDING_ANALYSIS);
    const std::string p = usable_file();
    const std::string bytes = read_settings(p);
    const Json values = parse(bytes).values;

    const Json tier = minecraft_options::hardware_profile(hardware.is_object() ? hardware : Json::object());
    const Json plan = goal.is_null() ? Json() : game_goals::resolve("roblox", tier, goal);
    // A goal may carry its own tier for the proposal; otherwise the hardware's tier decides.
    const std::string proposal_tier = plan.is_object() && plan.contains("proposal_tier") && plan["proposal_tier"].is_string()
                                          ? plan["proposal_tier"].get<std::string>()
                                          : tier.at("tier").get<std::string>();
    // A tier that is neither weak nor strong uses the middle column.
    const std::size_t column = proposal_tier == minecraft_options::TIER_WEAK     ? 0
                               : proposal_tier == minecraft_options::TIER_STRONG ? 2
                                                                                 : 1;
    const auto current = [&](const char* name) { return values.contains(name) ? values.at(name).get<std::string>() : ""; };

    Json targets = Json::object();
    {
        const int level = std::array<int, 3>{1, 3, 5}[column];
        const int now = number_of(current("SavedQualityLevel"));
        // Quality is only lowered here. In the middle column, with level 3, a stored 7 becomes 3
        // and a stored 2 stays 2, while 0, the automatic setting, becomes 3.
        targets["SavedQualityLevel"] = std::to_string(now == 0 ? level : std::min(now, level));
    }
    if (values.contains("GraphicsOptimizationMode")) targets["GraphicsOptimizationMode"] = column == 2 ? "1" : "0";
    if (values.contains("FramerateCap") && jsonutil::is_exactly_true(limit_fps)) {
        const int cap = std::array<int, 3>{60, 120, 240}[column];
        const int now = number_of(current("FramerateCap"));
        // A lower limit already chosen is kept. In the middle column, with a cap of 120, a stored
        // 60 stays 60 and 240 becomes 120; -1 stands for no explicit limit and also becomes 120.
        targets["FramerateCap"] = std::to_string(now == -1 ? cap : std::min(now, cap));
    }
    bool raised = false;
    if (plan.is_object()) {
        const std::string plan_goal = plan.value("goal", "");
        // These two goals discard the reductions worked out above and keep just the frame limit,
        // if one was requested.
        if (plan_goal == "quality" || plan_goal == game_goals::PRESERVE) {
            Json kept = Json::object();
            if (game_proposal::member_true(plan, "raise_quality")) {
                // Quality is raised to at least 8 and never lowered: 5 becomes 8 and 9 stays 9.
                // The automatic 0 becomes 8 as well.
                kept["SavedQualityLevel"] = std::to_string(std::max(number_of(current("SavedQualityLevel")), 8));
                raised = true;
            }
            if (targets.contains("FramerateCap")) kept["FramerateCap"] = targets.at("FramerateCap");
            targets = std::move(kept);
        }
    }
    // This comes after the goal has filtered the targets, so the user's own choice of fullscreen
    // survives every goal.
    if (jsonutil::is_exactly_true(fullscreen) && values.contains("Fullscreen")) targets["Fullscreen"] = "true";

    Json changes = Json::object();
    for (const auto& [name, target] : targets.items()) {
        // at cannot fail here: each target was added either for a preference found in the file or
        // for SavedQualityLevel, which parse requires.
        if (values.at(name) != target) changes[name] = target;
    }
    Offer made;
    made.id = platform_.random().token(24);
    made.at = platform_.clock().monotonic();
    // The hash ties the offer to these exact bytes. The offer is stored even when nothing would
    // change, and apply then returns an empty list.
    made.hash = digest(bytes);
    made.changes = changes;
    offer = made;

    const auto description = [&](const std::string& name) -> std::string_view {
        if (name == "SavedQualityLevel") return raised ? RAISED_DESCRIPTION : QUALITY_DESCRIPTION;
        if (name == "GraphicsOptimizationMode") return MODE_DESCRIPTION;
        if (name == "FramerateCap") return CAP_DESCRIPTION;
        return FULLSCREEN_DESCRIPTION;
    };
    Json checked = Json::array();
    Json rows = Json::array();
    for (const auto& [name, target] : targets.items()) {
        const bool changed = changes.contains(name);
        Json r{{"id", name},
               {"title", key_title(name)},
               {"before", label(name, values.at(name).get<std::string>())},
               {"after", label(name, target.get<std::string>())},
               {"changed", changed},
               {"description", description(name)}};
        // rows takes a copy first, because the next line moves r away.
        if (changed) rows.push_back(r);
        checked.push_back(std::move(r));
    }
    // Preferences without a target are listed too, with the same text before and after. Absent
    // ones are marked unavailable, so the user sees that nothing will be created.
    for (const auto& f : FIELDS) {
        const std::string name(f.name);
        if (targets.contains(name)) continue;
        const bool present = values.contains(name);
        const std::string value = present ? values.at(name).get<std::string>() : "";
        checked.push_back(Json{{"id", name},
                               {"title", f.title},
                               {"before", present ? label(name, value) : std::string(NOT_IDENTIFIED)},
                               {"after", present ? label(name, value) : std::string(UNAVAILABLE)},
                               {"changed", false},
                               {"available", present},
                               {"description", present ? KEPT_DESCRIPTION : ABSENT_DESCRIPTION}});
    }
    // The process check only informs at this point, so analysis works with the game open; apply
    // checks again and refuses.
    return Json{{"id", made.id},
                {"hardware", tier},
                {"goal_plan", plan},
                {"checked", checked},
                {"rows", rows},
                {"running", running()},
                {"message", changes.empty() ? WITHOUT_CHANGES : WITH_CHANGES}};
}

// ---- the write ----

Json RobloxOptions::apply(const Json& token, const Json& consent, const std::function<void()>& authorize) {
    const double now = platform_.clock().monotonic();
    // The offer is tested for presence before its fields are used. A clock reading earlier than
    // the offer's is refused along with one past the time limit.
    if (!jsonutil::is_exactly_true(consent) || !offer || !token.is_string() || token.get<std::string>() != offer->id ||
        now - offer->at > OFFER_SECONDS || now < offer->at) {
        refuse(OFFER_INVALID);
    }
    if (!pending().empty() || running()) refuse(CLOSE_TO_APPLY);
    const std::string p = usable_file();
    const std::string bytes = read_settings(p);
    // The changes were worked out from the analysed bytes, so any difference, even in an unrelated
    // preference, requires a new analysis.
    if (digest(bytes) != offer->hash) refuse(FILE_CHANGED);
    const Json changes = offer->changes;
    if (changes.empty()) return Json::array();

    // authorize returns nothing, so it can stop the write only by throwing. At this first call
    // nothing has been written yet.
    if (authorize) authorize();
    const std::string written = replace(bytes, changes);
    // The record holds the entire original and both hashes, which lets check_record replay the
    // write later.
    Json record{{"id", offer->id},
                {"file", p},
                {"state", "prepared"},
                {"original", base64::encode(bytes)},
                {"original_hash", digest(bytes)},
                {"after_hash", digest(written)},
                {"changes", changes}};
    // The record must be on disk before the settings file is touched. If the program stops in
    // between, pending still reports it and the original bytes are kept.
    write_record(record);
    journal::Journal journal(platform_, journal_, schema_);
    journal.checkpoint(journal::step::prepared);
    // Permission is asked for again just before the settings are written. A throw here leaves the
    // settings as they were but the prepared record in place.
    if (authorize) authorize();

    // The game may have started, or the file may have changed, during the journal write and the
    // authorisation, so both are checked again as late as possible.
    if (running() || read_settings(p) != bytes) refuse(CHANGED_AFTER_JOURNAL);
    auto& fs = platform_.fs();
    storage::validate_chain(fs, p);
    storage::atomic_write_bytes(platform_, p, written);
    journal.checkpoint(journal::step::renamed);
    // The file is read back in full. On a mismatch the record stays "prepared", so the restoration
    // can still be started from it.
    if (read_settings(p) != written) refuse(WRITE_UNCONFIRMED);

    // The state moves to "applied" only once the bytes are confirmed. The offer is dropped after
    // that, so it cannot be used twice; after an earlier failure, the pending record blocks a
    // second attempt.
    record["state"] = "applied";
    write_record(record);
    offer.reset();
    Json rows = Json::array();
    for (const auto& [name, value] : changes.items()) rows.push_back(row(key_title(name), "done", APPLIED));
    return rows;
}

// ---- restoration ----

Json RobloxOptions::restore(const Json& selected, bool override_conflicts, const std::optional<std::string>& expected_hash) {
    // The shared routine decides the order of the restoration; this adapter only supplies the
    // Roblox parts. Most of the functions capture this, so they must not outlive the call.
    settings_restore::Adapter a;
    a.title = std::string(TITLE);
    a.sentences = {CLOSE_TO_RESTORE, REVIEW_CHANGED, CHANGED_DURING_RESTORE, RESTORE_UNCONFIRMED, RESTORED};
    a.read_record = [this] { return read(); };
    // The member is passed, not the free function, so a check supplied in the options also governs
    // restoration.
    a.running = running;
    a.file = [this] { return usable_file(); };
    a.read = [this](const std::string& p) { return read_settings(p); };
    a.values = [](std::string_view bytes) { return parse(bytes).values; };
    // Plain equality is enough because parse returns trimmed text: " 60 " and "60" in the file
    // both read as "60".
    a.equal = [](const std::string&, const Json& left, const Json& right) { return left == right; };
    // Restoring goes through the same replace as applying, so it too can only overwrite
    // preferences still in the file, and its output is parsed before use.
    a.replace = [](const std::string& bytes, const Json& writes, const std::string&) { return replace(bytes, writes); };
    a.closing = [this] { journal::Journal(platform_, journal_, schema_).checkpoint(journal::step::closing); };
    a.write_record = [this](const Json& next) { write_record(next); };
    a.conflict_row = [](const std::string& key) { return row(key_title(key), "failed", CONFLICT); };
    return settings_restore::restore(platform_, a, selected, override_conflicts, expected_hash);
}

}  // namespace velqora::services::roblox_options
