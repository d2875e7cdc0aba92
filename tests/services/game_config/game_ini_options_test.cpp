// The INI settings files: golden bytes of the writer for every rule of a line that must survive,
// the reader's refusals with their sentences at each bound, the value kinds, the sections, the
// dispatch, and the recognised values held against Python's configparser.
#include "velqora/services/game_config/game_ini_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"

namespace velqora::services::game_ini_options {
namespace {

using settings_files::fixture;
using settings_files::refusal;

// Looks a key up without throwing: a missing key gives an empty Json, so the comparison fails with
// the key printed and the loop goes on to the next one.
Json member(const Json& object, const std::string& key) { return object.contains(key) ? object.at(key) : Json(); }

// The trailing newline lets a test append a key line directly. The reader refuses a dbd file
// without this section, so nearly every dbd input starts with it.
const std::string DBD_HEADER = "[/Script/DeadByDaylight.DBDGameUserSettings]\n";

// A small Dead by Daylight file that the reader accepts, with `extra` appended.
std::string dbd(const std::string& extra = "") {
    // Four lines, a number that many_lines below counts on. Because [ScalabilityGroups] is the
    // last section, keys passed in `extra` land there unless `extra` opens a section of its own:
    // dbd("bUseVSync=False\n") adds a key in the wrong section, not a duplicate.
    return DBD_HEADER + "bUseVSync=True\n[ScalabilityGroups]\nsg.ShadowQuality=3\n" + extra;
}

// One write to replay: the fixture `file` is the input, and after_name(file) names the fixture
// with the expected bytes, so each row needs both files on disk.
struct Golden {
    const char* file;
    const char* id;
    // Key to new value, with every value as text: the writer refuses the number 1 where it takes
    // "1".
    Json changes;
};

// Shared by the writer test and the configparser comparison at the end, so a row added here is
// checked by both. The list is built at the first call and then reused.
const std::vector<Golden>& goldens() {
    static const std::vector<Golden> cases = {
        {"crlf.ini", "dbd", {{"sg.ShadowQuality", "1"}, {"bUseVSync", "False"}, {"FrameRateLimit", "60"}}},
        {"last_line.ini", "pubg", {{"sg.EffectsQuality", "2"}, {"bMotionBlur", "False"}}},
        {"blanks.ini", "fortnite",
         {{"sg.ShadowQuality", "1"}, {"FrameRateLimit", "60"}, {"sg.LandscapeQuality", "0"}, {"bUseVSync", "False"},
          {"sg.PostProcessQuality", "0"}}},
        {"empty_value.ini", "valorant", {{"bUseVSync", "False"}, {"sg.EffectsQuality", "1"}}},
        {"utf8_bom.ini", "rocket", {{"MotionBlur", "False"}, {"MaxAnisotropy", "4"}}},
        {"utf16le.ini", "valorant", {{"sg.ShadowQuality", "0"}, {"FrameRateLimit", "120"}, {"sg.ResolutionQuality", "75"}}},
        {"lol.cfg", "lol", {{"WaitForVerticalSync", "0"}, {"ShadowQuality", "1"}, {"WindowMode", "0"}}},
        {"riot.ini", "valorant",
         {{"EAresBoolSettingName::LimitFramerateAlways", "True"}, {"EAresFloatSettingName::MaxFramerateAlways", "120"}}},
    };
    return cases;
}

using settings_files::after_name;

// For each row the output is compared with the expected bytes, then the writer is checked for
// rules that hold whatever the row: no changes means no difference, a second write adds nothing,
// and the reader finds the new values.
TEST(GameIniWriter, GoldenBytesKeepEverythingButTheChangedValues) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.file);
        const std::string before = fixture(g.file);
        const std::string expected = fixture(after_name(g.file));
        const std::string written = replace(before, g.id, g.changes);
        // A comparison of bytes, not of parsed values, so a lost blank, comment, mark or line
        // ending fails here even when the settings read the same.
        EXPECT_EQ(written, expected);
        // Journals replay the write to check its digest: the same input gives the same bytes.
        EXPECT_EQ(digest(replace(before, g.id, g.changes)), digest(expected));
        // With nothing to change the file must come back byte for byte. This catches a writer that
        // normalises line endings or encoding while it splits and joins the text.
        EXPECT_EQ(replace(before, g.id, Json::object()), before);
        // Applying the same changes to a file that already holds them must leave it as it is, so a
        // repeated write does no harm.
        EXPECT_EQ(replace(expected, g.id, g.changes), expected);
        EXPECT_EQ(decode(written).encoding, decode(before).encoding);
        // Reads the output back through the reader. It ties the fixtures to parse: an expected
        // file that was wrong in the same way as the writer would still have to give the requested
        // values.
        const Json values = parse(written, g.id);
        for (const auto& [key, value] : g.changes.items()) EXPECT_EQ(member(values, key), value) << key;
    }
}

// decode separates the text from the way it was stored, and replace has to put the same mark and
// encoding back around the changed text.
TEST(GameIniWriter, MarksAndEncodingsAreWrittenBackAsRead) {
    EXPECT_EQ(decode(fixture("utf16le.ini")).encoding, Encoding::utf16le);
    EXPECT_EQ(decode(fixture("utf8_bom.ini")).encoding, Encoding::utf8_bom);
    EXPECT_EQ(decode(fixture("crlf.ini")).encoding, Encoding::utf8);
    // The mark is not part of the text.
    EXPECT_TRUE(decode(fixture("utf8_bom.ini")).text.starts_with("[SystemSettings]"));
    // The literal is plain UTF-8, so this also shows that decode turns UTF-16 into UTF-8 text; the
    // raw bytes would have a NUL after each of these letters.
    EXPECT_TRUE(decode(fixture("utf16le.ini")).text.starts_with("[/Script/ShooterGame"));
    // ASCII alone would not show a wrong conversion of the high byte. The accented letters and the
    // dash need real UTF-16 decoding to match.
    EXPECT_NE(decode(fixture("utf16le.ini")).text.find("Configuração do usuário — não editar"), std::string::npos);
    // The length 6 is given because the literal holds NULs: without it the view would end after
    // three bytes. The six bytes are the mark FF FE, then "[" and "/" as little-endian pairs, the
    // start of the text checked above.
    EXPECT_TRUE(replace(fixture("utf16le.ini"), "valorant", {{"sg.ShadowQuality", "1"}}).starts_with(std::string_view("\xFF\xFE[\0/\0", 6)));
    // The well-known SHA-256 test vector for "abc". It fixes the algorithm and the lowercase hex
    // form, both of which matter to digests that are stored and compared later.
    EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each row must end in a refusal with its exact sentence, which the user gets to read, so a
// reworded message fails here as well as a missing check.
TEST(GameIniWriter, RefusesWhatItCannotWriteAndLeavesNothingHalfDone) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* id;
        Json changes;
        const char* sentence;
    };
    // In the first row "sg.ShadowQuality=3" is 18 characters long, so find() + 18 is the position
    // of its newline, which becomes a lone CR. The position comes from a second dbd() with the
    // same text, so it fits the first. In the row with a line break, the value would put a second
    // key line into the file if it were written as given.
    const std::vector<Case> cases = {
        {"a changed line ending in a lone CR", dbd().replace(dbd().find("sg.ShadowQuality=3\n") + 18, 1, "\r"), "dbd",
         {{"sg.ShadowQuality", "1"}}, "Formato INI não reconhecido."},
        {"a changed line ending in a form feed", DBD_HEADER + "bUseVSync=True\f[ScalabilityGroups]\nsg.ShadowQuality=3\n",
         "dbd", {{"bUseVSync", "False"}}, "Formato INI não reconhecido."},
        {"a changed line ending in U+2028", DBD_HEADER + "bUseVSync=True\u2028[ScalabilityGroups]\nsg.ShadowQuality=3\n",
         "dbd", {{"bUseVSync", "False"}}, "Formato INI não reconhecido."},
        {"a key the file does not hold", dbd(), "dbd", {{"sg.EffectsQuality", "1"}}, "Mudança INI inválida."},
        {"a key that is not editable", dbd("Other=1\n"), "dbd", {{"Other", "2"}}, "Mudança INI inválida."},
        {"a value that is not allowed", dbd(), "dbd", {{"sg.ShadowQuality", "5"}}, "Mudança INI inválida."},
        {"a value that is not text", dbd(), "dbd", {{"sg.ShadowQuality", 1}}, "Mudança INI inválida."},
        {"a value with a line break", dbd(), "dbd", {{"bUseVSync", "True\nsg.ShadowQuality=4"}}, "Mudança INI inválida."},
        {"changes that are no mapping", dbd(), "dbd", Json::array({"sg.ShadowQuality"}), "Mudança INI inválida."},
        {"the reader's refusals come first", dbd("sg.ShadowQuality=2\n"), "dbd", {{"sg.ShadowQuality", "1"}},
         "Opção que seria alterada está duplicada; arquivo preservado."},
    };
    for (const auto& c : cases) {
        // refusal runs the call and returns the sentence it was refused with, or an empty string
        // when it went through, so a write that wrongly succeeds shows up as "" against the
        // expected text.
        EXPECT_EQ(refusal([&] { (void)replace(c.bytes, c.id, c.changes); }), c.sentence) << c.what;
    }
    // A line that is not changed may end in any boundary.
    const std::string form_feed = DBD_HEADER + "bUseVSync=True\f[ScalabilityGroups]\nsg.ShadowQuality=3\n";
    // These are the same bytes as in the form feed row above. There bUseVSync was to change and
    // its line ends in the form feed; here the changed line ends in a newline, so the write goes
    // through and the form feed stays where it was.
    EXPECT_EQ(replace(form_feed, "dbd", {{"sg.ShadowQuality", "1"}}),
              DBD_HEADER + "bUseVSync=True\f[ScalabilityGroups]\nsg.ShadowQuality=1\n");
    // The fourth argument lists bUseVSync while the changes name only sg.ShadowQuality. That ends
    // in an InternalError instead of a sentence for the user, hence EXPECT_THROW in place of
    // refusal.
    EXPECT_THROW((void)replace(dbd(), "dbd", {{"sg.ShadowQuality", "1"}}, Json::array({"bUseVSync"})), InternalError);
}

// Most limits are tested on both sides, the last input that is read and the first that is refused,
// so a bound that moves by one fails. Where an input breaks two rules, the expected sentence also
// fixes which check comes first.
TEST(GameIniReader, RefusesEveryFileItCannotReadWithItsSentence) {
    const std::string big_endian = "UTF-16 big-endian não suportado; arquivo preservado.";
    const std::string too_large = "Configuração grande demais; preservada.";
    const std::string encoding = "Codificação INI não reconhecida; preservada.";
    const std::string lines = "Configuração extensa demais; preservada.";
    const std::string section = "Seção INI não reconhecida.";
    const std::string schema = "Esquema do jogo não reconhecido; arquivo preservado.";

    // `size` must be larger than the small file itself, or the subtraction below would wrap
    // around.
    const auto padded = [](std::size_t size) {  // a readable file of exactly `size` bytes
        std::string out = dbd(";");
        // dbd(";") ends inside an open comment, so the filler stays a single comment line and
        // cannot trip the line bound. The 1 leaves room for the final newline: out.size() + (size
        // - out.size() - 1) + 1 is exactly `size`.
        out.append(size - out.size() - 1, 'x');
        return out + "\n";
    };
    // dbd() already has 4 lines, so the loop starts at 4: for 12,000 lines it adds 11,996. At two
    // bytes each they stay far below the size bound, which leaves the line bound as the only one
    // in play. The newline at the end of the file does not count as one more line.
    const auto many_lines = [](std::size_t count) {
        std::string out = dbd();
        for (std::size_t n = 4; n < count; ++n) out += ";\n";
        return out;
    };
    // [Settings] with a Riot key is enough for valorant, without the header section that its other
    // layout has. Adding [ScalabilityGroups] to it mixes the two layouts and is refused below.
    const std::string riot = "[Settings]\nEAresBoolSettingName::LimitFramerateAlways=False\n";
    // WaitForVerticalSync is recognised in General and in Performance, each of which is read on
    // its own. With both present and different values there is no telling which one to change, so
    // the file is refused.
    const std::string lol_both = "[General]\nWaitForVerticalSync=1\n[Performance]\nWaitForVerticalSync=0\n";
    // The letter takes two bytes in UTF-8, so the header name is 200 characters but 400 bytes. A
    // reader that counted bytes would refuse it. The name is of no known section, which also shows
    // that unknown sections are let through.
    const std::string name200 = std::string(DBD_HEADER) + "[" + [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "é";
        return s;
    }() + "]\nx=1\n[ScalabilityGroups]\nsg.ShadowQuality=3\nbUseVSync=1\n";
    std::string name201 = name200;
    // One more letter in front of the first gives 201 characters, and nothing else differs from
    // the accepted file.
    name201.insert(name201.find("é"), "é");

    struct Case {
        const char* what;
        // A std::string and not a pointer, because some rows hold NUL bytes. Those are built with
        // an explicit length, since a plain literal would be cut at its first NUL.
        std::string bytes;
        const char* id;
        std::string sentence;  // "" when the file is read
    };
    // The FE FF mark is looked for before the size: a marked file above the bound gets the
    // big-endian sentence, not the one about size. Among the encoding rows, 00 D8 after the UTF-16
    // mark is U+D800, half of a pair with nothing after it; ED A0 80 is that same value written in
    // UTF-8; and C3 28 is a lead byte without its continuation byte.
    const std::vector<Case> cases = {
        {"524,288 bytes are read", padded(MAX_SIZE), "dbd", ""},
        {"524,289 bytes are refused", padded(MAX_SIZE + 1), "dbd", too_large},
        {"FE FF on a small file", "\xFE\xFF" + dbd(), "dbd", big_endian},
        {"FE FF on a file above the size bound", "\xFE\xFF" + padded(MAX_SIZE + 10), "dbd", big_endian},
        {"FE FF alone", "\xFE\xFF", "dbd", big_endian},
        {"12,000 lines are read", many_lines(MAX_LINES), "dbd", ""},
        {"12,001 lines are refused", many_lines(MAX_LINES + 1), "dbd", lines},
        {"a NUL character", dbd(std::string(";\0\n", 3)), "dbd", encoding},
        {"a NUL character in UTF-16", std::string("\xFF\xFE[\0]\0\0\0", 8), "dbd", encoding},
        {"UTF-16 of an odd length", std::string("\xFF\xFE[\0a", 5), "dbd", encoding},
        {"an unpaired surrogate in UTF-16", std::string("\xFF\xFE\x00\xD8", 4), "dbd", encoding},
        {"bytes that are not UTF-8", dbd(";\xC3\x28\n"), "dbd", encoding},
        {"a surrogate written in UTF-8", dbd(";\xED\xA0\x80\n"), "dbd", encoding},
        {"\"[]\"", dbd("[]\n"), "dbd", section},
        {"a header that does not end in ]", dbd("[Other]x\n"), "dbd", section},
        {"a bracket inside a header", dbd("[Ot[her]\n"), "dbd", section},
        {"200 characters of header are read", name200, "dbd", ""},
        {"201 characters are refused", name201, "dbd", section},
        {"a duplicate section", dbd("[ScalabilityGroups]\n"), "dbd", "Seção INI duplicada; preservada."},
        {"a line without =", dbd("sg.EffectsQuality\n"), "dbd", "Linha INI não reconhecida; preservada."},
        {"a key before any header", "x=1\n" + dbd(), "dbd", "Configuração sem seção; preservada."},
        {"a recognised key before any header", "sg.ShadowQuality=1\n" + dbd(), "dbd", "Configuração sem seção; preservada."},
        {"a duplicated recognised key", dbd("sg.ShadowQuality=2\n"), "dbd",
         "Opção que seria alterada está duplicada; arquivo preservado."},
        {"a recognised key in two of its sections", lol_both, "lol",
         "Opção reconhecida em duas seções; arquivo preservado."},
        {"the header section missing", "[ScalabilityGroups]\nsg.ShadowQuality=3\n", "dbd", schema},
        {"section names keep their case", DBD_HEADER + "bUseVSync=True\n[scalabilitygroups]\nsg.ShadowQuality=3\n", "dbd",
         schema},
        {"a Riot file is read", riot, "valorant", ""},
        {"a Riot file with [ScalabilityGroups] is refused", riot + "[ScalabilityGroups]\nsg.ShadowQuality=3\n", "valorant",
         schema},
        {"a Riot section without a Riot key", "[Settings]\nOther=1\n", "valorant", schema},
        {"nothing recognised", DBD_HEADER + "Other=1\n[ScalabilityGroups]\nSG.ShadowQuality=3\n", "dbd",
         "Nenhum controle reconhecido neste arquivo; preservado."},
        {"an id outside the catalogue", dbd(), "minecraft", "Jogo não reconhecido."},
    };
    for (const auto& c : cases) {
        // The rows that are read expect "", so one comparison serves for both outcomes. The parsed
        // values are looked at in the next test.
        EXPECT_EQ(refusal([&] { (void)parse(c.bytes, c.id); }), c.sentence) << c.what;
    }
}

// Keys that are not recognised do not stop the reader; they are just absent from its result.
TEST(GameIniReader, RecognisesKeysOnlyInTheirSectionsAndCarriesTheRest) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* id;
        // The complete result expected from parse. A carried key that slipped into it fails the
        // comparison just as a missing one does.
        Json values;
    };
    // The first row gives a quality key the value "a=b": the line is split at the first "=", and
    // parse returns the value although allowed would refuse it, so reading does not judge values.
    // A key repeated in a section where it is not recognised is no duplicate, as the rows with
    // bUseVSync and sg.ShadowQuality show. A section name with inner blanks is another section, so
    // it does not collide with [ScalabilityGroups] either.
    const std::vector<Case> cases = {
        {"keys and values without their blanks, in file order",
         DBD_HEADER + "  FrameRateLimit \t= 60 \n[ScalabilityGroups]\nsg.ShadowQuality = 3\nsg.EffectsQuality=a=b\n", "dbd",
         {{"FrameRateLimit", "60"}, {"sg.ShadowQuality", "3"}, {"sg.EffectsQuality", "a=b"}}},
        {"keys keep their case: SG.ShadowQuality is not recognised",
         dbd("SG.ShadowQuality=1\nsg.shadowquality=1\n"), "dbd", {{"bUseVSync", "True"}, {"sg.ShadowQuality", "3"}}},
        {"a quality key in the header section is carried", DBD_HEADER + "sg.ShadowQuality=1\n[ScalabilityGroups]\nsg.ShadowQuality=3\n",
         "dbd", {{"sg.ShadowQuality", "3"}}},
        {"a session key in the main section is carried", dbd("bUseVSync=False\n"), "dbd",
         {{"bUseVSync", "True"}, {"sg.ShadowQuality", "3"}}},
        {"repeated array lines and unknown keys pass", dbd("+Paths=a\n+Paths=a\nOther=1\nOther=2\n!Clear=x\n.Dot=1\n-Paths=a\n"),
         "dbd", {{"bUseVSync", "True"}, {"sg.ShadowQuality", "3"}}},
        {"comments and blank lines", dbd("; sg.EffectsQuality=1\n# x\n \t\n"), "dbd",
         {{"bUseVSync", "True"}, {"sg.ShadowQuality", "3"}}},
        {"inner blanks of a section name belong to it", dbd("[ ScalabilityGroups ]\nsg.EffectsQuality=1\n"), "dbd",
         {{"bUseVSync", "True"}, {"sg.ShadowQuality", "3"}}},
        {"lol: WaitForVerticalSync in General", "[General]\nWaitForVerticalSync=1\n[Performance]\nShadowQuality=4\n", "lol",
         {{"WaitForVerticalSync", "1"}, {"ShadowQuality", "4"}}},
        {"lol: WaitForVerticalSync in Performance", "[Performance]\nWaitForVerticalSync=0\n", "lol",
         {{"WaitForVerticalSync", "0"}}},
        {"lol: a Performance key in General is carried", "[General]\nShadowQuality=1\n[Performance]\nEnableFXAA=1\n", "lol",
         {{"EnableFXAA", "1"}}},
        {"the effects keys of the header section", "[/Script/FortniteGame.FortGameUserSettings]\nbMotionBlur=True\n[ScalabilityGroups]\nsg.LandscapeQuality=2\n",
         "fortnite", {{"bMotionBlur", "True"}, {"sg.LandscapeQuality", "2"}}},
        {"Rocket League reads SystemSettings", "[SystemSettings]\nFullscreen=False\nMaxMultiSamples=4\n", "rocket",
         {{"Fullscreen", "False"}, {"MaxMultiSamples", "4"}}},
        {"Riot keys in the Riot section of a whole VALORANT file",
         "[/Script/ShooterGame.ShooterGameUserSettings]\nbUseVSync=1\n[ScalabilityGroups]\n[Settings]\n"
         "EAresFloatSettingName::MaxFramerateAlways=60\n",
         "valorant", {{"bUseVSync", "1"}, {"EAresFloatSettingName::MaxFramerateAlways", "60"}}},
        {"Rainbow Six Siege", "[DISPLAY]\nFPSLimit=0\n", "rainbow6", {{"FPSLimit", "0"}}},
    };
    for (const auto& c : cases) {
        Json values;
        // Going through refusal keeps a refused row from ending the loop: its sentence is printed,
        // `values` stays empty, and the next row runs.
        EXPECT_EQ(refusal([&] { values = parse(c.bytes, c.id); }), "") << c.what;
        EXPECT_EQ(values, c.values) << c.what;
    }
}

// allowed decides whether a value may be written, and equal whether two values mean the same. They
// are tested together because equal depends on allowed: values that are not allowed are compared
// as plain text.
TEST(GameIniKinds, AllowedValuesAndEqualityByKind) {
    struct Case {
        const char* id;
        const char* key;
        // Json and not text, so that rows can pass a real true or 60. These are refused even where
        // "True" and "60" are accepted.
        Json value;
        bool allowed;
    };
    // The frame limit runs from 0 to 1000 with up to eight decimals: "1000.00000000" passes, while
    // "1000.5" is too high and "60.123456789" has nine. Resolution is either zero or 10 to 100, so
    // "0.5" and "9.5" fall in the gap, and "075" fails for its leading zero. The rainbow6 limit
    // has a rule of its own, with whole numbers only: "1000" passes and "60.0" does not.
    const std::vector<Case> allowed_cases = {
        {"dbd", "bUseVSync", "True", true},
        {"dbd", "bUseVSync", "FALSE", true},
        {"dbd", "bUseVSync", "1", false},
        {"dbd", "bUseVSync", true, false},
        {"rocket", "Bloom", "false", true},
        {"rocket", "Bloom", "0", false},
        {"fortnite", "bMotionBlur", "True", true},
        {"dbd", "FrameRateLimit", "60", true},
        {"dbd", "FrameRateLimit", "0", true},
        {"dbd", "FrameRateLimit", "1000", true},
        {"dbd", "FrameRateLimit", "1000.00000000", true},
        {"dbd", "FrameRateLimit", "1000.5", false},
        {"dbd", "FrameRateLimit", "10000", false},
        {"dbd", "FrameRateLimit", "60.123456789", false},
        {"dbd", "FrameRateLimit", "-1", false},
        {"dbd", "FrameRateLimit", "60.", false},
        {"dbd", "FrameRateLimit", " 60", false},
        {"dbd", "FrameRateLimit", 60, false},
        {"valorant", "EAresFloatSettingName::MaxFramerateAlways", "144.000000", true},
        {"valorant", "EAresBoolSettingName::LimitFramerateAlways", "TRUE", true},
        {"valorant", "EAresBoolSettingName::LimitFramerateAlways", "0", false},
        {"dbd", "sg.ResolutionQuality", "0", true},
        {"dbd", "sg.ResolutionQuality", "0.00", true},
        {"dbd", "sg.ResolutionQuality", "0.000000000", false},
        {"dbd", "sg.ResolutionQuality", "0.5", false},
        {"dbd", "sg.ResolutionQuality", "9.5", false},
        {"dbd", "sg.ResolutionQuality", "10", true},
        {"dbd", "sg.ResolutionQuality", "80.5", true},
        {"dbd", "sg.ResolutionQuality", "100.000000", true},
        {"dbd", "sg.ResolutionQuality", "100.5", false},
        {"dbd", "sg.ResolutionQuality", "101", false},
        {"dbd", "sg.ResolutionQuality", "075", false},
        {"rocket", "MaxAnisotropy", "16", true},
        {"rocket", "MaxAnisotropy", "3", false},
        {"rocket", "MaxMultiSamples", "8", true},
        {"rocket", "MaxMultiSamples", "16", false},
        {"dbd", "FullscreenMode", "2", true},
        {"dbd", "FullscreenMode", "3", false},
        {"dbd", "sg.ShadowQuality", "4", true},
        {"dbd", "sg.ShadowQuality", "5", false},
        {"dbd", "sg.ShadowQuality", "3.0", false},
        {"lol", "ShadowQuality", "4", true},
        {"lol", "EnableFXAA", "2", false},
        {"lol", "WindowMode", "2", true},
        {"lol", "NotAKey", "0", false},
        {"rainbow6", "FPSLimit", "1000", true},
        {"rainbow6", "FPSLimit", "1001", false},
        {"rainbow6", "FPSLimit", "60.0", false},
        {"rainbow6", "FPSLimit", 60, false},
    };
    for (const auto& c : allowed_cases) {
        // dump keeps the quotes around text, so a failure message tells "60" from 60.
        EXPECT_EQ(allowed(c.id, c.value, c.key), c.allowed) << c.id << " " << c.key << " " << c.value.dump();
    }

    struct Pair {
        const char* id;
        const char* key;
        Json left, right;
        bool equal;
    };
    // "060" and "60.00000000" are both allowed frame limits and are compared as numbers, so they
    // are equal. "1000.5" and "1000.50" are the same number but above the limit, so their texts
    // are compared and differ. Quality steps have no decimals, which makes "3" and "3.0"
    // different. Two values that are not text are never equal in these rows, not even 3 and 3.
    const std::vector<Pair> pairs = {
        {"dbd", "bUseVSync", "TRUE", "true", true},
        {"dbd", "bUseVSync", "True", "False", false},
        {"dbd", "FrameRateLimit", "60", "60.0", true},
        {"dbd", "FrameRateLimit", "060", "60.00000000", true},
        {"dbd", "FrameRateLimit", "60", "60.000000001", false},  // not allowed: compared as text
        {"dbd", "FrameRateLimit", "1000.5", "1000.50", false},
        {"valorant", "EAresFloatSettingName::MaxFramerateAlways", "144.000000", "144", true},
        {"dbd", "sg.ResolutionQuality", "75.50", "75.5", true},
        {"dbd", "sg.ResolutionQuality", "0", "0.000", true},
        {"dbd", "sg.ShadowQuality", "3", "3.0", false},
        {"dbd", "sg.ShadowQuality", "3", "3", true},
        {"lol", "WindowMode", "0", "0", true},
        {"dbd", "sg.ShadowQuality", 3, 3, false},
        {"dbd", "bUseVSync", "True", true, false},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(equal(p.id, p.left, p.right, p.key), p.equal) << p.key << " " << p.left.dump() << " " << p.right.dump();
    }
}

// The answers depend on the game as well as on the key, so the same key appears under several ids.
TEST(GameIniKinds, KindsSectionsAndTheDispatch) {
    struct Case {
        const char* id;
        const char* key;
        Kind kind;
        const char* section;
    };
    // bMotionBlur is a switch in the header section for fortnite, while for dbd it falls through
    // to a quality key in ScalabilityGroups. An answer from kind_for therefore does not prove that
    // the game has the key. The kind is not the full rule for values either: FPSLimit counts as
    // quality here, yet allowed takes "1000" for it. Formats that are not INI give an empty
    // section.
    const std::vector<Case> cases = {
        {"valorant", "EAresBoolSettingName::LimitFramerateInMenu", Kind::boolean, "Settings"},
        {"valorant", "EAresFloatSettingName::MaxFramerateAlways", Kind::fps, "Settings"},
        {"valorant", "bUseVSync", Kind::boolean, "/Script/ShooterGame.ShooterGameUserSettings"},
        {"valorant", "sg.ResolutionQuality", Kind::resolution, "ScalabilityGroups"},
        {"fortnite", "bMotionBlur", Kind::boolean, "/Script/FortniteGame.FortGameUserSettings"},
        {"ark", "bDisableBloom", Kind::boolean, "/Script/ShooterGame.ShooterGameUserSettings"},
        {"dbd", "bMotionBlur", Kind::quality, "ScalabilityGroups"},  // no effect key of dbd
        {"conan", "FrameRateLimit", Kind::fps, "/Script/Engine.GameUserSettings"},
        {"dbd", "FullscreenMode", Kind::mode, "/Script/DeadByDaylight.DBDGameUserSettings"},
        {"rocket", "MaxAnisotropy", Kind::anisotropy, "SystemSettings"},
        {"rocket", "MaxMultiSamples", Kind::msaa, "SystemSettings"},
        {"rocket", "UseVSync", Kind::boolean, "SystemSettings"},
        {"rocket", "FullscreenMode", Kind::mode, "SystemSettings"},  // no header: the main section
        {"lol", "HideEyeCandy", Kind::quality, "General"},
        {"lol", "WaitForVerticalSync", Kind::quality, "Performance"},
        {"rainbow6", "FPSLimit", Kind::quality, "DISPLAY"},
        {"cs2", "setting.fullscreen", Kind::graphics, ""},
        {"robloxflags", "FIntDebugForceMSAASamples", Kind::graphics, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_for(c.id, c.key), c.kind) << c.id << " " << c.key;
        EXPECT_EQ(section_for(c.id, c.key), c.section) << c.id << " " << c.key;
    }
    // section_for names one section, Performance, but the key is accepted in both. Code that
    // compared with section_for alone would miss the key in General.
    EXPECT_TRUE(section_matches("lol", "WaitForVerticalSync", "General"));
    EXPECT_TRUE(section_matches("lol", "WaitForVerticalSync", "Performance"));
    EXPECT_FALSE(section_matches("lol", "ShadowQuality", "General"));
    // section_for gives "" for cs2, yet an empty section does not match it: "" stands for no INI
    // section and is not a name to compare with.
    EXPECT_FALSE(section_matches("cs2", "setting.fullscreen", ""));

    // The Roblox fast flags answer through their schema: an INI text is not their JSON.
    EXPECT_EQ(refusal([] { (void)parse(dbd(), "robloxflags"); }), "JSON Roblox não reconhecido; preservado.");
    // The change list is empty and the file is still refused, so replace reads the file before it
    // looks at whether there is anything to do.
    EXPECT_EQ(refusal([] { (void)replace(dbd(), "robloxflags", Json::object()); }), "JSON Roblox não reconhecido; preservado.");
    // The value comes before the key. Both are literals here, so swapping them would still
    // compile. The key has to be the full flag name: TextureQuality is refused and
    // DFIntTextureQualityOverride on the next line is accepted.
    EXPECT_FALSE(allowed("robloxflags", "1", "TextureQuality"));
    EXPECT_TRUE(allowed("robloxflags", "1", "DFIntTextureQualityOverride"));
    // The other formats answer through their modules, in their own words.
    EXPECT_EQ(kind_for("gta", "TextureQuality"), Kind::quality);
    EXPECT_EQ(refusal([] { (void)parse(dbd(), "gta"); }), "XML GTA V Legacy não reconhecido. Versões diferentes preservadas.");
    EXPECT_EQ(refusal([] { (void)parse(dbd(), "sims4"); }), "Seção de opções não reconhecida.");
    EXPECT_EQ(refusal([] { (void)replace(dbd(), "cs2", Json::object()); }), "Cabeçalho gráfico não reconhecido.");
    EXPECT_FALSE(allowed("apex", "1", "TextureQuality"));
    // replace checks the id too, with the same sentence that parse gives for one outside the
    // catalogue.
    EXPECT_EQ(refusal([] { (void)replace(dbd(), "unknown", Json::object()); }), "Jogo não reconhecido.");
}

// The tables are kept apart and joined by id, so a game added to one and forgotten in another
// would only show when it is used. These checks find the gap first.
TEST(GameIniTables, RowsFromTheirSources) {
    namespace catalog = adapter_catalog;
    // The order of the catalogue is fixed as well as its content: the first and last ids are
    // named, so moving or appending a game means changing this test.
    EXPECT_EQ(catalog::NAMES.entries.front().first, "bedrock");
    EXPECT_EQ(catalog::NAMES.at("dbd"), "Dead by Daylight");
    EXPECT_EQ(catalog::NAMES.entries.back().first, "rainbow6");
    for (const auto& [id, format] : DISPATCH) {
        EXPECT_TRUE(catalog::NAMES.contains(id)) << id;
        EXPECT_TRUE(catalog::FILES.contains(id)) << id;
        const bool ini = format == Format::ini || format == Format::competitive;
        EXPECT_TRUE(catalog::SPECS.contains(id)) << id;
        // Compared with `ini`, so it works in both directions: an INI or competitive id must have
        // a section, and an id of another format must not.
        EXPECT_EQ(SECTION.contains(id), ini) << id;
    }
    // The number of editable keys for each game. A row lost or added in the catalogue changes the
    // count, which then has to be updated here on purpose.
    const std::vector<std::pair<const char*, std::size_t>> counts = {
        {"rocket", 21}, {"valorant", 21}, {"fortnite", 18}, {"pubg", 17}, {"palworld", 17}, {"ark", 20},
        {"dbd", 16},    {"hogwarts", 16}, {"satisfactory", 16}, {"borderlands3", 16}, {"conan", 16}, {"lol", 15},
        {"rainbow6", 1}, {"sims4", 12}, {"apex", 15}, {"cs2", 13}, {"warzone", 8}, {"overwatch", 16}, {"bedrock", 8},
        {"gta", 23}, {"robloxflags", 6},
    };
    for (const auto& [id, n] : counts) EXPECT_EQ(catalog::SPECS.at(id).size(), n) << id;
    EXPECT_EQ(catalog::spec_key("ark", "bDisableLightShafts")->title, "Desativar feixes de luz");
    EXPECT_EQ(catalog::spec_key("lol", "WindowMode")->title, "Tela cheia");
    EXPECT_EQ(catalog::spec_key("palworld", "sg.LandscapeQuality")->title, "Qualidade do terreno");
    // The key exists for palworld in the line above but not for dbd. Lookups go by game, and an
    // unknown key gives a null pointer, which callers have to test before using the title.
    EXPECT_EQ(catalog::spec_key("dbd", "sg.LandscapeQuality"), nullptr);
    EXPECT_EQ(HEADERS.at("satisfactory"), "/Script/FactoryGame.FGGameUserSettings");
    // This is why FullscreenMode of rocket is placed in SystemSettings in the test above: without
    // a header entry the main section is used.
    EXPECT_FALSE(HEADERS.contains("rocket"));
}

// Python's configparser (strict, no interpolation, keys as written, "=" the only delimiter) reads
// the same values for the recognised keys of every golden file, none of which has indented or
// repeated lines.
TEST(GameIniOracle, RecognisedValuesMatchConfigparser) {
    // The first argument is a JSON list of paths and the second the output file, which gets one
    // object per path in the same order. The marks are removed by hand, as decode does. Leaving
    // ":" out of the delimiters matters for Riot keys: by default
    // EAresBoolSettingName::LimitFramerateAlways would be split at its first colon. optionxform
    // replaces the default that lowercases keys.
    const std::string script = R"(import configparser, json, sys
out = []
for name in json.load(open(sys.argv[1], encoding="utf-8")):
    data = open(name, "rb").read()
    if data.startswith(b"\xff\xfe"):
        text = data[2:].decode("utf-16-le")
    elif data.startswith(b"\xef\xbb\xbf"):
        text = data[3:].decode("utf-8")
    else:
        text = data.decode("utf-8")
    parser = configparser.ConfigParser(strict=True, interpolation=None, delimiters=("=",))
    parser.optionxform = str
    parser.read_string(text)
    out.append({s: dict(parser.items(s, raw=True)) for s in parser.sections()})
open(sys.argv[2], "w", encoding="utf-8").write(json.dumps(out))
)";
    std::vector<std::string> files;
    for (const auto& g : goldens()) {
        // Input first, then expected output. The loop that compares the answers below walks in
        // this same order, and the two have to change together.
        for (const auto& name : {std::string(g.file), after_name(g.file)}) {
            files.push_back(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/game_settings/" + name);
        }
    }
    const auto answer = velqora::oracle::run_python(script, Json(files).dump());
    // ASSERT and not EXPECT: the next line dereferences the answer, so the test must stop here
    // when Python gave none.
    ASSERT_TRUE(answer);
    const Json python = jsonutil::parse(*answer);
    // The loop below indexes the answers by position, so a short list has to end the test before
    // it reads past the end.
    ASSERT_EQ(python.size(), files.size());
    std::size_t i = 0;
    for (const auto& g : goldens()) {
        for (const auto& name : {std::string(g.file), after_name(g.file)}) {
            SCOPED_TRACE(name);
            // The counter moves once for each file, not for each golden row, which keeps it in
            // step with the list of paths.
            const Json& sections = python[i++];
            const Json ours = parse(fixture(name), g.id);
            Json theirs = Json::object();
            for (const auto& [section, keys] : sections.items()) {
                for (const auto& [key, value] : keys.items()) {
                    // configparser returns all sections and keys, while parse returns just the
                    // recognised ones. The same two conditions are applied here: the game has the
                    // key, and it stands in a section where it counts.
                    if (adapter_catalog::spec_key(g.id, key) != nullptr && section_matches(g.id, key, section)) {
                        theirs[key] = value;
                    }
                }
            }
            // The loop after this walks only our values, so a key that Python found and parse
            // missed would go unnoticed without the comparison of sizes.
            EXPECT_EQ(ours.size(), theirs.size());
            for (const auto& [key, value] : ours.items()) EXPECT_EQ(member(theirs, key), value) << key;
        }
    }
}

}  // namespace
}  // namespace velqora::services::game_ini_options
