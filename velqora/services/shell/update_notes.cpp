/*
 * Checks an update's notes as a whole and returns them trimmed, or refuses them all with one
 * message; the file reader only turns its non-blank lines into a JSON array and passes that
 * through the same check.
 */
#include "velqora/services/shell/update_notes.hpp"

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"

namespace velqora::services::update_notes {

namespace {

constexpr std::size_t MAX_NOTES = 5;
constexpr std::size_t MAX_NOTE_CHARACTERS = 180;
// Not implied by the two limits above: five notes of 170 characters each pass both, yet their 850
// together are refused.
constexpr std::size_t MAX_TOTAL_CHARACTERS = 800;

}  // namespace

std::vector<std::string> release_notes(const Json& notes) {
    if (!notes.is_array() || notes.empty() || notes.size() > MAX_NOTES) throw AdjustmentError(NOTES_RULE);
    std::vector<std::string> out;
    std::size_t total = 0;
    for (const auto& note : notes) {
        if (!note.is_string()) throw AdjustmentError(NOTES_RULE);
        const auto& raw = note.get_ref<const std::string&>();
        if (!jsonutil::valid_utf8(raw)) throw AdjustmentError(NOTES_RULE);
        // Read as unsigned, so that the bytes of accented letters (128 and up) are not taken for
        // negative numbers below 32. A tab or line break inside a note is refused.
        for (unsigned char c : raw) {
            if (c < 32) throw AdjustmentError(NOTES_RULE);
        }
        total += text::characters(raw);
        std::string trimmed = text::trim_space(raw);
        if (trimmed.empty() || text::characters(trimmed) > MAX_NOTE_CHARACTERS) throw AdjustmentError(NOTES_RULE);
        out.push_back(std::move(trimmed));
    }
    if (total > MAX_TOTAL_CHARACTERS) throw AdjustmentError(NOTES_RULE);
    return out;
}

std::vector<std::string> read_release_notes(platform::FileSystem& fs, const std::string& path) {
    std::string content;
    try {
        content = fs.read_file(path, MAX_NOTES_FILE_BYTES);
    } catch (const platform::FsError& e) {
        if (e.code() == platform::FsErrc::too_large) throw AdjustmentError(NOTES_FILE_TOO_LARGE);
        throw;
    }
    content = text::strip_bom(content);
    if (!jsonutil::valid_utf8(content)) throw AdjustmentError(NOTES_RULE);
    Json lines = Json::array();
    for (const auto line : text::split_lines(content)) {
        // Blank lines are dropped before the count, so five notes with empty lines between them
        // still pass.
        if (!text::trim_space(line).empty()) lines.push_back(text::trim_space(line));
    }
    return release_notes(lines);
}

}  // namespace velqora::services::update_notes
