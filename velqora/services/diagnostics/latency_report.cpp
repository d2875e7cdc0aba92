/*
 * Extracts from a LatencyMon text report the drivers with the highest DPC and ISR execution times,
 * and looks for such a report in the user's folders. parse is the core: it decodes the bytes,
 * checks that they are a report, and runs two line matchers for each kind, throwing
 * AdjustmentError with a fixed text when something does not fit. discover gathers candidate files
 * under a time limit, sorts them newest first and returns the first one that parse accepts. There
 * a failure only moves the search on, and the worst outcome is the not-found answer.
 */
#include "velqora/services/diagnostics/latency_report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <set>

#include "velqora/base/calendar.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/line_cursor.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/services/shell/known_folders.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::latency_report {

namespace {

constexpr std::size_t MAX_NUMBER_DIGITS = 10;

// ASCII only and independent of the locale; the bytes of a non-ASCII UTF-8 character are not word
// bytes. The cast keeps bytes above 0x7F from comparing as negative numbers.
bool is_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}


bool is_name_byte(char c) { return is_word_byte(c) || c == '.' || c == '-'; }

// The report as UTF-8: UTF-16 by its byte-order mark, else UTF-8 with an optional mark; nothing
// for bytes that are not what they claim to be.
std::optional<std::string> decode(std::string_view bytes) {
    const bool le = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
    const bool be = bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF';
    if (le || be) {
        const std::string_view body = bytes.substr(2);
        // An odd byte count cannot be whole UTF-16 units, so the text is refused instead of losing
        // its last byte.
        if (body.size() % 2 != 0) return std::nullopt;
        std::u16string units(body.size() / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i) {
            const auto a = static_cast<unsigned char>(body[2 * i]);
            const auto b = static_cast<unsigned char>(body[2 * i + 1]);
            // The bytes 4C 00 after a little-endian mark give 0x004C, "L"; after a big-endian mark
            // the same letter is 00 4C.
            units[i] = static_cast<char16_t>(le ? (a | (b << 8)) : ((a << 8) | b));
        }
        return unicode::utf8_from_utf16(units);
    }
    std::string text = text::strip_bom(bytes);
    if (!jsonutil::valid_utf8(text)) return std::nullopt;
    return text;
}

// The lines as a line reader sees them, without their terminators.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them; parse keeps its decoded
    // string until it returns.
    std::vector<std::string_view> lines;
    for (const auto& line : text::split_lines_keeping_ends(text)) lines.push_back(line.body);
    return lines;
}

// Case-sensitive search for a whole word. For "LatencyMon", the text "LatencyMon." matches but
// "LatencyMonitor" does not; after a rejected hit the search goes on one byte later.
bool has_word(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool before = at == 0 || !is_word_byte(text[at - 1]);
        const std::size_t end = at + word.size();
        const bool after = end == text.size() || !is_word_byte(text[end]);
        if (before && after) return true;
    }
    return false;
}

using Cursor = text::LineCursor;

// "Driver with highest <kind> routine execution time:", blanks, a name ending in ".sys", then
// nothing but blanks, or blanks, "-" and a description. The name runs up to the first byte that
// cannot be part of it: anything after the name starts with a blank, so no other split exists.
std::optional<std::string> driver_of(std::string_view line, std::string_view kind) {
    Cursor c{line};
    if (!c.take_folded("driver with highest ") || !c.take_folded(kind) || !c.take_folded(" routine execution time:")) {
        return std::nullopt;
    }
    c.skip_blanks();
    const std::size_t start = c.at;
    while (c.at < line.size() && is_name_byte(line[c.at])) ++c.at;
    const std::string_view name = line.substr(start, c.at - start);
    // Five is one character plus ".sys", and the added 4 leaves the extension out of the
    // MAX_DRIVER_NAME limit. This also makes the substr below valid, and refuses a line with no
    // name after the colon.
    if (name.size() < 5 || name.size() > MAX_DRIVER_NAME + 4) return std::nullopt;
    if (text::fold_ascii(name.substr(name.size() - 4)) != ".sys") return std::nullopt;
    const std::size_t before_blanks = c.at;
    c.skip_blanks();
    // "abc.sys - text" passes and "abc.sys (text)" does not. In "abc.sys-text" the dash is a name
    // byte, so the name already failed the ".sys" test.
    if (!c.done() && !(c.at > before_blanks && line[c.at] == '-')) return std::nullopt;
    return std::string(name);
}

// "Highest <kind> routine execution time (µs):" (the micro sign, the Greek mu or "u"), blanks,
// up to ten digits with an optional fraction of up to ten, blanks to the end.
std::optional<double> time_of(std::string_view line, std::string_view kind) {
    Cursor c{line};
    if (!c.take_folded("highest ") || !c.take_folded(kind) || !c.take_folded(" routine execution time (")) {
        return std::nullopt;
    }
    // The sign is compared as UTF-8 bytes: C2 B5 is the micro sign, CE BC the small mu and CE 9C
    // the capital mu.
    if (!(c.take("\xC2\xB5") || c.take("\xCE\xBC") || c.take("\xCE\x9C") || c.take_folded("u")) || !c.take_folded("s):")) {
        return std::nullopt;
    }
    c.skip_blanks();
    const std::size_t start = c.at;
    if (c.take_digits(MAX_NUMBER_DIGITS) == 0) return std::nullopt;
    // A dot must be followed by a digit, so "12." is refused while "12" and "12.5" are accepted.
    if (c.take(".") && c.take_digits(MAX_NUMBER_DIGITS) == 0) return std::nullopt;
    const std::string number(line.substr(start, c.at - start));
    c.skip_blanks();
    if (!c.done()) return std::nullopt;
    const double value = std::strtod(number.c_str(), nullptr);
    // Ten digits stay below 1e10, but rounding can reach it: 9999999999.9999999999 becomes exactly
    // 1e10 as a double and is refused here.
    if (!std::isfinite(value) || value < 0.0 || value >= 1e10) return std::nullopt;
    return value;
}

// One routine kind of the report: name goes into the result, folded is what the line matchers look
// for, and reference is the limit in microseconds its time is compared with.
struct Kind {
    const char* name;
    const char* folded;
    double reference;
};

constexpr Kind KINDS[] = {{"DPC", "dpc", DPC_REFERENCE_US}, {"ISR", "isr", ISR_REFERENCE_US}};

Json not_found() {
    return Json{{"found", false}, {"drivers", Json::array()}, {"message", std::string(NOT_FOUND_MESSAGE)}};
}

// A file that passed the checks of discover's scan. Its modification time serves both to sort and
// to give "saved_at".
struct Candidate {
    std::string path;
    std::int64_t modified_ns = 0;
};

}  // namespace

Json parse(std::string_view bytes) {
    // Checked before decoding, so the work on a huge input stays bounded.
    if (bytes.size() > MAX_SIZE) throw AdjustmentError(std::string(TOO_LARGE));
    const auto text = decode(bytes);
    if (!text) throw AdjustmentError(std::string(BAD_ENCODING));
    // Catches UTF-16 text without a byte-order mark: its ASCII letters come with zero bytes, which
    // are valid UTF-8 and so get through decode.
    if (text->find('\0') != std::string::npos) throw AdjustmentError(std::string(NOT_RECOGNIZED));
    const auto lines = lines_of(*text);
    if (lines.size() > MAX_LINES || !has_word(*text, "LatencyMon")) throw AdjustmentError(std::string(NOT_RECOGNIZED));

    Json drivers = Json::array();
    for (const Kind& kind : KINDS) {
        std::optional<std::string> driver;
        std::size_t driver_lines = 0;
        std::optional<double> time;
        std::size_t time_lines = 0;
        // Counts the matching lines as well as keeping the last value, since the counts decide
        // below whether that value may be used. No line can satisfy both matchers, as they require
        // different opening words.
        for (const auto line : lines) {
            if (auto d = driver_of(line, kind.folded)) {
                ++driver_lines;
                driver = std::move(d);
            } else if (auto t = time_of(line, kind.folded)) {
                ++time_lines;
                time = t;
            }
        }
        // Two driver lines of one kind mean more than one result in the text, and picking either
        // would be a guess, so the whole report is refused.
        if (driver_lines > 1) throw AdjustmentError(std::string(SEVERAL_RESULTS));
        if (driver_lines == 0) continue;
        Json row{{"kind", kind.name}, {"driver", *driver}};
        // A missing or repeated time does not cost the driver its row; the three timing fields are
        // just left out. The comparison is strict, so a time equal to the reference is not above
        // it.
        if (time_lines == 1) {
            row["highest_execution_us"] = *time;
            row["reference_us"] = kind.reference;
            row["above_reference"] = *time > kind.reference;
        }
        drivers.push_back(std::move(row));
    }
    if (drivers.empty()) throw AdjustmentError(std::string(NO_SUMMARY));
    return Json{{"drivers", std::move(drivers)},
                {"source", std::string(IMPORTED_SOURCE)},
                {"message", std::string(IMPORTED_MESSAGE)}};
}

std::vector<std::string> default_folders(platform::FileSystem& fs) {
    // The order counts, because discover searches only the first MAX_FOLDERS entries. Each folder
    // is resolved under its own handler, so one failure leaves the others in place.
    std::vector<std::string> out;
    try {
        if (const auto home = fs.known_folder(platform::KnownFolder::profile); home && !home->empty()) out.push_back(*home);
    } catch (const std::exception&) {
        // an unresolved home folder is left out
    }
    for (const char* name : {"documents", "desktop", "downloads"}) {
        try {
            out.push_back(known_folders::folder(fs, name));
        } catch (const std::exception&) {
            // an unresolved known folder is left out
        }
    }
    return out;
}

Json discover(platform::Platform& platform, const std::optional<std::vector<std::string>>& folders) {
    try {
        auto& fs = platform.fs();
        const std::vector<std::string> roots = folders ? *folders : default_folders(fs);
        const double deadline = platform.clock().monotonic() + SEARCH_SECONDS;
        // Uses the monotonic clock, so a change of the system time neither shortens nor extends
        // the scan.
        const auto expired = [&] { return platform.clock().monotonic() > deadline; };

        std::vector<Candidate> candidates;
        std::set<std::string> seen;
        const std::size_t searched = std::min(roots.size(), MAX_FOLDERS);
        for (std::size_t i = 0; i < searched && !expired(); ++i) {
            // Each root is searched directly and then in its SUBFOLDER; neither search goes
            // deeper.
            for (const std::string& dir : {roots[i], platform::path::join(roots[i], SUBFOLDER)}) {
                if (expired()) break;
                // The handler covers one directory: an entry that throws ends that directory's
                // listing, while earlier candidates and the remaining directories are kept.
                try {
                    storage::validate_chain(fs, dir);
                    const auto listing = fs.list(dir, MAX_ENTRIES);
                    const bool report_folder = text::equal_fold_ascii(platform::path::file_name(dir), SUBFOLDER);
                    for (const auto& entry : listing.entries) {
                        if (expired()) break;
                        const std::string folded = text::fold_ascii(entry.name);
                        // The length test must come first, since subtracting 4 from a shorter size
                        // would wrap around.
                        if (folded.size() < 4 || folded.compare(folded.size() - 4, 4, ".txt") != 0) continue;
                        // Inside the report folder any .txt file qualifies; elsewhere its name
                        // must contain "latencymon" in any ASCII case.
                        if (!report_folder && folded.find("latencymon") == std::string::npos) continue;
                        const std::string path = platform::path::join(dir, entry.name);
                        // Roots can overlap or repeat, so each normalized path is taken once and a
                        // file cannot use up two of the MAX_TRIED places.
                        if (!seen.insert(storage::normal_path(path)).second) continue;
                        storage::validate_chain(fs, path);
                        const auto st = fs.stat_nofollow(path);
                        // The stat does not follow links, so a reparse point is seen as such and
                        // left out, like directories and files that have vanished.
                        if (!st.exists || st.is_directory || st.is_reparse()) continue;
                        if (st.size < 1 || st.size > MAX_SIZE) continue;
                        candidates.push_back({path, st.modified_ns});
                    }
                } catch (const std::exception&) {
                    // this folder is left here; what it gave so far stays
                }
            }
        }

        // Newest first; files with equal times keep the order in which the folders were searched.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.modified_ns > b.modified_ns; });
        if (candidates.size() > MAX_TRIED) candidates.resize(MAX_TRIED);
        for (const auto& c : candidates) {
            try {
                // Checked again right before reading, because the path may have changed since the
                // scan.
                storage::validate_chain(fs, c.path);
                // The bound is one byte over MAX_SIZE, so a file that grew since the scan is not
                // cut to a length that parse would accept.
                Json result = parse(fs.read_file(c.path, MAX_SIZE + 1));
                // Replaces the source and message that parse set for an imported report, as this
                // one was found on disk.
                result["source"] = std::string(SAVED_SOURCE);
                result["message"] = std::string(SAVED_MESSAGE);
                result["found"] = true;
                // The file time is in nanoseconds, while the system clock's tick may be coarser.
                // The cast drops the remainder: with 100 ns ticks, 1250 ns becomes 12 ticks.
                const auto stamp = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(c.modified_ns)));
                result["saved_at"] = calendar::utc_stamp(stamp);
                result["file_name"] = platform::path::file_name(c.path);
                return result;
            } catch (const std::exception&) {
                // unreadable or not a report: the next one
            }
        }
    } catch (const std::exception&) {
        // the worst case is the not-found answer
    }
    // Reached when no candidate was found, when none of those tried parsed, or when the search
    // itself failed.
    return not_found();
}

}  // namespace velqora::services::latency_report
