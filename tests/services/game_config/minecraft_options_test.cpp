// Minecraft Java's options.txt: the reader's bounds and refusals with their sentences, the writer's
// golden bytes, value equivalence and the display labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_files.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

namespace velqora::services::minecraft_options {
namespace {

using settings_files::fixture;
using settings_files::refusal;

// The smallest text the reader accepts: a recognised version and a render distance within range.
// The extra text comes last so that a test can add a duplicate, an unfinished line or an odd line
// ending there. The version text carries its own newline, so a replacement has to bring one too.
std::string options(const std::string& extra = "", const std::string& version = "version:3953\n") {
    return version + "renderDistance:12\n" + extra;
}

// Many rows sit on the two sides of a limit: versions 2567 and 99999 are read while 2566 and
// 100000 are refused, and render distances 2 and 64 are read while 1 and 65 are refused. The
// sentence is compared too, so a refusal for the wrong reason also fails.
TEST(MinecraftOptionsReader, BoundsAndRefusals) {
    const std::string older =
        "Formato anterior ao adaptador Java reconhecido ou versão não identificada. Arquivo preservado; configure "
        "manualmente no jogo.";
    const std::string render = "Distância de renderização não reconhecida. Arquivo preservado.";
    const std::string simulation = "Distância de simulação não reconhecida. Arquivo preservado.";
    const std::string duplicate = "Opção duplicada; arquivo preservado.";
    // Pads the value of lastServer until the text has exactly the wanted number of bytes, with no
    // newline at the end. The part before the padding takes 42 bytes, so 262,144 needs 262,102
    // letters. A size below 42 would wrap around in the unsigned subtraction.
    const auto sized = [](std::size_t size) {
        std::string out = options("lastServer:");
        out.append(size - out.size(), 'x');
        return out;
    };
    struct Case {
        const char* what;
        std::string data;
        std::string sentence;  // "" when the file is read
    };
    // Leaving out renderDistance is refused, leaving out simulationDistance is not, although both
    // are checked when present. A repeated key counts as a duplicate when the reader knows the
    // key. Keys are matched without trimming, so the three spellings of maxFps with and without
    // blanks are three different keys. With a byte-order mark in front the first key is no longer
    // version, and the file gets the same sentence as one without a version.
    const std::vector<Case> cases = {
        {"version 2566", options("", "version:2566\n"), older},
        {"version 2567", options("", "version:2567\n"), ""},
        {"version 99999", options("", "version:99999\n"), ""},
        {"version 100000", options("", "version:100000\n"), older},
        {"version with leading zeros", options("", "version:03953\n"), ""},
        {"no version", "renderDistance:12\n", older},
        {"a version that is not digits", options("", "version:3953a\n"), older},
        {"a version with a blank", options("", "version: 3953\n"), older},
        {"a byte-order mark is part of the first key", "\xEF\xBB\xBF" + options(), older},
        {"renderDistance 1", "version:3953\nrenderDistance:1\n", render},
        {"renderDistance 2", "version:3953\nrenderDistance:2\n", ""},
        {"renderDistance 64", "version:3953\nrenderDistance:64\n", ""},
        {"renderDistance 65", "version:3953\nrenderDistance:65\n", render},
        {"no renderDistance", "version:3953\n", render},
        {"simulationDistance 65", options("simulationDistance:65\n"), simulation},
        {"simulationDistance 8.0", options("simulationDistance:8.0\n"), simulation},
        {"simulationDistance absent is fine", options(), ""},
        {"particles 3", options("particles:3\n"), "Formato de partículas não reconhecido."},
        {"entityShadows quoted", options("entityShadows:\"true\"\n"), "Formato de sombras não reconhecido."},
        {"two maxFps lines", options("maxFps:120\nmaxFps:60\n"), duplicate},
        {"two version lines", options("version:3953\n"), duplicate},
        {"two lines of an unrecognised key are carried", options("key_key.jump:key.keyboard.space\nkey_key.jump:x\n"), ""},
        {"a key with blanks is not the key", options(" maxFps:1\nmaxFps :2\nmaxFps:3\n"), ""},
        {"262,144 bytes", sized(MAX_OPTIONS_BYTES), ""},
        {"262,145 bytes", sized(MAX_OPTIONS_BYTES + 1), "Configuração muito grande; arquivo preservado."},
        {"bytes that are not UTF-8", options("lastServer:\xC3\x28\n"), "Formato do Minecraft não reconhecido."},
    };
    // An accepted row expects an empty text because refusal returns one when the call throws
    // nothing.
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { (void)parse(c.data); }), c.sentence) << c.what;
}

TEST(MinecraftOptionsReader, ValuesAreTheTextAfterTheFirstColonAsWritten) {
    // The text mixes CRLF, a lone CR, a lone LF and a last line with no ending. Some values hold a
    // second colon or outer blanks, so a cut at the last colon or a trim would show.
    const Options read = parse(
        "version:3953\r\nrenderDistance:12\r\nresourcePacks:[\"vanilla\",\"file/a:b.zip\"]\r\nlastServer:host:25565\r\n"
        "renderClouds:\"fast\"\rinactivityFpsLimit:\"afk\"\nmaxFps: 120 \nnoColon\ngraphicsMode:1");
    // The cut at the first colon leaves file/a:b.zip whole. lastServer and noColon do not appear
    // here because values holds recognised keys, while lines keeps both.
    const Json expected = {{"version", "3953"},
                           {"renderDistance", "12"},
                           {"resourcePacks", "[\"vanilla\",\"file/a:b.zip\"]"},
                           {"renderClouds", "\"fast\""},
                           {"inactivityFpsLimit", "\"afk\""},
                           {"maxFps", " 120 "},
                           {"graphicsMode", "1"}};
    EXPECT_EQ(read.values, expected);
    // Each line keeps its own ending and CRLF stays one boundary, so joining the lines gives back
    // the input byte for byte.
    const std::vector<std::string> lines = {"version:3953\r\n", "renderDistance:12\r\n",
                                            "resourcePacks:[\"vanilla\",\"file/a:b.zip\"]\r\n", "lastServer:host:25565\r\n",
                                            "renderClouds:\"fast\"\r", "inactivityFpsLimit:\"afk\"\n", "maxFps: 120 \n",
                                            "noColon\n", "graphicsMode:1"};
    EXPECT_EQ(read.lines, lines);
}

TEST(MinecraftOptionsWriter, GoldenBytesKeepEveryOtherByte) {
    const std::string before = fixture("options.txt");
    // New values are raw file text inside JSON strings: renderClouds brings its own quotes, and
    // the distance is the text 8, not the number.
    const Json changes = {{"renderDistance", "8"},
                          {"particles", "1"},
                          {"renderClouds", "\"fast\""},
                          {"resourcePacks", "[\"vanilla\"]"},
                          {"graphicsMode", "0"}};
    const std::string written = replace_values(before, changes);
    EXPECT_EQ(written, fixture("options.after.txt"));
    EXPECT_EQ(digest(replace_values(before, changes)), digest(written));
    // No changes must give back the identical text, not a rewritten one with other line endings.
    EXPECT_EQ(replace_values(before, Json::object()), before);
    EXPECT_EQ(parse(written).values["resourcePacks"], "[\"vanilla\"]");
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // A change needs a line to replace; a missing key is refused, not appended. lastServer gets
    // the same answer, being a key that the reader leaves out of values.
    EXPECT_EQ(refusal([&] { (void)replace_values(before, {{"cloudRange", "8"}}); }),
              "Uma opção desapareceu. Analise novamente.");
    EXPECT_EQ(refusal([&] { (void)replace_values(before, {{"lastServer", "x"}}); }),
              "Uma opção desapareceu. Analise novamente.");
    // A new value that the reader refuses is refused with the reader's sentence, nothing written.
    EXPECT_EQ(refusal([&] { (void)replace_values(before, {{"renderDistance", "65"}}); }),
              "Distância de renderização não reconhecida. Arquivo preservado.");
    // A changed line that ends in another boundary would run into the next line.
    EXPECT_EQ(refusal([] { (void)replace_values(options("maxFps:120\fao:true\n"), {{"maxFps", "60"}}); }),
              "Formato do Minecraft não reconhecido.");
    // The form feed is accepted on a line that does not change: maxFps ends in a newline here, and
    // ao:true passes through as it was.
    EXPECT_EQ(replace_values(options("maxFps:120\nao:true\f"), {{"maxFps", "60"}}), options("maxFps:60\nao:true\f"));
    // A newline inside a value would start a line of its own, here ao:false. That value and a JSON
    // number in place of text raise InternalError, unlike the refusals above, which carry a
    // sentence for the user.
    EXPECT_THROW((void)replace_values(options("maxFps:120\n"), {{"maxFps", "60\nao:false"}}), InternalError);
    EXPECT_THROW((void)replace_values(options("maxFps:120\n"), {{"maxFps", 60}}), InternalError);
}

TEST(MinecraftOptionsValues, Equivalence) {
    struct Case {
        const char* key;
        Json left, right;
        bool same;
    };
    // Numeric keys compare by value and without tolerance, so 0.75 equals 0.750 but 0.1 differs
    // from 0.10000001. Nine digits before or after the point, a leading plus or a bare final point
    // are outside the number form, and such texts match only when identical. renderClouds ignores
    // the quotes around fast and true but not around fancy; for graphicsPreset the quotes count.
    // Values that are not strings do not match, not even 8 with 8.
    const std::vector<Case> cases = {
        {"entityDistanceScaling", "0", "0.0", true},
        {"renderDistance", "8", "08", true},
        {"maxFps", "-0", "0.00000000", true},
        {"entityDistanceScaling", "0.75", "0.750", true},
        {"entityDistanceScaling", "0.1", "0.10000001", false},
        {"maxFps", "123456789", "123456789", true},     // identical texts
        {"maxFps", "123456789", "0123456789", false},  // nine digits: not a number of the form
        {"maxFps", "1.123456789", "1.1234567890", false},
        {"maxFps", "+8", "8", false},
        {"maxFps", "8.", "8", false},
        {"ao", "1", "1.0", false},  // not a numeric key
        {"renderClouds", "fast", "\"fast\"", true},
        {"renderClouds", "\"true\"", "true", true},
        {"renderClouds", "\"fancy\"", "fancy", false},
        {"renderClouds", "fast", "true", false},
        {"graphicsPreset", "\"fast\"", "fast", false},
        {"maxFps", 8, 8, false},
        {"maxFps", "8", 8, false},
    };
    for (const auto& c : cases) {
        // The dumps keep quotes and type visible, so a failure message tells the text 8 from the
        // number 8.
        EXPECT_EQ(equivalent(c.key, c.left, c.right), c.same) << c.key << " " << c.left.dump() << " " << c.right.dump();
    }
}

TEST(MinecraftOptionsValues, Labels) {
    struct Case {
        const char* key;
        const char* value;
        const char* label;
    };
    // Percentages are the value times 100 with halves going to the even side: 0.755 is 75.5 and
    // gives 76, 0.505 is 50.5 and gives 50, and -0.005 gives 0 without a minus. Quotes decide
    // between the two afk labels. An unknown graphicsPreset keeps its quotes and an unknown
    // renderClouds loses them. resourcePacks shows the number of array entries, and text that is
    // not a complete JSON array gets the unrecognised label. mipmapLevels shows its stored text.
    const std::vector<Case> cases = {
        {"graphicsPreset", "\"custom\"", "personalizado"},
        {"graphicsPreset", "fabulous", "fabuloso"},
        {"graphicsPreset", "\"other\"", "\"other\""},
        {"fullscreen", "true", "ativada"},
        {"enableVsync", "false", "desativada"},
        {"inactivityFpsLimit", "\"afk\"", "ao ficar inativo ou minimizar"},
        {"inactivityFpsLimit", "afk", "somente ao minimizar"},
        {"renderDistance", "12", "12 chunks"},
        {"cloudRange", "128", "128 chunks"},
        {"particles", "2", "mínimas"},
        {"graphicsMode", "1", "detalhados"},
        {"graphicsMode", "7", "7"},
        {"renderClouds", "\"true\"", "detalhadas"},
        {"renderClouds", "\"odd\"", "odd"},
        {"entityDistanceScaling", "1.0", "100%"},
        {"entityDistanceScaling", "0.755", "76%"},
        {"entityDistanceScaling", "0.505", "50%"},  // a half goes to the even neighbour
        {"entityDistanceScaling", "0.515", "52%"},
        {"entityDistanceScaling", "0.5051", "51%"},
        {"entityDistanceScaling", "-0.005", "0%"},
        {"entityDistanceScaling", "abc", "abc"},
        {"ao", "0", "desligada"},
        {"ao", "true", "ligada"},
        {"ao", "2", "máxima"},
        {"weatherRadius", "10", "10 blocos"},
        {"menuBackgroundBlurriness", "0", "sem desfoque"},
        {"menuBackgroundBlurriness", "5", "5 (intensidade)"},
        {"chunkSectionFadeInTime", "0.75", "0.75 segundos"},
        {"maxFps", "260", "ilimitado"},
        {"maxFps", "120", "120 FPS (limite)"},
        {"cutoutLeaves", "true", "ativada"},
        {"improvedTransparency", "false", "desativada"},
        {"textureFiltering", "1", "RGSS"},
        {"resourcePacks", "[\"vanilla\",\"file/a.zip\"]", "2 pacote(s) selecionado(s)"},
        {"resourcePacks", "[]", "0 pacote(s) selecionado(s)"},
        {"resourcePacks", "[\"a\"", "Formato não reconhecido"},
        {"resourcePacks", "12", "Formato não reconhecido"},
        {"entityShadows", "true", "ligadas"},
        {"entityShadows", "false", "desligadas"},
        {"mipmapLevels", "4", "4"},
    };
    for (const auto& c : cases) EXPECT_EQ(label(c.key, c.value), c.label) << c.key << " " << c.value;
}

TEST(MinecraftOptionsTables, RowsAndTheirRelations) {
    // The order of the titles is fixed by position: inactivityFpsLimit at index 20, the extra
    // graphics keys from 21 in their own order, resourcePacks at the end. A title inserted before
    // index 20 shifts the block and fails here.
    EXPECT_EQ(TITLES.entries[20].first, "inactivityFpsLimit");
    EXPECT_EQ(TITLES.entries.back().first, "resourcePacks");
    for (std::size_t i = 0; i < EXTRA_GRAPHICS.size(); ++i) {
        EXPECT_EQ(TITLES.entries[21 + i].first, EXTRA_GRAPHICS.entries[i].first);
    }
    for (const auto key : PRESET_FIELDS) EXPECT_TRUE(TITLES.contains(key)) << key;
    // bobView is the one extra key that is not numeric; another extra key must also enter
    // NUMERIC_KEYS or this check fails.
    for (const auto& [key, description] : EXTRA_GRAPHICS) EXPECT_EQ(NUMERIC_KEYS.contains(key), key != "bobView") << key;
}

}  // namespace
}  // namespace velqora::services::minecraft_options
