// reg.exe export on the machine under test: a key written through the platform registry, exported
// by the machine's own reg.exe (the simulated one, or Wine's in its System32), read back as the
// .reg format Windows writes; and the registry backup made end to end on that machine.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "conformance.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/recovery/registry_backup.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
namespace winutil = services::winutil;
namespace backup = services::registry_backup;

// UTF-16LE with byte-order mark as UTF-8; nothing when the bytes are not that.
std::optional<std::string> utf16le_text(const std::string& bytes) {
    if (bytes.compare(0, 2, "\xFF\xFE") != 0) return std::nullopt;
    return decode_utf16(bytes);
}

struct Row {
    std::string name;
    RegValue value;
    std::vector<std::string> lines;  // as Windows writes them, without line ends
};

std::vector<Row> rows() {
    std::vector<std::uint8_t> settings = {0x30, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00,
                                          0x03, 0x00, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0xd8, 0x03, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00,
                                          0x00, 0x04, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    return {
        {"", RegValue::sz("padrão"), {"@=\"padrão\""}},
        {"Text", RegValue::sz("C:\\Pasta \"x\" ✓"), {"\"Text\"=\"C:\\\\Pasta \\\"x\\\" ✓\""}},
        {"Empty", RegValue::sz(""), {"\"Empty\"=\"\""}},
        {"Count", RegValue::dword(10), {"\"Count\"=dword:0000000a"}},
        {"Max", RegValue::dword(std::numeric_limits<std::uint32_t>::max()), {"\"Max\"=dword:ffffffff"}},
        {"Big", RegValue::qword(0x0123456789abcdefull), {"\"Big\"=hex(b):ef,cd,ab,89,67,45,23,01"}},
        {"Bin", RegValue::binary({0x01, 0xab, 0x00, 0xff}), {"\"Bin\"=hex:01,ab,00,ff"}},
        {"Settings", RegValue::binary(settings),
         {"\"Settings\"=hex:30,00,00,00,fe,ff,ff,ff,02,00,00,00,03,00,00,00,3e,00,00,00,28,\\",
          "  00,00,00,00,00,00,00,d8,03,00,00,80,07,00,00,00,04,00,00,60,00,00,00,01,00,\\", "  00,00"}},
        {"Path", RegValue::expand_sz("%SystemRoot%\\system32;%SystemRoot%"),
         {"\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\",
          "  00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,3b,00,25,00,\\",
          "  53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,00,00"}},
        {"Multi", RegValue::multi_sz({"a", "bc"}), {"\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00"}},
        {"Quote\"d\\name", RegValue::dword(1), {"\"Quote\\\"d\\\\name\"=dword:00000001"}},
        {"NoBytes", RegValue::binary({}), {"\"NoBytes\"=hex:"}},
        {"NoItems", RegValue::multi_sz({}), {"\"NoItems\"=hex(7):00,00"}},
        {"Emoji", RegValue::expand_sz("😀"), {"\"Emoji\"=hex(2):3d,d8,00,de,00,00"}},
        // A name longer than a line: one byte, then the data goes on below.
        {std::string(76, 'n'), RegValue::binary({0x01, 0x02, 0x03}),
         {"\"" + std::string(76, 'n') + "\"=hex:01,\\", "  02,03"}},
    };
}

class RegExport : public Conformance {
protected:
    winutil::CommandResult reg_export(const std::string& key, const std::string& file) {
        services::WriterTracking tracking(machine(), at("data"));
        return winutil::run_command(machine(), tracking,
                                    {winutil::system32_exe(machine(), "reg.exe"), "export", key, file, "/y"}, 60,
                                    winutil::console_encoding(machine()));
    }
};

TEST_F(RegExport, AKeyOfEveryValueTypeIsExportedInTheRegFormat) {
    const auto table = rows();
    for (const auto& row : table) {
        ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, key_, row.name, row.value), RegStatus::ok) << row.name;
    }
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, key_ + "\\Beta\\Deep", "", RegValue::dword(3)), RegStatus::ok);
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, key_ + "\\alpha", "Inner", RegValue::dword(2)), RegStatus::ok);
    const std::string file = at("export.reg");
    const auto result = reg_export("HKEY_CURRENT_USER\\" + key_, file);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::string bytes = fs().read_file(file, 1u << 20);
    const auto text = utf16le_text(bytes);
    ASSERT_TRUE(text.has_value()) << "not UTF-16LE with a byte-order mark";

    // Values come in the order the registry enumerates them: creation order on Windows (and on
    // the simulated machine), name order under Wine, whose registry keeps values sorted. The
    // export follows the enumeration either way, so that order is the one expected here.
    Listing<std::pair<std::string, RegValue>> listed;
    ASSERT_EQ(reg().values(Hive::hkcu, RegView::key64, key_, listed, 1000), RegStatus::ok);
    ASSERT_EQ(listed.entries.size(), table.size());
    std::string expected = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" + key_ + "]\r\n";
    for (const auto& [name, value] : listed.entries) {
        const auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.name == name; });
        ASSERT_NE(row, table.end()) << name;
        for (const auto& line : row->lines) expected += line + "\r\n";
    }
    // Subkeys in the registry's order (alphabetical without regard to case on every machine).
    expected += "\r\n[HKEY_CURRENT_USER\\" + key_ + "\\alpha]\r\n\"Inner\"=dword:00000002\r\n\r\n";
    expected += "[HKEY_CURRENT_USER\\" + key_ + "\\Beta]\r\n\r\n";
    expected += "[HKEY_CURRENT_USER\\" + key_ + "\\Beta\\Deep]\r\n@=dword:00000003\r\n\r\n";
    EXPECT_EQ(*text, expected);
}

TEST_F(RegExport, AMissingKeyFailsWithExitCodeOne) {
    const std::string file = at("missing.reg");
    const auto result = reg_export("HKEY_CURRENT_USER\\" + key_ + "\\Missing", file);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs().stat_nofollow(file).exists);
}

TEST_F(RegExport, TheBackupOfAKeyIsProvedOnThisMachine) {
    const std::string folder = at("registry_backups");
    const std::optional<backup::Scope> scope = backup::scope("game_mode");
    ASSERT_TRUE(scope.has_value());
    ASSERT_EQ(scope->hive, "HKEY_CURRENT_USER");
    // The key is there on most machines; where it is not, it exists for this test only.
    const RegStatus before = reg().key_exists(Hive::hkcu, RegView::key64, scope->path);
    ASSERT_TRUE(before == RegStatus::ok || before == RegStatus::key_missing) << reg_status_name(before);
    const bool created = before == RegStatus::key_missing;
    if (created) {
        ASSERT_EQ(reg().create_key(Hive::hkcu, RegView::key64, scope->path), RegStatus::ok);
    }

    const auto check = [&](const std::string& id, bool key_existed) {
        SCOPED_TRACE(id);
        const auto made = backup::export_key(machine(), "game_mode", id, folder);
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->key_existed, key_existed);
        EXPECT_TRUE(backend().same_path(made->file, path::join(folder, id + ".reg")));
        const std::string bytes = fs().read_file(made->file, backup::MAX_BYTES);
        EXPECT_EQ(made->sha256, services::writer_tracking_detail::sha256_hex(bytes));
        const auto text = utf16le_text(bytes);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" + scope->path + "]\r\n", 0),
                  0u);
        EXPECT_THROW(backup::export_key(machine(), "game_mode", id, folder), AdjustmentError) << "an id is used once";
    };
    // Exported by the machine's reg.exe.
    check("6a0f9e54-1c3b-4d2a-9e8f-7b6c5d4e3f21", true);
    if (created) {
        ASSERT_EQ(reg().remove_key(Hive::hkcu, RegView::key64, scope->path), RegStatus::ok);
        // Written by the program itself: the file that deletes the value.
        check("7b1fae65-2d4c-4e3b-8f90-8c7d6e5f4a32", false);
    }
}

}  // namespace
}  // namespace velqora::conformance
