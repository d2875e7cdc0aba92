/*
 * Sorts a PC into a weak, medium or strong tier from an inventory record, and reads, rewrites,
 * compares and labels the values of options.txt; the two halves do not call each other.
 * hardware_profile folds the GPU names to lower case, passes them to the two GPU matchers and
 * weighs the answer with memory and cores. parse is the gate for the file: it returns the lines
 * and known values or throws with a sentence for the user, and replace_values runs it both before
 * and after an edit. equivalent and label work on single values and need no parsed file.
 */
#include "velqora/base/text.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velqora/base/decimal.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/storage_inventory.hpp"

namespace velqora::services::minecraft_options {

namespace {

// The weak-tier reasons are fragments that hardware_profile joins with "; ", so one record can
// show several. The strong and medium texts are used alone.
constexpr std::string_view REASON_RAM = "até 8 GB de RAM";
constexpr std::string_view REASON_LOGICAL = "até 4 núcleos lógicos";
constexpr std::string_view REASON_PHYSICAL = "até 2 núcleos físicos";
constexpr std::string_view REASON_GPU = "GPU integrada ou de entrada reconhecida";
constexpr std::string_view REASON_STRONG =
    "32 GB ou mais, CPU e GPU de desempenho reconhecidos; classe de jogo não garante FPS";
constexpr std::string_view REASON_MEDIUM = "perfil intermediário de partida; hardware não classificado como forte ou fraco";

// These names go into the "missing" list of the profile; a single entry there is enough to make
// the record unclassified.
constexpr std::string_view MISSING_RAM = "RAM";
constexpr std::string_view MISSING_CORES = "núcleos do processador";
constexpr std::string_view MISSING_GPU = "GPU";

// The incomplete label outranks the tier labels, so a record with gaps never shows a tier label
// even though its "tier" field is filled in.
constexpr std::string_view LABEL_INCOMPLETE = "Hardware incompleto · proposta provisória para revisar";
constexpr std::string_view LABEL_WEAK = "PC fraco · prioridade à leveza";
constexpr std::string_view LABEL_MEDIUM = "PC médio · desempenho e qualidade";
constexpr std::string_view LABEL_STRONG = "PC forte · mais alcance";

constexpr std::string_view NOTE_INCOMPLETE = "Dados incompletos: a proposta é provisória; não confirma a potência do PC.";
constexpr std::string_view NOTE_CLASSIFIED = "Classificação aproximada para escolher a proposta; não mede FPS.";

constexpr std::string_view UNKNOWN_CPU = "Não identificado";

bool digit(char c) { return c >= '0' && c <= '9'; }

// The bounds check comes first because string_view::substr throws when the start lies past the
// end.
bool has_at(std::string_view text, std::size_t at, std::string_view what) {
    return at <= text.size() && text.substr(at).starts_with(what);
}

// Whether one of `options` starts anywhere from `from` on.
bool any_from(std::string_view line, std::size_t from, std::initializer_list<std::string_view> options) {
    if (from > line.size()) return false;
    for (auto option : options) {
        if (line.find(option, from) != std::string_view::npos) return true;
    }
    return false;
}

// "geforce.*(?:gt 7\d\d|gt 6\d\d)" after the first "geforce" of the line.
bool geforce_gt(std::string_view line, std::size_t from) {
    // Needs "gt ", a 7 or 6, then two digits: "gt 730" matches, while "gt 1030" fails on its first
    // digit and "gtx 760" has no "gt " at all. A failed hit moves on by one character, so a later
    // "gt " on the line still counts.
    for (std::size_t at = line.find("gt ", from); at != std::string_view::npos; at = line.find("gt ", at + 1)) {
        // The length test must stay first: it guarantees that the three characters after "gt "
        // exist before they are indexed.
        if (at + 6 <= line.size() && (line[at + 3] == '7' || line[at + 3] == '6') && digit(line[at + 4]) &&
            digit(line[at + 5])) {
            return true;
        }
    }
    return false;
}

// One line of the text: ".*" never crosses a line break, and the earliest start of each leading
// word leaves the most room for what must follow it.
bool entry_level_line(std::string_view line) {
    // The offset added to each find is the length of the word just found (5 for "intel"), so the
    // second word has to start after the first one ends. A failed vendor test falls through to the
    // next, since one line can name several vendors.
    if (const auto at = line.find("intel"); at != std::string_view::npos) {
        if (any_from(line, at + 5, {"hd graphics", "uhd", "iris"})) return true;
    }
    if (const auto at = line.find("amd"); at != std::string_view::npos) {
        // Three words must appear in order: "amd", "vega", "graphics". "amd radeon vega 8
        // graphics" matches, "amd radeon rx vega 56" does not.
        const auto vega = line.find("vega", at + 3);
        if (vega != std::string_view::npos && line.find("graphics", vega + 4) != std::string_view::npos) return true;
    }
    if (const auto at = line.find("geforce"); at != std::string_view::npos) {
        if (geforce_gt(line, at + 7)) return true;
    }
    if (const auto at = line.find("radeon"); at != std::string_view::npos) {
        if (any_from(line, at + 6, {"r5", "r7 graphics"})) return true;
    }
    return false;
}

bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// A missing entry, a non-whole value, zero and a negative number all come back as nothing, so
// callers treat them alike as unknown.
std::optional<std::uint64_t> positive_whole(const Json* value) {
    if (value == nullptr || !jsonutil::is_whole(*value)) return std::nullopt;
    // Unsigned values are read as such, because one above the signed 64-bit maximum would not
    // survive the signed read below.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n > 0 ? std::optional(n) : std::nullopt;
    }
    const auto n = value->get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
}

// GiB with one decimal, rounded as the decimal halfway cases demand (to even), on the exact value.
double gib_one_decimal(std::uint64_t bytes) {
    // The 128-bit type keeps the multiplication by ten from overflowing for large byte counts.
    // Working in tenths of a GiB with integers leaves the remainder exact, which the halfway test
    // depends on.
    const unsigned __int128 tenths = static_cast<unsigned __int128>(bytes) * 10u;
    unsigned __int128 q = tenths >> 30;
    const unsigned __int128 rest = tenths & (GIB - 1);
    constexpr unsigned __int128 half = GIB / 2;
    // A quarter GiB is 2.5 tenths: the rest is exactly half and 2 is even, so it stays 0.2. Three
    // quarters is 7.5 tenths: 7 is odd, so it goes up to 0.8.
    if (rest > half || (rest == half && (q & 1u) != 0)) ++q;
    return static_cast<double>(q) / 10.0;
}

// The entry as it came when it is a known count, else null.
Json known_or_null(const Json* entry, const std::optional<std::uint64_t>& known) {
    // The pointer is followed only for a known count, and positive_whole never reports a null
    // pointer as known, so a missing entry is not dereferenced.
    return known ? *entry : Json(nullptr);
}

}  // namespace

// Tests the text line by line so that the words of one pattern cannot be gathered from two lines.
// The text must already be lower case, as the patterns are.
bool entry_level_gpu(std::string_view gpu_text) {
    std::size_t start = 0;
    while (true) {
        const auto end = gpu_text.find('\n', start);
        if (entry_level_line(gpu_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
            return true;
        }
        if (end == std::string_view::npos) return false;
        // When the break is the last character, start equals the size; substr accepts that and
        // yields an empty last line, which matches nothing.
        start = end + 1;
    }
}

// Expects lower-case text. "rtx 3070" and "rtx 4060" match, but "rtx 3060" does not: the 3 series
// needs 7, 8 or 9 as its third digit, and the 060 form is limited to 4 and 5.
bool performance_gpu(std::string_view t) {
    for (std::size_t at = t.find("rtx "); at != std::string_view::npos; at = t.find("rtx ", at + 1)) {
        const std::size_t d = at + 4;
        // Four characters must remain before they are indexed. Later hits lie further right and
        // would have even less room, so the loop can stop here.
        if (d + 4 > t.size()) break;
        if (in(t[d], "345") && t[d + 1] == '0' && in(t[d + 2], "789") && t[d + 3] == '0') return true;
        if (in(t[d], "45") && has_at(t, d + 1, "060")) return true;
    }
    for (std::size_t at = t.find("rx "); at != std::string_view::npos; at = t.find("rx ", at + 1)) {
        const std::size_t d = at + 3;
        if (d + 4 > t.size()) break;
        // "rx 6800" passes this test and "rx 9070" the next one; "rx 7600" fails both because its
        // second digit is 6.
        if ((t[d] == '6' || t[d] == '7') && in(t[d + 1], "789") && has_at(t, d + 2, "00")) return true;
        if (t[d] == '9' && in(t[d + 1], "078") && has_at(t, d + 2, "70")) return true;
    }
    return false;
}

Json hardware_profile(const Json& hardware, const Json& ram_bytes) {
    // The static object gives the reference something that outlives the choice below, so a record
    // that is not a mapping behaves like an empty one without a copy being made.
    static const Json empty = Json::object();
    const Json& hw = hardware.is_object() ? hardware : empty;
    const auto member = [&](const char* key) -> const Json* {
        const auto it = hw.find(key);
        return it == hw.end() ? nullptr : &*it;
    };

    // A present ram_total wins over ram_bytes even when it is empty.
    const Json* ram_entry = member("ram_total");
    const auto ram = positive_whole(ram_entry ? ram_entry : &ram_bytes);
    const auto physical = positive_whole(member("cpu_physical"));
    const auto logical = positive_whole(member("cpu_logical"));

    Json gpus = Json::array();
    std::string gpu_text;
    std::set<std::string> distinct;
    // The output keeps the list exactly as it came, while the match text is built from its string
    // entries alone, folded and joined by spaces. An absent, empty or non-list entry leaves both
    // empty.
    if (const Json* list = member("gpus"); list != nullptr && list->is_array() && !list->empty()) {
        gpus = *list;
        bool first = true;
        for (const auto& name : *list) {
            if (!name.is_string()) continue;
            const std::string folded = text::fold_ascii(name.get_ref<const std::string&>());
            if (!first) gpu_text += ' ';
            gpu_text += folded;
            first = false;
            distinct.insert(folded);
        }
    }
    const Json* details = member("gpu_details");
    // Names are compared after folding, so one card listed twice in different case is not
    // ambiguous by name. More than one detail record still is, which covers two identical cards.
    const bool ambiguous = distinct.size() > 1 || (details != nullptr && details->is_array() && details->size() > 1);

    std::vector<std::string> reasons;
    // The limit is inclusive: exactly 8 GiB counts as weak. An unknown amount adds no reason here
    // and is reported under "missing" instead.
    if (ram && *ram <= WEAK_RAM_BYTES) reasons.emplace_back(REASON_RAM);
    // The logical count decides when it is known, and physical cores are a fallback. With 2
    // physical and 8 logical cores no reason is added; with 2 physical and no logical count one
    // is.
    if (logical) {
        if (*logical <= 4) reasons.emplace_back(REASON_LOGICAL);
    } else if (physical && *physical <= 2) {
        reasons.emplace_back(REASON_PHYSICAL);
    }
    // An entry-level match is ignored when a stronger family name is also present. With "intel uhd
    // graphics 770" and "geforce rtx 4070" the matcher says yes, but "rtx" in the joined text
    // keeps the PC out of the weak tier.
    if (entry_level_gpu(gpu_text) && gpu_text.find("rtx") == std::string::npos &&
        gpu_text.find("gtx") == std::string::npos && gpu_text.find("rx ") == std::string::npos) {
        reasons.emplace_back(REASON_GPU);
    }

    Json missing = Json::array();
    if (!ram) missing.push_back(MISSING_RAM);
    // The physical count is what completeness asks for; a missing logical count alone does not
    // make the record incomplete.
    if (!physical) missing.push_back(MISSING_CORES);
    if (gpu_text.empty()) missing.push_back(MISSING_GPU);
    const bool classified = missing.empty();

    std::string_view tier;
    std::string reason;
    // A single weak reason settles the tier before the strong test is tried, so 64 GiB of RAM with
    // 4 logical cores is still weak. This holds for incomplete records too.
    if (!reasons.empty()) {
        tier = TIER_WEAK;
        for (const auto& r : reasons) {
            if (!reason.empty()) reason += "; ";
            reason += r;
        }
    } else if (ram && *ram >= STRONG_RAM_BYTES && physical && *physical >= 6 && (!logical || *logical > 8) &&
               performance_gpu(gpu_text)) {
        // Getting here takes at least 32 GiB, 6 physical cores, a performance GPU and, if the
        // logical count is known, more than 8 of those. RAM, cores and GPU text are then all
        // present, so a strong record is always classified.
        tier = TIER_STRONG;
        reason = REASON_STRONG;
    } else {
        tier = TIER_MEDIUM;
        reason = REASON_MEDIUM;
    }
    // Gaps win over the tier: 8 GiB of RAM with no GPU name gives tier weak but the incomplete
    // label.
    const std::string_view label = !classified        ? LABEL_INCOMPLETE
                                   : tier == TIER_WEAK ? LABEL_WEAK
                                   : tier == TIER_STRONG ? LABEL_STRONG
                                                         : LABEL_MEDIUM;

    const Json* cpu_name = member("cpu_name");
    const bool named = cpu_name != nullptr && cpu_name->is_string() && !cpu_name->get_ref<const std::string&>().empty();
    const Json* storage = member("storage_inventory");

    Json out = Json::object();
    out["storage"] = storage_inventory::profile_summary(storage ? *storage : Json(nullptr));
    out["tier"] = tier;
    out["label"] = label;
    out["reason"] = reason;
    out["missing"] = std::move(missing);
    out["ram_gb"] = ram ? Json(gib_one_decimal(*ram)) : Json(nullptr);
    out["cpu"] = named ? *cpu_name : Json(UNKNOWN_CPU);
    // Unusable counts such as 0 or a text become null in the output instead of being passed
    // through.
    out["cores"] = known_or_null(member("cpu_physical"), physical);
    out["logical_cores"] = known_or_null(member("cpu_logical"), logical);
    out["gpus"] = std::move(gpus);
    out["gpu_ambiguous"] = ambiguous;
    out["classified"] = classified;
    out["note"] = classified ? NOTE_CLASSIFIED : NOTE_INCOMPLETE;
    return out;
}

// --- options.txt ---

namespace {

constexpr std::string_view TOO_LARGE = "Configuração muito grande; arquivo preservado.";
constexpr std::string_view NOT_RECOGNISED = "Formato do Minecraft não reconhecido.";
constexpr std::string_view DUPLICATE = "Opção duplicada; arquivo preservado.";
constexpr std::string_view OLD_VERSION =
    "Formato anterior ao adaptador Java reconhecido ou versão não identificada. Arquivo preservado; configure "
    "manualmente no jogo.";
constexpr std::string_view BAD_RENDER_DISTANCE = "Distância de renderização não reconhecida. Arquivo preservado.";
constexpr std::string_view BAD_SIMULATION_DISTANCE = "Distância de simulação não reconhecida. Arquivo preservado.";
constexpr std::string_view BAD_PARTICLES = "Formato de partículas não reconhecido.";
constexpr std::string_view BAD_SHADOWS = "Formato de sombras não reconhecido.";
constexpr std::string_view OPTION_GONE = "Uma opção desapareceu. Analise novamente.";
constexpr std::string_view NO_LENGTH = "Formato não reconhecido";

// What the game's numbers look like where they are compared as decimals.
const decimal::Form NUMBER{.max_whole = 8, .max_fraction = 8, .minus = true};

// Throws the error type whose text is shown to the user. Misuse by calling code is reported with
// InternalError instead, as replace_values does.
[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

// The line without the CR and LF characters at its end.
std::string_view without_breaks(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// Decimal digits only, read as a whole number within [low, high].
bool digits_within(const Json* value, std::uint32_t low, std::uint32_t high) {
    // A missing option fails the test, which makes it mandatory where parse calls this without a
    // null check. The value must be a JSON string, as parse stores them; get_ref throws on another
    // type.
    if (value == nullptr) return false;
    const auto& text = value->get_ref<const std::string&>();
    // The digit limit is the text's own length, so a long run of digits is not refused for its
    // length but compared as a decimal, with no machine integer to overflow.
    const auto n = decimal::Plain::read(text, {.max_whole = text.size()});
    return n && *n >= decimal::Plain::whole(low) && *n <= decimal::Plain::whole(high);
}

// The pointer refers into `values` and is valid while that object is left unchanged.
const Json* option(const Json& values, std::string_view key) {
    const auto at = values.find(std::string(key));
    return at == values.end() ? nullptr : &*at;
}

bool is_one_of(const Json* value, std::initializer_list<std::string_view> options) {
    if (value == nullptr) return false;
    // The comparison is on exact text, so "1.0" or a value with a trailing space is not accepted
    // for "1".
    for (const auto o : options) {
        if (value->get_ref<const std::string&>() == o) return true;
    }
    return false;
}

// The first matching row's text, else nullptr.
const char* pick(std::string_view value, std::initializer_list<std::pair<std::string_view, const char*>> rows) {
    for (const auto& [v, text] : rows) {
        if (v == value) return text;
    }
    return nullptr;
}

// Falls back to the given text, so a value outside the table is still shown to the user instead of
// vanishing.
std::string pick_or(std::string_view value, std::initializer_list<std::pair<std::string_view, const char*>> rows,
                    std::string_view otherwise) {
    const char* text = pick(value, rows);
    return text != nullptr ? std::string(text) : std::string(otherwise);
}

// The entries of a JSON value that has a length (a list, an object, a text's characters).
std::string pack_count(std::string_view value) {
    Json packs;
    try {
        // Repeated keys are tolerated because the result is used for a displayed count and is
        // never written back. A list such as ["a","b"] gives "2 pacote(s) selecionado(s)".
        packs = jsonutil::parse(value, {.reject_duplicates = false});
    } catch (const jsonutil::ParseError&) {
        return std::string(NO_LENGTH);
    }
    std::size_t n = 0;
    if (packs.is_array() || packs.is_object()) {
        n = packs.size();
    } else if (packs.is_string()) {
        n = text::characters(packs.get_ref<const std::string&>());
    } else {
        return std::string(NO_LENGTH);
    }
    return std::to_string(n) + " pacote(s) selecionado(s)";
}

bool line_break_in(std::string_view value) {
    // Uses the same splitter as parse, so a value passes only if parse would keep it on one line,
    // whichever boundary characters the splitter knows.
    for (const auto& line : text::split_lines_keeping_ends(value)) {
        if (!line.ending.empty()) return true;
    }
    return false;
}

}  // namespace

Options parse(std::string_view data) {
    // Size is tested before the UTF-8 scan and the splitting, so an oversized file costs no
    // further work.
    if (data.size() > MAX_OPTIONS_BYTES) refuse(TOO_LARGE);
    if (!jsonutil::valid_utf8(data)) refuse(NOT_RECOGNISED);
    Options out;
    out.values = Json::object();
    const auto lines = text::split_lines_keeping_ends(data);
    out.lines.reserve(lines.size());
    for (const auto& line : lines) {
        // The view is rebuilt over body plus ending, which lie next to each other in `data`.
        // Keeping the ending in the stored line is what lets replace_values reproduce untouched
        // lines byte for byte.
        const std::string_view whole(line.body.data(), line.body.size() + line.ending.size());
        out.lines.emplace_back(whole);
        const std::string_view body = without_breaks(whole);
        // The first colon separates key and value, so later colons belong to the value. A line
        // with no colon is kept in `lines` but yields no option.
        const std::size_t colon = body.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = body.substr(0, colon);
        // Unknown keys are passed over before the duplicate test, so a repeated option outside
        // TITLES does not refuse the file.
        if (key != VERSION_KEY && !TITLES.contains(key)) continue;
        std::string name(key);
        if (out.values.contains(name)) refuse(DUPLICATE);
        out.values[std::move(name)] = std::string(body.substr(colon + 1));
    }
    const Json& values = out.values;
    // version and renderDistance must be present: option gives null for an absent key and
    // digits_within rejects null. The three checks after them test for null first, so those
    // options may be absent.
    if (!digits_within(option(values, VERSION_KEY), MIN_VERSION, MAX_VERSION)) refuse(OLD_VERSION);
    if (!digits_within(option(values, "renderDistance"), 2, 64)) refuse(BAD_RENDER_DISTANCE);
    if (const Json* v = option(values, "simulationDistance"); v != nullptr && !digits_within(v, 2, 64)) {
        refuse(BAD_SIMULATION_DISTANCE);
    }
    if (const Json* v = option(values, "particles"); v != nullptr && !is_one_of(v, {"0", "1", "2"})) {
        refuse(BAD_PARTICLES);
    }
    if (const Json* v = option(values, "entityShadows"); v != nullptr && !is_one_of(v, {"true", "false"})) {
        refuse(BAD_SHADOWS);
    }
    return out;
}

std::string replace_values(std::string_view data, const Json& changes) {
    // Parsing first means an unacceptable file is refused before any change is looked at, and that
    // each known key stands on at most one line.
    const Options options = parse(data);
    if (!changes.is_object()) throw InternalError("the options to change are not a mapping");
    // All changes are checked before any output is built, so one bad entry rejects the whole set.
    for (const auto& [key, value] : changes.items()) {
        // A value is one line's text: a line break in it would add options behind the reader's back.
        if (!value.is_string() || line_break_in(value.get_ref<const std::string&>()) ||
            !jsonutil::valid_utf8(value.get_ref<const std::string&>())) {
            throw InternalError("the new value of '" + key + "' is not one line of text");
        }
        if (!options.values.contains(key)) refuse(OPTION_GONE);
    }
    std::string out;
    out.reserve(data.size() + 64);
    for (const std::string& line : options.lines) {
        const std::string_view body = without_breaks(line);
        const std::size_t colon = body.find(':');
        // Changed keys are known to be in options.values, so this lookup can hit only version or a
        // TITLES key. A line without a colon takes the same path as an unchanged one.
        const auto change = colon == std::string_view::npos ? changes.end() : changes.find(std::string(body.substr(0, colon)));
        if (change == changes.end()) {
            out += line;
            continue;
        }
        // The line keeps its own ending; one that ends in another boundary (a form feed, say)
        // would lose it and run into the next line.
        const std::string_view ending = std::string_view(line).substr(body.size());
        if (ending != text::split_lines_keeping_ends(line).front().ending) refuse(NOT_RECOGNISED);
        // For "renderDistance:12\r\n" and the new value "8", the colon is at 14, the first 15
        // bytes are copied, then "8", then "\r\n".
        out.append(body.substr(0, colon + 1));
        out += change->get_ref<const std::string&>();
        out += ending;
    }
    // The result has to pass the same rules as the source, so a renderDistance of 100 or a file
    // grown past the size limit throws here and no text is returned.
    parse(out);
    return out;
}

bool equivalent(std::string_view key, const Json& left, const Json& right) {
    if (!left.is_string() || !right.is_string()) return false;
    const std::string_view a = left.get_ref<const std::string&>();
    const std::string_view b = right.get_ref<const std::string&>();
    if (a == b) return true;
    if (NUMERIC_KEYS.contains(key)) {
        // Numbers are compared by value, so "0.5" equals "0.50". If either side does not fit the
        // NUMBER form, the two count as different unless their texts were already identical.
        const auto x = decimal::Plain::read(a, NUMBER);
        const auto y = decimal::Plain::read(b, NUMBER);
        return x && y && *x == *y;
    }
    if (key == "renderClouds") {
        // Quotes are ignored for clouds, but only for the three known words; another word matches
        // just its own exact text.
        const auto x = unquoted(a);
        return x == unquoted(b) && (x == "false" || x == "fast" || x == "true");
    }
    return false;
}

// Picks a wording by key, and most tables hand back the value itself when it is not listed. On/off
// keys have no such fallback: whatever is not exactly "true" reads as off.
std::string label(std::string_view key, std::string_view value) {
    const std::string plain(value);
    if (key == "graphicsPreset") {
        return pick_or(unquoted(value),
                       {{"custom", "personalizado"}, {"fast", "rápido"}, {"fancy", "detalhado"}, {"fabulous", "fabuloso"}},
                       value);
    }
    if (key == "fullscreen" || key == "enableVsync" || key == "cutoutLeaves" || key == "improvedTransparency") {
        return value == "true" ? "ativada" : "desativada";
    }
    // The quotes are part of the stored value here, so a bare afk would get the other wording.
    if (key == "inactivityFpsLimit") return value == "\"afk\"" ? "ao ficar inativo ou minimizar" : "somente ao minimizar";
    if (key == "renderDistance" || key == "simulationDistance" || key == "cloudRange") return plain + " chunks";
    if (key == "particles") return pick_or(value, {{"0", "todas"}, {"1", "reduzidas"}, {"2", "mínimas"}}, value);
    if (key == "graphicsMode") return pick_or(value, {{"0", "rápidos"}, {"1", "detalhados"}, {"2", "fabulosos"}}, value);
    if (key == "renderClouds") {
        const auto bare = unquoted(value);
        return pick_or(bare, {{"false", "desligadas"}, {"fast", "rápidas"}, {"true", "detalhadas"}}, bare);
    }
    if (key == "entityDistanceScaling") {
        const auto n = decimal::Plain::read(value, NUMBER);
        // The scale is shown as a percentage rounded to a whole number, halves to even; a value
        // that is not a readable number is shown unchanged.
        return n ? n->scaled(2).rounded_half_even() + "%" : plain;
    }
    if (key == "ao") {
        // Both the boolean and the numeric spellings are listed, so "false" and "0" share one
        // wording.
        return pick_or(value,
                       {{"false", "desligada"}, {"0", "desligada"}, {"true", "ligada"}, {"1", "mínima"}, {"2", "máxima"}},
                       value);
    }
    if (key == "weatherRadius") return plain + " blocos";
    if (key == "menuBackgroundBlurriness") return value == "0" ? "sem desfoque" : plain + " (intensidade)";
    if (key == "chunkSectionFadeInTime") return plain + " segundos";
    // The value 260 is shown as unlimited; other values are shown as a limit in FPS.
    if (key == "maxFps") return value == "260" ? "ilimitado" : plain + " FPS (limite)";
    if (key == "textureFiltering") {
        return pick_or(value, {{"0", "sem filtro adicional"}, {"1", "RGSS"}, {"2", "anisotrópica"}}, value);
    }
    if (key == "resourcePacks") return pack_count(value);
    if (key == "entityShadows") return value == "true" ? "ligadas" : "desligadas";
    return plain;
}

std::string digest(std::string_view data) { return host::sha256_hex(data); }

std::string_view unquoted(std::string_view value) {
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // Every leading and trailing quote is dropped, not just one pair, and a value made of quotes
    // alone becomes empty. The result is a view into the argument, so the caller must keep that
    // text alive.
    return value;
}

}  // namespace velqora::services::minecraft_options
