#pragma once
// Release notes of an update: what the manifest may carry and the publishing tool reads from a
// text file.
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora::services::update_notes {

inline constexpr const char* NOTES_RULE =
    "Use de uma a cinco novidades breves, com até 180 caracteres cada e 800 no total.";
inline constexpr const char* NOTES_FILE_TOO_LARGE = "Arquivo de notas grande demais. Use somente o resumo desta versão.";
inline constexpr std::size_t MAX_NOTES_FILE_BYTES = 8192;

// One to five texts, none blank once trimmed, none over 180 characters, none with a character
// below code 32, 800 characters at most in all (untrimmed): the trimmed lines. Anything else
// refuses with NOTES_RULE (AdjustmentError).
std::vector<std::string> release_notes(const Json& notes);

// A UTF-8 file of at most 8192 bytes (a byte-order mark allowed), one note per non-blank line.
std::vector<std::string> read_release_notes(platform::FileSystem& fs, const std::string& path);

}  // namespace velqora::services::update_notes
