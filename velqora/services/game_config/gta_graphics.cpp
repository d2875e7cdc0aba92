/*
 * Reads the graphics block of the settings text, proposes lighter values and writes chosen ones
 * back in place. Bytes pass through decode, which settles size, encoding and document type, then
 * read, which checks the layout and yields key and value texts; parse is those two steps. targets
 * works on these values alone, while replace takes the bytes again, checks the changes against a
 * fresh read, edits the text and parses its own output. Values stay texts throughout, and FIELDS
 * with kind_allows decides which are acceptable.
 */
#include "velqora/services/game_config/gta_graphics.hpp"

#include <algorithm>

#include "velqora/base/decimal.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/xml.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"

namespace velqora::services::gta_graphics {

namespace {

using game_ini_options::Decoded;

constexpr std::string_view TOO_LARGE = "XML GTA V grande demais; preservado.";
constexpr std::string_view BAD_ENCODING = "Codificação GTA V não reconhecida; preservada.";
constexpr std::string_view NOT_RECOGNISED = "XML GTA V Legacy não reconhecido. Versões diferentes preservadas.";
constexpr std::string_view BAD_CHANGE = "Seleção GTA V inválida.";
constexpr std::string_view NO_BLOCK = "Bloco gráfico não reconhecido; preservado.";
constexpr std::string_view NO_CONTROL = "Controle GTA V não reconhecido; preservado.";
constexpr std::string_view NOT_CONFIRMED = "Resultado GTA V não confirmado.";

constexpr std::string_view SAMPLES[] = {"0", "1", "2", "4", "8", "16"};

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

const decimal::Form FRACTION_FORM{.max_whole = 1, .max_fraction = 8};

// "0", "0." and one to eight digits, "1", or "1." and one to eight zeros.
bool fraction(std::string_view v) {
    if (v == "0" || v == "1") return true;
    // Ten characters are the leading digit, the point and eight digits. "0.75" and "1.00" pass;
    // "1.5" fails because only zeros may follow "1.", which keeps the value at or below 1.
    if (v.size() < 3 || v.size() > 10 || v[1] != '.' || (v[0] != '0' && v[0] != '1')) return false;
    const std::string_view digits = v.substr(2);
    const char* allowed_digits = v[0] == '0' ? "0123456789" : "0";
    return digits.find_first_not_of(allowed_digits) == std::string_view::npos;
}

std::uint64_t number(std::string_view v) { return std::stoull(std::string(v)); }

bool kind_allows(const Field& f, std::string_view v) {
    switch (f.kind) {
        case Kind::boolean:
            return v == "true" || v == "false";
        case Kind::quality:
            return v.size() == 1 && v[0] >= '0' && v[0] <= static_cast<char>('0' + f.maximum);
        case Kind::samples:
            // The list is tested first, so number() sees only digits. "16" is in the list, but
            // passes for AnisotropicFiltering (maximum 16) and not for MSAA (maximum 8).
            return std::find(std::begin(SAMPLES), std::end(SAMPLES), v) != std::end(SAMPLES) && number(v) <= f.maximum;
        case Kind::fraction:
            return fraction(v);
    }
    return false;
}

// The direct children of element `parent` in the flat list, walked by their `end` indices.
template <class Visit>
void children(const std::vector<xml::Element>& elements, std::size_t parent, Visit visit) {
    // `end` is the index just past an element's whole subtree, so jumping to it skips
    // grandchildren: a child at 1 with end 4 is followed by the sibling at 4.
    for (std::size_t i = parent + 1; i < elements[parent].end; i = elements[i].end) visit(i);
}

// The one direct child of `parent` named `name`; nullopt for none, NOT_RECOGNISED for two.
std::optional<std::size_t> only_child(const std::vector<xml::Element>& elements, std::size_t parent,
                                      std::string_view name) {
    std::optional<std::size_t> found;
    children(elements, parent, [&](std::size_t i) {
        if (elements[i].name != name) return;
        if (found) refuse(NOT_RECOGNISED);
        found = i;
    });
    return found;
}

Json read(std::string_view text) {
    std::vector<xml::Element> elements;
    try {
        elements = xml::parse(text, xml::Limits{MAX_ELEMENTS, MAX_DEPTH});
    } catch (const xml::XmlError&) {
        refuse(NOT_RECOGNISED);
    }
    if (elements.front().name != "Settings") refuse(NOT_RECOGNISED);
    const auto version = only_child(elements, 0, "version");
    const auto graphics = only_child(elements, 0, "graphics");
    const auto video = only_child(elements, 0, "video");
    if (!version || !graphics || !video) refuse(NOT_RECOGNISED);
    const std::string* number = elements[*version].attribute("value");
    if (number == nullptr || *number != VERSION) refuse(NOT_RECOGNISED);

    Json values = Json::object();
    // Walks the table, not the file, so unknown elements in the block are passed over. Values are
    // kept as written even when `allowed` would reject them, so that targets can report them as
    // skipped.
    for (const auto& f : FIELDS) {
        const auto at = only_child(elements, *graphics, f.key);
        if (!at) continue;
        const xml::Element& e = elements[*at];
        // A known key must be a leaf with `value` as its single attribute and no text but white
        // space.
        if (e.end != *at + 1 || e.attributes.size() != 1 || e.attributes.front().first != "value" ||
            !text::trim_space_view(e.text).empty()) {
            refuse(NOT_RECOGNISED);
        }
        values[std::string(f.key)] = e.attributes.front().second;
    }
    if (values.size() < 2) refuse(NOT_RECOGNISED);
    return values;
}

// Where a tag starts and just past its ">"; npos for none.
struct Tag {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
};

// The first tag at or after `from` written `opening`, optional white space and ">".
Tag plain_tag(std::string_view text, std::string_view opening, std::size_t from) {
    for (std::size_t at = text.find(opening, from); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        // Asking for ">" right after the name rejects a longer name that begins the same way and a
        // tag with attributes; the search then goes on one character later.
        const std::size_t close = text::skip_space(text, at + opening.size());
        if (close < text.size() && text[close] == '>') return {at, close + 1};
    }
    return {};
}

bool quote(char c) { return c == '"' || c == '\''; }

// The value characters of the one element of `key` written "<key value='current'/>" (either
// quote, white space where shown) in `body`; nullopt unless there is exactly one.
std::optional<std::size_t> value_at(std::string_view body, std::string_view key, std::string_view current) {
    std::string opening(1, '<');
    opening += key;
    std::optional<std::size_t> found;
    for (std::size_t at = body.find(opening); at != std::string_view::npos; at = body.find(opening, at + 1)) {
        std::size_t i = at + opening.size();
        const std::size_t spaced = text::skip_space(body, i);
        // White space is required after the key, so a longer name that merely begins with it is
        // not matched.
        if (spaced == i || body.substr(spaced, 5) != "value") continue;
        i = text::skip_space(body, spaced + 5);
        if (i >= body.size() || body[i] != '=') continue;
        i = text::skip_space(body, i + 1);
        if (i >= body.size() || !quote(body[i])) continue;
        const std::size_t begin = i + 1;
        std::size_t end = begin;
        while (end < body.size() && !quote(body[end])) ++end;
        if (end >= body.size() || body.substr(begin, end - begin) != current) continue;
        i = text::skip_space(body, end + 1);
        if (body.substr(i, 2) != "/>") continue;
        // A second match makes the place ambiguous, so nothing is answered and replace refuses
        // with NO_CONTROL.
        if (found) return std::nullopt;
        found = begin;
    }
    return found;
}

std::string smaller(std::string_view current, std::uint64_t cap) {
    return std::to_string(std::min<std::uint64_t>(number(current), cap));
}

}  // namespace

const Field* field(std::string_view key) {
    for (const auto& f : FIELDS) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

bool allowed(std::string_view key, const Json& value) {
    const Field* f = field(key);
    return f != nullptr && value.is_string() && kind_allows(*f, value.get_ref<const std::string&>());
}

Decoded decode(std::string_view data) {
    if (data.size() > game_ini_options::MAX_SIZE) refuse(TOO_LARGE);
    auto decoded = game_ini_options::decode_marked(data);
    if (!decoded || xml::declares_document_type(decoded->text)) refuse(BAD_ENCODING);
    return std::move(*decoded);
}

Json parse(std::string_view data) { return read(decode(data).text); }

std::string replace(std::string_view data, const Json& changes) {
    const Decoded decoded = decode(data);
    const Json values = read(decoded.text);
    if (!changes.is_object()) refuse(BAD_CHANGE);
    for (const auto& [key, value] : changes.items()) {
        // A change may only touch a key the file already has, so no element is ever added and
        // values.at below finds its key.
        if (!values.contains(key) || !allowed(key, value)) refuse(BAD_CHANGE);
    }
    const std::string_view text = decoded.text;
    const Tag open = plain_tag(text, "<graphics", 0);
    const Tag close = open.end == std::string_view::npos ? Tag{} : plain_tag(text, "</graphics", open.end);
    if (close.begin == std::string_view::npos) refuse(NO_BLOCK);
    std::string body(text.substr(open.end, close.begin - open.end));
    for (const auto& [key, value] : changes.items()) {
        const auto& current = values.at(key).get_ref<const std::string&>();
        // Looked up afresh for each key, because a replacement of another length, such as "16" by
        // "4", shifts the offsets after it.
        const auto at = value_at(body, key, current);
        if (!at) refuse(NO_CONTROL);
        body.replace(*at, current.size(), value.get<std::string>());
    }
    std::string out(text.substr(0, open.end));
    out += body;
    out += text.substr(close.begin);
    std::string written = game_ini_options::encode(out, decoded.encoding);
    // Parsing the encoded bytes takes them through the same size, encoding and layout checks as
    // the input, and each changed key must read back as asked.
    const Json again = parse(written);
    for (const auto& [key, value] : changes.items()) {
        if (!again.contains(key) || again.at(key) != value) refuse(NOT_CONFIRMED);
    }
    return written;
}

// The tier index t picks the entry in each cap array, and for quality fields other than
// TextureQuality t is itself the cap. A key absent from `values` gets no target, and one already
// low enough gets its current value as target.
Targets targets(const Json& values, std::string_view tier, std::optional<std::uint64_t> budget) {
    const std::size_t t = game_graphics_formats::tier_index(tier);
    static constexpr std::string_view FRACTION_CAP[] = {"0.25", "0.5", "0.75"};
    static constexpr std::uint64_t ANISOTROPY_CAP[] = {2, 4, 8};
    static constexpr std::uint64_t MSAA_CAP[] = {0, 2, 4};
    Targets out;
    for (const auto& f : FIELDS) {
        const std::string key(f.key);
        if (!values.contains(key)) continue;
        const Json& value = values.at(key);
        // An unexpected value is reported by title and left without a target; past this point the
        // number readers can rely on its form.
        if (!allowed(f.key, value)) {
            out.skipped.emplace_back(f.title);
            continue;
        }
        const auto& current = value.get_ref<const std::string&>();
        switch (f.kind) {
            case Kind::boolean:
                out.targets[key] = "false";
                break;
            case Kind::fraction: {
                if (f.key == "MaxLodScale") {
                    out.targets[key] = "0";
                    break;
                }
                const auto cap = decimal::Plain::read(FRACTION_CAP[t], FRACTION_FORM);
                const auto now = decimal::Plain::read(current, FRACTION_FORM);
                // With t 1 the cap is 0.5: "0.8" becomes "0.5", while "0.50" is kept as written
                // because the comparison is numeric.
                out.targets[key] = *now <= *cap ? current : std::string(FRACTION_CAP[t]);
                break;
            }
            case Kind::samples:
                // Every cap here is itself in SAMPLES, so the smaller value stays allowed: with t
                // 2, AnisotropicFiltering 16 becomes 8 and MSAA 8 becomes 4.
                out.targets[key] = smaller(current, f.key == "AnisotropicFiltering" ? ANISOTROPY_CAP[t] : MSAA_CAP[t]);
                break;
            case Kind::quality:
                if (f.key == "TextureQuality") {
                    // Without a budget, or above four GiB, textures stay as they are. At three GiB
                    // the cap is 1, so "2" becomes "1"; at two GiB or less the target is "0".
                    const bool known = budget && *budget <= game_graphics_formats::FOUR_GIB;
                    out.targets[key] =
                        known ? smaller(current, *budget <= game_graphics_formats::TWO_GIB ? 0 : 1) : current;
                } else {
                    out.targets[key] = smaller(current, t);
                }
                break;
        }
    }
    return out;
}

}  // namespace velqora::services::gta_graphics
