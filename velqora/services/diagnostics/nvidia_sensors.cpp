/*
 * Runs nvidia-smi as a child process and turns its comma-separated output into JSON temperature
 * rows. On Windows, collect asks query for names and temperatures; query finds the program through
 * installed_tool, which walks the list from candidate_paths, and the decoded text goes to
 * parse_temperatures, which splits it with csv_columns and reads figures with number_of. No result
 * is kept between calls, so the program is looked for again at each query. A run that fails comes
 * back as an empty optional, which collect turns into an empty array.
 */
#include "velqora/services/diagnostics/nvidia_sensors.hpp"

#include <charconv>
#include <cmath>
#include <exception>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::nvidia_sensors {

namespace {

auto logger() { return logging::get("velqora.diagnosis"); }

constexpr const char* TOOL = "nvidia-smi.exe";
constexpr const char* UNDER_PROGRAM_FILES = "NVIDIA Corporation\\NVSMI\\nvidia-smi.exe";

}  // namespace

std::vector<std::string> candidate_paths(platform::Platform& platform) {
    std::vector<std::string> out;
    try {
        // A throw here drops only this place; the Program Files one below is still offered.
        out.push_back(winutil::system32_exe(platform, TOOL));
    } catch (const std::exception&) {
    }
    // The 64-bit Program Files folder as the system names it (this is a 64-bit program).
    if (auto folder = platform.fs().known_folder(platform::KnownFolder::program_files); folder && !folder->empty()) {
        // Trailing separators are cut so that the join starts from a clean folder name, but the
        // cut stops at three characters: "D:\Apps\" becomes "D:\Apps", while a root such as "D:\"
        // keeps its backslash.
        std::string base = *folder;
        while (base.size() > 3 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        out.push_back(platform::path::join(base, UNDER_PROGRAM_FILES));
    }
    return out;
}

std::optional<std::string> installed_tool(platform::Platform& platform) {
    for (const auto& candidate : candidate_paths(platform)) {
        try {
            // Links are not followed, so a link standing at this place is seen as a reparse point
            // and passed over, whatever it leads to.
            const platform::FileStat st = platform.fs().stat_nofollow(candidate);
            if (st.exists && !st.is_directory && !st.is_reparse()) return candidate;
        } catch (const std::exception&) {
            // An error while looking ends the search with nothing, whereas a missing file lets the
            // loop go on to the next place.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> query(platform::Platform& platform, std::string_view fields, double timeout_s) {
    const call_steps::Step step;
    const auto tool = installed_tool(platform);
    if (!tool) return std::nullopt;
    platform::SpawnRequest request;
    request.executable = *tool;
    request.arguments = {"--query-gpu=" + std::string(fields), "--format=csv,noheader,nounits"};
    request.timeout_seconds = timeout_s;
    // One byte past what MAX_OUTPUT characters can take, so a longer output is seen as such.
    request.max_output_bytes = MAX_OUTPUT * 4 + 4;
    try {
        const platform::SpawnResult r = platform.processes().run(request);
        // The output of a run that timed out or ended with an error code is dropped whole, even if
        // it holds usable lines.
        if (!r.started || r.timed_out || r.exit_code != 0) {
            logger()->debug("nvidia-smi não respondeu (iniciado {}, tempo esgotado {}, código {}).", r.started,
                            r.timed_out, r.exit_code);
            return std::nullopt;
        }
        // The byte limit alone does not hold the character limit: 8192 * 4 + 4 = 32772 bytes of
        // plain ASCII would be 32772 characters. The count is therefore taken again on the decoded
        // text.
        std::string out = platform::decode_utf8_replace(r.out);
        if (text::characters(out) > MAX_OUTPUT) return std::nullopt;
        return out;
    } catch (const std::exception& e) {
        logger()->debug("nvidia-smi não pôde ser iniciado ({}).", diagnosis::error_kind(e));
        return std::nullopt;
    }
}

// Walks the line once, with `quoted` telling whether a comma is text or a separator. For example,
// "A, ""B""",61 gives the two columns A, "B" and 61.
std::vector<std::string> csv_columns(std::string_view line) {
    std::vector<std::string> out;
    if (line.empty()) return out;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // The doubled quote must be tested before the single one, which would otherwise end
            // the field at its first half; the extra step of i skips the second half.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && field.empty()) {
            // A quote opens a quoted field only as its first character; later in an unquoted field
            // it is kept as text.
            quoted = true;
        } else if (c == ',') {
            out.push_back(std::move(field));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // column is gathered.
            field.clear();
        } else {
            field += c;
        }
    }
    // The last column has no comma after it and is added here; "a," therefore gives "a" and an
    // empty column.
    out.push_back(std::move(field));
    return out;
}

std::optional<double> number_of(std::string_view column) {
    std::string t = text::trim_space(column);
    // from_chars does not accept a leading plus sign, so one is taken off first.
    if (!t.empty() && t.front() == '+') t.erase(0, 1);
    if (t.empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Checking the end pointer refuses "61 C", where from_chars stops after 61 without an error.
    // It also accepts "inf" and "nan", which the finite test refuses.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

Json parse_temperatures(std::string_view output) {
    Json rows = Json::array();
    const auto lines = text::split_lines(output);
    for (std::size_t index = 0; index < lines.size() && index < MAX_LINES; ++index) {
        const auto columns = csv_columns(lines[index]);
        if (columns.size() != 2) continue;
        const auto value = number_of(columns[1]);
        if (!value || !(*value > 0.0 && *value < 125.0)) continue;
        rows.push_back(Json{{"name", text::cut_characters(text::trim_space(columns[0]), MAX_NAME)},
                            {"id", "/nvidiagpu/" + std::to_string(index) + "/temperature/0"},
                            {"source", std::string(SOURCE)},
                            {"kind", "component"},
                            {"value", *value}});
    }
    return rows;
}

Json collect(platform::Platform& platform) {
    if (!platform.system_info().is_windows()) return Json::array();
    const auto output = query(platform, "name,temperature.gpu", TEMPERATURE_TIMEOUT_S);
    return output ? parse_temperatures(*output) : Json::array();
}

}  // namespace velqora::services::nvidia_sensors
