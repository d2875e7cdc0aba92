/*
 * Measures network quality on Windows by running PING, netsh and a PowerShell reading, then turns
 * their text into JSON with findings and advice in Portuguese. Data moves from the small line
 * matchers into the parsers, from there into analyze(), which fills one result object, and at the
 * end through finish(), which draws the conclusions. Readings that fail become null, empty or "not
 * measured" values, so one missing tool does not end the run. The service keeps the last start
 * time, a receipt and the previous average under one mutex; analyze() clears the receipt, finish()
 * writes a new one and require_recent() checks it.
 */
#include "velqora/services/tuning/network_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "velqora/base/errors.hpp"
#include "velqora/base/line_cursor.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::network_analysis {

namespace nc = network_connection;

namespace {

auto logger() { return logging::get("velqora.network"); }

// These texts reach the user as AdjustmentError messages, so they are kept in Portuguese like the
// rest of the interface.
constexpr const char* BAD_TARGET = "Escolha somente um dos destinos de teste disponíveis.";
constexpr const char* BAD_OPTIONS = "Marque ao menos uma verificação de rede válida.";
constexpr const char* NOT_WINDOWS = "Este diagnóstico está disponível no Windows.";
// The 20 seconds are written into the text while the check uses SPACING_S; change both together.
constexpr const char* TOO_SOON = "Aguarde 20 segundos entre análises de rede.";
// The three replies and the five minutes are spelled out here, while require_recent() tests
// QOS_SAMPLES and RECEIPT_S; keep the words in step with those constants.
constexpr const char* NOT_RECENT =
    "Faça primeiro o diagnóstico de rede em Diagnóstico. São necessárias ao menos três respostas e uma análise de até 5 "
    "minutos; isso não comprova benefício do QoS.";
// The default message of a result; it stays in place when the external check is not selected,
// because only that step replaces it.
constexpr const char* ICMP_NOTE = "O destino pode bloquear ICMP. Sem resposta não significa necessariamente falta de internet.";
constexpr const char* NO_ROUTER_CHECK = "Roteador não selecionado.";
constexpr const char* SEVERAL_ROUTES =
    "Mais de uma rota possível. O Windows não confirmou a conexão usada; nenhum roteador foi escolhido por tentativa.";
constexpr const char* NO_NEXT_HOP = "O Windows não informou um próximo salto para medir nesta conexão.";
constexpr const char* NO_ROUTER_REPLY = "Sem resposta ICMP do próximo salto. Isso não comprova falha da conexão.";
constexpr const char* ROUTER_NOT_DONE = "A medição do próximo salto não foi concluída.";
constexpr const char* COMPARED =
    "Comparação concluída. O destino indicado respondeu melhor nesta amostra; isso não mede o servidor do jogo.";
constexpr const char* NOT_COMPARED = "Teste concluído; respostas insuficientes para comparar destinos.";
constexpr const char* SHORT_SAMPLE = "Amostra curta até o destino escolhido.";
constexpr const char* BEST_REASON =
    "Menor perda de respostas; depois, melhor combinação de tempo e estabilidade nesta amostra. Destino de medição, sem "
    "troca de DNS ou provedor.";
constexpr const char* COMPARISON_NOTE =
    "Amostras curtas na mesma rota e destino; a diferença não comprova efeito de um ajuste nem mede o servidor do jogo.";
constexpr const char* NOT_INFORMED = "Não informado";
// Both limits count characters, not bytes, since they are applied with cut_characters; accented
// adapter names are not split in the middle.
constexpr std::size_t MAX_FEATURE_NAME = 160;
constexpr std::size_t MAX_FEATURE_VALUE = 100;
constexpr std::size_t INTERFACE_LISTING = 256;

// Must hold the same names as $keywords in FEATURES_TEXT. A keyword added only in the script is
// dropped by normalise_features(), and one added only here is never read from Windows.
constexpr std::array<std::string_view, 4> FEATURE_KEYWORDS{"*LsoV2IPv4", "*LsoV2IPv6", "*RSS", "*InterruptModeration"};

// Scales, rounds half away from zero and scales back: 2.25 with one digit becomes 22.5, then 23,
// then 2.3.
double rounded(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

// ASCII only, and independent of the locale: the bytes of an accented UTF-8 letter do not count as
// letters.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- the line matcher over tool output ----

// Whether the line holds "TTL", optional blanks and "=" (any case).
bool reply_line(std::string_view line) {
    // Written as at + 3 <= size because size() - 3 would wrap around for lines shorter than three
    // bytes. A line such as "TTL expired in transit" has the word but no "=", so it is not taken
    // as a reply.
    for (std::size_t at = 0; at + 3 <= line.size(); ++at) {
        text::LineCursor c{line, at};
        if (!c.take_folded("ttl")) continue;
        c.skip_blanks();
        if (c.take("=")) return true;
        at = c.at - 1;  // the blanks just read hold no "ttl"
    }
    return false;
}

// Digits with an optional "." or "," decimal part, read from the cursor (which stays where the
// number ends); nothing when no digit is there.
std::optional<double> number_at(text::LineCursor& c) {
    const std::size_t start = c.at;
    if (c.take_digits(c.line.size()) == 0) return std::nullopt;
    std::string number(c.line.substr(start, c.at - start));
    // The separator is consumed only when a digit follows it. "12,5" gives 12.5, while "12." gives
    // 12 and leaves the cursor on the dot.
    if (c.at + 1 < c.line.size() && (c.line[c.at] == '.' || c.line[c.at] == ',') && text::is_ascii_digit(c.line[c.at + 1])) {
        ++c.at;
        const std::size_t fraction = c.at;
        c.take_digits(c.line.size());
        // The fraction is joined with "." whichever separator was printed, so both spellings reach
        // strtod in the same form.
        number += '.';
        number += c.line.substr(fraction, c.at - fraction);
    }
    // A digit run too long for a double comes back as infinity rather than an error; parse_ping()
    // discards it with its range check.
    return std::strtod(number.c_str(), nullptr);
}

// One parsed reply time. When below is set, PING printed "<", so ms is an upper bound and not a
// measured value.
struct Reply {
    double ms;
    bool below;
};

// The first "=" or "<", blanks, a number, blanks and "ms" not followed by a letter. Each try
// reads only blanks and digits, which hold no "=" or "<", so the line is read once.
std::optional<Reply> reply_time(std::string_view line) {
    // In "bytes=32 time=12ms TTL=57" the first "=" gives 32, but "ms" does not follow, so the scan
    // goes on and the second gives 12. This depends on the unit, not on the word before it, which
    // is why the same code reads English and Portuguese output.
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] != '=' && line[at] != '<') continue;
        text::LineCursor c{line, at + 1};
        c.skip_blanks();
        const auto value = number_at(c);
        if (!value) continue;
        c.skip_blanks();
        // A letter after "ms" means a longer word that merely begins with those two letters, so
        // the number before it is not a time.
        if (!c.take_folded("ms") || (!c.done() && is_letter(line[c.at]))) continue;
        return Reply{*value, line[at] == '<'};
    }
    return std::nullopt;
}

// The first "<word>", blanks, "=", blanks and a number of the text (any case).
std::optional<long long> count_after(std::string_view text, std::initializer_list<std::string_view> words) {
    // The text is folded once for all words, so the words passed in must already be lower case.
    // Folding ASCII keeps positions comparable between the words.
    const std::string folded = text::fold_ascii(text);
    std::optional<std::pair<std::size_t, long long>> first;
    for (const std::string_view word : words) {
        for (std::size_t at = folded.find(word); at != std::string::npos; at = folded.find(word, at + 1)) {
            // Keeps the leftmost match over all words: once one word matched at position 40,
            // another word's hits from 40 onwards cannot win and its search ends.
            if (first && at >= first->first) break;
            text::LineCursor c{folded, at + word.size()};
            c.skip_blanks();
            if (!c.take("=")) continue;
            c.skip_blanks();
            const std::size_t start = c.at;
            // Eighteen digits is the longest run that surely fits a long long, so stoll below
            // cannot throw for overflow.
            const std::size_t n = c.take_digits(18);
            if (n == 0) continue;
            first = std::make_pair(at, std::stoll(folded.substr(start, n)));
            break;
        }
    }
    if (!first) return std::nullopt;
    return first->second;
}

// A run of 1 to `most` digits here; a longer run is no value (its first digits would be another
// number than the one printed).
std::optional<long long> digits_at(text::LineCursor& c, std::size_t most) {
    // The limit doubles as overflow protection for stoll, so callers should keep `most` at 18 or
    // less; those in this code pass 3 or 5.
    const std::size_t start = c.at;
    const std::size_t n = c.take_digits(most);
    if (n == 0) return std::nullopt;
    return std::stoll(std::string(c.line.substr(start, n)));
}

// "a" or "ã", "c" or "ç" (lower case, as netsh prints them).
bool take_either(text::LineCursor& c, std::string_view plain, std::string_view accented) {
    return c.take_folded(plain) || c.take(accented);
}

// A labelled netsh value at the start of a line: blanks, one of the labels, blanks, ":",
// blanks, up to `digits` digits.
using Label = std::function<bool(text::LineCursor&)>;
// Tries each label from the start of the line with a fresh cursor, so a label that matched partly
// leaves no trace for the next one. The ":" must come right after the label and blanks, which
// keeps a longer label with the same beginning from matching. With percent set, a number without
// "%" directly behind it is no value.
std::optional<long long> labelled(std::string_view line, const std::vector<Label>& labels, std::size_t digits,
                                  bool percent) {
    for (const Label& label : labels) {
        text::LineCursor c{line};
        c.skip_blanks();
        if (!label(c)) continue;
        c.skip_blanks();
        if (!c.take(":")) continue;
        c.skip_blanks();
        const auto value = digits_at(c, digits);
        if (!value) continue;
        if (percent && !c.take("%")) continue;
        return value;
    }
    return std::nullopt;
}

// Consumes an optional " (Mbps)" and succeeds either way, so it can end a chain of && in a label.
// If the unit is absent the cursor goes back, undoing the blank it may have taken.
bool mbps_suffix(text::LineCursor& c) {
    const std::size_t at = c.at;
    c.take(" ");
    if (c.take_folded("(mbps)")) return true;
    c.at = at;
    return true;
}

// Gives a copy of the number, or null when the field is missing or of another type. Callers can
// then test one thing, is_number() or is_null(), instead of separate cases.
Json number_or_null(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number() ? *it : Json();
}

// Null counts as false in both tests, so a value that was not measured never triggers a finding or
// a recommendation.
bool above_zero(const Json& value) { return value.is_number() && value.get<double>() > 0.0; }
bool at_least(const Json& value, double bound) { return value.is_number() && value.get<double>() >= bound; }

// The fixed set of ping fields that analyze() lifts to the top level of its result. A field added
// to parse_ping() does not appear there until it is listed here.
const char* const REPORT_FIELDS[] = {"measured", "samples", "sent", "upper_bound",
                                     "average_ms", "loss_percent", "spread_ms", "variation_ms"};

// Every listed field is present in the output: a missing one becomes null, except "measured",
// which becomes false. Given null or an empty object, it therefore produces a complete "not
// measured" report.
Json copy_report(const Json& report) {
    Json out = Json::object();
    for (const char* field : REPORT_FIELDS) {
        const auto it = report.find(field);
        out[field] = it != report.end() ? *it : (std::string_view(field) == "measured" ? Json(false) : Json());
    }
    return out;
}

// The command's report, or nothing when it could not run or printed too much.
std::optional<Json> ping_once(platform::Platform& platform, WriterTracking& tracking, std::string_view address) {
    // Keeps "the command did not run" (nothing) apart from "it ran and no one answered" (a report
    // with measured false). analyze() needs that difference to explain a failed router check.
    try {
        // The exit code is not consulted: PING ends with an error code when no reply arrives, yet
        // its summary still tells how many requests were sent.
        const winutil::CommandResult r = winutil::run_command(platform, tracking, ping_command(platform, address),
                                                              PING_TIMEOUT_S, winutil::console_encoding(platform));
        if (text::characters(r.output) > MAX_PING_CHARACTERS) return std::nullopt;
        return parse_ping(r.output);
    } catch (const std::exception& e) {
        logger()->info("Medição de {} não concluída: {}", address, e.what());
        return std::nullopt;
    }
}

// Returns a reference to avoid copying, with a static empty array as fallback so the reference
// stays valid after the call. The object passed in must outlive the result; do not pass a
// temporary.
const Json& list_of(const Json& object, const char* name) {
    static const Json EMPTY = Json::array();
    const auto it = object.find(name);
    return it != object.end() && it->is_array() ? *it : EMPTY;
}

// Returns a copy, so unlike list_of() it may be given a temporary, as interpret() does with the
// result of value().
std::string text_of(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// With exactly three entries and each of the three names found, there is no room for an unknown
// key. Values must be real booleans, and at least one must be true, since otherwise there would be
// nothing to check.
bool valid_options(const Json& options) {
    if (!options.is_object() || options.size() != 3) return false;
    bool any = false;
    for (const char* name : {"gateway", "external", "traffic"}) {
        const auto it = options.find(name);
        if (it == options.end() || !it->is_boolean()) return false;
        any = any || it->get<bool>();
    }
    return any;
}

// Without a selected row the connection still has its three fields, with a null name and kind
// "unknown", so readers need no special case.
Json connection_of(const nc::Selection& selection) {
    if (!selection.row) return Json{{"name", nullptr}, {"kind", "unknown"}, {"source", selection.source}};
    return Json{{"name", (*selection.row)["name"]}, {"kind", nc::connection_kind(*selection.row)}, {"source", selection.source}};
}

}  // namespace

// ---- one ping ----

Json failed_report() { return Json{{"measured", false}, {"samples", 0}}; }

// Takes the times from the reply lines and the counts from the summary, then checks one against
// the other. Times of 10, 12 and 11 ms give an average of 11.0, a spread of 2.0 (12 - 10) and a
// variation of 1.5, the mean of the steps 2 and 1. Without replies the averages stay null.
Json parse_ping(std::string_view output) {
    std::vector<double> times;
    bool upper = false;
    std::size_t replies = 0;
    for (const auto line : text::split_lines(output)) {
        if (!reply_line(line)) continue;
        const auto reply = reply_time(line);
        // The negated range also drops infinity from an overlong number. Such a line is skipped as
        // if it held no reply, which then makes the count differ from the summary and leaves the
        // loss null.
        if (!reply || !(reply->ms >= 0.0 && reply->ms <= 10000.0)) continue;
        // More replies than MAX_REPLIES cannot come from the expected command, so the whole output
        // is given up and not just the surplus. This short report lacks the other fields; readers
        // go through number_or_null() or copy_report().
        if (++replies > static_cast<std::size_t>(MAX_REPLIES)) return Json{{"measured", false}};
        times.push_back(reply->ms);
        // One "<" reply is enough to mark the whole sample as an upper bound, because it makes the
        // average one too.
        upper = upper || reply->below;
    }
    const auto sent = count_after(output, {"sent", "enviados"});
    const auto received = count_after(output, {"received", "recebidos"});
    // A sent count of zero is refused here, which also keeps the loss formula below from dividing
    // by zero.
    const Json sent_value = sent && *sent >= 1 && *sent <= MAX_REPLIES ? Json(*sent) : Json();
    const bool received_valid = received && *received >= 0 && *received <= MAX_REPLIES;
    Json report{{"measured", !times.empty()},
                {"samples", times.size()},
                {"sent", sent_value},
                {"upper_bound", upper},
                {"average_ms", nullptr},
                {"loss_percent", nullptr},
                {"spread_ms", nullptr},
                {"variation_ms", nullptr}};
    // Loss is given only when the summary's received count equals the number of replies parsed.
    // With 8 sent and 7 received and parsed it is 1 * 100 / 8 = 12.5; with 7 received but 6 parsed
    // it stays null instead of reporting a doubtful figure.
    if (!sent_value.is_null() && received_valid && static_cast<std::size_t>(*received) == times.size() &&
        *received <= *sent) {
        report["loss_percent"] = rounded(static_cast<double>(*sent - *received) * 100.0 / static_cast<double>(*sent), 1);
    }
    if (times.empty()) return report;
    double sum = 0.0;
    for (const double t : times) sum += t;
    report["average_ms"] = rounded(sum / static_cast<double>(times.size()), 1);
    // Differences need two values, and a "<1ms" reply has no exact value to subtract, so both
    // figures stay null for such samples.
    if (times.size() >= 2 && !upper) {
        const auto [low, high] = std::minmax_element(times.begin(), times.end());
        report["spread_ms"] = rounded(*high - *low, 1);
        // Adds up the steps between neighbouring replies in the order they arrived, so times must
        // not be sorted before this point.
        double steps = 0.0;
        for (std::size_t i = 1; i < times.size(); ++i) steps += std::fabs(times[i] - times[i - 1]);
        report["variation_ms"] = rounded(steps / static_cast<double>(times.size() - 1), 1);
    }
    return report;
}

// Eight echo requests, each waiting up to 1000 ms for its reply. The program is named by its full
// system path, so the search path does not decide which PING runs. The count must stay within
// MAX_REPLIES, or parse_ping() rejects the output.
std::vector<std::string> ping_command(platform::Platform& platform, std::string_view address) {
    return {winutil::system32_exe(platform, "PING.EXE"), "/n", "8", "/w", "1000", std::string(address)};
}

// For destinations, where a command that did not run and one without replies are treated alike:
// both give a report with measured false.
Json measure_address(platform::Platform& platform, WriterTracking& tracking, std::string_view address) {
    return ping_once(platform, tracking, address).value_or(failed_report());
}

// ---- readings ----

namespace {

// The up physical adapters (first 8) and, for each, its advanced properties of the four
// keywords (first 8). A reading only.
constexpr std::string_view FEATURES_TEXT = R"ps($keywords = @('*LsoV2IPv4', '*LsoV2IPv6', '*RSS', '*InterruptModeration')
$rows = @(NetAdapter\Get-NetAdapter -Physical |
    Microsoft.PowerShell.Core\Where-Object { [string]$_.Status -eq 'Up' } |
    Microsoft.PowerShell.Utility\Select-Object -First 8 |
    Microsoft.PowerShell.Core\ForEach-Object {
        $adapter = $_
        $features = @(NetAdapter\Get-NetAdapterAdvancedProperty -Name $adapter.Name -AllProperties |
            Microsoft.PowerShell.Core\Where-Object { $keywords -ccontains [string]$_.RegistryKeyword } |
            Microsoft.PowerShell.Utility\Select-Object -First 8 |
            Microsoft.PowerShell.Core\ForEach-Object { [ordered]@{ keyword = [string]$_.RegistryKeyword; value = [string]$_.DisplayValue } })
        [ordered]@{ name = [string]$adapter.InterfaceDescription; features = $features }
    })
Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $rows -Depth 4 -Compress
)ps";

// Registers the script while static objects are being initialised, before any analysis asks for
// it. It builds its entry through features_request(), so the registered request and the one
// nic_features() runs come from the same place.
const platform::ScriptRegistration FEATURES_REGISTRATION(FEATURES_SCRIPT, [] {
    return std::vector{features_request()};
});

}  // namespace

// The script takes no parameters, hence the null argument. Its text is constant, and the adapter
// names it uses are read inside PowerShell itself.
platform::ScriptRequest features_request() {
    platform::ScriptRequest request = platform::script_request(FEATURES_SCRIPT, FEATURES_TEXT, Json());
    request.timeout_seconds = FEATURES_TIMEOUT_S;
    return request;
}

// Rebuilds the answer field by field instead of passing it on, so only the expected names, types
// and lengths reach the result. Entries that are not objects are skipped and do not count towards
// the limits. Anything but an array gives an empty list.
Json normalise_features(const Json& answer) {
    Json rows = Json::array();
    if (!answer.is_array()) return rows;
    for (const auto& row : answer) {
        if (rows.size() == MAX_FEATURE_ADAPTERS) break;
        if (!row.is_object()) continue;
        Json features = Json::array();
        for (const auto& f : list_of(row, "features")) {
            if (features.size() == MAX_FEATURES) break;
            if (!f.is_object()) continue;
            const std::string keyword = text_of(f, "keyword");
            // The comparison is exact and case sensitive, like -ccontains in the script.
            if (std::find(FEATURE_KEYWORDS.begin(), FEATURE_KEYWORDS.end(), keyword) == FEATURE_KEYWORDS.end()) continue;
            std::string value = text::cut_characters(text::drop_unprintable(text_of(f, "value")), MAX_FEATURE_VALUE);
            // Tested after unprintable characters are removed and the text is cut, so a value made
            // only of such characters or blanks also reads as not informed.
            if (text::trim_space(value).empty()) value = NOT_INFORMED;
            features.push_back(Json{{"keyword", keyword}, {"value", value}});
        }
        rows.push_back(Json{{"name", text::cut_characters(text::drop_unprintable(text_of(row, "name")), MAX_FEATURE_NAME)},
                            {"features", features}});
    }
    return rows;
}

// Any failure, a non-zero exit code and oversized output all give an empty array, so the field in
// the result keeps one type and the analysis goes on.
Json nic_features(platform::Platform& platform, WriterTracking& tracking) {
    try {
        const winutil::CommandResult r = winutil::run_script(platform, tracking, features_request());
        if (r.exit_code != 0 || text::characters(r.output) > nc::MAX_OUTPUT_CHARACTERS) return Json::array();
        return normalise_features(jsonutil::parse(text::strip_bom(r.output)));
    } catch (const std::exception& e) {
        logger()->info("Leitura dos recursos do adaptador falhou: {}", e.what());
        return Json::array();
    }
}

// Reads four values from the netsh listing in English or Portuguese. For each field the first line
// with a readable value decides, so with several adapters a later one does not overwrite it.
// Returns null when no field has a value, otherwise an object with all four names and null for
// those missing.
Json parse_wifi(std::string_view output) {
    const std::vector<Label> signal{[](text::LineCursor& c) { return c.take_folded("signal"); },
                                    [](text::LineCursor& c) { return c.take_folded("sinal"); }};
    const std::vector<Label> channel{[](text::LineCursor& c) { return c.take_folded("channel"); },
                                     [](text::LineCursor& c) { return c.take_folded("canal"); }};
    // Only the whole part of a rate is kept: in "Receive rate (Mbps) : 866.7" the digits stop at
    // the dot and the value is 866.
    const std::vector<Label> receive{
        [](text::LineCursor& c) { return c.take_folded("receive rate") && mbps_suffix(c); },
        [](text::LineCursor& c) {
            // Matches "recepção" with or without its accents. The escapes are the UTF-8 bytes of ç
            // and ã, and ASCII folding does not touch them, so an accented capital would not
            // match.
            return c.take_folded("taxa de recep") && take_either(c, "c", "\xC3\xA7") && take_either(c, "a", "\xC3\xA3") &&
                   c.take_folded("o") && mbps_suffix(c);
        }};
    const std::vector<Label> transmit{
        [](text::LineCursor& c) { return c.take_folded("transmit rate") && mbps_suffix(c); },
        [](text::LineCursor& c) {
            return c.take_folded("taxa de transmiss") && take_either(c, "a", "\xC3\xA3") && c.take_folded("o") &&
                   mbps_suffix(c);
        }};
    // Carries the rules of one value together with its state while the lines are read. The labels
    // are pointers to the local vectors above, which live as long as this table.
    struct Field {
        const char* name;
        const std::vector<Label>* labels;
        std::size_t digits;
        bool percent;
        long long most;
        std::optional<long long> value;
        bool seen;
    };
    Field fields[] = {{"signal_percent", &signal, 3, true, 100, std::nullopt, false},
                      {"channel", &channel, 3, false, 196, std::nullopt, false},
                      {"receive_mbps", &receive, 5, false, 100000, std::nullopt, false},
                      {"transmit_mbps", &transmit, 5, false, 100000, std::nullopt, false}};
    for (const auto line : text::split_lines(output)) {
        for (Field& f : fields) {
            if (f.seen) continue;
            if (const auto v = labelled(line, *f.labels, f.digits, f.percent)) {
                // Marked as seen before the range test: an out-of-range value, such as a signal of
                // 120%, leaves the field null, and a later line cannot fill it with another
                // adapter's figure.
                f.seen = true;
                if (*v <= f.most) f.value = v;
            }
        }
    }
    Json out = Json::object();
    bool any = false;
    for (const Field& f : fields) {
        out[f.name] = f.value ? Json(*f.value) : Json();
        any = any || f.value.has_value();
    }
    return any ? out : Json();
}

// Returns null for every kind of failure, which is also what a listing without usable values
// gives; network_recommendations() then falls back to general Wi-Fi advice.
Json read_wifi_details(platform::Platform& platform, WriterTracking& tracking) {
    try {
        const winutil::CommandResult r =
            winutil::run_command(platform, tracking, {winutil::system32_exe(platform, "netsh.exe"), "wlan", "show", "interfaces"},
                                 NETSH_TIMEOUT_S, winutil::console_encoding(platform));
        if (r.exit_code != 0 || text::characters(r.output) > MAX_NETSH_CHARACTERS) return Json();
        return parse_wifi(r.output);
    } catch (const std::exception& e) {
        logger()->info("Leitura do Wi-Fi falhou: {}", e.what());
        return Json();
    }
}

// Records the byte counters of the wanted interfaces, keyed by name. Null means the counters could
// not be read, while an empty object means none of the names was found. The two snapshots of a run
// must use the same names for traffic_rates() to pair them.
Json traffic_snapshot(platform::Metrics& metrics, const std::vector<std::string>& names) {
    std::optional<platform::Listing<platform::InterfaceReading>> listing;
    try {
        listing = metrics.interfaces(INTERFACE_LISTING);
    } catch (const std::exception& e) {
        logger()->info("Contadores das interfaces não lidos: {}", e.what());
        return Json();
    }
    if (!listing) return Json();
    Json out = Json::object();
    for (const std::string& name : names) {
        if (out.size() == MAX_TRAFFIC) break;
        const auto it = std::find_if(listing->entries.begin(), listing->entries.end(),
                                     [&](const platform::InterfaceReading& r) { return r.name == name; });
        if (it == listing->entries.end()) continue;
        out[name] = Json{{"received", it->received_bytes}, {"sent", it->sent_bytes}};
    }
    return out;
}

Json traffic_rates(const Json& first, const Json& second, double seconds) {
    Json rows = Json::array();
    if (!(seconds >= 0.1 && seconds <= 120.0) || !first.is_object() || !second.is_object()) return rows;
    // Accepts unsigned and non-negative signed integers, since a JSON value may hold a counter in
    // either form. Fractions and negative numbers give nothing.
    const auto counter = [](const Json& reading, const char* name) -> std::optional<std::uint64_t> {
        const auto it = reading.find(name);
        if (it == reading.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        const auto n = it->get<std::int64_t>();
        return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
    };
    for (const auto& [name, before] : first.items()) {
        if (rows.size() == MAX_TRAFFIC) break;
        const auto after = second.find(name);
        if (after == second.end() || !before.is_object() || !after->is_object()) continue;
        const auto rx1 = counter(before, "received");
        const auto tx1 = counter(before, "sent");
        const auto rx2 = counter(*after, "received");
        const auto tx2 = counter(*after, "sent");
        // A counter that went backwards was reset or restarted between the readings. Unsigned
        // subtraction would then wrap to a huge rate, so the interface is left out.
        if (!rx1 || !tx1 || !rx2 || !tx2 || *rx2 < *rx1 || *tx2 < *tx1) continue;
        const auto mbps = [&](std::uint64_t bytes) { return rounded(static_cast<double>(bytes) * 8.0 / seconds / 1000000.0, 3); };
        rows.push_back(Json{{"interface", name},
                            {"download_mbps", mbps(*rx2 - *rx1)},
                            {"upload_mbps", mbps(*tx2 - *tx1)},
                            {"seconds", rounded(seconds, 1)}});
    }
    return rows;
}

// ---- conclusions ----

Json recommend_target(const Json& rows) {
    struct Scored {
        const Json* row;
        double loss;
        double score;
    };
    std::vector<Scored> eligible;
    if (!rows.is_array()) return Json();
    for (const auto& row : rows) {
        if (!row.is_object() || row.value("measured", Json(false)) != Json(true)) continue;
        const Json samples = number_or_null(row, "samples");
        const Json loss = number_or_null(row, "loss_percent");
        const Json average = number_or_null(row, "average_ms");
        // Fewer than three replies, or an unknown loss, rule a destination out: it could otherwise
        // win on a single lucky reply.
        if (!samples.is_number_integer() || samples.get<std::int64_t>() < 3 || loss.is_null() || average.is_null()) continue;
        const Json variation = number_or_null(row, "variation_ms");
        // With three or more replies, the variation is missing only when a reply was printed with
        // "<", so those very short times are scored without a penalty.
        const double v = variation.is_null() ? 0.0 : variation.get<double>();
        eligible.push_back(Scored{&row, loss.get<double>(), rounded(average.get<double>() + v / 2.0, 2)});
    }
    if (eligible.empty()) return Json();
    // The rows are in the order of TARGETS: the first of equal scores stays.
    const Scored* best = &eligible.front();
    for (const Scored& s : eligible) {
        // Strict comparisons keep the earlier row on a tie. The pointers refer into eligible,
        // which must not grow from here on.
        if (s.loss < best->loss || (s.loss == best->loss && s.score < best->score)) best = &s;
    }
    int close = 0;
    for (const Scored& s : eligible) {
        // The best row counts itself, so more than one means another destination had the same loss
        // and a score less than 1.0 above it.
        if (s.loss == best->loss && s.score - best->score < 1.0) ++close;
    }
    const Json& row = *best->row;
    return Json{{"id", row["id"]},
                {"label", row["label"]},
                {"average_ms", row["average_ms"]},
                {"loss_percent", row["loss_percent"]},
                {"variation_ms", number_or_null(row, "variation_ms")},
                {"similar_results", close > 1},
                {"reason", BEST_REASON}};
}

// Writes the observations in order of weight, because the list is cut from its end at
// MAX_FINDINGS. Checks missing from the result count as selected.
Json interpret(const Json& result) {
    std::vector<std::string> findings;
    const Json gateway = result.value("gateway", Json());
    const Json checks = result.value("checks", Json::object());
    if (gateway.is_object() && above_zero(number_or_null(gateway, "loss_percent"))) {
        findings.emplace_back("Houve perda de respostas até o roteador. Repita a amostra; ele pode limitar ICMP. Compare "
                              "Wi-Fi e cabo se possível.");
    }
    if (above_zero(number_or_null(result, "loss_percent"))) {
        findings.emplace_back("Houve perda de respostas até o destino de teste. Isso não confirma perda no servidor do jogo.");
    }
    if (at_least(number_or_null(result, "variation_ms"), 20.0)) {
        findings.emplace_back("A latência oscilou nesta amostra. Compare com um teste sem downloads ou uploads em andamento.");
    }
    if (checks.value("external", Json(true)) != Json(true)) {
        findings.emplace_back("Destino externo não selecionado. Esta amostra não libera o teste opcional de QoS.");
    }
    // Decided before the connection remarks are added, so a sample without any signal still says
    // so on Wi-Fi or a VPN instead of showing only the general remark.
    if (findings.empty()) {
        findings.emplace_back(result.value("measured", Json(false)) == Json(true)
                                  ? "Amostra concluída sem evidência suficiente para recomendar mudanças de rede."
                                  : "Sem respostas suficientes. ICMP pode ser bloqueado; isso não comprova falha da internet.");
    }
    const std::string kind = text_of(result.value("connection", Json::object()), "kind");
    if (kind == "virtual") {
        // Put at the front because a virtual connection changes how all the other findings are to
        // be read, and there the cut cannot remove it.
        findings.insert(findings.begin(), "O Windows escolheu uma conexão virtual/VPN para este teste. Se ela não for "
                                          "necessária ao jogo, compare sem VPN manualmente; não a desligamos.");
    } else if (kind == "wifi") {
        findings.emplace_back("Em Wi-Fi, compare com cabo Ethernet ou aproxime o PC do roteador. O teste não identifica "
                              "interferência nem garante melhora.");
    }
    const std::string reason = text_of(result, "gateway_reason");
    // The reason is given only if the router check was wanted and brought no measurement.
    // analyze() empties the text after a successful ping, so nothing is added then.
    if (checks.value("gateway", Json(true)) == Json(true) &&
        !(gateway.is_object() && gateway.value("measured", Json(false)) == Json(true)) && !reason.empty()) {
        findings.push_back(reason);
    }
    if (findings.size() > MAX_FINDINGS) findings.resize(MAX_FINDINGS);
    return Json(findings);
}

// Builds cards with an id, tone, title and detail. They are added in order of priority, since the
// cut at the end removes the last ones. It only reads the result, and null values fail each
// threshold.
Json network_recommendations(const Json& result) {
    Json out = Json::array();
    const auto add = [&](const char* id, const char* tone, const char* title, const std::string& detail) {
        out.push_back(Json{{"id", id}, {"tone", tone}, {"title", title}, {"detail", detail}});
    };
    const std::string kind = text_of(result.value("connection", Json::object()), "kind");
    const Json gateway = result.value("gateway", Json());
    const Json gateway_loss = gateway.is_object() ? number_or_null(gateway, "loss_percent") : Json();
    const Json gateway_average = gateway.is_object() ? number_or_null(gateway, "average_ms") : Json();
    const Json loss = number_or_null(result, "loss_percent");
    const Json average = number_or_null(result, "average_ms");
    const Json variation = number_or_null(result, "variation_ms");
    const bool measured = result.value("measured", Json(false)) == Json(true);
    const bool external = result.value("checks", Json::object()).value("external", Json(true)) == Json(true);
    if (kind == "virtual") {
        add("vpn", "purple", "Compare a rota sem VPN, quando permitido",
            "O Windows selecionou uma interface virtual. Se a VPN não for necessária para jogar, compare uma nova medição "
            "com e sem ela. O Velqora não desativa VPN nem muda rotas.");
    }
    if (kind == "wifi") {
        const Json wifi = result.value("wifi", Json());
        const Json signal = wifi.is_object() ? number_or_null(wifi, "signal_percent") : Json();
        // The measured signal is quoted only below 65%. At 65% or more, or when it could not be
        // read, the general advice is used.
        add("wifi", "blue", "Estabilize o Wi-Fi",
            signal.is_number_integer() && signal.get<std::int64_t>() < 65
                ? "O sinal medido foi de " + std::to_string(signal.get<std::int64_t>()) +
                      "%. Teste mais perto do roteador e compare novamente."
                : "Compare Ethernet ou Wi-Fi de 5/6 GHz quando roteador e adaptador oferecerem suporte. Evite barreiras e "
                  "interferência; a banda não é alterada pelo Velqora.");
    }
    // The next hop is normally close by, so an average of 20 ms is already worth a remark, even
    // without loss.
    if (above_zero(gateway_loss) || at_least(gateway_average, 20.0)) {
        add("local-link", "amber", "Revise a conexão com o roteador",
            "Esta amostra encontrou perda ou resposta elevada até o próximo salto. Repita perto do roteador e, se possível, "
            "com cabo Ethernet. Se persistir também no cabo, verifique o roteador e fale com o provedor.");
    }
    if (above_zero(loss)) {
        add("external-loss", "amber", "Confira perda na rota externa",
            "Houve perda de respostas até o destino de teste. Compare outros destinos e repita; alguns destinos limitam "
            "ICMP. Se a perda persistir em vários destinos e também em jogos, envie os horários e resultados ao provedor.");
    }
    if (at_least(variation, 20.0)) {
        add("jitter", "purple", "Reduza picos durante downloads e uploads",
            "A latência oscilou nesta amostra. Teste sem sincronização em nuvem, downloads, streaming ou uploads. Se o ping "
            "subir principalmente quando a conexão está ocupada, procure no roteador suporte a SQM (CAKE/FQ-CoDel) ou QoS "
            "bem configurado; isso é feito no roteador, não automaticamente pelo Velqora.");
    }
    // Needs both averages: 45 ms outside against 5 ms to the router differ by 40 and give the
    // card. With loss on the outer route this card is held back, since the loss card already
    // covers that route.
    if (average.is_number() && gateway_average.is_number() &&
        average.get<double>() - gateway_average.get<double>() >= 30.0 && !above_zero(loss)) {
        add("isp-route", "teal", "Compare rota e provedor",
            "O destino externo respondeu bem mais lento que o roteador nesta amostra. Isso pode depender da rota do "
            "provedor ou do destino. Compare os outros destinos de medição e repita em outro horário; não é possível "
            "atribuir a causa somente por este teste.");
    }
    bool busy = false;
    for (const auto& row : list_of(result, "traffic")) {
        // Only the interface of the selected route counts; traffic on another adapter does not
        // load the tested connection. analyze() must have set selected_route on the rows before
        // this runs.
        if (!row.is_object() || text_of(row, "interface") != text_of(row, "selected_route")) continue;
        // Upload has the lower bar, 1 Mbps against 10 for download.
        busy = busy || at_least(number_or_null(row, "upload_mbps"), 1.0) || at_least(number_or_null(row, "download_mbps"), 10.0);
    }
    if (busy) {
        add("traffic", "amber", "Evite saturar a conexão durante partidas",
            "A interface usada na rota mostrou tráfego durante a amostra. O Velqora não identifica qual aplicativo gerou "
            "esses bytes. Confira downloads, sincronização e uploads; envie arquivos grandes fora da partida.");
    }
    if (measured && external) {
        add("game-region", "blue", "Escolha a região de servidor mais próxima",
            "Dentro do próprio jogo, prefira a região mais próxima e com menor ping exibido. A distância e a rota até o "
            "servidor costumam importar mais que trocar DNS; o teste do Velqora é apenas uma referência e não mede o "
            "servidor da partida.");
    }
    if (out.empty()) {
        if (measured && loss.is_number() && loss.get<double>() == 0.0 && !at_least(variation, 20.0)) {
            add("stable", "green", "Amostra estável: preserve a configuração",
                "Não houve sinal suficiente para recomendar alterações. Mantenha a rota atual e compare o ping dentro do "
                "próprio jogo, no mesmo servidor e horário. Não aplique ajustes universais de DNS, MTU ou TCP.");
        } else {
            add("retest", "blue", "Faça uma nova medição em condições controladas",
                "Repita o teste com o mesmo destino, sem downloads ou uploads em andamento. Ausência de resposta ICMP, "
                "sozinha, não confirma falha da internet.");
        }
    }
    if (out.size() > MAX_RECOMMENDATIONS) out.erase(out.begin() + MAX_RECOMMENDATIONS, out.end());
    return out;
}

// ---- the service ----

NetworkAnalysis::NetworkAnalysis(platform::Platform& platform, WriterTracking& tracking, Pause pause)
    : platform_(platform), tracking_(tracking), pause_(std::move(pause)) {}

// Pings all destinations at once, so the run lasts about as long as the slowest one instead of the
// sum. Each thread writes only its own slot, which needs no lock, and the joins must come before
// the slots are read because the threads refer to this local array. The rows follow the order of
// TARGETS, on which recommend_target() relies for ties.
Json NetworkAnalysis::measure_all() {
    std::array<Json, nc::TARGETS.size()> reports;
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < nc::TARGETS.size(); ++i) {
        pool.push_back(logging::start_thread(std::string(POOL_PREFIX) + "-" + std::to_string(i + 1), [this, &reports, i] {
            reports[i] = measure_address(platform_, tracking_, nc::TARGETS[i].address);
        }));
    }
    for (auto& t : pool) t.join();
    Json rows = Json::array();
    for (std::size_t i = 0; i < nc::TARGETS.size(); ++i) {
        // A thread whose body failed left nothing: its destination counts as not measured.
        Json row{{"id", nc::TARGETS[i].id}, {"label", nc::TARGETS[i].label}};
        const Json report = reports[i].is_object() ? reports[i] : failed_report();
        for (const auto& [key, value] : report.items()) row[key] = value;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs one whole analysis for a destination id or "auto". Refused arguments, a wrong platform and
// a call made too soon throw; failed readings later on are recorded in the result instead. The
// steps depend on each other: the route decides the next hop and the interfaces, and the pings
// fill the time between the two traffic readings.
Json NetworkAnalysis::analyze(const Json& target, const Json& given) {
    // 1. Arguments and platform.
    if (!target.is_string()) throw AdjustmentError(BAD_TARGET);
    // Checked before the spacing step, so a mistaken request does not use up the waiting time of a
    // correct one.
    const std::string requested = target.get<std::string>();
    const bool automatic = requested == "auto";
    if (!automatic && !nc::target_of(requested)) throw AdjustmentError(BAD_TARGET);
    const Json options = given.is_null() ? Json{{"gateway", true}, {"external", true}, {"traffic", true}} : given;
    if (!valid_options(options)) throw AdjustmentError(BAD_OPTIONS);
    if (!platform_.system_info().is_windows()) throw AdjustmentError(NOT_WINDOWS);
    const bool check_gateway = options["gateway"].get<bool>();
    const bool check_external = options["external"].get<bool>();
    const bool check_traffic = options["traffic"].get<bool>();

    // 2. Spacing; the old receipt goes at once, so a failed run leaves none behind.
    platform::Clock& clock = platform_.clock();
    double started = 0.0;
    {
        // The lock covers only the bookkeeping, not the measurements, so require_recent() does not
        // wait for a running analysis. Test and update happen under one lock, so two callers
        // arriving together cannot both pass.
        std::lock_guard lock(mutex_);
        started = clock.monotonic();
        if (last_ && started - *last_ < SPACING_S) throw AdjustmentError(TOO_SOON);
        // Set only for an accepted run and counted from its start; refused calls do not push the
        // next permitted time further away.
        last_ = started;
        receipt_.reset();
    }

    // 3. The interfaces that are up.
    Json interfaces = Json::array();
    // The list is informative: if it cannot be read it stays empty and the analysis continues.
    try {
        if (const auto listing = platform_.metrics().interfaces(MAX_INTERFACES)) {
            for (const auto& r : listing->entries) {
                if (!r.up) continue;
                // A link speed of zero or none is written as null, so it cannot be mistaken for a
                // real speed.
                interfaces.push_back(Json{{"name", text::cut_characters(r.name, MAX_INTERFACE_NAME)},
                                          {"link_mbps", r.link_mbps && *r.link_mbps > 0 ? Json(*r.link_mbps) : Json()}});
            }
        }
    } catch (const std::exception& e) {
        logger()->info("Interfaces não listadas: {}", e.what());
    }

    // 4. Configuration and adapter features toward the working target.
    std::string working = automatic ? "cloudflare" : requested;
    Json configuration = nc::read_configuration(platform_, tracking_, working);
    Json result{{"checks", options},
                {"target", nc::target_of(working)->label},
                {"requested_target", requested},
                {"interfaces", interfaces},
                {"configuration", configuration},
                {"nic_features", nic_features(platform_, tracking_)},
                {"gateway", nullptr},
                {"measured", false},
                {"wifi", nullptr},
                {"message", ICMP_NOTE}};

    // 5. The connection; Wi-Fi details for a Wi-Fi one.
    nc::Selection selection = nc::selected_connection(configuration);
    result["connection"] = connection_of(selection);
    if (result["connection"]["kind"] == "wifi") result["wifi"] = read_wifi_details(platform_, tracking_);

    // 6. Why a next hop may not be measured.
    std::string reason = !check_gateway                                  ? NO_ROUTER_CHECK
                         : selection.source == nc::MULTIPLE_GATEWAYS ? SEVERAL_ROUTES
                                                                         : NO_NEXT_HOP;

    // 7. The interfaces whose traffic is read: the chosen one first.
    std::vector<std::string> names;
    // Skips duplicates and stops at MAX_TRAFFIC. Because the chosen interface is added first, a
    // long list of adapters cannot push it out.
    const auto add_name = [&](const Json& name) {
        if (!name.is_string() || names.size() == MAX_TRAFFIC) return;
        const std::string n = name.get<std::string>();
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    if (selection.row) add_name((*selection.row)["name"]);
    for (const auto& row : configuration) {
        if (text::equal_fold_ascii(text_of(row, "status"), "up")) add_name(row["name"]);
    }
    const std::string route_name = selection.row ? text_of(*selection.row, "name") : std::string();
    Json first_traffic;
    double first_at = 0.0;
    if (check_traffic) {
        // Taken before the pings so that their duration counts towards the measuring interval and
        // less time is spent just waiting.
        first_traffic = traffic_snapshot(platform_.metrics(), names);
        first_at = clock.monotonic();
    }

    // 8. The destinations.
    if (check_external) {
        // Stays null when no destination is recommended; copy_report() then turns it into a full
        // set of empty fields with measured false.
        Json report;
        if (automatic) {
            const Json rows = measure_all();
            result["targets"] = rows;
            const Json best = recommend_target(rows);
            result["recommendation"] = best;
            if (best.is_object()) {
                working = best["id"].get<std::string>();
                // The configuration was read towards the first destination. Windows may use
                // another route for the chosen one, so the configuration and the connection are
                // read again to match it.
                if (working != "cloudflare") {
                    configuration = nc::read_configuration(platform_, tracking_, working);
                    result["configuration"] = configuration;
                    selection = nc::selected_connection(configuration);
                    result["connection"] = connection_of(selection);
                }
            }
            // Without a recommendation no destination is reported: the rows show each one's loss,
            // and a destination that only drops ICMP is no loss on the way to the internet.
            for (const auto& row : rows) {
                if (best.is_object() && row["id"] == Json(working)) report = row;
            }
            result["message"] = best.is_object() ? COMPARED : NOT_COMPARED;
        } else {
            report = measure_address(platform_, tracking_, nc::target_of(working)->address);
            Json row{{"id", working}, {"label", nc::target_of(working)->label}};
            for (const auto& [key, value] : report.items()) row[key] = value;
            result["targets"] = Json::array({row});
            result["message"] = SHORT_SAMPLE;
        }
        // Only the fixed report fields are lifted to the top level; the id and label of the row
        // stay in targets.
        const Json fields = copy_report(report);
        for (const auto& [key, value] : fields.items()) result[key] = value;
        result["target"] = nc::target_of(working)->label;
        result["target_id"] = working;
    } else {
        // Without the external check the same fields exist but are empty. With measured false
        // there is no comparison, and the receipt from finish() does not satisfy require_recent().
        const Json fields = copy_report(Json::object());
        for (const auto& [key, value] : fields.items()) result[key] = value;
        result["targets"] = Json::array();
    }
    // Only the automatic mode makes a recommendation; here the key is added for the other cases so
    // that it is always present.
    if (!result.contains("recommendation")) result["recommendation"] = nullptr;

    // 9. The next hop.
    const std::optional<std::string> gateway = nc::gateway_address(selection.row, selection.source);
    if (check_gateway && gateway) {
        // Uses ping_once() and not measure_address(), because the latter would hide whether the
        // command failed or the router stayed silent, and each case has its own explanation.
        if (const auto report = ping_once(platform_, tracking_, *gateway)) {
            result["gateway"] = *report;
            reason = (*report).value("measured", Json(false)) == Json(true) ? "" : NO_ROUTER_REPLY;
        } else {
            reason = ROUTER_NOT_DONE;
        }
    }
    result["gateway_reason"] = reason;
    result["gateway_status"] = result["gateway"].is_object() && result["gateway"].value("measured", Json(false)) == Json(true)
                                   ? "measured"
                               : gateway ? "no_response"
                                         : "unavailable";

    // 10. Traffic over at least three seconds.
    Json traffic = Json::array();
    if (check_traffic && first_traffic.is_object()) {
        const double waited = clock.monotonic() - first_at;
        // Waits only for what is left: if the pings took 1.2 seconds of a 3 second wait, the pause
        // is 1.8. An empty pause function skips the wait, and the rate is then taken over the
        // shorter interval.
        if (waited < TRAFFIC_WAIT_S && pause_) pause_(TRAFFIC_WAIT_S - waited);
        const Json second = traffic_snapshot(platform_.metrics(), names);
        // Read again after the second snapshot, so the rates are divided by the time that really
        // passed and not by the planned wait.
        const double elapsed = clock.monotonic() - first_at;
        traffic = traffic_rates(first_traffic, second, elapsed);
        for (auto& row : traffic) {
            // network_recommendations() compares this name with the row's interface to judge only
            // the traffic on the route used.
            row["selected_route"] = route_name;
            Json kind = nullptr;
            for (const auto& c : configuration) {
                if (c["name"] == row["interface"]) {
                    kind = nc::connection_kind(c);
                    break;
                }
            }
            row["kind"] = kind;
        }
    }
    result["traffic"] = traffic;

    // 11. Comparison with the previous run on the same route and destination.
    result["comparison"] = nullptr;
    // Identifies what was measured: destination, way of selection, interface, address and next
    // hop. If any of these changes, for example after joining another network, the two averages
    // are not compared. It stays null without a selected connection, which rules out a comparison.
    Json fingerprint;
    if (selection.row) {
        fingerprint = Json{{"target", working},
                           {"source", selection.source},
                           {"index", (*selection.row)["index"]},
                           {"name", (*selection.row)["name"]},
                           {"ipv4", (*selection.row)["ipv4"]},
                           {"gateway", gateway ? Json(*gateway) : Json()}};
    }
    const Json samples = number_or_null(result, "samples");
    // Weak samples and "<" averages are neither compared nor stored, so an earlier usable average
    // survives them and can still serve the next run.
    if (result["measured"] == Json(true) && !fingerprint.is_null() && samples.is_number_integer() &&
        samples.get<std::int64_t>() >= QOS_SAMPLES && result["upper_bound"] != Json(true) && result["average_ms"].is_number()) {
        std::lock_guard lock(mutex_);
        const double current = result["average_ms"].get<double>();
        // The age is counted between the starts of the two runs, and both limits are included.
        if (previous_ && previous_->fingerprint == fingerprint && started - previous_->at >= COMPARISON_MIN_S &&
            started - previous_->at <= COMPARISON_MAX_S) {
            result["comparison"] = Json{{"previous_ms", previous_->average_ms},
                                        {"current_ms", current},
                                        {"difference_ms", rounded(current - previous_->average_ms, 1)},
                                        {"note", COMPARISON_NOTE}};
        }
        // Replaced by every usable run, even when no comparison was made, so the next one is
        // always set against the latest usable sample.
        previous_ = Previous{fingerprint, started, current};
    }

    // 12.
    return finish(std::move(result));
}

// Adds the conclusions and leaves the receipt that require_recent() reads. It runs last because
// interpret() and network_recommendations() need the connection, router and traffic fields already
// filled in.
Json NetworkAnalysis::finish(Json result) {
    result["findings"] = interpret(result);
    result["recommendations"] = network_recommendations(result);
    const bool measured = result.value("measured", Json(false)) == Json(true);
    const Json samples = number_or_null(result, "samples");
    const std::int64_t count = samples.is_number_integer() ? samples.get<std::int64_t>() : 0;
    bool can_test = false;
    {
        std::lock_guard lock(mutex_);
        // Stored for unmeasured runs too, with their own values, which require_recent() then
        // refuses. The time is taken now, so the receipt's age starts at the end of the analysis.
        receipt_ = Receipt{platform_.clock().monotonic(), measured, count};
        // The same measured and sample conditions as in require_recent(), which adds the age.
        // Change them together, or the result would offer a test that is then refused.
        can_test = measured && count >= QOS_SAMPLES;
    }
    result["can_test_qos"] = can_test;
    // Fixed explanations of settings this analysis only reports on; can_test decides only the
    // status of the QoS entry.
    result["tuning"] = Json::array({
        Json{{"title", "Nagle / TCP ACK"},
             {"status", "Preservado"},
             {"reason", "A leitura de ping não identifica Nagle nem o protocolo usado pela partida. TCP e UDP exigem "
                        "avaliação distinta."}},
        Json{{"title", "LSO, RSS e moderação de interrupções"},
             {"status", "Somente leitura"},
             {"reason", "Hardware exposto não comprova ganho ao desligar. Offload pode poupar CPU; sem teste controlado, "
                        "preservamos."}},
        Json{{"title", "NetworkThrottlingIndex"},
             {"status", "Preservado"},
             {"reason", "Nenhum gargalo desse mecanismo foi demonstrado pela amostra."}},
        Json{{"title", "QoS por sessão"},
             {"status", can_test ? "Teste opcional disponível" : "Amostra insuficiente"},
             {"reason", "Exige jogo capturado, consentimento, UAC e ausência de políticas concorrentes. Não comprova "
                        "prioridade no roteador."}},
    });
    return result;
}

// Returns quietly when the last analysis permits the QoS test and throws otherwise. There is no
// receipt before the first run, while a run is under way or after one that threw, so all three are
// refused. An age of exactly RECEIPT_S is still accepted.
void NetworkAnalysis::require_recent() const {
    std::lock_guard lock(mutex_);
    if (!receipt_ || platform_.clock().monotonic() - receipt_->at > RECEIPT_S || !receipt_->measured ||
        receipt_->samples < QOS_SAMPLES) {
        throw AdjustmentError(NOT_RECENT);
    }
}

}  // namespace velqora::services::network_analysis
