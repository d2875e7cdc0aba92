// Backend-independent parts of the platform interfaces.
#include <algorithm>
#include <cctype>

#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/random.hpp"
#include "velqora/platform/registry.hpp"

namespace velqora::platform {

// Encodes random bytes as URL-safe base64 without padding, so every three bytes become four
// characters. The argument counts bytes, not characters: 16 bytes give five full groups and one
// left over, 22 characters in all.
std::string Random::token(std::size_t byte_count) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto raw = bytes(byte_count);
    std::string out;
    // The exact length, rounded up: (16 * 4 + 2) / 3 is 22.
    out.reserve((byte_count * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= raw.size(); i += 3) {
        const std::uint32_t v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = raw.size() - i;
    if (rest == 1) {
        // Eight bits fill two characters, the missing low bits being zero, so the last character
        // carries only two random bits.
        const std::uint32_t v = raw[i] << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
    } else if (rest == 2) {
        // Sixteen bits fill three characters, the last of which carries four random bits.
        const std::uint32_t v = (raw[i] << 16) | (raw[i + 1] << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
    }
    return out;
}

std::string Random::text(std::size_t length, std::string_view alphabet) {
    std::string out;
    // A byte can select at most 256 characters, so a larger alphabet, like an empty one, gives an
    // empty string whatever `length` is. Callers have to tell that from success.
    if (alphabet.empty() || alphabet.size() > 256) return out;
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256u - (256u % static_cast<unsigned>(alphabet.size()));
    while (out.size() < length) {
        // Asks for the missing characters plus eight spare bytes to make up for rejected ones. If
        // too many are rejected, the outer loop draws again for what is still missing.
        for (std::uint8_t b : bytes(length - out.size() + 8)) {
            // With 62 characters the limit is 248, so bytes 248 to 255 are dropped; kept, they
            // would favour the first eight characters.
            if (b >= limit) continue;
            out += alphabet[b % alphabet.size()];
            if (out.size() == length) break;
        }
    }
    return out;
}

// These names open the message of every FsError, so a change here shows in error texts.
const char* fs_errc_name(FsErrc code) {
    switch (code) {
        case FsErrc::not_found: return "FileNotFoundError";
        case FsErrc::access_denied: return "PermissionError";
        case FsErrc::already_exists: return "FileExistsError";
        case FsErrc::not_a_directory: return "NotADirectoryError";
        case FsErrc::is_a_directory: return "IsADirectoryError";
        case FsErrc::not_empty: return "DirectoryNotEmpty";
        case FsErrc::sharing_violation: return "SharingViolation";
        case FsErrc::no_space: return "NoSpace";
        case FsErrc::too_large: return "TooLarge";
        case FsErrc::invalid_path: return "InvalidPath";
        case FsErrc::other: return "OSError";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can
    // still warn about an enumerator that has no case.
    return "OSError";
}

// The base class is initialised before the members, so the message is built from `path` before it
// is moved into path_. An empty detail leaves out the parentheses.
FsError::FsError(FsErrc code, std::string path, const std::string& detail)
    : std::runtime_error(std::string(fs_errc_name(code)) + ": " + path + (detail.empty() ? "" : " (" + detail + ")")),
      code_(code),
      path_(std::move(path)) {}

// The sink gets views into a local string, valid only during the call, and is never called for an
// empty file. An exception from the sink passes through to the caller, which can use it to stop
// early.
void FileSystem::read_chunks(const std::string& path, std::size_t chunk_bytes,
                             const std::function<void(std::string_view)>& sink) {
    // A file system without a streamed read: the whole content, handed over in pieces.
    const std::string content = read_file(path, static_cast<std::size_t>(-1));
    // A step of zero would never advance. Ten bytes in steps of four arrive as 4, 4 and 2.
    const std::size_t step = chunk_bytes ? chunk_bytes : 1;
    for (std::size_t at = 0; at < content.size(); at += step) {
        sink(std::string_view(content).substr(at, step));
    }
}

namespace path {

namespace {
bool is_sep(char c) { return c == '\\' || c == '/'; }
}  // namespace

bool is_windows_absolute(std::string_view p) {
    // "C:" and "C:name" are not absolute, because the drive letter needs a separator after it. The
    // cast is required since isalpha is undefined for negative char values.
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && is_sep(p[2])) return true;
    // Network paths count only with two backslashes, not with two forward slashes.
    return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

std::string file_name(std::string_view p) {
    // A path that ends in a separator has an empty file name.
    const auto pos = p.find_last_of("\\/");
    return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

std::string parent(std::string_view p) {
    const auto pos = p.find_last_of("\\/");
    // A bare name has no parent, which is reported as an empty string.
    if (pos == std::string_view::npos) return {};
    // The parent of a root is the root itself, so a loop that climbs upwards must stop when the
    // path no longer changes.
    if (pos == 0) return std::string(p.substr(0, 1));
    // Keep "C:\" whole.
    if (pos == 2 && p[1] == ':') return std::string(p.substr(0, 3));
    return std::string(p.substr(0, pos));
}

std::string join(std::string_view base, std::string_view name) {
    if (base.empty()) return std::string(name);
    // The base decides the separator: a drive path or any backslash selects '\\', so "C:/a" and
    // "b" give "C:/a\\b". `name` is appended as it is, even when it is absolute itself.
    const bool windows = is_windows_absolute(base) || base.find('\\') != std::string_view::npos;
    std::string out(base);
    if (!is_sep(out.back())) out += windows ? '\\' : '/';
    out += name;
    return out;
}

}  // namespace path

const char* reg_type_name(RegType type) {
    switch (type) {
        case RegType::sz: return "REG_SZ";
        case RegType::expand_sz: return "REG_EXPAND_SZ";
        case RegType::binary: return "REG_BINARY";
        case RegType::dword: return "REG_DWORD";
        case RegType::multi_sz: return "REG_MULTI_SZ";
        case RegType::qword: return "REG_QWORD";
    }
    return "REG_NONE";
}

// Looks the name up through reg_type_name, so both directions share one spelling; case matters.
// `out` is untouched on failure. A new type must also be added to ALL, or its name will not be
// found.
bool reg_type_from_name(const std::string& name, RegType& out) {
    static constexpr RegType ALL[] = {RegType::sz, RegType::expand_sz, RegType::binary,
                                      RegType::dword, RegType::multi_sz, RegType::qword};
    for (RegType t : ALL) {
        if (name == reg_type_name(t)) {
            out = t;
            return true;
        }
    }
    return false;
}

const char* hive_name(Hive hive) {
    switch (hive) {
        case Hive::hklm: return "HKLM";
        case Hive::hkcu: return "HKCU";
        case Hive::hku: return "HKU";
    }
    return "HKLM";
}

const char* reg_status_name(RegStatus status) {
    switch (status) {
        case RegStatus::ok: return "ok";
        case RegStatus::key_missing: return "key_missing";
        case RegStatus::value_missing: return "value_missing";
        case RegStatus::access_denied: return "access_denied";
        case RegStatus::error: return "error";
    }
    return "error";
}

// Like the other factories, sets the type and the one member that goes with it. operator== relies
// on this pairing when it picks the member to compare.
RegValue RegValue::sz(std::string s) {
    RegValue v;
    v.type = RegType::sz;
    v.text = std::move(s);
    return v;
}
RegValue RegValue::expand_sz(std::string s) {
    RegValue v;
    v.type = RegType::expand_sz;
    v.text = std::move(s);
    return v;
}
RegValue RegValue::multi_sz(std::vector<std::string> list) {
    RegValue v;
    v.type = RegType::multi_sz;
    v.strings = std::move(list);
    return v;
}
RegValue RegValue::dword(std::uint32_t n) {
    RegValue v;
    v.type = RegType::dword;
    v.number = n;
    return v;
}
// Shares `number` with dword, so the type alone tells the two widths apart.
RegValue RegValue::qword(std::uint64_t n) {
    RegValue v;
    v.type = RegType::qword;
    v.number = n;
    return v;
}
RegValue RegValue::binary(std::vector<std::uint8_t> b) {
    RegValue v;
    v.type = RegType::binary;
    v.bytes = std::move(b);
    return v;
}

bool RegValue::operator==(const RegValue& o) const {
    // Values of different types are never equal, even with the same content: sz "a" differs from
    // expand_sz "a", and dword 1 from qword 1.
    if (type != o.type) return false;
    switch (type) {
        case RegType::sz:
        case RegType::expand_sz: return text == o.text;
        case RegType::multi_sz: return strings == o.strings;
        case RegType::dword:
        case RegType::qword: return number == o.number;
        case RegType::binary: return bytes == o.bytes;
    }
    return false;
}

}  // namespace velqora::platform
