#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velqora/platform/listing.hpp"

namespace velqora::platform {

enum class Hive { hklm, hkcu, hku };
// key64 is the native 64-bit view; key32 is the WOW64 view of 32-bit programs.
enum class RegView { key64, key32 };

// The REG_* type numbers.
enum class RegType : std::uint32_t {
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,
    multi_sz = 7,
    qword = 11,
};

const char* reg_type_name(RegType type);  // "REG_SZ", ...
bool reg_type_from_name(const std::string& name, RegType& out);
const char* hive_name(Hive hive);         // "HKLM", "HKCU", "HKU"

// A typed registry value. Strings are UTF-8.
struct RegValue {
    RegType type = RegType::sz;
    std::string text;                  // SZ, EXPAND_SZ
    std::vector<std::string> strings;  // MULTI_SZ
    std::uint64_t number = 0;          // DWORD (32 bits), QWORD
    std::vector<std::uint8_t> bytes;   // BINARY

    static RegValue sz(std::string s);
    static RegValue expand_sz(std::string s);
    static RegValue multi_sz(std::vector<std::string> v);
    static RegValue dword(std::uint32_t v);
    static RegValue qword(std::uint64_t v);
    static RegValue binary(std::vector<std::uint8_t> v);

    bool operator==(const RegValue& other) const;
};

// Missing key, missing value, denied access and other errors are kept apart.
enum class [[nodiscard]] RegStatus { ok, key_missing, value_missing, access_denied, error };
const char* reg_status_name(RegStatus status);

struct [[nodiscard]] RegRead {
    RegStatus status = RegStatus::error;
    RegValue value;
    bool ok() const { return status == RegStatus::ok; }
};

class Registry {
public:
    virtual ~Registry() = default;
    // `name` "" is the key's default value.
    virtual RegRead get(Hive hive, RegView view, const std::string& key, const std::string& name) = 0;
    // Creates the key (with its parents) when missing.
    virtual RegStatus set(Hive hive, RegView view, const std::string& key, const std::string& name,
                          const RegValue& value) = 0;
    // Writes a value only into a key that already exists: a missing key is key_missing and
    // nothing is created (for settings whose key's absence means the feature is not there).
    virtual RegStatus set_existing(Hive hive, RegView view, const std::string& key, const std::string& name,
                                   const RegValue& value) = 0;
    virtual RegStatus remove_value(Hive hive, RegView view, const std::string& key, const std::string& name) = 0;
    virtual RegStatus create_key(Hive hive, RegView view, const std::string& key) = 0;
    // Removes the key with everything below it.
    virtual RegStatus remove_key(Hive hive, RegView view, const std::string& key) = 0;
    virtual RegStatus key_exists(Hive hive, RegView view, const std::string& key) = 0;
    // At most max_count names (or values), in the registry's order; `out` is emptied first and
    // says whether the key holds more.
    virtual RegStatus subkeys(Hive hive, RegView view, const std::string& key, Listing<std::string>& out,
                              std::size_t max_count) = 0;
    virtual RegStatus values(Hive hive, RegView view, const std::string& key,
                             Listing<std::pair<std::string, RegValue>>& out, std::size_t max_count) = 0;
};

}  // namespace velqora::platform
