/*
 * Loads the JSON reference list within its size limits and looks up the source address of one
 * entry. source_url() goes through catalog() on each call, so nothing is cached and the file is
 * read and checked anew. The address is judged as text alone: it must begin with the prefix, and
 * stays_inside() then vets what follows.
 */
#include "velqora/services/tuning/adjustment_reference.hpp"

#include <algorithm>

#include "velqora/base/errors.hpp"

#ifndef VELQORA_REFERENCE_SOURCE_PREFIX
#define VELQORA_REFERENCE_SOURCE_PREFIX ""
#endif

namespace velqora::services::adjustment_reference {

namespace {

bool safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/#?=&+").find(c) != std::string_view::npos;
}

// The part after the prefix stays inside it: plain characters only (no escapes, blanks or
// backslashes a browser could reinterpret) and no "." or ".." segment, which a browser resolves
// to a folder above the revision.
bool stays_inside(std::string_view rest) {
    if (!std::all_of(rest.begin(), rest.end(), safe_char)) return false;
    // Dots after "?" or "#" are not path segments: of "a?x=/../b" only "a" is split below.
    const auto path = rest.substr(0, rest.find_first_of("?#"));
    std::size_t start = 0;
    // Runs for start equal to the size too, so an empty rest or a trailing slash gives one last
    // empty segment, which is accepted. "a/../b" gives "a", then "..", which refuses.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string_view allowed_prefix() { return VELQORA_REFERENCE_SOURCE_PREFIX; }

Json catalog(platform::FileSystem& fs, const std::string& assets_dir) {
    std::string bytes;
    try {
        bytes = fs.read_file(platform::path::join(assets_dir, std::string(FILE_NAME)), MAX_BYTES);
    } catch (const platform::FsError& e) {
        if (e.code() == platform::FsErrc::too_large) throw RefusalError(TOO_LARGE);
        throw;
    }
    Json parsed;
    try {
        jsonutil::ParseOptions options;
        options.max_bytes = MAX_BYTES;
        parsed = jsonutil::parse(bytes, options);
    } catch (const jsonutil::ParseError&) {
        throw RefusalError(INVALID_CATALOG);
    }
    const auto settings = parsed.is_object() ? parsed.find("settings") : parsed.end();
    if (!parsed.is_object() || settings == parsed.end() || !settings->is_array() || settings->size() > MAX_SETTINGS) {
        throw RefusalError(INVALID_CATALOG);
    }
    return parsed;
}

std::string source_url(platform::FileSystem& fs, const std::string& assets_dir, const Json& identity,
                       std::string_view prefix) {
    if (!identity.is_string()) throw RefusalError(INVALID_IDENTITY);
    const Json document = catalog(fs, assets_dir);
    // The const operator[] needs the key to exist; catalog() has already refused a document
    // without a "settings" array.
    for (const auto& entry : document["settings"]) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id == entry.end() || *id != identity) continue;
        const auto source = entry.find("source");
        // An empty prefix must be refused here, because every address starts with it and the test
        // below would let it through. The first entry with the id decides: a later duplicate is
        // not tried.
        if (prefix.empty() || source == entry.end() || !source->is_string()) throw RefusalError(SOURCE_NOT_ALLOWED);
        const auto& address = source->get_ref<const std::string&>();
        if (address.rfind(prefix, 0) != 0 || !stays_inside(std::string_view(address).substr(prefix.size()))) {
            throw RefusalError(SOURCE_NOT_ALLOWED);
        }
        return address;
    }
    throw RefusalError(UNKNOWN_IDENTITY);
}

}  // namespace velqora::services::adjustment_reference
