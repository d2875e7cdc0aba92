// Registry: typed values, both views, and missing key / missing value / denied kept apart.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "conformance.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

// Checks one registry interface, reached through reg(), by writing values and reading them back by
// name, by enumeration and by key, mostly under HKCU. The RegistryViews tests run once for the
// 64-bit and once for the 32-bit view; the plain fixture tests cover how the two views relate and
// what a denied key answers. typed_values feeds the round trip, and describe turns a mismatch into
// readable text. The tests count values and subkeys exactly, so they need key_ to start out absent
// or empty. ASSERT guards the steps that later checks build on, EXPECT the independent ones.
struct NamedValue {
    std::string name;
    RegValue value;
};

// The table has 14 rows, and their names must stay distinct even when case is ignored, because
// registry value names are case-insensitive and the round trip compares the enumerated count with
// the table's size. It must also stay longer than 3 rows, or the cut listing in that test would no
// longer be cut.
std::vector<NamedValue> typed_values() {
    // The empty name addresses the key's default value. The empty text, list and binary rows check
    // that a type survives when there is no data to carry it. The "qword bytes" number has eight
    // different bytes, so a swapped byte order cannot pass unnoticed, and the binary row begins
    // and ends with a zero byte, which text-like handling would drop.
    return {
        {"text", RegValue::sz("plain text")},
        {"", RegValue::sz("the key's default value")},
        {"unicode", RegValue::sz("Configuração ✓ 日本語 😀")},
        {"empty text", RegValue::sz("")},
        {"expand", RegValue::expand_sz("%SystemRoot%\\System32")},
        {"multi", RegValue::multi_sz({"um", "dois três", "ü 😀"})},
        {"multi empty", RegValue::multi_sz({})},
        {"dword max", RegValue::dword(std::numeric_limits<std::uint32_t>::max())},
        {"dword zero", RegValue::dword(0)},
        {"qword max", RegValue::qword(std::numeric_limits<std::uint64_t>::max())},
        {"qword bytes", RegValue::qword(0x0123456789ABCDEFull)},
        {"binary", RegValue::binary({0x00, 0x01, 0x7f, 0x80, 0xff, 0x00})},
        {"binary empty", RegValue::binary({})},
        {"nome com espaço ✓", RegValue::dword(7)},
    };
}

// Prints the text, number and list whatever the type is, so a value that came back in the wrong
// field shows up in the message. Binary data appears only as its length: two values that differ in
// their bytes alone print the same.
std::string describe(const RegValue& v) {
    std::string out = reg_type_name(v.type);
    out += " text=\"" + v.text + "\" number=" + std::to_string(v.number) + " strings=[";
    for (const auto& s : v.strings) out += "\"" + s + "\",";
    out += "] bytes=" + std::to_string(v.bytes.size());
    return out;
}

// The parameter is the registry view, and each TEST_P below passes it to every call, so one test
// body holds both views to the same answers.
class RegistryViews : public Conformance, public ::testing::WithParamInterface<RegView> {};

// The whole table is written before anything is read, so a write that disturbs another value of
// the same key is caught too.
TEST_P(RegistryViews, EveryTypeReadsBackExactly) {
    const RegView view = GetParam();
    const auto table = typed_values();
    for (const auto& [name, value] : table) {
        ASSERT_EQ(reg().set(Hive::hkcu, view, key_, name, value), RegStatus::ok) << "value \"" << name << "\"";
    }
    for (const auto& [name, value] : table) {
        const RegRead read = reg().get(Hive::hkcu, view, key_, name);
        ASSERT_EQ(read.status, RegStatus::ok) << "value \"" << name << "\"";
        EXPECT_TRUE(read.value == value) << "value \"" << name << "\": wrote " << describe(value) << ", read "
                                         << describe(read.value);
    }
    // Enumeration gives the same typed values.
    Listing<std::pair<std::string, RegValue>> listed;
    // The bound of 1000 is far above the 14 values written, so this listing has to be complete and
    // must not be marked as truncated.
    ASSERT_EQ(reg().values(Hive::hkcu, view, key_, listed, 1000), RegStatus::ok);
    EXPECT_FALSE(listed.truncated);
    // The map makes the check independent of enumeration order. It also copies the entries, so
    // by_name stays valid when listed is filled again further down.
    std::map<std::string, RegValue> by_name(listed.entries.begin(), listed.entries.end());
    // The map keeps one entry per name, so a value listed twice in place of another leaves the map
    // too small, and a value nobody wrote makes it too large.
    EXPECT_EQ(by_name.size(), table.size());
    for (const auto& [name, value] : table) {
        auto it = by_name.find(name);
        ASSERT_NE(it, by_name.end()) << "value \"" << name << "\" not enumerated";
        EXPECT_TRUE(it->second == value) << "value \"" << name << "\" enumerated as " << describe(it->second);
    }
    // The bound is honoured, and a cut listing says so; one that just fits does not.
    ASSERT_EQ(reg().values(Hive::hkcu, view, key_, listed, 3), RegStatus::ok);
    // The listing still held 14 entries before this call. Expecting exactly 3, not 17, also
    // requires values() to start the list afresh instead of appending to it.
    EXPECT_EQ(listed.entries.size(), 3u);
    EXPECT_TRUE(listed.truncated);
    // Here the bound equals the number of values, 14 of 14. An implementation that reports
    // truncation as soon as the bound is reached, without checking that another value follows,
    // fails here.
    ASSERT_EQ(reg().values(Hive::hkcu, view, key_, listed, table.size()), RegStatus::ok);
    EXPECT_EQ(listed.entries.size(), table.size());
    EXPECT_FALSE(listed.truncated);
}

// The second write changes the type from DWORD to text under the same name. The result must equal
// a freshly made text value, so nothing of the first type may remain.
TEST_P(RegistryViews, WritingAgainReplacesTypeAndValue) {
    const RegView view = GetParam();
    ASSERT_EQ(reg().set(Hive::hkcu, view, key_, "v", RegValue::dword(1)), RegStatus::ok);
    ASSERT_EQ(reg().set(Hive::hkcu, view, key_, "v", RegValue::sz("now text")), RegStatus::ok);
    const RegRead read = reg().get(Hive::hkcu, view, key_, "v");
    ASSERT_EQ(read.status, RegStatus::ok);
    EXPECT_TRUE(read.value == RegValue::sz("now text")) << describe(read.value);
}

// Walks through three states in order: no key, a key without values, and a key with one value. The
// same questions are asked again as the state changes, so the order of the steps matters.
TEST_P(RegistryViews, MissingKeyMissingValueAreToldApart) {
    const RegView view = GetParam();
    // Nothing has created key_ yet, so the parent of this path may be absent as well; the answer
    // must still be key_missing and not a general error.
    const std::string missing = key_ + "\\missing";
    EXPECT_EQ(reg().get(Hive::hkcu, view, missing, "x").status, RegStatus::key_missing);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, view, missing), RegStatus::key_missing);
    EXPECT_EQ(reg().remove_value(Hive::hkcu, view, missing, "x"), RegStatus::key_missing);
    EXPECT_EQ(reg().remove_key(Hive::hkcu, view, missing), RegStatus::key_missing);
    Listing<std::string> names;
    EXPECT_EQ(reg().subkeys(Hive::hkcu, view, missing, names, 10), RegStatus::key_missing);
    Listing<std::pair<std::string, RegValue>> values;
    EXPECT_EQ(reg().values(Hive::hkcu, view, missing, values, 10), RegStatus::key_missing);

    // From here the key exists but is empty, so the questions that gave key_missing before must
    // now give value_missing.
    ASSERT_EQ(reg().create_key(Hive::hkcu, view, key_), RegStatus::ok);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, view, key_), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hkcu, view, key_, "x").status, RegStatus::value_missing);
    // The default value of a new key is unset. It has to be reported as missing, not as an empty
    // text, which typed_values shows to be a real, storable value.
    EXPECT_EQ(reg().get(Hive::hkcu, view, key_, "").status, RegStatus::value_missing);
    EXPECT_EQ(reg().remove_value(Hive::hkcu, view, key_, "x"), RegStatus::value_missing);

    // A value does not make a key of its name.
    ASSERT_EQ(reg().set(Hive::hkcu, view, key_, "child", RegValue::sz("a value")), RegStatus::ok);
    // Keys and values have separate namespaces, so "child" can exist as a value while the path
    // key_\child still names no key.
    EXPECT_EQ(reg().key_exists(Hive::hkcu, view, key_ + "\\child"), RegStatus::key_missing);

    // Removing the last value must leave the key itself: the next read answers value_missing,
    // where a vanished key would answer key_missing.
    ASSERT_EQ(reg().remove_value(Hive::hkcu, view, key_, "child"), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hkcu, view, key_, "child").status, RegStatus::value_missing);
}

TEST_P(RegistryViews, SubkeysAreBoundedAndRemovedWithEverythingBelow) {
    const RegView view = GetParam();
    // Neither key_ nor a exists at this point, so set has to create every level on the path before
    // it stores the value.
    ASSERT_EQ(reg().set(Hive::hkcu, view, key_ + "\\a\\b", "deep", RegValue::dword(1)), RegStatus::ok);
    ASSERT_EQ(reg().create_key(Hive::hkcu, view, key_ + "\\c"), RegStatus::ok);
    ASSERT_EQ(reg().create_key(Hive::hkcu, view, key_ + "\\c"), RegStatus::ok) << "creating twice is fine";

    Listing<std::string> names;
    ASSERT_EQ(reg().subkeys(Hive::hkcu, view, key_, names, 10), RegStatus::ok);
    // Sorting keeps the comparison free of any assumption about the order in which subkeys are
    // listed.
    std::sort(names.entries.begin(), names.entries.end());
    // Only direct children count: b lies below a and must not appear.
    EXPECT_EQ(names.entries, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(names.truncated);
    ASSERT_EQ(reg().subkeys(Hive::hkcu, view, key_, names, 1), RegStatus::ok);
    EXPECT_EQ(names.entries.size(), 1u);
    EXPECT_TRUE(names.truncated);
    ASSERT_EQ(reg().subkeys(Hive::hkcu, view, key_, names, 2), RegStatus::ok);
    EXPECT_EQ(names.entries.size(), 2u);
    EXPECT_FALSE(names.truncated) << "exactly the bound is not cut";

    // The key still has a subkey holding a value, so this succeeds only if remove_key takes the
    // whole tree. The checks after it look at the deepest key first, then its parent, then the
    // sibling c, which must survive.
    ASSERT_EQ(reg().remove_key(Hive::hkcu, view, key_ + "\\a"), RegStatus::ok);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, view, key_ + "\\a\\b"), RegStatus::key_missing);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, view, key_ + "\\a"), RegStatus::key_missing);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, view, key_ + "\\c"), RegStatus::ok);
}

TEST_P(RegistryViews, ValuesThatTheRegistryCannotHoldAreRefused) {
    const RegView view = GetParam();
    // Storing any of these would silently change it on the way.
    RegValue wide_dword = RegValue::dword(0);
    // This is 2 to the power of 32, one more than a DWORD can hold. Cutting it to 32 bits would
    // store 0. The field is set directly because the number has to get past the 32-bit range that
    // the type allows.
    wide_dword.number = 0x100000000ull;
    // A multi-string is stored as a run of NUL-terminated items closed by an empty one, so {"a",
    // "", "b"} would read back as just {"a"}. The explicit length 3 in the NUL rows is needed:
    // without it the std::string would stop at the NUL and hold only "a", which is a valid value.
    const std::vector<std::pair<std::string, RegValue>> table = {
        {"a DWORD of 33 bits", wide_dword},
        {"an empty item inside a list (the list would end there)", RegValue::multi_sz({"a", "", "b"})},
        {"a NUL inside a text (every reader stops there)", RegValue::sz(std::string("a\0b", 3))},
        {"a NUL inside a list item", RegValue::multi_sz({std::string("a\0b", 3)})},
    };
    for (const auto& [why, value] : table) {
        EXPECT_EQ(reg().set(Hive::hkcu, view, key_, "refused", value), RegStatus::error) << why;
        // Any status but ok will do, because the test does not fix whether a refused write may
        // leave the key behind: both key_missing and value_missing mean that nothing was stored.
        EXPECT_NE(reg().get(Hive::hkcu, view, key_, "refused").status, RegStatus::ok) << why;
    }
}

// Differs from set in one rule: set creates the missing keys on the path, set_existing answers
// key_missing and must leave no key behind.
TEST_P(RegistryViews, SetExistingWritesOnlyIntoAKeyThatIsThere) {
    const RegView view = GetParam();
    const std::string missing = key_ + "\\absent";
    EXPECT_EQ(reg().set_existing(Hive::hkcu, view, missing, "v", RegValue::dword(1)), RegStatus::key_missing);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, view, missing), RegStatus::key_missing) << "the key was created";

    ASSERT_EQ(reg().create_key(Hive::hkcu, view, key_), RegStatus::ok);
    ASSERT_EQ(reg().set_existing(Hive::hkcu, view, key_, "v", RegValue::dword(1)), RegStatus::ok);
    RegRead read = reg().get(Hive::hkcu, view, key_, "v");
    ASSERT_EQ(read.status, RegStatus::ok);
    EXPECT_TRUE(read.value == RegValue::dword(1)) << describe(read.value);

    // An existing value is replaced, type and all; nothing below the key appears.
    ASSERT_EQ(reg().set_existing(Hive::hkcu, view, key_, "v", RegValue::sz("texto ✓")), RegStatus::ok);
    read = reg().get(Hive::hkcu, view, key_, "v");
    ASSERT_EQ(read.status, RegStatus::ok);
    EXPECT_TRUE(read.value == RegValue::sz("texto ✓")) << describe(read.value);
    Listing<std::string> names;
    ASSERT_EQ(reg().subkeys(Hive::hkcu, view, key_, names, 10), RegStatus::ok);
    // The key holds a value but no subkeys, so this catches a write that took the value's name for
    // a key to create.
    EXPECT_TRUE(names.entries.empty());

    // What the registry cannot hold is refused and leaves the old value.
    RegValue wide_dword = RegValue::dword(0);
    wide_dword.number = 0x100000000ull;
    EXPECT_EQ(reg().set_existing(Hive::hkcu, view, key_, "v", wide_dword), RegStatus::error);
    // Reads after the refusal to show that the value is checked before the old one is touched; a
    // delete-then-write approach would have lost the text.
    EXPECT_TRUE(reg().get(Hive::hkcu, view, key_, "v").value == RegValue::sz("texto ✓"));
}

// The Windows choices' own write: a DWORD under a key that may not exist yet, in the 64-bit
// view; set again to another number, then deleted, where a value already gone is told apart.
TEST_F(Conformance, AChoiceDwordIsCreatedSetAndDeleted) {
    // Two levels below key_ are absent, so the first set has to create both Policies and Choice.
    const std::string key = key_ + "\\Policies\\Choice";
    ASSERT_EQ(reg().get(Hive::hkcu, RegView::key64, key, "DisableSR").status, RegStatus::key_missing);
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, key, "DisableSR", RegValue::dword(1)), RegStatus::ok);
    RegRead read = reg().get(Hive::hkcu, RegView::key64, key, "DisableSR");
    ASSERT_EQ(read.status, RegStatus::ok);
    EXPECT_TRUE(read.value == RegValue::dword(1)) << describe(read.value);

    // Zero is stored data and not the same as absence: the read must be ok with a DWORD of 0, and
    // only deleting the value leads to value_missing.
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, key, "DisableSR", RegValue::dword(0)), RegStatus::ok);
    read = reg().get(Hive::hkcu, RegView::key64, key, "DisableSR");
    ASSERT_EQ(read.status, RegStatus::ok);
    EXPECT_TRUE(read.value == RegValue::dword(0)) << describe(read.value);

    EXPECT_EQ(reg().remove_value(Hive::hkcu, RegView::key64, key, "DisableSR"), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, key, "DisableSR").status, RegStatus::value_missing);
    EXPECT_EQ(reg().remove_value(Hive::hkcu, RegView::key64, key, "DisableSR"), RegStatus::value_missing);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, RegView::key64, key), RegStatus::ok) << "deleting a value keeps its key";
}

INSTANTIATE_TEST_SUITE_P(BothViews, RegistryViews, ::testing::Values(RegView::key64, RegView::key32),
                         [](const ::testing::TestParamInfo<RegView>& info) {
                             // The returned text becomes part of the test's name, where GoogleTest
                             // accepts only letters, digits and underscores and needs each name to
                             // be unique.
                             return info.param == RegView::key64 ? std::string("Key64") : std::string("Key32");
                         });

using RegistryKeys = Conformance;

TEST_F(RegistryKeys, MachineSoftwareIsSeparatePerView) {
    const std::string key = "Software\\VelqoraConformance\\" + token_;
    remember_machine_key(key);
    // The first write doubles as a check of the rights. Only access_denied skips the test; any
    // other failure counts as one.
    const RegStatus wrote = reg().set(Hive::hklm, RegView::key64, key, "where", RegValue::sz("64"));
    if (wrote == RegStatus::access_denied) GTEST_SKIP() << "HKLM is not writable without elevation";
    ASSERT_EQ(wrote, RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key32, key, "where").status, RegStatus::key_missing);
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key32, key, "where", RegValue::sz("32")), RegStatus::ok);

    // Both reads come after both writes, so a second write that landed in the same key would show
    // as "32" in the 64-bit view.
    EXPECT_TRUE(reg().get(Hive::hklm, RegView::key64, key, "where").value == RegValue::sz("64"));
    EXPECT_TRUE(reg().get(Hive::hklm, RegView::key32, key, "where").value == RegValue::sz("32"));
    // The 32-bit view lives under WOW6432Node, which the 64-bit view sees as a plain key.
    const RegRead redirected =
        reg().get(Hive::hklm, RegView::key64, "Software\\WOW6432Node\\VelqoraConformance\\" + token_, "where");
    ASSERT_EQ(redirected.status, RegStatus::ok);
    EXPECT_TRUE(redirected.value == RegValue::sz("32"));

    // Removing in one view leaves the other.
    ASSERT_EQ(reg().remove_key(Hive::hklm, RegView::key32, key), RegStatus::ok);
    EXPECT_EQ(reg().key_exists(Hive::hklm, RegView::key32, key), RegStatus::key_missing);
    EXPECT_EQ(reg().key_exists(Hive::hklm, RegView::key64, key), RegStatus::ok);
}

TEST_F(RegistryKeys, UserSoftwareIsSharedByBothViews) {
    // HKCU\Software is one key for 32- and 64-bit programs alike.
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key32, key_, "from32", RegValue::dword(32)), RegStatus::ok);
    const RegRead read = reg().get(Hive::hkcu, RegView::key64, key_, "from32");
    ASSERT_EQ(read.status, RegStatus::ok);
    EXPECT_TRUE(read.value == RegValue::dword(32));
}

TEST_F(RegistryKeys, DeniedIsNeitherMissingKeyNorMissingValue) {
    // The value is written before access is denied, so the key and "secret" are known to exist and
    // a "missing" answer can only be wrong.
    const std::string locked = key_ + "\\locked";
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, locked, "secret", RegValue::sz("s")), RegStatus::ok);
    // An empty text means the denial is in force; otherwise the text gives the reason and the test
    // is skipped.
    const std::string why = backend().deny_key(Hive::hkcu, locked);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, locked, "secret").status, RegStatus::access_denied);
    // A name that exists and one that does not must give the same answer, because without access
    // the registry cannot say which is which.
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, locked, "absent").status, RegStatus::access_denied);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, RegView::key64, locked), RegStatus::access_denied);
    Listing<std::pair<std::string, RegValue>> values;
    EXPECT_EQ(reg().values(Hive::hkcu, RegView::key64, locked, values, 10), RegStatus::access_denied);
    // The checks above are EXPECTs, so a failed one still reaches this call and the key does not
    // stay locked. The read after it shows that the value was there all along.
    backend().allow_key(Hive::hkcu, locked);
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, locked, "secret").status, RegStatus::ok);
}

}  // namespace
}  // namespace velqora::conformance
