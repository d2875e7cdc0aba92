/*
 * Reads, checks and rewrites the text of game settings files, bytes in and bytes out, with no
 * state kept between calls. An adapter id picks the format through DISPATCH: INI and competitive
 * ids share the reader and writer below, and the other formats are handed to their own modules.
 * Bytes are decoded to UTF-8, then read_ini walks the lines and collects the recognised keys.
 * replace repeats that read before it touches a line, encodes the result as the input was and
 * parses it once more. kind_for steers comparison and the INI value checks, section_for where a
 * key counts. read_strict stands apart from this path and takes text already decoded.
 */
#include "velqora/services/game_config/game_ini_options.hpp"

#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "velqora/base/decimal.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/competitive_configs.hpp"
#include "velqora/services/game_config/game_effects.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"
#include "velqora/services/game_config/gta_graphics.hpp"
#include "velqora/services/game_config/roblox_graphics.hpp"

namespace velqora::services::game_ini_options {

namespace {

constexpr std::string_view UTF16_BIG_ENDIAN = "UTF-16 big-endian não suportado; arquivo preservado.";
constexpr std::string_view TOO_LARGE = "Configuração grande demais; preservada.";
// One sentence for every way decode_marked can fail: an odd byte count after the UTF-16 mark, text
// that does not decode, or a NUL character.
constexpr std::string_view BAD_ENCODING = "Codificação INI não reconhecida; preservada.";
constexpr std::string_view TOO_MANY_LINES = "Configuração extensa demais; preservada.";
constexpr std::string_view BAD_SECTION = "Seção INI não reconhecida.";
constexpr std::string_view DUPLICATE_SECTION = "Seção INI duplicada; preservada.";
constexpr std::string_view BAD_LINE = "Linha INI não reconhecida; preservada.";
constexpr std::string_view NO_SECTION = "Configuração sem seção; preservada.";
constexpr std::string_view DUPLICATE_KEY = "Opção que seria alterada está duplicada; arquivo preservado.";
constexpr std::string_view TWO_SECTIONS = "Opção reconhecida em duas seções; arquivo preservado.";
constexpr std::string_view BAD_SCHEMA = "Esquema do jogo não reconhecido; arquivo preservado.";
constexpr std::string_view NOTHING_RECOGNISED = "Nenhum controle reconhecido neste arquivo; preservado.";
constexpr std::string_view UNKNOWN_GAME = "Jogo não reconhecido.";
constexpr std::string_view BAD_CHANGE = "Mudança INI inválida.";
constexpr std::string_view BAD_FORMAT = "Formato INI não reconhecido.";

constexpr std::string_view UTF16LE_MARK = "\xFF\xFE";
constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";
constexpr std::string_view RIOT_SECTION = "Settings";

// For input the user can be told about; states that only a wrong call could produce throw
// InternalError instead.
[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

// The format of an adapter id; an id outside the catalogue is refused.
Format format_of(std::string_view id) {
    const Format* format = DISPATCH.find(id);
    if (format == nullptr) refuse(UNKNOWN_GAME);
    return *format;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
    for (const auto o : options) {
        if (value == o) return true;
    }
    return false;
}

// Four whole digits are needed to write "1000"; the form alone would also let "1001" to "9999"
// through, so frame_rate adds the numeric cap.
const decimal::Form FPS_FORM{.max_whole = 4, .max_fraction = 8};
const decimal::Form RESOLUTION_FORM{.max_whole = 3, .max_fraction = 8};

std::optional<decimal::Plain> frame_rate(std::string_view value) {
    auto n = decimal::Plain::read(value, FPS_FORM);
    if (!n || *n > decimal::Plain::whole(1000)) return std::nullopt;
    return n;
}

// "0" or "0." and zeros (the game's default), or 10 to 100 written without a leading zero.
std::optional<decimal::Plain> resolution(std::string_view value) {
    auto n = decimal::Plain::read(value, RESOLUTION_FORM);
    if (!n) return std::nullopt;
    // The text before the point is needed beside the number, because the number alone cannot show
    // a leading zero. "0.0" passes as zero, "0.5" is refused, "050" is refused for its zero, "9"
    // and "100.5" for the range.
    const std::string_view whole = value.substr(0, value.find('.'));
    if (whole == "0") return *n == decimal::Plain::whole(0) ? n : std::nullopt;
    if (whole.front() == '0' || *n < decimal::Plain::whole(10) || *n > decimal::Plain::whole(100)) return std::nullopt;
    return n;
}

// Takes text already trimmed by the reader and compares it as written, so "04" is no quality
// although it reads as 4. Only booleans ignore case.
bool kind_allows(Kind kind, std::string_view v) {
    switch (kind) {
        case Kind::boolean:
            return text::equal_fold_ascii(v, "true") || text::equal_fold_ascii(v, "false");
        case Kind::fps:
            return frame_rate(v).has_value();
        case Kind::resolution:
            return resolution(v).has_value();
        case Kind::anisotropy:
            return one_of(v, {"1", "2", "4", "8", "16"});
        case Kind::msaa:
            return one_of(v, {"1", "2", "4", "8"});
        case Kind::mode:
            return one_of(v, {"0", "1", "2"});
        case Kind::quality:
            return one_of(v, {"0", "1", "2", "3", "4"});
        case Kind::graphics:
        case Kind::samples:
        case Kind::fraction:
            break;
    }
    // Not reached through allowed(): it sends every id of another format to its module first, and
    // kind_for gives none of these three kinds to an INI id.
    throw InternalError("graphics values are decided by their format module");
}

// A key the id edits, read in this section.
bool recognised(std::string_view id, std::string_view key, std::string_view section) {
    // Both tests must hold. A known key name under a foreign section is treated like any unknown
    // line: it is neither reported nor changed.
    return adapter_catalog::spec_key(id, key) != nullptr && section_matches(id, key, section);
}

// "[", 1 to 200 characters none of which is a bracket, CR or LF, "]".
bool header_form(std::string_view stripped) {
    // The caller has already seen the opening bracket. Three bytes is the shortest header, "[a]";
    // "[]" is refused here.
    if (stripped.size() < 3 || stripped.back() != ']') return false;
    const std::string_view name = stripped.substr(1, stripped.size() - 2);
    if (name.find_first_of("[]\r\n") != std::string_view::npos) return false;
    return text::characters(name) <= MAX_SECTION_CHARACTERS;
}

// Blank lines count as comments too. Callers rely on this: once it answers false, the text has a
// first character and front() may be called.
bool comment(std::string_view stripped) {
    return stripped.empty() || stripped.front() == ';' || stripped.front() == '#';
}

std::string_view whole_line(const text::TextLine& line) {
    // Joins body and terminator without copying, which works only because the terminator directly
    // follows the body in the same decoded buffer. The view lives no longer than that buffer.
    return std::string_view(line.body.data(), line.body.size() + line.ending.size());
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// The key and value of a stripped line that holds "=".
KeyLine key_line(std::string_view stripped, std::size_t eq) {
    // The caller passes the first "=", so later ones stay in the value: "Key=a=b" gives "Key" and
    // "a=b".
    return {text::trim_space_view(stripped.substr(0, eq)), text::trim_space_view(stripped.substr(eq + 1))};
}

// The lines are views into `decoded`, so the text must outlive them.
std::vector<text::TextLine> lines_of(std::string_view decoded) {
    auto lines = text::split_lines_keeping_ends(decoded);
    if (lines.size() > MAX_LINES) refuse(TOO_MANY_LINES);
    return lines;
}

// Checks the whole file, unknown lines included, and answers only the recognised keys. A single
// malformed line refuses everything, so replace can later cut lines apart without testing their
// form again.
Json read_ini(std::string_view decoded, std::string_view id) {
    Json values = Json::object();
    std::unordered_set<std::string> sections;
    std::unordered_set<std::string> pairs;       // section LF key: neither holds a line feed
    std::map<std::string, std::string, std::less<>> recorded;  // recognised key → its section
    std::optional<std::string> current;
    for (const auto& line : lines_of(decoded)) {
        const std::string_view stripped = text::trim_space_view(whole_line(line));
        if (comment(stripped)) continue;
        if (stripped.front() == '[') {
            if (!header_form(stripped)) refuse(BAD_SECTION);
            std::string name(stripped.substr(1, stripped.size() - 2));
            // Names are compared exactly, so "[Display]" and "[DISPLAY]" are two sections and may
            // stand together.
            if (!sections.insert(name).second) refuse(DUPLICATE_SECTION);
            current = std::move(name);
            continue;
        }
        const std::size_t eq = stripped.find('=');
        if (eq == std::string_view::npos) refuse(BAD_LINE);
        if (!current) refuse(NO_SECTION);
        const auto [key, value] = key_line(stripped, eq);
        const bool known = recognised(id, key, *current);
        std::string pair = *current;
        pair += '\n';
        pair += key;
        // A repeated unknown key is let through, since its lines are copied unchanged. A repeated
        // recognised key must be refused: only one value could be reported, while replace would
        // write the new value into both lines.
        if (!pairs.insert(std::move(pair)).second) {
            if (known) refuse(DUPLICATE_KEY);
            continue;
        }
        if (!known) continue;
        // Repeats within one section ended above, so a key found here was recorded under another
        // section. That needs a key with two accepted sections, as section_matches gives "lol" for
        // WaitForVerticalSync; `values` has room for only one of them.
        if (const auto at = recorded.find(key); at != recorded.end()) {
            if (at->second != *current) refuse(TWO_SECTIONS);
        }
        recorded.emplace(std::string(key), *current);
        values[std::string(key)] = std::string(value);
    }

    // SECTION holds each id that DISPATCH marks as ini or competitive, and only those reach this
    // reader. An id added there needs an entry in SECTION as well.
    const std::string_view main_section = SECTION.at(id);
    const std::string_view* header = HEADERS.find(id);
    const auto holds = [&](std::string_view name) { return sections.contains(std::string(name)); };
    // Ids with an Unreal header must show both sections; "rocket", "lol" and "rainbow6" have no
    // entry in HEADERS and need only the main one.
    bool schema = holds(main_section) && (header == nullptr || holds(*header));
    if (!schema && id == "valorant") {
        // The Riot limits file: only its own section, with at least one of its keys.
        bool riot_key = false;
        for (const auto& [key, section] : recorded) riot_key = riot_key || adapter_catalog::in_group(adapter_catalog::RIOT_FPS, key);
        // The two "valorant" files must not be mixed: a file with Settings and either of the usual
        // sections fits neither form and is refused, unless both usual sections are there and it
        // passed above.
        schema = holds(RIOT_SECTION) && riot_key && !holds(main_section) && !holds(*header);
    }
    if (!schema) refuse(BAD_SCHEMA);
    // Reached when the sections are right but none of the id's keys stands in them, so there would
    // be nothing to offer.
    if (values.empty()) refuse(NOTHING_RECOGNISED);
    return values;
}

// The line with its value replaced: the prefix (up to "=" and the white space after it, never
// past the line's text), the new value, the white space after the old value, the terminator.
std::string rebuilt(const text::TextLine& line, std::string_view value) {
    // Only a line about to change is held to these terminators; the empty one is a last line
    // without a line end. Other lines keep whatever ending they have.
    if (!one_of(line.ending, {"\n", "\r\n", ""})) refuse(BAD_FORMAT);
    const std::string_view body = line.body;
    const std::size_t eq = body.find('=');
    const std::string_view rest = body.substr(eq + 1);
    const std::string_view old = text::trim_space_view(rest);
    // `old` is a view inside `rest`, so the pointer difference is the count of blanks before the
    // value. For "Key = 60  " start is 1, the prefix is "Key = ", and writing 120 gives "Key = 120
    // ". An all-blank value has no position to measure, so 0 puts the new text right after "=":
    // "Key=  " becomes "Key=120  ".
    const std::size_t start = old.empty() ? 0 : static_cast<std::size_t>(old.data() - rest.data());
    std::string out(body.substr(0, eq + 1 + start));
    out += value;
    out += rest.substr(start + old.size());
    out += line.ending;
    return out;
}

}  // namespace

std::optional<Decoded> decode_marked(std::string_view bytes) {
    Decoded out;
    if (bytes.starts_with(UTF16LE_MARK)) {
        out.encoding = Encoding::utf16le;
        bytes.remove_prefix(UTF16LE_MARK.size());
        // Each UTF-16 unit takes two bytes, so an odd count means a cut file.
        if (bytes.size() % 2 != 0) return std::nullopt;
        std::u16string units(bytes.size() / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i) {
            // Low byte first: E9 00 becomes U+00E9. The casts to unsigned char matter because a
            // signed char of 0x80 or more would extend its sign and overwrite the other half of
            // the unit.
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        }
        auto text = unicode::utf8_from_utf16(units);
        if (!text) return std::nullopt;
        out.text = std::move(*text);
    } else {
        out.encoding = Encoding::utf8;
        if (bytes.starts_with(UTF8_MARK)) {
            out.encoding = Encoding::utf8_bom;
            bytes.remove_prefix(UTF8_MARK.size());
        }
        if (!jsonutil::valid_utf8(bytes)) return std::nullopt;
        out.text = std::string(bytes);
    }
    // This also catches UTF-16 without a mark: its ASCII letters are a byte followed by 00, which
    // is valid UTF-8 and would otherwise pass as text full of NULs.
    if (out.text.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

Decoded decode(std::string_view bytes) {
    // Tested before decoding to give this case its own sentence; FE is never valid in UTF-8, so
    // the file would otherwise end as a general encoding refusal.
    if (bytes.starts_with("\xFE\xFF")) refuse(UTF16_BIG_ENDIAN);
    // Counts the raw bytes, mark included, and stops an oversized file before it is converted.
    if (bytes.size() > MAX_SIZE) refuse(TOO_LARGE);
    auto decoded = decode_marked(bytes);
    if (!decoded) refuse(BAD_ENCODING);
    return std::move(*decoded);
}

std::string encode(std::string_view text, Encoding encoding) {
    switch (encoding) {
        case Encoding::utf8:
            return std::string(text);
        case Encoding::utf8_bom:
            return std::string(UTF8_MARK) + std::string(text);
        case Encoding::utf16le:
            break;
    }
    // The mark written first and the low byte before the high one mirror decode_marked, so text
    // that did not change returns to the same bytes: "A" becomes 41 00.
    const auto units = unicode::utf16_from_utf8(text);
    if (!units) throw InternalError("the settings text cannot be written as UTF-16");
    std::string out(UTF16LE_MARK);
    out.reserve(2 + units->size() * 2);
    for (const char16_t u : *units) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

Json parse(std::string_view bytes, std::string_view id) {
    switch (format_of(id)) {
        case Format::other_formats:
            return game_graphics_formats::parse(bytes, id);
        case Format::gta_xml:
            return gta_graphics::parse(bytes);
        case Format::roblox_flags:
            return roblox_graphics::parse(bytes);
        default:
            // Covers both ini and competitive. The temporary decoded text lives until this full
            // expression ends, and read_ini copies keys and values into the Json, so no view
            // outlasts it.
            return read_ini(decode(bytes).text, id);
    }
}

bool allowed(std::string_view id, const Json& value, std::string_view key) {
    // Unlike parse, an id outside DISPATCH is not refused here; it falls through to the kind rules
    // below. Mind the argument order: value before key here, key before value in the format
    // modules.
    if (const Format* format = DISPATCH.find(id); format != nullptr && *format != Format::ini) {
        switch (format_of(id)) {
            case Format::other_formats:
                return game_graphics_formats::allowed(id, key, value);
            case Format::gta_xml:
                return gta_graphics::allowed(key, value);
            case Format::roblox_flags:
                return roblox_graphics::allowed(key, value);
            default:
                return competitive_configs::allowed(id, key, value);
        }
    }
    if (!value.is_string()) return false;
    return kind_allows(kind_for(id, key), value.get_ref<const std::string&>());
}

// Keeps a mere difference in spelling from counting as a change: as frame rates "60" and "60.0"
// are equal. If either side is outside the allowed range, such as "1001", the two are compared as
// text. The kind comes from kind_for for every format, so flags and other graphics values need
// exact text.
bool equal(std::string_view id, const Json& left, const Json& right, std::string_view key) {
    if (!left.is_string() || !right.is_string()) return false;
    const auto& a = left.get_ref<const std::string&>();
    const auto& b = right.get_ref<const std::string&>();
    switch (kind_for(id, key)) {
        case Kind::boolean:
            return text::fold_case(a) == text::fold_case(b);
        case Kind::fps: {
            const auto x = frame_rate(a);
            const auto y = frame_rate(b);
            return (x && y) ? *x == *y : a == b;
        }
        case Kind::resolution: {
            const auto x = resolution(a);
            const auto y = resolution(b);
            return (x && y) ? *x == *y : a == b;
        }
        default:
            return a == b;
    }
}

// One pass sorts lines into headers, keys and continuations and gathers each value as a list of
// lines; a second step joins them. Positions are kept as indexes in `owners`, because `sections`
// may move its elements as it grows.
std::optional<std::vector<StrictSection>> read_strict(std::string_view decoded) {
    constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
    std::vector<StrictSection> sections;
    std::unordered_set<std::string> names;
    // Where keys go: a section's, the DEFAULT section's (which must stay empty), or none yet.
    std::vector<std::pair<std::string, std::string>>* keys = nullptr;
    std::vector<std::pair<std::string, std::string>> defaults;
    std::unordered_set<std::string> seen_keys;        // of the current section
    // Points into `values`, which may reallocate on growth, so it is set anew after each
    // push_back; null means no value is open to continue.
    std::vector<std::string>* value = nullptr;        // the lines of the last key's value
    std::vector<std::vector<std::string>> values;     // one per key, in order
    std::vector<std::pair<std::size_t, std::size_t>> owners;  // (section index or npos, key index)
    std::size_t indent = std::numeric_limits<std::size_t>::max();
    std::size_t section_index = std::string::npos;
    for (const std::string_view line : text::split_lines(decoded)) {
        const std::string_view stripped = text::trim_space_view(line);
        // Skipped before the indentation test, so a comment inside a continued value adds nothing
        // and does not end it.
        if (!stripped.empty() && (stripped.front() == '#' || stripped.front() == ';')) continue;
        if (stripped.empty()) {
            // Kept for now, since only a later line shows whether this blank is inside the value
            // or after it.
            if (value != nullptr) value->emplace_back();
            continue;
        }
        // Indentation in characters, as Python counts it.
        const std::size_t level = text::characters(line.substr(0, text::skip_space(line, 0)));
        // `indent` stays that of the key's line while its value continues, so each further line is
        // measured against the key. After "a = x" in column 0, an indented "b = y" or "[c]" is
        // part of the value of a, not a key or header.
        if (value != nullptr && level > indent) {
            value->emplace_back(stripped);
            continue;
        }
        indent = level;
        // The last bracket closes the name and text after it is ignored: "[a]b] tail" names "a]b".
        // "[]" has no name and goes on to the key test, where it is refused for want of a
        // delimiter.
        const std::size_t close = stripped.rfind(']');
        if (stripped.front() == '[' && close != std::string_view::npos && close >= 2) {
            std::string name(stripped.substr(1, close - 1));
            value = nullptr;
            seen_keys.clear();
            // This header may come more than once, as it is not entered in `names`; only a key
            // under it refuses the text.
            if (name == DEFAULT_SECTION) {
                keys = &defaults;
                section_index = std::string::npos;
                continue;
            }
            if (!names.insert(name).second) return std::nullopt;
            sections.push_back({std::move(name), {}});
            section_index = sections.size() - 1;
            keys = &sections.back().keys;
            continue;
        }
        if (keys == nullptr) return std::nullopt;
        // Whichever delimiter comes first splits the line: "a:b=c" is key "a" with value "b=c".
        const std::size_t delimiter = stripped.find_first_of("=:");
        if (delimiter == std::string_view::npos) return std::nullopt;
        std::string key = text::trim_space(stripped.substr(0, delimiter));
        if (key.empty() || !seen_keys.insert(key).second) return std::nullopt;
        if (keys == &defaults) return std::nullopt;
        keys->emplace_back(std::move(key), std::string());
        values.push_back({text::trim_space(stripped.substr(delimiter + 1))});
        // The value text is still empty in the section; this pair tells the last loop where to put
        // it. The index is a real one here, since keys of the DEFAULT section were refused just
        // above.
        owners.emplace_back(section_index, keys->size() - 1);
        value = &values.back();
    }
    // A value is its lines joined by line feeds, without the blank lines that end it.
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The first line stays even when empty, so "k =" gives "". The lines "k = a", "  b" and a
        // blank collect as "a", "b", "" and end as "a", a line feed and "b".
        auto& lines = values[i];
        while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
        std::string joined;
        for (std::size_t n = 0; n < lines.size(); ++n) {
            if (n > 0) joined += '\n';
            joined += lines[n];
        }
        sections[owners[i].first].keys[owners[i].second].second = std::move(joined);
    }
    return sections;
}

std::string replace(std::string_view bytes, std::string_view id, const Json& changes, const Json& removals) {
    // Only the Roblox fast flags remove keys; the other formats never do.
    const Format format = format_of(id);
    if (format == Format::other_formats) return game_graphics_formats::replace(bytes, id, changes);
    if (format == Format::gta_xml) return gta_graphics::replace(bytes, changes);
    if (format == Format::roblox_flags) return roblox_graphics::replace(bytes, changes, removals);
    if (!removals.is_null() && !removals.empty()) throw InternalError("an INI file has no keys to remove");
    const Decoded decoded = decode(bytes);
    // Proves the file well formed and free of double recognised keys, and supplies the set of keys
    // that may be changed.
    const Json values = read_ini(decoded.text, id);
    if (!changes.is_object()) refuse(BAD_CHANGE);
    for (const auto& [key, value] : changes.items()) {
        // All changes are checked before output starts. A key the file lacks is refused, not
        // added, so this path never creates a line.
        if (!values.contains(key) || !allowed(id, value, key)) refuse(BAD_CHANGE);
    }

    std::string out;
    out.reserve(decoded.text.size() + 64);
    std::optional<std::string_view> current;
    for (const auto& line : text::split_lines_keeping_ends(decoded.text)) {
        const std::string_view stripped = text::trim_space_view(whole_line(line));
        const std::size_t eq = stripped.find('=');
        // The header form was proved by read_ini, so the brackets can be cut off unchecked. The
        // name is a view into `decoded`, which stays alive to the end.
        if (!comment(stripped) && stripped.front() == '[') {
            current = stripped.substr(1, stripped.size() - 2);
        } else if (!comment(stripped) && eq != std::string_view::npos && current) {
            const std::string_view key = key_line(stripped, eq).key;
            const auto change = changes.find(std::string(key));
            // The section decides as well as the name: the same key under another section is
            // copied as it stands.
            if (change != changes.end() && section_matches(id, key, *current)) {
                out += rebuilt(line, change->get_ref<const std::string&>());
                continue;
            }
        }
        out += whole_line(line);
    }
    std::string written = encode(out, decoded.encoding);
    // Called for its refusals alone; the values are dropped. A longer value can, for example, push
    // a file just under MAX_SIZE over it, and then the caller gets an exception instead of bytes
    // that could not be read back.
    parse(written, id);
    return written;
}

// The first match wins, so the order counts: groups bound to an id come before the plain key
// names, which apply to whatever id is left. For competitive ids the result matters to equal() but
// not to allowed(), which asks their own module.
Kind kind_for(std::string_view id, std::string_view key) {
    if (id == "valorant" && adapter_catalog::in_group(adapter_catalog::RIOT_FPS, key)) {
        return key.starts_with("EAresBool") ? Kind::boolean : Kind::fps;
    }
    if (game_effects::effect(id, key) != nullptr) return Kind::boolean;
    if (const Format* format = DISPATCH.find(id)) {
        if (*format == Format::roblox_flags || *format == Format::other_formats) return Kind::graphics;
        if (*format == Format::gta_xml) {
            const auto* f = gta_graphics::field(key);
            if (f == nullptr) return Kind::graphics;
            switch (f->kind) {
                case gta_graphics::Kind::boolean:
                    return Kind::boolean;
                case gta_graphics::Kind::quality:
                    return Kind::quality;
                case gta_graphics::Kind::samples:
                    return Kind::samples;
                case gta_graphics::Kind::fraction:
                    return Kind::fraction;
            }
        }
    }
    if (key == "sg.ResolutionQuality") return Kind::resolution;
    if (key == "MaxAnisotropy") return Kind::anisotropy;
    if (key == "MaxMultiSamples") return Kind::msaa;
    if (key == "FrameRateLimit") return Kind::fps;
    if (key == "FullscreenMode") return Kind::mode;
    // For "rocket" each key not named above is a switch.
    if (id == "rocket" || one_of(key, {"bUseVSync", "bUseDynamicResolution", "bUseHDRDisplayOutput"})) {
        return Kind::boolean;
    }
    // Also the answer for a key no rule knows. A new INI key with other values needs its own
    // branch above, or allowed() will accept only "0" to "4" for it.
    return Kind::quality;
}

std::string_view section_for(std::string_view id, std::string_view key) {
    if (id == "valorant" && adapter_catalog::in_group(adapter_catalog::RIOT_FPS, key)) return RIOT_SECTION;
    const std::string_view* header = HEADERS.find(id);
    // An id without a header passes on, so an effect key of "rocket" ends in its main section,
    // SystemSettings.
    if (header != nullptr && game_effects::effect(id, key) != nullptr) return *header;
    if (const auto* field = competitive_configs::field(id, key)) return field->section;
    if (header != nullptr && adapter_catalog::in_group(adapter_catalog::SESSION, key)) return *header;
    const std::string_view* main_section = SECTION.find(id);
    return main_section != nullptr ? *main_section : std::string_view();
}

bool section_matches(std::string_view id, std::string_view key, std::string_view section) {
    // The empty name is what section_for answers for an id without INI sections; two empty names
    // must not count as a match.
    if (section == section_for(id, key)) return !section.empty();
    // A second accepted place for this one key; read_ini refuses a file that has it in both.
    return id == "lol" && key == "WaitForVerticalSync" && section == "General";
}

std::string digest(std::string_view bytes) { return host::sha256_hex(bytes); }

}  // namespace velqora::services::game_ini_options
