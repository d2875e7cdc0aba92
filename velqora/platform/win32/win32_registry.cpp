// Registry on RegOpenKeyExW/RegCreateKeyExW with an explicit WOW64 view on every call.
#include <windows.h>

#include <cstring>
#include <limits>

#include "velqora/base/logging.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

namespace {

// Far above anything Windows keeps in a value; a larger answer is not a value we can trust.
constexpr DWORD MAX_VALUE_BYTES = 16u << 20;
// Key names are at most 255 characters, value names at most 16383.
constexpr DWORD MAX_KEY_NAME = 256;
// Both name limits count characters and include one for the terminator the enumeration calls
// write.
constexpr DWORD MAX_VALUE_NAME = 16384;

HKEY root_of(Hive hive) {
    switch (hive) {
        case Hive::hklm: return HKEY_LOCAL_MACHINE;
        case Hive::hkcu: return HKEY_CURRENT_USER;
        case Hive::hku: return HKEY_USERS;
    }
    return HKEY_LOCAL_MACHINE;
}

// Combined with the access rights in each open, create and delete, so that a 32-bit and a 64-bit
// caller reach the same key for the same view.
REGSAM view_flag(RegView view) { return view == RegView::key32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

// Leading and trailing separators are not part of a key's name.
std::optional<std::wstring> key_path(const std::string& key) {
    // Both loops stop where begin meets end, so a key of nothing but separators gives an empty
    // path, which stands for the hive itself. Separators inside the path stay as they are: "\A\B\"
    // becomes "A\B".
    std::size_t begin = 0;
    std::size_t end = key.size();
    while (begin < end && key[begin] == '\\') ++begin;
    while (end > begin && key[end - 1] == '\\') --end;
    return to_wide(std::string_view(key).substr(begin, end - begin));
}

// Kept apart from value_status because Windows reports ERROR_FILE_NOT_FOUND for both a missing key
// and a missing value; only the call that failed tells which one is meant.
RegStatus key_status(LSTATUS rc) {
    switch (rc) {
        case ERROR_SUCCESS: return RegStatus::ok;
        case ERROR_FILE_NOT_FOUND: return RegStatus::key_missing;
        case ERROR_ACCESS_DENIED: return RegStatus::access_denied;
        default: return RegStatus::error;
    }
}

// For calls made on a key that is already open, where "not found" can only refer to the value.
RegStatus value_status(LSTATUS rc) {
    switch (rc) {
        case ERROR_SUCCESS: return RegStatus::ok;
        case ERROR_FILE_NOT_FOUND: return RegStatus::value_missing;
        case ERROR_ACCESS_DENIED: return RegStatus::access_denied;
        default: return RegStatus::error;
    }
}

// Logs only the unexpected failures; a missing key, a missing value and denied access are ordinary
// answers and pass without a warning. The status comes back unchanged, so callers can return the
// result directly.
RegStatus note(RegStatus status, const char* what, Hive hive, const std::string& key, LSTATUS rc) {
    if (status == RegStatus::error) {
        logging::get("velqora.platform")
            ->warn("{} {}\\{} failed: {}", what, hive_name(hive), key, error_text(static_cast<DWORD>(rc)));
    }
    return status;
}

// Shared by the operations that must not create the key. The caller passes only the rights it
// needs and the view flag is added here. A path that cannot be converted gives error without a log
// line, since no registry call was made.
RegStatus open_key(Hive hive, RegView view, const std::string& key, REGSAM access, RegKey& out, const char* what) {
    auto path = key_path(key);
    if (!path) return RegStatus::error;
    const LSTATUS rc = RegOpenKeyExW(root_of(hive), path->c_str(), 0, access | view_flag(view), out.out());
    return note(key_status(rc), what, hive, key, rc);
}

std::wstring wide_chars(const std::vector<BYTE>& data) {
    // The division drops an odd trailing byte: 5 bytes give 2 characters. Copying, rather than
    // casting the byte pointer, avoids reading wchar_t through a buffer of another type.
    std::wstring out(data.size() / sizeof(wchar_t), L'\0');
    if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * sizeof(wchar_t));
    return out;
}

// Decodes what RegQueryValueExW returned. Types the interface cannot carry are refused rather
// than passed on as something else, so that a later write cannot change a value's type.
bool decode(DWORD type, const std::vector<BYTE>& data, RegValue& out) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::wstring text = wide_chars(data);
            // The stored terminator is optional; text ends at the first NUL like every reader sees it.
            const auto nul = text.find(L'\0');
            if (nul != std::wstring::npos) text.resize(nul);
            out = type == REG_SZ ? RegValue::sz(to_utf8(text)) : RegValue::expand_sz(to_utf8(text));
            return true;
        }
        case REG_MULTI_SZ: {
            // For the characters a, NUL, b, NUL, NUL the loop takes a at 0 and b at 2, then finds
            // a NUL at position 4 itself and stops. If the final terminators are missing, the last
            // item runs to the end of the data.
            const std::wstring all = wide_chars(data);
            std::vector<std::string> list;
            std::size_t pos = 0;
            while (pos < all.size()) {
                auto nul = all.find(L'\0', pos);
                if (nul == std::wstring::npos) nul = all.size();
                if (nul == pos) break;  // the empty string ends the list
                list.push_back(to_utf8(std::wstring_view(all).substr(pos, nul - pos)));
                pos = nul + 1;
            }
            out = RegValue::multi_sz(std::move(list));
            return true;
        }
        case REG_DWORD: {
            // The size is checked first because the loop reads fixed indexes. The bytes are stored
            // lowest first, so going down from index 3 turns 78 56 34 12 into 0x12345678.
            if (data.size() != 4) return false;
            std::uint32_t v = 0;
            for (int i = 3; i >= 0; --i) v = (v << 8) | data[static_cast<std::size_t>(i)];
            out = RegValue::dword(v);
            return true;
        }
        case REG_QWORD: {
            if (data.size() != 8) return false;
            std::uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<std::size_t>(i)];
            out = RegValue::qword(v);
            return true;
        }
        case REG_BINARY:
            out = RegValue::binary(std::vector<std::uint8_t>(data.begin(), data.end()));
            return true;
        default:
            return false;
    }
}

// The terminator is part of the stored size, so "ab" takes 6 bytes. c_str() guarantees that the
// extra character is there to read.
void append_wide(std::vector<BYTE>& out, const std::wstring& w) {
    const auto* p = reinterpret_cast<const BYTE*>(w.c_str());
    out.insert(out.end(), p, p + (w.size() + 1) * sizeof(wchar_t));  // with its terminator
}

// False for what the registry cannot hold faithfully (embedded NULs, empty list items,
// a DWORD above 32 bits, invalid UTF-8).
bool encode(const RegValue& value, DWORD& type, std::vector<BYTE>& out) {
    out.clear();
    switch (value.type) {
        case RegType::sz:
        case RegType::expand_sz: {
            auto w = to_wide(value.text);
            if (!w) return false;
            type = value.type == RegType::sz ? REG_SZ : REG_EXPAND_SZ;
            append_wide(out, *w);
            return true;
        }
        case RegType::multi_sz: {
            for (const auto& s : value.strings) {
                auto w = to_wide(s);
                // An empty item would be stored as a lone terminator, which decode takes for the
                // end of the list, and the items after it would be lost.
                if (!w || w->empty()) return false;
                append_wide(out, *w);
            }
            // Closes the list with an empty string. An empty list is therefore stored as a single
            // terminator and reads back as empty.
            append_wide(out, std::wstring());
            type = REG_MULTI_SZ;
            return true;
        }
        case RegType::dword: {
            if (value.number > std::numeric_limits<std::uint32_t>::max()) return false;
            // Writes the lowest byte first, the order in which decode reassembles the number.
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value.number >> (8 * i)));
            type = REG_DWORD;
            return true;
        }
        case RegType::qword: {
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(value.number >> (8 * i)));
            type = REG_QWORD;
            return true;
        }
        case RegType::binary:
            out.assign(value.bytes.begin(), value.bytes.end());
            type = REG_BINARY;
            return true;
    }
    return false;
}

// One value of an open key; the value may grow between the size query and the read.
LSTATUS query_value(HKEY key, const std::wstring& name, DWORD& type, std::vector<BYTE>& data) {
    // Most values fit the first buffer, which saves a separate size query. A 600-byte value fails
    // once with size set to 600, is read again into 602 bytes, and data is then cut to the 600
    // returned.
    data.assign(512, 0);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(data.size());
        const LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
        if (rc == ERROR_SUCCESS) {
            data.resize(size);
            return rc;
        }
        if (rc != ERROR_MORE_DATA) return rc;
        // An oversized value and one that outgrows the buffer on all eight attempts both end as
        // ERROR_MORE_DATA, which value_status turns into error.
        if (size > MAX_VALUE_BYTES) return ERROR_MORE_DATA;
        data.assign(static_cast<std::size_t>(size) + sizeof(wchar_t), 0);
    }
    return ERROR_MORE_DATA;
}

}  // namespace

// The status tells a missing key from a missing value, because opening the key and reading from it
// are mapped separately. The value is meaningful only when the status is ok.
RegRead Win32Registry::get(Hive hive, RegView view, const std::string& key, const std::string& name) {
    RegRead result;
    RegKey k;
    result.status = open_key(hive, view, key, KEY_QUERY_VALUE, k, "read");
    if (result.status != RegStatus::ok) return result;
    auto wname = to_wide(name);
    if (!wname) {
        result.status = RegStatus::error;
        return result;
    }
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    const LSTATUS rc = query_value(k.get(), *wname, type, data);
    result.status = note(value_status(rc), "read", hive, key + "\\" + name, rc);
    if (result.status != RegStatus::ok) return result;
    if (!decode(type, data, result.value)) {
        logging::get("velqora.platform")
            ->warn("read {}\\{}\\{}: type {} is not supported", hive_name(hive), key, name, type);
        result.status = RegStatus::error;
        result.value = RegValue();
    }
    return result;
}

RegStatus Win32Registry::set(Hive hive, RegView view, const std::string& key, const std::string& name,
                             const RegValue& value) {
    auto path = key_path(key);
    auto wname = to_wide(name);
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    // All conversion is done before the registry is touched, so a value that cannot be encoded
    // does not leave a newly created empty key behind.
    if (!path || !wname || !encode(value, type, data)) return RegStatus::error;
    RegKey k;
    // Opens the key if it exists and otherwise creates it together with any missing parents, so
    // this path needs no separate check for existence.
    LSTATUS rc = RegCreateKeyExW(root_of(hive), path->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | view_flag(view), nullptr, k.out(), nullptr);
    if (rc != ERROR_SUCCESS) return note(key_status(rc), "create", hive, key, rc);
    // An empty binary value is legal and is written as a null pointer with size 0. The other types
    // always produce at least one byte.
    rc = RegSetValueExW(k.get(), wname->c_str(), 0, type, data.empty() ? nullptr : data.data(),
                        static_cast<DWORD>(data.size()));
    return note(value_status(rc), "write", hive, key + "\\" + name, rc);
}

// Differs from set only in how the key is reached. Encoding comes first, so an unsupported value
// gives error even when the key is missing as well.
RegStatus Win32Registry::set_existing(Hive hive, RegView view, const std::string& key, const std::string& name,
                                      const RegValue& value) {
    auto wname = to_wide(name);
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (!wname || !encode(value, type, data)) return RegStatus::error;
    // Opened, never created: a missing key stays missing.
    RegKey k;
    const RegStatus status = open_key(hive, view, key, KEY_SET_VALUE, k, "open");
    if (status != RegStatus::ok) return status;
    const LSTATUS rc = RegSetValueExW(k.get(), wname->c_str(), 0, type, data.empty() ? nullptr : data.data(),
                                      static_cast<DWORD>(data.size()));
    return note(value_status(rc), "write", hive, key + "\\" + name, rc);
}

// The key is opened before the name is converted, so a missing key is reported ahead of a bad
// name. A value that is not there gives value_missing, which callers can tell from a real failure.
RegStatus Win32Registry::remove_value(Hive hive, RegView view, const std::string& key, const std::string& name) {
    RegKey k;
    const RegStatus status = open_key(hive, view, key, KEY_SET_VALUE, k, "open");
    if (status != RegStatus::ok) return status;
    auto wname = to_wide(name);
    if (!wname) return RegStatus::error;
    const LSTATUS rc = RegDeleteValueW(k.get(), wname->c_str());
    return note(value_status(rc), "delete", hive, key + "\\" + name, rc);
}

// Succeeds for a key that already exists too, and the result does not say which case applied.
RegStatus Win32Registry::create_key(Hive hive, RegView view, const std::string& key) {
    auto path = key_path(key);
    if (!path) return RegStatus::error;
    RegKey k;
    const LSTATUS rc = RegCreateKeyExW(root_of(hive), path->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_QUERY_VALUE | view_flag(view), nullptr, k.out(), nullptr);
    return note(key_status(rc), "create", hive, key, rc);
}

// Works in two steps: the contents go first through an open handle, then the key itself by its
// path. The rights requested are those the tree deletion needs to list and delete subkeys and to
// remove values.
RegStatus Win32Registry::remove_key(Hive hive, RegView view, const std::string& key) {
    auto path = key_path(key);
    // A hive is never removed as a whole.
    if (!path || path->empty()) return RegStatus::error;
    RegKey k;
    const RegStatus status =
        open_key(hive, view, key, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, k, "open");
    if (status != RegStatus::ok) return status;
    // RegDeleteTreeW empties the key through the handle, which keeps the view it was opened in.
    LSTATUS rc = RegDeleteTreeW(k.get(), nullptr);
    if (rc != ERROR_SUCCESS) return note(key_status(rc), "delete tree", hive, key, rc);
    // The tree call with a null subkey leaves the key itself in place. This call goes by path from
    // the hive, so the view has to be given again. If it fails, the key remains but is already
    // empty.
    rc = RegDeleteKeyExW(root_of(hive), path->c_str(), view_flag(view), 0);
    return note(key_status(rc), "delete", hive, key, rc);
}

// Returns a status rather than a bool, so a key that exists but may not be read shows up as
// access_denied and not as missing.
RegStatus Win32Registry::key_exists(Hive hive, RegView view, const std::string& key) {
    RegKey k;
    return open_key(hive, view, key, KEY_QUERY_VALUE, k, "open");
}

// Past the bound, one more entry (or one that cannot be read) only says that the listing was cut.
RegStatus Win32Registry::subkeys(Hive hive, RegView view, const std::string& key, Listing<std::string>& out,
                                 std::size_t max_count) {
    out = {};
    RegKey k;
    const RegStatus status = open_key(hive, view, key, KEY_ENUMERATE_SUB_KEYS, k, "open");
    if (status != RegStatus::ok) return status;
    std::wstring name(MAX_KEY_NAME, L'\0');
    for (DWORD index = 0;; ++index) {
        // Reset on every pass, because the call replaces the buffer size with the length of the
        // name it returned.
        DWORD length = static_cast<DWORD>(name.size());
        const LSTATUS rc = RegEnumKeyExW(k.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // Tested after the call, so a listing of exactly max_count entries is not marked as cut.
        // With a bound of 2, a third subkey sets truncated, while two subkeys end at
        // ERROR_NO_MORE_ITEMS.
        if (out.entries.size() == max_count) {
            out.truncated = true;
            break;
        }
        // Entries gathered before the failure stay in out, so the list is complete only if the
        // status is ok and truncated is not set.
        if (rc != ERROR_SUCCESS) return note(key_status(rc), "enumerate", hive, key, rc);
        out.entries.push_back(to_utf8(std::wstring_view(name.data(), length)));
    }
    return RegStatus::ok;
}

// Enumerates names only and reads each value through query_value, which handles the buffer size.
// The same decode as in get then decides what can be listed.
RegStatus Win32Registry::values(Hive hive, RegView view, const std::string& key,
                                Listing<std::pair<std::string, RegValue>>& out, std::size_t max_count) {
    out = {};
    RegKey k;
    const RegStatus status = open_key(hive, view, key, KEY_QUERY_VALUE, k, "open");
    if (status != RegStatus::ok) return status;
    std::wstring name(MAX_VALUE_NAME, L'\0');
    for (DWORD index = 0;; ++index) {
        // Taken before the entry is read, since it also decides what a failure means: below the
        // bound it is returned as an error, at the bound it only marks the listing as cut.
        const bool full = out.entries.size() == max_count;
        DWORD length = static_cast<DWORD>(name.size());
        LSTATUS rc = RegEnumValueW(k.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            if (full) {
                out.truncated = true;
                break;
            }
            return note(key_status(rc), "enumerate", hive, key, rc);
        }
        const std::wstring wname(name.data(), length);
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        rc = query_value(k.get(), wname, type, data);
        // Removed between the listing and the read: it is simply not there any more.
        if (rc == ERROR_FILE_NOT_FOUND) continue;
        if (rc != ERROR_SUCCESS) {
            if (full) {
                out.truncated = true;
                break;
            }
            return note(value_status(rc), "read", hive, key, rc);
        }
        RegValue value;
        // A value of a type the interface cannot carry is left out; the others still count.
        if (!decode(type, data, value)) continue;
        // Comes after decode so that only a value that would have been listed counts as cut off.
        // With a bound of 2, a third value of an unsupported type is skipped and truncated stays
        // unset.
        if (full) {
            out.truncated = true;
            break;
        }
        out.entries.emplace_back(to_utf8(wname), std::move(value));
    }
    return RegStatus::ok;
}

}  // namespace velqora::platform::win32
