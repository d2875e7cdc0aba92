// The simulated registry: typed values, views, hives and the statuses kept apart.
#include <gtest/gtest.h>

#include "sim_test_support.hpp"

namespace velqora::platform::sim::testing {
namespace {

// The listings below compare every subkey or value found under this key, and a refused write must
// leave it missing, so the image may not ship it.
const std::string KEY = "Software\\VelqoraTest";

// Each test gets a freshly opened machine in machine_. reg() hands out a reference into that
// object, so it must not be used once machine_ is replaced or reset.
class RegistryTest : public SimTest {
protected:
    void SetUp() override { machine_ = open(); }
    Registry& reg() { return machine_->registry(); }
    // Reads the SID from the machine's state rather than fixing it in the test, because the path
    // of the user's hive under HKU starts with it.
    std::string sid() { return machine_->read_state()["user"]["sid"].get<std::string>(); }
    std::unique_ptr<SimPlatform> machine_;
};

struct TypedCase {
    const char* name;
    RegValue value;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

// The values sit where a storage format could lose something. 12884901888 is 3 * 2^32, so cutting
// it to 32 bits would leave 0; 2^53 + 1 is the first whole number a double cannot hold and would
// come back as 2^53; the largest qword does not fit a signed 64-bit number. The empty string, list
// and binary must come back as empty values of their own type, not as missing ones.
const TypedCase TYPED[] = {
    {"sz", RegValue::sz("texto com acentuação")},
    {"empty_sz", RegValue::sz("")},
    {"expand_sz", RegValue::expand_sz("%SystemRoot%\\System32")},
    {"multi_sz", RegValue::multi_sz({"um", "dois", "três"})},
    {"empty_multi_sz", RegValue::multi_sz({})},
    {"dword_max", RegValue::dword(0xFFFFFFFFu)},
    {"dword_zero", RegValue::dword(0)},
    {"qword_small", RegValue::qword(12884901888ull)},
    {"qword_max", RegValue::qword(0xFFFFFFFFFFFFFFFFull)},
    {"qword_above_double", RegValue::qword((1ull << 53) + 1)},
    {"binary", RegValue::binary({0x00, 0x01, 0x7F, 0xFF})},
    {"empty_binary", RegValue::binary({})},
};

class TypedValueTest : public RegistryTest, public ::testing::WithParamInterface<TypedCase> {};

// Compares whole RegValue objects after two reads, one through the machine that wrote and one
// through a second machine. The second read fails if a type survives only in the writer's memory.
TEST_P(TypedValueTest, RoundTripsInThisAndAnotherProcessView) {
    const RegValue& v = GetParam().value;
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "Value", v), RegStatus::ok);
    const RegRead back = reg().get(Hive::hkcu, RegView::key64, KEY, "Value");
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back.value == v);
    // A second machine object reads it from the state file.
    auto other = open();
    const RegRead again = other->registry().get(Hive::hkcu, RegView::key64, KEY, "Value");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.value == v) << reg_type_name(again.value.type);
}

// The case name becomes part of the test name, so each entry in the table needs a unique name made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, TypedValueTest, ::testing::ValuesIn(TYPED),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty string ends a REG_MULTI_SZ list, so {"a", "", "b"} would come back as {"a"}, and
// "ab\0cd" would come back as "ab". The strings are built with explicit lengths because a plain
// literal would already stop at its first NUL and the case would test nothing.
TEST_F(RegistryTest, StringsTheRegistryWouldShortenAreRefused) {
    // Stored as NUL-terminated strings, these would read back shorter than written.
    for (const RegValue& v : {RegValue::multi_sz({"a", "", "b"}), RegValue::sz(std::string("ab\0cd", 5)),
                              RegValue::expand_sz(std::string("%x%\0", 4)), RegValue::multi_sz({std::string("a\0b", 3)})}) {
        EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "Refused", v), RegStatus::error);
    }
    // The answer is key_missing, not value_missing: a refused write does not leave behind the key
    // it would have created.
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY, "Refused").status, RegStatus::key_missing);
}

TEST_F(RegistryTest, MalformedWritesAreErrors) {
    RegValue too_big = RegValue::dword(1);
    // The number is written straight into the field to get past the 32-bit range of a dword:
    // 0x100000000 is 2^32, one more than the largest value allowed.
    too_big.number = 0x100000000ull;
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "Big", too_big), RegStatus::error);
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this value name cannot be turned into a
    // Windows string.
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "\xff\xfe", RegValue::dword(1)), RegStatus::error);
    // After C++ escaping the path holds two backslashes in a row, which makes an empty key name
    // between them.
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, "Software\\\\Double", "V", RegValue::dword(1)), RegStatus::error);
    // Windows allows 255 characters in one key name; this one has 256.
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, "Software\\" + std::string(256, 'k'), "V", RegValue::dword(1)),
              RegStatus::error);
    // A malformed path is an error for queries too. Answering key_missing would suggest that the
    // key could be created.
    EXPECT_EQ(reg().key_exists(Hive::hkcu, RegView::key64, "Software\\\\Double"), RegStatus::error);
}

TEST_F(RegistryTest, MissingKeyMissingValueAndDeniedAreApart) {
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, "Software\\NoSuchKey", "V").status, RegStatus::key_missing);
    // This key is present in the image, so only the value is missing. The line above fails one
    // step earlier, at the key.
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, "Control Panel\\Desktop", "NoSuchValue").status,
              RegStatus::value_missing);
    // Even an administrator cannot open the account database.
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, "SAM\\SAM", "V").status, RegStatus::access_denied);
    // The denial covers everything below the protected key, and it is reported without telling
    // whether the deeper key or value exists.
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, "SAM\\SAM\\Domains\\Account", "F").status, RegStatus::access_denied);
    EXPECT_EQ(reg().key_exists(Hive::hklm, RegView::key64, "SAM\\SAM"), RegStatus::access_denied);
    Listing<std::string> names;
    EXPECT_EQ(reg().subkeys(Hive::hklm, RegView::key64, "SECURITY", names, 10), RegStatus::access_denied);
    // A write-protected key reads fine and refuses every change.
    const std::string defender = "SYSTEM\\CurrentControlSet\\Services\\WinDefend";
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, defender, "Start").value.number, 2u);
    EXPECT_EQ(reg().set(Hive::hklm, RegView::key64, defender, "Start", RegValue::dword(4)), RegStatus::access_denied);
    EXPECT_EQ(reg().remove_value(Hive::hklm, RegView::key64, defender, "Start"), RegStatus::access_denied);
    EXPECT_EQ(reg().create_key(Hive::hklm, RegView::key64, defender + "\\New"), RegStatus::access_denied);
    EXPECT_EQ(reg().remove_key(Hive::hklm, RegView::key64, defender), RegStatus::access_denied);
    // Removing a tree that holds a protected key is refused as a whole.
    EXPECT_EQ(reg().remove_key(Hive::hklm, RegView::key64, "SYSTEM\\CurrentControlSet\\Services"), RegStatus::access_denied);
    // Still 2, not the 4 written above: neither the refused write nor the refused removal of the
    // parent tree touched the value. A removal that deleted children before meeting the protected
    // key would fail here.
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, defender, "Start").value.number, 2u);
}

TEST_F(RegistryTest, AccessMarksCanBeSetAndCleared) {
    // The value has to be written before the mark is set, so that the later denial can only come
    // from the mark and not from a missing key.
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY + "\\Locked", "V", RegValue::dword(1)), RegStatus::ok);
    machine_->set_registry_access(Hive::hkcu, KEY + "\\Locked", "read_denied");
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY + "\\Locked", "V").status, RegStatus::access_denied);
    // Its name is still listed in the parent.
    Listing<std::string> names;
    ASSERT_EQ(reg().subkeys(Hive::hkcu, RegView::key64, KEY, names, 10), RegStatus::ok);
    EXPECT_EQ(names.entries, std::vector<std::string>{"Locked"});
    // Clearing the mark makes the same value readable again, so the mark only blocks access and
    // does not drop what is stored.
    machine_->set_registry_access(Hive::hkcu, KEY + "\\Locked", "");
    EXPECT_TRUE(reg().get(Hive::hkcu, RegView::key64, KEY + "\\Locked", "V").ok());
    // An unknown mark throws instead of returning a status, so a misspelled one stops the test
    // rather than leaving the key open.
    EXPECT_THROW(machine_->set_registry_access(Hive::hkcu, KEY, "secret"), InternalError);
}

TEST_F(RegistryTest, TheThirtyTwoBitViewOfSoftwareIsWow6432Node) {
    // Writes 32 through the 32-bit view. The next two reads show where it landed: under
    // WOW6432Node in the 64-bit view, and not at the plain path.
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key32, "SOFTWARE\\VelqoraTest", "V", RegValue::dword(32)), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, "SOFTWARE\\WOW6432Node\\VelqoraTest", "V").value.number, 32u);
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, "SOFTWARE\\VelqoraTest", "V").status, RegStatus::key_missing);
    // The same path now holds 64 in one view and 32 in the other. Each view must return its own
    // number, which fails if either write overwrote the other.
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key64, "SOFTWARE\\VelqoraTest", "V", RegValue::dword(64)), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key32, "SOFTWARE\\VelqoraTest", "V").value.number, 32u);
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, "SOFTWARE\\VelqoraTest", "V").value.number, 64u);
    // The image's 32-bit copy of the version key, reached through the view.
    EXPECT_TRUE(reg().get(Hive::hklm, RegView::key32, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName").ok());
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key32, "SOFTWARE\\Valve\\Steam", "InstallPath").value.text,
              "C:\\Program Files (x86)\\Steam");
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, "SOFTWARE\\Valve\\Steam", "InstallPath").status, RegStatus::key_missing);
    // Keys outside SOFTWARE and the user's hive are shared by both views.
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key32, "SYSTEM\\VelqoraTest", "V", RegValue::dword(1)), RegStatus::ok);
    EXPECT_TRUE(reg().get(Hive::hklm, RegView::key64, "SYSTEM\\VelqoraTest", "V").ok());
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key32, KEY, "V", RegValue::dword(1)), RegStatus::ok);
    EXPECT_TRUE(reg().get(Hive::hkcu, RegView::key64, KEY, "V").ok());
}

// Writes through one hive and reads through the other, in both directions. A copy made once at
// start-up would pass neither check.
TEST_F(RegistryTest, CurrentUserIsTheUsersHiveUnderUsers) {
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "FromCU", RegValue::sz("x")), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hku, RegView::key64, sid() + "\\" + KEY, "FromCU").value.text, "x");
    ASSERT_EQ(reg().set(Hive::hku, RegView::key64, sid() + "\\" + KEY, "FromU", RegValue::sz("y")), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY, "FromU").value.text, "y");
    Listing<std::string> users;
    ASSERT_EQ(reg().subkeys(Hive::hku, RegView::key64, "", users, 10), RegStatus::ok);
    // Looks for the two expected hives instead of comparing the whole list, so other hives in the
    // image do no harm as long as both appear among the ten entries asked for.
    EXPECT_NE(std::find(users.entries.begin(), users.entries.end(), sid()), users.entries.end());
    EXPECT_NE(std::find(users.entries.begin(), users.entries.end(), ".DEFAULT"), users.entries.end());
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY + "\\MixedCase", "ValueName", RegValue::dword(1)), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, "SOFTWARE\\velqoratest\\MIXEDCASE", "valuename").value.number, 1u);
    // The second write differs from the first only in letter case, so it must update the existing
    // value. The listing then shows one entry, with the first spelling and the second number.
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, "software\\VELQORATEST\\mixedcase", "VALUENAME", RegValue::dword(2)),
              RegStatus::ok);
    Listing<std::pair<std::string, RegValue>> values;
    ASSERT_EQ(reg().values(Hive::hkcu, RegView::key64, KEY + "\\MixedCase", values, 10), RegStatus::ok);
    ASSERT_EQ(values.entries.size(), 1u);
    EXPECT_EQ(values.entries[0].first, "ValueName");
    EXPECT_EQ(values.entries[0].second.number, 2u);
    Listing<std::string> names;
    ASSERT_EQ(reg().subkeys(Hive::hkcu, RegView::key64, KEY, names, 10), RegStatus::ok);
    EXPECT_EQ(names.entries, std::vector<std::string>{"MixedCase"});
    // Folding reaches beyond ASCII, as Windows' does.
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY + "\\Configuração", "Ação", RegValue::dword(3)), RegStatus::ok);
    // Folding only ASCII letters would leave ç and Ç different, and this read would miss both the
    // key and the value.
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY + "\\CONFIGURAÇÃO", "AÇÃO").value.number, 3u);
}

TEST_F(RegistryTest, ValuesKeepInsertionOrderAndSubkeysAreSorted) {
    // The empty name is the key's default value. It gets no special place and stays last, where it
    // was inserted.
    for (const char* name : {"zeta", "Alpha", "mid", ""}) {
        ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, name, RegValue::sz(name)), RegStatus::ok);
    }
    Listing<std::pair<std::string, RegValue>> values;
    ASSERT_EQ(reg().values(Hive::hkcu, RegView::key64, KEY, values, 10), RegStatus::ok);
    std::vector<std::string> order;
    for (const auto& [name, v] : values.entries) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"zeta", "Alpha", "mid", ""}));
    EXPECT_FALSE(values.truncated);
    // Reuses the listing that already holds four entries. Getting exactly two back shows that a
    // call replaces the old contents and that the limit sets truncated when more values remain.
    ASSERT_EQ(reg().values(Hive::hkcu, RegView::key64, KEY, values, 2), RegStatus::ok);
    EXPECT_EQ(values.entries.size(), 2u);
    EXPECT_TRUE(values.truncated);
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY, "").value.text, "");

    // The order of creation differs from the sorted order on purpose, and the first call also has
    // to create the missing parent Sub. Comparing raw bytes would put C2 before b; comparing
    // upper-case forms puts c1 before C2.
    for (const char* sub : {"b", "A", "_under", "C2", "c1"}) {
        ASSERT_EQ(reg().create_key(Hive::hkcu, RegView::key64, KEY + "\\Sub\\" + sub), RegStatus::ok);
    }
    Listing<std::string> names;
    ASSERT_EQ(reg().subkeys(Hive::hkcu, RegView::key64, KEY + "\\Sub", names, 10), RegStatus::ok);
    // By upper-case form: '_' sorts after the letters.
    EXPECT_EQ(names.entries, (std::vector<std::string>{"A", "b", "c1", "C2", "_under"}));
    EXPECT_FALSE(names.truncated);
    ASSERT_EQ(reg().subkeys(Hive::hkcu, RegView::key64, KEY + "\\Sub", names, 3), RegStatus::ok);
    // The list is sorted before it is cut. Cutting first would have kept b, A and _under, the
    // first three created.
    EXPECT_EQ(names.entries, (std::vector<std::string>{"A", "b", "c1"}));
    EXPECT_TRUE(names.truncated);
}

TEST_F(RegistryTest, KeysAndValuesGoAway) {
    // One write creates A, B and C together, which gives the later removal a tree with several
    // levels.
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY + "\\A\\B\\C", "V", RegValue::dword(1)), RegStatus::ok);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, RegView::key64, KEY + "\\A\\B"), RegStatus::ok);
    EXPECT_EQ(reg().remove_value(Hive::hkcu, RegView::key64, KEY + "\\A\\B\\C", "Other"), RegStatus::value_missing);
    EXPECT_EQ(reg().remove_value(Hive::hkcu, RegView::key64, KEY + "\\Nope", "V"), RegStatus::key_missing);
    EXPECT_EQ(reg().remove_value(Hive::hkcu, RegView::key64, KEY + "\\A\\B\\C", "V"), RegStatus::ok);
    // Removing the last value leaves its key in place, so the answer is value_missing rather than
    // key_missing.
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY + "\\A\\B\\C", "V").status, RegStatus::value_missing);
    // Takes the whole tree below A with it, although B and C still exist, but leaves the parent
    // KEY alone. A second removal reports key_missing.
    EXPECT_EQ(reg().remove_key(Hive::hkcu, RegView::key64, KEY + "\\A"), RegStatus::ok);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, RegView::key64, KEY + "\\A\\B\\C"), RegStatus::key_missing);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, RegView::key64, KEY), RegStatus::ok);
    EXPECT_EQ(reg().remove_key(Hive::hkcu, RegView::key64, KEY + "\\A"), RegStatus::key_missing);
    // Hives are loaded and unloaded by Windows, never created or deleted through keys.
    EXPECT_EQ(reg().remove_key(Hive::hku, RegView::key64, sid()), RegStatus::access_denied);
    EXPECT_EQ(reg().remove_key(Hive::hklm, RegView::key64, "SOFTWARE"), RegStatus::access_denied);
    EXPECT_EQ(reg().create_key(Hive::hklm, RegView::key64, "NEWHIVE"), RegStatus::access_denied);
    EXPECT_EQ(reg().set(Hive::hklm, RegView::key64, "", "V", RegValue::dword(1)), RegStatus::access_denied);
}

// Uses SimTest directly because RegistryTest would first open its own default machine, and this
// test needs an image whose process starts without elevation.
TEST_F(SimTest, WithoutElevationTheMachineHivesRefuseWrites) {
    auto m = open("enterprise-workstation");
    auto& reg = m->registry();
    ASSERT_FALSE(m->processes().is_elevated());
    EXPECT_EQ(reg.set(Hive::hklm, RegView::key64, "SOFTWARE\\VelqoraTest", "V", RegValue::dword(1)), RegStatus::access_denied);
    EXPECT_EQ(reg.create_key(Hive::hklm, RegView::key32, "SOFTWARE\\VelqoraTest"), RegStatus::access_denied);
    // UBR exists, as the read below shows, so the denial cannot be mistaken for a missing value.
    EXPECT_EQ(reg.remove_value(Hive::hklm, RegView::key64, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "UBR"),
              RegStatus::access_denied);
    EXPECT_EQ(reg.set(Hive::hku, RegView::key64, ".DEFAULT\\Software\\VelqoraTest", "V", RegValue::dword(1)),
              RegStatus::access_denied);
    // Reading is fine, and so is writing the user's own hive outside its policies.
    EXPECT_TRUE(reg.get(Hive::hklm, RegView::key64, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "UBR").ok());
    EXPECT_EQ(reg.set(Hive::hkcu, RegView::key64, "Software\\VelqoraTest", "V", RegValue::dword(1)), RegStatus::ok);
    const std::string policy = "Software\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop";
    // Reads the policy first to show that the key is there and readable; the refusal on the next
    // line therefore concerns writing only.
    EXPECT_EQ(reg.get(Hive::hkcu, RegView::key64, policy, "ScreenSaveTimeOut").value.text, "900");
    EXPECT_EQ(reg.set(Hive::hkcu, RegView::key64, policy, "ScreenSaveTimeOut", RegValue::sz("0")), RegStatus::access_denied);

    // The reference taken before the elevation stays in use, so the registry must check the
    // elevation on each call and not once when the machine opens.
    m->set_elevated(true);
    EXPECT_TRUE(m->processes().is_elevated());
    EXPECT_EQ(reg.set(Hive::hklm, RegView::key64, "SOFTWARE\\VelqoraTest", "V", RegValue::dword(1)), RegStatus::ok);
}

}  // namespace
}  // namespace velqora::platform::sim::testing
