/*
 * Reads, rewrites and proposes values for graphics settings kept one key to a line. Bytes are
 * decoded to text and split into views of that text, then read_rows selects a Grammar from the
 * game id and turns the recognised key lines into Rows that hold the value apart from the
 * characters around it. replace rebuilds chosen lines from those pieces and parses its own output
 * before returning it, while targets ranks the parsed values against the field table. Unacceptable
 * data ends in an AdjustmentError through refuse; an unknown game or tier id is an InternalError.
 * The decoded text must outlive its line views.
 */
#include "velqora/services/game_config/game_graphics_formats.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"

namespace velqora::services::game_graphics_formats {

namespace {

using game_ini_options::Decoded;

constexpr std::string_view TOO_LARGE = "Configuração grande demais; preservada.";
// Also the sentence for a text with too many lines, not just for bytes that fail to decode.
constexpr std::string_view BAD_ENCODING = "Codificação não reconhecida; arquivo preservado.";
constexpr std::string_view OVERWATCH_SECTION = "Seção Overwatch desconhecida ou duplicada; preservada.";
constexpr std::string_view OVERWATCH_NO_SECTION = "Configuração Overwatch sem seção.";
constexpr std::string_view OVERWATCH_LINE = "Formato Render.13 não reconhecido; preservado.";
constexpr std::string_view VDF_HEADER = "Cabeçalho gráfico não reconhecido.";
constexpr std::string_view VDF_STRUCTURE = "Estrutura gráfica não reconhecida.";
constexpr std::string_view VDF_INCOMPLETE = "Configuração incompleta; preservada.";
constexpr std::string_view VDF_LINE = "Chave gráfica não reconhecida; arquivo preservado.";
constexpr std::string_view BEDROCK_LINE = "Formato Bedrock não reconhecido; preservado.";
constexpr std::string_view SIMS_SECTION = "Seção de opções não reconhecida.";
constexpr std::string_view SIMS_NO_SECTION = "Configuração sem seção Options.";
constexpr std::string_view SIMS_LINE = "Formato de opções não reconhecido.";
constexpr std::string_view COD_LINE = "Formato Call of Duty não reconhecido; preservado.";
constexpr std::string_view DUPLICATE_KEY = "Chave duplicada; configuração preservada.";
constexpr std::string_view TOO_FEW =
    "Ainda não há controles gráficos suficientes reconhecidos. Abra o jogo uma vez e confira a configuração.";
constexpr std::string_view BAD_CHANGE = "Seleção gráfica inválida.";
constexpr std::string_view NOT_CONFIRMED = "Valores salvos não confirmados.";

// The one Overwatch section whose key lines are examined; lines under other headers are passed
// over without a grammar or duplicate check.
constexpr std::string_view RENDER_SECTION = "Render.13";
// Counts the name without its brackets: 100 characters pass, 101 are refused.
constexpr std::size_t MAX_OVERWATCH_SECTION = 100;

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

// Apex and Counter-Strike 2 share vdf and differ just in their block name and field table.
enum class Grammar { sims, vdf, cod, overwatch, bedrock };

// Throws for an unknown id. entries and replace call it before decoding, so a wrong id is reported
// ahead of any complaint about the data.
Grammar grammar_of(std::string_view game) {
    if (game == "sims4") return Grammar::sims;
    if (game == "apex" || game == "cs2") return Grammar::vdf;
    if (game == "warzone") return Grammar::cod;
    if (game == "overwatch") return Grammar::overwatch;
    if (game == "bedrock") return Grammar::bedrock;
    throw InternalError("no graphics format for '" + std::string(game) + "'");
}

// Plain range tests keep these checks independent of the locale and valid for negative char
// values, which non-ASCII bytes can be.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool word_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

// The line's characters before the terminator a grammar keeps apart (LF or CR LF); any other line
// boundary that ends the line is an ordinary character of it.
struct Cut {
    std::string_view content;
    std::string_view terminator;
};

// A lone CR that ends a line therefore stays in the content, where plain_line and overwatch_line
// refuse it.
Cut cut(const text::TextLine& line) {
    if (line.ending == "\n" || line.ending == "\r\n") return {line.body, line.ending};
    return {std::string_view(line.body.data(), line.body.size() + line.ending.size()), {}};
}

// The ending directly follows the body in the same text, so one view of the summed length covers
// both.
std::string_view whole(const text::TextLine& line) {
    return std::string_view(line.body.data(), line.body.size() + line.ending.size());
}

// Where a key line's key and value stand in its content.
struct Match {
    // The offsets count from the start of the content and value_end is exclusive: in a = "12" the
    // value runs from 5 to 7. An empty value has both equal.
    std::string_view key;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

// A forward-only scanner over one line's content; every step either advances or fails.
class Scan {
public:
    explicit Scan(std::string_view s) : s_(s) {}

    std::size_t at() const { return i_; }
    bool done() const { return i_ == s_.size(); }
    void space() { i_ = text::skip_space(s_, i_); }
    bool some_space() {
        const std::size_t from = i_;
        space();
        return i_ > from;
    }
    // Space and tab alone count here, so a CR left in the content makes the done() check of
    // overwatch_line fail.
    void blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    // On a mismatch the position does not move.
    bool take(char c) {
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    // A run of word characters (one or more).
    std::optional<std::string_view> word() {
        const std::size_t from = i_;
        while (i_ < s_.size() && word_char(s_[i_])) ++i_;
        if (i_ == from) return std::nullopt;
        return s_.substr(from, i_ - from);
    }
    // Characters up to the next double quote, none of them CR, LF or (with `backslash`) a
    // backslash; false when one of those comes first or the line ends.
    bool until_quote(bool backslash) {
        // Stops on the quote without consuming it, so at() is then the exclusive end of the value
        // and the caller takes the quote itself. A quote right at the start succeeds with an empty
        // run.
        while (i_ < s_.size() && s_[i_] != '"') {
            const char c = s_[i_];
            if (c == '\r' || c == '\n' || (backslash && c == '\\')) return false;
            ++i_;
        }
        return i_ < s_.size();
    }
    // Consumes the whole run even when it is too long, and answers 0 both for no digits and for
    // too many: with a limit of 2, "123" gives 0. Callers treat 0 as failure.
    std::size_t digits(std::size_t most) {
        const std::size_t from = i_;
        while (i_ < s_.size() && ascii_digit(s_[i_])) ++i_;
        const std::size_t n = i_ - from;
        return n <= most ? n : 0;
    }
    // Optional white space, then an optional "//" comment, then the end of the line.
    bool trailing_comment() {
        // The comment's text is not consumed; it lies after value_end and so ends up in the row's
        // suffix, which a rewrite keeps. A single slash fails.
        space();
        return done() || s_.substr(i_, 2) == "//";
    }
    std::string_view text() const { return s_; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// key = "value" with only blanks after the closing quote.
std::optional<Match> overwatch_line(std::string_view content) {
    Scan s(content);
    s.space();
    const auto key = s.word();
    if (!key) return std::nullopt;
    s.space();
    if (!s.take('=')) return std::nullopt;
    s.space();
    if (!s.take('"')) return std::nullopt;
    const std::size_t begin = s.at();
    // Unlike the VDF and Call of Duty scanners, this one lets a backslash into the value.
    if (!s.until_quote(false)) return std::nullopt;
    const std::size_t end = s.at();
    s.take('"');
    s.blanks();
    if (!s.done()) return std::nullopt;
    return Match{*key, begin, end};
}

// "key" <white space> "value", then white space and an optional comment; no backslashes.
std::optional<Match> vdf_line(std::string_view content) {
    Scan s(content);
    s.space();
    if (!s.take('"')) return std::nullopt;
    const std::size_t key_begin = s.at();
    // The second test refuses an empty key; an empty value further on is accepted by the grammar.
    if (!s.until_quote(true) || s.at() == key_begin) return std::nullopt;
    const std::string_view key = content.substr(key_begin, s.at() - key_begin);
    s.take('"');
    // At least one white-space character must separate the two quoted texts, so "a""b" is refused.
    if (!s.some_space() || !s.take('"')) return std::nullopt;
    const std::size_t begin = s.at();
    if (!s.until_quote(true)) return std::nullopt;
    const std::size_t end = s.at();
    s.take('"');
    if (!s.trailing_comment()) return std::nullopt;
    return Match{key, begin, end};
}

// name:version = "value", then white space and an optional comment.
std::optional<Match> cod_line(std::string_view content) {
    Scan s(content);
    s.space();
    const std::size_t key_begin = s.at();
    // word() alone would also accept a leading digit or underscore. Having a letter here also
    // guarantees that key holds a value when it is dereferenced below.
    if (key_begin >= content.size() || !ascii_letter(content[key_begin])) return std::nullopt;
    const auto key = s.word();
    s.space();
    if (!s.take(':')) return std::nullopt;
    s.space();
    // One or two digits on each side of the dot and no space around it: 0.1 and 12.34 pass, 1.234
    // and a bare 1 do not.
    if (s.digits(2) == 0 || !s.take('.') || s.digits(2) == 0) return std::nullopt;
    s.space();
    if (!s.take('=')) return std::nullopt;
    s.space();
    if (!s.take('"')) return std::nullopt;
    const std::size_t begin = s.at();
    if (!s.until_quote(true)) return std::nullopt;
    const std::size_t end = s.at();
    s.take('"');
    if (!s.trailing_comment()) return std::nullopt;
    return Match{*key, begin, end};
}

// key <separator> value, the value running to the trailing blanks and holding no CR or LF.
std::optional<Match> plain_line(std::string_view content, char separator) {
    Scan s(content);
    s.space();
    const auto key = s.word();
    if (!key) return std::nullopt;
    s.space();
    if (!s.take(separator)) return std::nullopt;
    s.space();
    const std::size_t begin = s.at();
    const std::string_view rest = content.substr(begin);
    if (rest.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    // Trailing blanks go to the suffix instead of the value: gfx_vsync:1 followed by two spaces
    // gives value 10 to 11 in a content of 13. The value is unquoted, so inner blanks and a later
    // // remain part of it. Stopping at begin leaves an empty value empty.
    std::size_t end = content.size();
    while (end > begin && (content[end - 1] == ' ' || content[end - 1] == '\t')) --end;
    return Match{*key, begin, end};
}

// Applied before the checks of any grammar, so blank and comment lines may stand anywhere, even
// before a header or after a closing brace. The empty test must come first because front() needs a
// character.
bool skipped_line(std::string_view stripped) {
    return stripped.empty() || stripped.starts_with("//") || stripped.front() == '#' || stripped.front() == ';';
}

// The caller has already seen the opening bracket. The minimum of three characters refuses an
// empty name.
bool overwatch_header(std::string_view stripped) {
    if (stripped.size() < 3 || stripped.back() != ']') return false;
    const std::string_view name = stripped.substr(1, stripped.size() - 2);
    if (name.size() > MAX_OVERWATCH_SECTION) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return word_char(c) || c == '.'; });
}

// The text without its line bound, which lines_of checks.
Decoded decode_unsplit(std::string_view data) {
    // Checked on the raw bytes before decoding, so oversized input costs no conversion.
    if (data.size() > game_ini_options::MAX_SIZE) refuse(TOO_LARGE);
    auto decoded = game_ini_options::decode_marked(data);
    if (!decoded) refuse(BAD_ENCODING);
    return std::move(*decoded);
}

// The lines of a decoded text, viewing it (so the text must stay where it is while they are used).
std::vector<text::TextLine> lines_of(const std::string& text) {
    auto lines = text::split_lines_keeping_ends(text);
    if (lines.size() > game_ini_options::MAX_LINES) refuse(BAD_ENCODING);
    return lines;
}

// The rows of every key line the grammar examines, checked line by line; `lines` views `text`.
std::vector<Row> read_rows(const std::vector<text::TextLine>& lines, std::string_view game) {
    // One pass with a small state per grammar. A line that is not skipped must fit that grammar or
    // the whole file is refused, except inside Overwatch sections other than Render.13.
    const Grammar grammar = grammar_of(game);
    std::vector<Row> rows;
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> sections;
    std::optional<std::string_view> section;  // Overwatch: the current section
    bool header = false;                       // Sims 4: [Options] seen; VDF: the block name seen
    bool opened = false;
    bool closed = false;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const auto& line = lines[index];
        // Headers and braces are compared without indentation or terminator, while key lines are
        // matched on the unstripped content so that the prefix keeps the indentation.
        const std::string_view stripped = text::trim_space_view(whole(line));
        if (skipped_line(stripped)) continue;
        const Cut c = cut(line);
        std::optional<Match> match;
        switch (grammar) {
            case Grammar::overwatch:
                if (stripped.front() == '[') {
                    if (!overwatch_header(stripped) || !sections.emplace(stripped).second) refuse(OVERWATCH_SECTION);
                    section = stripped.substr(1, stripped.size() - 2);
                    continue;
                }
                if (!section) refuse(OVERWATCH_NO_SECTION);
                if (*section != RENDER_SECTION) continue;
                match = overwatch_line(c.content);
                if (!match) refuse(OVERWATCH_LINE);
                break;
            case Grammar::vdf:
                if (!header) {
                    const std::string_view root = VDF_ROOT.at(game);
                    // The name must match exactly, case included, and stand alone between quotes:
                    // VideoConfig has 11 characters, so the stripped line must have 13.
                    if (stripped.size() != root.size() + 2 || stripped.front() != '"' || stripped.back() != '"' ||
                        stripped.substr(1, root.size()) != root) {
                        refuse(VDF_HEADER);
                    }
                    header = true;
                    continue;
                }
                // Before the block opens, only a lone opening brace passes. After it closes,
                // opened is still true, so any further line that is not skipped is refused.
                if (!opened || closed) {
                    if (opened || stripped != "{") refuse(VDF_STRUCTURE);
                    opened = true;
                    continue;
                }
                if (stripped == "}") {
                    closed = true;
                    continue;
                }
                match = vdf_line(c.content);
                if (!match) refuse(VDF_LINE);
                break;
            case Grammar::sims:
                if (stripped.front() == '[') {
                    // Letter case is ignored, but a second header of any name is refused because
                    // header is already set.
                    if (header || text::fold_ascii(stripped) != "[options]") refuse(SIMS_SECTION);
                    header = true;
                    continue;
                }
                if (!header) refuse(SIMS_NO_SECTION);
                match = plain_line(c.content, '=');
                if (!match) refuse(SIMS_LINE);
                break;
            case Grammar::cod:
                match = cod_line(c.content);
                if (!match) refuse(COD_LINE);
                break;
            case Grammar::bedrock:
                match = plain_line(c.content, ':');
                if (!match) refuse(BEDROCK_LINE);
                break;
        }
        // Folding lets the key meet the lower-case table and makes SimQuality and simquality count
        // as duplicates.
        std::string key = grammar == Grammar::sims ? text::fold_ascii(match->key) : std::string(match->key);
        // Tested before the table lookup, so a repeated key refuses the file even when the key is
        // not an editable one.
        if (!keys.insert(key).second) refuse(DUPLICATE_KEY);
        if (field(game, key) == nullptr) continue;
        // Prefix, value, suffix and terminator joined give back the exact line; replace relies on
        // this. The index counts skipped lines too. The strings are copies, so rows outlive the
        // text.
        rows.push_back({index, std::move(key),
                        std::string(c.content.substr(match->value_begin, match->value_end - match->value_begin)),
                        std::string(c.content.substr(0, match->value_begin)), std::string(c.content.substr(match->value_end)),
                        std::string(c.terminator)});
    }
    // closed is set only after the name and the opening brace, so this one test also catches an
    // empty file.
    if (grammar == Grammar::vdf && !closed) refuse(VDF_INCOMPLETE);
    // Counts recognised rows, not key lines: one is enough for Bedrock, the others need three.
    const std::size_t least = grammar == Grammar::bedrock ? 1 : 3;
    if (rows.size() < least) refuse(TOO_FEW);
    return rows;
}

Json values_of(const std::vector<Row>& rows) {
    Json out = Json::object();
    for (const auto& row : rows) out[row.key] = row.value;
    return out;
}

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The plain decimal spelling of a number without sign, leading zeros or fraction.
std::optional<std::uint64_t> plain_number(std::string_view text) {
    // Ten digits at most keep the sum far below the 64-bit limit. "0" passes; "007", "+5" and
    // "1.5" do not.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (!ascii_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

std::size_t tier_index(std::string_view tier) {
    if (tier == "fraco") return 0;
    if (tier == "medio") return 1;
    if (tier == "forte") return 2;
    throw InternalError("unknown proposal tier '" + std::string(tier) + "'");
}

// A higher rank is a heavier setting. For 64 to 1536 in steps of 16, "96" has rank 2 and "100" is
// not allowed, since 36 is no multiple of 16. The lower bound is tested before subtracting so the
// unsigned difference cannot wrap. A range's step must not be zero.
std::optional<std::size_t> rank(const Field& f, std::string_view value) {
    if (!f.values.listed.empty()) {
        const auto at = std::find(f.values.listed.begin(), f.values.listed.end(), value);
        if (at == f.values.listed.end()) return std::nullopt;
        return static_cast<std::size_t>(at - f.values.listed.begin());
    }
    const auto n = plain_number(value);
    if (!n || *n < f.values.from || *n > f.values.to || (*n - f.values.from) % f.values.step != 0) return std::nullopt;
    return static_cast<std::size_t>((*n - f.values.from) / f.values.step);
}

Decoded decode(std::string_view data) {
    Decoded decoded = decode_unsplit(data);
    // Called just for its line-count refusal; the views are dropped before the text is moved out.
    lines_of(decoded.text);
    return decoded;
}

Entries entries(std::string_view data, std::string_view game) {
    grammar_of(game);
    Entries out;
    // The text is put in its final place before it is split, because the line views point into it.
    out.decoded = decode_unsplit(data);
    out.rows = read_rows(lines_of(out.decoded.text), game);
    return out;
}

Json parse(std::string_view data, std::string_view game) { return values_of(entries(data, game).rows); }

// A JSON number is refused even when its digits match: 1 is not "1".
bool allowed(std::string_view game, std::string_view key, const Json& value) {
    const Field* f = field(game, key);
    return f != nullptr && value.is_string() && rank(*f, value.get_ref<const std::string&>()).has_value();
}

// Changes are all validated before any output is built, so one bad key refuses the whole request.
// An empty object re-encodes the text unchanged.
std::string replace(std::string_view data, std::string_view game, const Json& changes) {
    grammar_of(game);
    const Decoded decoded = decode_unsplit(data);
    const std::vector<text::TextLine> lines = lines_of(decoded.text);
    const std::vector<Row> rows = read_rows(lines, game);
    if (!changes.is_object()) refuse(BAD_CHANGE);
    std::map<std::size_t, std::string> rebuilt;  // line index → its new text
    for (const auto& [key, value] : changes.items()) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == key; });
        if (row == rows.end() || !allowed(game, key, value)) refuse(BAD_CHANGE);
        // Only the value differs from the line as read, so spacing, a trailing comment and the
        // line ending survive.
        rebuilt[row->line] = row->prefix + value.get<std::string>() + row->suffix + row->terminator;
    }
    std::string out;
    out.reserve(decoded.text.size() + 64);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto at = rebuilt.find(i);
        if (at != rebuilt.end()) {
            out += at->second;
        } else {
            out += whole(lines[i]);
        }
    }
    std::string written = game_ini_options::encode(out, decoded.encoding);
    // The full reader runs on the new bytes, so output that outgrew the size limit or broke the
    // grammar is refused too. The loop below then compares the changed keys alone.
    const Json again = parse(written, game);
    for (const auto& [key, value] : changes.items()) {
        if (!again.contains(key) || again.at(key) != value) refuse(NOT_CONFIRMED);
    }
    return written;
}

Targets targets(const Json& values, std::string_view game, std::string_view tier, const Json& preferences,
                std::optional<std::uint64_t> budget) {
    // Bedrock rows have empty proposals, which the rank lookup below could not resolve.
    if (game == "bedrock") throw InternalError("no proposal is made for Minecraft Bedrock");
    const std::size_t t = tier_index(tier);
    Targets out;
    for (const auto& [key, value] : values.items()) {
        const Field* f = field(game, key);
        if (f == nullptr) continue;
        const std::optional<std::size_t> current =
            value.is_string() ? rank(*f, value.get_ref<const std::string&>()) : std::nullopt;
        // A current value outside the allowed ones is reported by title and gets no target, as it
        // has no rank to compare.
        if (!current) {
            out.skipped.emplace_back(f->title);
            continue;
        }
        // Handled apart because the general rule never goes above the current value, whereas this
        // preference may turn "0" into "1". Without the preference the key gets no target.
        if (game == "cs2" && key == "setting.fullscreen") {
            if (game_proposal::member_true(preferences, "fullscreen")) out.targets[key] = "1";
            continue;
        }
        if (game == "sims4" && key == "frameratelimit") {
            if (game_proposal::member_true(preferences, "limit_fps")) {
                // The table supplies the cap for the tier: on "forte", "300" becomes "240" and
                // "60" stays. Both numbers parse, the current one because rank accepted it from a
                // range.
                const std::uint64_t cap = *plain_number(f->proposal[t]);
                out.targets[key] = std::to_string(std::min<std::uint64_t>(*plain_number(value.get<std::string>()), cap));
            }
            continue;
        }
        // Without the flag V-Sync gets no target; with it, the general rule applies the table's
        // "0".
        if (one_of(key, {"VerticalSyncEnabled", "setting.mat_vsync", "setting.mat_vsync_mode", "verticalsync"}) &&
            !game_proposal::member_true(preferences, "disable_vsync")) {
            continue;
        }
        std::string_view proposal = f->proposal[t];
        if (one_of(key, {"TextureDetail", "TextureQuality", "uncompressedtextures", "setting.videocfg_texture_detail"})) {
            // Textures follow graphics memory: an unknown amount or more than 4 GiB yields no
            // target. Both bounds are inclusive, so exactly 2 GiB is small, and 3 GiB gives
            // Warzone "Normal". The Sims 4 keeps its table value.
            if (!budget || *budget > FOUR_GIB) continue;
            const bool small = *budget <= TWO_GIB;
            if (game == "warzone") proposal = small ? "Low" : "Normal";
            if (game == "overwatch") proposal = small ? "1" : "2";
            if (game == "cs2") proposal = small ? "0" : "1";
        }
        // Each proposal text must be among its key's allowed values, or this dereferences an empty
        // optional; keep that true when adding rows.
        const std::size_t proposed = *rank(*f, proposal);
        // Takes the lighter of the two by rank, not by text. On "medio", a shadow resolution of
        // "2048" (rank 2) drops to "1024" (rank 1), while "512" stays and is still listed as a
        // target.
        out.targets[key] = proposed < *current ? std::string(proposal) : value.get<std::string>();
    }
    return out;
}

}  // namespace velqora::services::game_graphics_formats
