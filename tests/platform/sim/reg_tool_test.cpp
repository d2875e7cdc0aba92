// The simulated reg.exe export: the file format of every value type, hex line wrapping, the key
// tree, and the messages and exit codes of what goes wrong.
#include <gtest/gtest.h>

#include <limits>

#include "sim_test_support.hpp"
#include "velqora/platform/code_pages.hpp"

namespace velqora::platform::sim::testing {
namespace {

// Sets registry values on a simulated machine, runs its reg.exe to export them and compares the
// written file, as raw bytes or as decoded text. On the usual path set() fills KEY, export_key()
// runs the tool onto file_, file_text() checks the encoding and turns it into UTF-8, and
// only_key() builds the text to expect. Failing runs are judged by exit code, message and what
// became of the file. The image that image() names also decides the language of the messages.
const std::string REG = "C:\\Windows\\System32\\reg.exe";
const std::string KEY = "Software\\VelqoraTest";
const std::string KEY_LINE = "[HKEY_CURRENT_USER\\Software\\VelqoraTest]";
const std::string HEADER = "Windows Registry Editor Version 5.00\r\n\r\n";

// The file's bytes as text: a little-endian byte-order mark is required.
std::optional<std::string> utf16le_file(const std::string& bytes) {
    // An odd length, a missing mark or a file too short to hold one gives no text at all, so a
    // wrong encoding shows up before any content is compared.
    if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes.substr(0, 2) != "\xFF\xFE") return std::nullopt;
    std::string out;
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        // The low byte comes first: 3d d8 gives 0xD83D. The casts keep bytes above 0x7F from
        // turning negative before they are combined.
        std::uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            const std::uint32_t low =
                static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600. The extra step below skips the second half.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, unit);
    }
    return out;
}

class RegTool : public SimTest {
protected:
    void SetUp() override {
        // The machine is opened first because the file's folder is looked up on it. image() is
        // called here and not in a constructor, where an override in a derived class would not be
        // reached yet.
        machine_ = open(image());
        file_ = path::join(*fs().known_folder(KnownFolder::temp), "export.reg");
    }
    virtual std::string image() const { return "enterprise-workstation"; }
    Registry& reg() { return machine_->registry(); }
    FileSystem& fs() { return machine_->fs(); }

    SpawnResult run(const std::vector<std::string>& arguments, const std::string& input = {}) {
        SpawnRequest r;
        r.executable = REG;
        r.arguments = arguments;
        r.stdin_data = input;
        r.timeout_seconds = 12;
        return machine_->processes().run(r);
    }
    // /y answers the overwrite question in advance, so repeated exports in one test can replace
    // the file.
    SpawnResult export_key(const std::string& key = "HKCU\\" + KEY) { return run({"export", key, file_, "/y"}); }
    void set(const std::string& name, const RegValue& value, const std::string& key = KEY) {
        // A failing ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, key, name, value), RegStatus::ok);
    }
    bool file_exists() { return fs().stat_nofollow(file_).exists; }
    std::string file_bytes() { return fs().read_file(file_, 64u << 20); }
    std::string file_text() {
        const auto text = utf16le_file(file_bytes());
        EXPECT_TRUE(text.has_value()) << "not UTF-16LE with a byte-order mark";
        return text.value_or("");
    }
    // The exported file of KEY holding only `lines` (each without its line end).
    std::string only_key(const std::vector<std::string>& lines) {
        std::string out = HEADER + KEY_LINE + "\r\n";
        for (const auto& l : lines) out += l + "\r\n";
        return out + "\r\n";
    }
    void arm(const std::string& kind, const std::string& target, const std::string& op = {},
             const std::string& error = {}) {
        Fault f;
        f.kind = kind;
        f.target = target;
        f.op = op;
        f.error = error;
        machine_->arm_fault(f);
    }

    std::unique_ptr<SimPlatform> machine_;
    std::string file_;
};

// One value and the single line it must produce, without its line end; what names the round in a
// failure message.
struct ValueCase {
    const char* what;
    std::string name;
    RegValue value;
    std::string line;
};

TEST_F(RegTool, EveryValueTypeIsWrittenInItsRegNotation) {
    // A dword is written as a number, but the hex forms follow the bytes in memory: the list a, bc
    // takes six 16-bit units, a, 0, b, c, 0 and a closing 0, hence twelve bytes. The empty list
    // has only the closing unit, 00,00.
    const std::vector<ValueCase> cases = {
        {"dword in eight lower-case digits", "Count", RegValue::dword(10), "\"Count\"=dword:0000000a"},
        {"largest dword", "Max", RegValue::dword(std::numeric_limits<std::uint32_t>::max()), "\"Max\"=dword:ffffffff"},
        {"text with backslash and quotes", "Text", RegValue::sz("C:\\Pasta \"x\""),
         "\"Text\"=\"C:\\\\Pasta \\\"x\\\"\""},
        {"empty text", "Empty", RegValue::sz(""), "\"Empty\"=\"\""},
        {"text beyond ASCII as itself", "Unicode", RegValue::sz("Configuração ✓ 😀"),
         "\"Unicode\"=\"Configuração ✓ 😀\""},
        {"the default value", "", RegValue::sz("padrão"), "@=\"padrão\""},
        {"binary", "Bin", RegValue::binary({0x01, 0xab, 0x00, 0xff}), "\"Bin\"=hex:01,ab,00,ff"},
        {"empty binary", "NoBytes", RegValue::binary({}), "\"NoBytes\"=hex:"},
        {"qword as little-endian bytes", "Big", RegValue::qword(0x0123456789abcdefull),
         "\"Big\"=hex(b):ef,cd,ab,89,67,45,23,01"},
        {"expandable text as UTF-16 with its terminator", "Exp", RegValue::expand_sz("%A%"),
         "\"Exp\"=hex(2):25,00,41,00,25,00,00,00"},
        {"expandable text with a surrogate pair", "Emoji", RegValue::expand_sz("😀"),
         "\"Emoji\"=hex(2):3d,d8,00,de,00,00"},
        {"list: each text terminated, then the list", "Multi", RegValue::multi_sz({"a", "bc"}),
         "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00"},
        {"empty list", "None", RegValue::multi_sz({}), "\"None\"=hex(7):00,00"},
        {"value name with quote and backslash", "Quote\"d\\name", RegValue::dword(1),
         "\"Quote\\\"d\\\\name\"=dword:00000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)reg().remove_key(Hive::hkcu, RegView::key64, KEY);  // each case starts without the key
        set(c.name, c.value);
        const SpawnResult r = export_key();
        ASSERT_TRUE(r.started);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(file_text(), only_key({c.line}));
    }
}

TEST_F(RegTool, TheFileIsUtf16LittleEndianWithByteOrderMarkAndCrLf) {
    set("A", RegValue::dword(1));
    ASSERT_EQ(export_key().exit_code, 0);
    const std::string bytes = file_bytes();
    ASSERT_GE(bytes.size(), 8u);
    // The length is passed because the text holds zero bytes, and without it the string would end
    // at the first one.
    EXPECT_EQ(bytes.substr(0, 6), std::string("\xFF\xFEW\0i\0", 6));
    const std::string crlf("\r\0\n\0", 4);
    // The header has 36 characters of two bytes each after the two-byte mark, so its line end
    // starts at byte 74.
    EXPECT_EQ(bytes.substr(2 + 2 * 36, 8), crlf + crlf) << "the header line and the empty line after it";
    EXPECT_EQ(bytes.substr(bytes.size() - 8), crlf + crlf) << "a key block ends with an empty line";
}

struct WrapCase {
    const char* what;
    std::string name;
    RegValue value;
    std::vector<std::string> lines;
};

TEST_F(RegTool, HexDataWrapsAtEightyColumnsAsWindowsWritesIt) {
    std::vector<std::uint8_t> settings = {0x30, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00,
                                          0x03, 0x00, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0xd8, 0x03, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00,
                                          0x00, 0x04, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    // A byte and its comma take three columns and the closing backslash one. After the 15 columns
    // of "Settings"=hex: come 21 bytes, 15 + 63 + 1 = 79 columns; a 22nd would make 82. A
    // continuation line holds 2 + 75 + 1 = 78, and a 26th byte would make 81. So 46 bytes fill
    // exactly two lines.
    const std::vector<WrapCase> cases = {
        // A taskbar position record: the comma after the 20th byte lands on column 75 and the
        // line goes on; 25 bytes on each continuation line.
        {"binary", "Settings", RegValue::binary(settings),
         {"\"Settings\"=hex:30,00,00,00,fe,ff,ff,ff,02,00,00,00,03,00,00,00,3e,00,00,00,28,\\",
          "  00,00,00,00,00,00,00,d8,03,00,00,80,07,00,00,00,04,00,00,60,00,00,00,01,00,\\", "  00,00"}},
        // The system search path as every machine exports it.
        {"expandable text", "Path", RegValue::expand_sz("%SystemRoot%\\system32;%SystemRoot%"),
         {"\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\",
          "  00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,3b,00,25,00,\\",
          "  53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,00,00"}},
        // Exactly one full continuation line: no wrap after the last byte.
        {"data ending where a line is full", "Settings",
         RegValue::binary(std::vector<std::uint8_t>(settings.begin(), settings.begin() + 46)),
         {"\"Settings\"=hex:30,00,00,00,fe,ff,ff,ff,02,00,00,00,03,00,00,00,3e,00,00,00,28,\\",
          "  00,00,00,00,00,00,00,d8,03,00,00,80,07,00,00,00,04,00,00,60,00,00,00,01,00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)reg().remove_key(Hive::hkcu, RegView::key64, KEY);  // each case starts without the key
        set(c.name, c.value);
        ASSERT_EQ(export_key().exit_code, 0);
        EXPECT_EQ(file_text(), only_key(c.lines));
        for (const auto& line : c.lines) EXPECT_LE(line.size(), 80u) << line;
    }
}

TEST_F(RegTool, TheKeyIsExportedWithItsSubkeysInRegistryOrder) {
    set("", RegValue::sz("raiz"));
    set("A", RegValue::dword(1));
    set("Z", RegValue::dword(2), KEY + "\\Beta");
    set("X", RegValue::sz("y"), KEY + "\\alpha\\Deep");
    // A key without values must still appear, as a heading and an empty line.
    ASSERT_EQ(reg().create_key(Hive::hkcu, RegView::key64, KEY + "\\alpha\\Empty"), RegStatus::ok);
    // The key as given on the command line (trailing separator dropped), subkeys as stored.
    const SpawnResult r = run({"export", "HKEY_CURRENT_USER\\" + KEY + "\\", file_, "/y"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\r\n");
    // Subkeys go by name without regard to case, so alpha precedes Beta although B sorts before a
    // as a byte and Beta was written first. A key's own subkeys come before its next sibling.
    // alpha exists only as the parent of Deep and Empty, so its block has no values.
    EXPECT_EQ(file_text(), HEADER + KEY_LINE + "\r\n@=\"raiz\"\r\n\"A\"=dword:00000001\r\n\r\n" + "[HKEY_CURRENT_USER\\" +
                               KEY + "\\alpha]\r\n\r\n" + "[HKEY_CURRENT_USER\\" + KEY + "\\alpha\\Deep]\r\n\"X\"=\"y\"\r\n\r\n" +
                               "[HKEY_CURRENT_USER\\" + KEY + "\\alpha\\Empty]\r\n\r\n" + "[HKEY_CURRENT_USER\\" + KEY +
                               "\\Beta]\r\n\"Z\"=dword:00000002\r\n\r\n");
}

TEST_F(RegTool, ShortRootNamesAndTheThirtyTwoBitView) {
    machine_->set_elevated(true);  // to write the key; reading it needs no elevation
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key32, "SOFTWARE\\VelqoraTest", "Bits", RegValue::dword(32)),
              RegStatus::ok);
    // The heading names the key as it was asked for, with no sign of the 32-bit view. The value 32
    // is written as hexadecimal 20.
    const std::string expected =
        HEADER + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelqoraTest]\r\n\"Bits\"=dword:00000020\r\n\r\n";
    ASSERT_EQ(run({"export", "HKLM\\SOFTWARE\\VelqoraTest", file_, "/reg:32", "/y"}).exit_code, 0);
    EXPECT_EQ(file_text(), expected);
    // The 64-bit tool sees the 64-bit view unless told otherwise.
    const SpawnResult r = run({"export", "HKLM\\SOFTWARE\\VelqoraTest", file_, "/y"});
    // The key was written only in the 32-bit view, so without /reg:32 it is not found.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(file_text(), expected) << "a failed export leaves the earlier file";
}

struct FailureCase {
    const char* what;
    std::vector<std::string> arguments;
    std::string err;
};

TEST_F(RegTool, RefusalsGiveTheToolsMessageAndExitCodeOne) {
    set("A", RegValue::dword(1));
    // Once the export operation is recognised, the hint names its own help; a missing or unknown
    // operation points to the general one.
    const std::string syntax = "ERROR: Invalid syntax.\r\nType \"REG EXPORT /?\" for usage.\r\n";
    const std::string key_name = "ERROR: Invalid key name.\r\nType \"REG EXPORT /?\" for usage.\r\n";
    const std::vector<FailureCase> cases = {
        {"missing key", {"export", "HKCU\\Software\\VelqoraMissing", file_, "/y"},
         "ERROR: The system was unable to find the specified registry key or value.\r\n"},
        {"no operation", {}, "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"},
        {"unknown operation", {"import", file_}, "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"},
        {"no file", {"export", "HKCU\\" + KEY}, syntax},
        {"one argument too many", {"export", "HKCU\\" + KEY, file_, "extra"}, syntax},
        {"unknown root", {"export", "HKXX\\" + KEY, file_, "/y"}, key_name},
        {"empty key name inside the path", {"export", "HKCU\\Software\\\\VelqoraTest", file_, "/y"}, key_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SpawnResult r = run(c.arguments);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // The rounds share one machine and one file name, so a file left behind by one case would
        // also fail those after it.
        EXPECT_FALSE(file_exists());
    }
}

TEST_F(RegTool, AnUnreadableKeyOrSubkeyIsAccessDenied) {
    set("A", RegValue::dword(1));
    set("B", RegValue::dword(2), KEY + "\\Locked");
    // Denying KEY blocks the export at its root, while denying Locked blocks it below a parent
    // that can be read; neither may leave a file.
    for (const std::string& denied : {KEY, KEY + "\\Locked"}) {
        SCOPED_TRACE(denied);
        machine_->set_registry_access(Hive::hkcu, denied, "read_denied");
        const SpawnResult r = export_key();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ERROR: Access is denied.\r\n");
        EXPECT_FALSE(file_exists()) << "no partial export";
        // Access is given back, so the next round tests the subkey alone.
        machine_->set_registry_access(Hive::hkcu, denied, "");
    }
}

TEST_F(RegTool, AnExistingFileIsReplacedOnlyWhenAllowed) {
    set("A", RegValue::dword(1));
    {
        // Created, written and closed in a scope of its own, so no handle is left open when the
        // tool runs.
        auto f = fs().create_exclusive(file_);
        f->write("older");
        f->sync();
        f->close();
    }
    // Without /y the tool asks; no answer keeps the file.
    SpawnResult r = run({"export", "HKCU\\" + KEY, file_});
    EXPECT_EQ(r.exit_code, 1);
    // The question ends without a line break, so the cancel message follows on the same line. The
    // input was empty, which counts as a refusal.
    EXPECT_EQ(r.out, "File " + file_ + " already exists. Overwrite (Yes/No)? The operation was cancelled by the user.\r\n");
    EXPECT_EQ(file_bytes(), "older");
    r = run({"export", "HKCU\\" + KEY, file_}, "yes\r\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(file_text(), only_key({"\"A\"=dword:00000001"}));
    set("A", RegValue::dword(2));
    r = export_key();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "The operation completed successfully.\r\n");
    EXPECT_EQ(file_text(), only_key({"\"A\"=dword:00000002"}));
}

TEST_F(RegTool, ARelativeFileIsWrittenInTheWorkingFolder) {
    set("A", RegValue::dword(1));
    // Built by hand because run() sets no working folder.
    SpawnRequest request;
    request.executable = REG;
    request.arguments = {"export", "HKCU\\" + KEY, "export.reg", "/y"};
    // The folder is taken from file_, so the relative name must land exactly where file_text()
    // looks.
    request.working_directory = path::parent(file_);
    ASSERT_EQ(machine_->processes().run(request).exit_code, 0);
    EXPECT_EQ(file_text(), only_key({"\"A\"=dword:00000001"}));
}

TEST_F(RegTool, FaultsReachTheExport) {
    set("A", RegValue::dword(1));
    // A time-out: the tool is killed before it wrote anything.
    arm("time_out", "reg.exe");
    SpawnResult r = export_key();
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(file_exists());
    // Refused writes of the file, by the file system's own error.
    arm("fail_write", "file:" + file_, "create");
    r = export_key();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: Access is denied.\r\n");
    EXPECT_FALSE(file_exists());
    // The fault before struck at creation and named no error; this one strikes the writing and
    // names no_space, and the tool's message changes with it.
    arm("fail_write", "file:" + file_, "write", "no_space");
    r = export_key();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: There is not enough space on the disk.\r\n");
    // The three faults have been used up, one per export, so the last export succeeds.
    EXPECT_TRUE(machine_->armed_faults().empty());
    EXPECT_EQ(export_key().exit_code, 0);
}

// Repeats the fixture on an image whose interface is Portuguese; overriding image() is enough,
// since SetUp asks it which image to open.
class RegToolPortuguese : public RegTool {
protected:
    std::string image() const override { return "gaming-desktop"; }
};

TEST_F(RegToolPortuguese, MessagesFollowTheInterfaceLanguageInTheOemCodePage) {
    // Encodes the expected text instead of decoding the output, so the bytes themselves are
    // compared. The dereference needs text that code page 850 can hold.
    const auto cp850 = [](const std::string& text) { return *encode_code_page(850, text); };
    SpawnResult r = run({"export", "HKCU\\Software\\VelqoraMissing", file_, "/y"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, cp850("ERRO: o sistema não conseguiu localizar a chave ou o valor do Registro especificado.\r\n"));
    set("A", RegValue::dword(1));
    r = export_key();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, cp850("A operação foi concluída com êxito.\r\n"));
    // The file itself does not depend on the language.
    EXPECT_EQ(file_text(), only_key({"\"A\"=dword:00000001"}));
}

}  // namespace
}  // namespace velqora::platform::sim::testing
