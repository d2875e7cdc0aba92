// The window role: the page's assembly, its addresses and limits, the window's size, the
// shutdown in its fixed order and the events of the window, on fakes of the window's parts.
#include "velqora/ui/web_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "memory_platform.hpp"
#include "velqora/app/single_instance.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/host/entry_os.hpp"
#include "velqora/ui/page_encoding.hpp"

namespace velqora::web_app {
namespace {

using testing::LogCapture;
using testing::MemoryPlatform;

// Each character adds six bits to acc, and a byte leaves as soon as eight are there. For "TW", 19
// and 22 make 1238 in 12 bits; shifted right by the 4 left over, that is 77, "M". Old bits run off
// the top of the 32-bit value without harm, as the mask takes just the low eight.
std::string unbase64(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        // Padding ends the data. The bits still waiting at that point are filler, so they are
        // dropped instead of written.
        if (c == '=') break;
        const auto v = alphabet.find(c);
        // A character outside the alphabet means the test cut the payload at the wrong place.
        // Throwing says so at once, where skipping it would only surface later as a broken gzip.
        if (v == std::string::npos) throw std::runtime_error("not Base64");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// ---- the fallback compaction ----

TEST(CompactCss, KeepsWhatChangesMeaningAndDropsTheRest) {
    // Each pair is an input and its exact result. The blank before ":" stays even in a
    // declaration, so "x : y" becomes "x :y", while the one after it goes. Blanks around "," and
    // ">" go, but those around "+", "-" and "~" stay, since calc() needs them about its signs.
    // Quoted text and escaped quotes pass unchanged, and a comment that is never closed runs to
    // the end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A blank before ":" is a descendant combinator: ".menu :focus-visible" is not ".menu:focus-visible".
        {".menu :focus-visible { outline: 2px solid red; }", ".menu :focus-visible{outline:2px solid red;}"},
        {".a :not(.b) , .c > .d { x : y ; }", ".a :not(.b),.c>.d{x :y;}"},
        {"a:hover{color:red}", "a:hover{color:red}"},
        {"/* head */ a { /* inner\n comment */ b: c }  /* tail */", "a{b:c}"},
        {"a {\n\t  color:\n   red;\n}\n", "a{color:red;}"},
        {"@media (min-width: 600px) {\n  .a { x: y }\n}", "@media (min-width:600px){.a{x:y}}"},
        {"a::after { content: \"a , b ; c { } /* kept */\"; }", "a::after{content:\"a , b ; c { } /* kept */\";}"},
        {"a::before { content: '  :  ' }", "a::before{content:'  :  '}"},
        {"a { content: \"x\\\" ; y\" }", "a{content:\"x\\\" ; y\"}"},
        {"@font-face { src: url(data:font/woff2;base64,AA+/==) format(\"woff2\"); }",
         "@font-face{src:url(data:font/woff2;base64,AA+/==) format(\"woff2\");}"},
        {"a { width: calc(100% - 2px + 1em) }", "a{width:calc(100% - 2px + 1em)}"},
        {"a ~ b + c { }", "a ~ b + c{}"},
        {"   \n  ", ""},
        {"a { b: c } /* never closed", "a{b:c}"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(compact_css(in), out) << in;
}

// ---- the loader ----

TEST(Loader, CarriesBothPayloadsInItsFixedText) {
    // The payloads are packed here as the page packs them, gzip inside Base64, so that the test
    // can look for the very same text in the loader and unpack it again below.
    const std::string style = pack_payload("body{color:#eee}");
    const std::string script = pack_payload("window.ran = 'Olá';");
    const std::string loader = loader_script(style, script);
    EXPECT_NE(loader.find("window.VELQORA_BOOTSTRAP_PROMISE = (async function ()"), std::string::npos);
    EXPECT_NE(loader.find("new DecompressionStream(\"gzip\")"), std::string::npos);
    EXPECT_NE(loader.find("\"Atualize o Microsoft Edge WebView2 para carregar a interface.\""), std::string::npos);
    EXPECT_NE(loader.find("\"Falha ao carregar a interface: \""), std::string::npos);
    EXPECT_NE(loader.find("getElementById(\"boot-status\")"), std::string::npos);
    EXPECT_NE(loader.find("getElementById(\"shell\")"), std::string::npos);
    // Searching for the whole call, payload included, shows that each text arrives unaltered and
    // in the right call. The two positions then give the order.
    const auto s = loader.find("unpack(\"" + style + "\")");
    const auto j = loader.find("unpack(\"" + script + "\")");
    ASSERT_NE(s, std::string::npos);
    ASSERT_NE(j, std::string::npos);
    EXPECT_LT(s, j) << "the style first, then the script";
    // The loader stands inline in the page, and an HTML parser ends a script element at the first
    // "</script", even inside a string.
    EXPECT_EQ(loader.find("</script"), std::string::npos);
    EXPECT_EQ(page_encoding::gunzip(unbase64(script)), "window.ran = 'Olá';");
    // The browser decodes and inflates: no loop over the bytes in the page.
    EXPECT_NE(loader.find("Uint8Array.fromBase64(payload)"), std::string::npos);
    EXPECT_NE(loader.find("fetch(\"data:application/octet-stream;base64,\" + payload)"), std::string::npos);
    EXPECT_EQ(loader.find("charCodeAt"), std::string::npos);
    // The script runs under the loader's own nonce: the page allows no other.
    EXPECT_NE(loader.find("var nonce = document.currentScript ? document.currentScript.nonce : \"\";"), std::string::npos);
    EXPECT_NE(loader.find("script.nonce = nonce;"), std::string::npos);
    EXPECT_NE(loader.find("var FONTS = {};"), std::string::npos) << "no fonts: an empty table";
    EXPECT_EQ(loader.find("eval"), std::string::npos);
}

TEST(Loader, CarriesTheFontsBesideTheStyleAndPutsThemInAfterUnpacking) {
    // The style names each font by a short placeholder, and the table maps that placeholder to its
    // data address. The packed style thus stays free of font bytes.
    const Json fonts = {{"velqora-font-inter", "data:font/woff2;base64,AAAA"}, {"velqora-font-sora", "data:x"}};
    const std::string loader = loader_script(pack_payload("a{src:url(velqora-font-inter)}"), pack_payload("1"), fonts);
    // The comparison is on the exact text, with one blank after each ":" and ",". A change in how
    // the loader writes JSON shows up here.
    EXPECT_NE(loader.find(R"(var FONTS = {"velqora-font-inter": "data:font/woff2;base64,AAAA", "velqora-font-sora": "data:x"};)"),
              std::string::npos);
    const auto fonts_at = loader.find("Object.keys(FONTS)");
    const auto style_at = loader.find("style.textContent = css;");
    ASSERT_NE(fonts_at, std::string::npos);
    ASSERT_NE(style_at, std::string::npos);
    // If the style element were filled first, its url() values would still hold the placeholders,
    // which are no addresses a browser could load a font from.
    EXPECT_LT(fonts_at, style_at) << "the fonts are in before the style is";
}

// ---- the launch file ----

TEST(LaunchFile, NamesTheLaunchAddressOnlyInsideAndIsOpenedByItsFileAddress) {
    // The code is 43 characters long, so the expected text below also shows that the address is
    // written whole and not escaped.
    const std::string address = "http://127.0.0.1:4321/launch?code=" + std::string(43, 'c');
    const std::string page = launch_page(address);
    // location.replace takes the place of the current history entry, so going back does not lead
    // to this page again and ask for the address a second time.
    EXPECT_NE(page.find("<script>location.replace(\"" + address + "\");</script>"), std::string::npos) << page;
    EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
    EXPECT_EQ(page.find("http-equiv"), std::string::npos) << "one way on, never a second request for the code";
    // Backslashes become slashes, and a name outside ASCII is encoded byte by byte: "ç" is C3 A7
    // in UTF-8, so it turns into "%C3%A7". The colon after a drive letter stays, yet the one in
    // "/a:b" becomes "%3A", as it is part of a name there.
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"/home/a b/.local/share/Velqora/web-profile-x/abrir-velqora.html",
         "file:///home/a%20b/.local/share/Velqora/web-profile-x/abrir-velqora.html"},
        {"C:\\Users\\Ação\\AppData\\Local\\Velqora\\web-profile-x\\abrir-velqora.html",
         "file:///C:/Users/A%C3%A7%C3%A3o/AppData/Local/Velqora/web-profile-x/abrir-velqora.html"},
        {"/tmp/50%#?;x", "file:///tmp/50%25%23%3F%3Bx"},
        {"/a:b", "file:///a%3Ab"},
    };
    for (const auto& [path, url] : paths) EXPECT_EQ(file_url(path), url) << path;
}

// ---- addresses ----

const std::string TOKEN(43, 'T');
const std::string BASE = "http://127.0.0.1:4321/" + TOKEN;

TEST(VideoAddresses, FromTheLoopbackBaseTheVideoHostOrTheConfiguredAddress) {
    // One row holds what video_addresses receives: the configured address, an optional loopback
    // base and the installed files. The expected values stand in the order url, origin, fallback,
    // guide.
    struct Case {
        const char* name;
        std::string comparison;
        std::optional<std::string> base;
        std::vector<std::string> files;
        VideoAddresses expected;
    };
    const std::string host = "https://" + std::string(VIDEO_HOST) + "/";
    const std::vector<std::string> all = {"antes-depois.mp4", "antes-depois.webm", "guia-curto.mp4"};
    // The rows show which source wins. A configured address is tried first, with surrounding
    // blanks removed; one that is refused leaves the video empty and does not fall back to the
    // installed file. The guide depends on its own file, so it remains in those rows. With a
    // loopback base it is empty even when the file is installed, and the origin is the base
    // without its token.
    const std::vector<Case> cases = {
        {"video host with everything", "", std::nullopt, all,
         {host + "antes-depois.mp4", "https://" + std::string(VIDEO_HOST), host + "antes-depois.webm", host + "guia-curto.mp4"}},
        {"video host without webm", "", std::nullopt, {"antes-depois.mp4"},
         {host + "antes-depois.mp4", "https://" + std::string(VIDEO_HOST), "", ""}},
        {"nothing installed", "", std::nullopt, {}, {"", "", "", ""}},
        {"only the guide", "", std::nullopt, {"guia-curto.mp4"}, {"", "", "", host + "guia-curto.mp4"}},
        {"loopback with everything", "", BASE, all,
         {BASE + "/antes-depois.mp4", "http://127.0.0.1:4321", BASE + "/antes-depois.webm", ""}},
        {"loopback without webm", "", BASE, {"antes-depois.mp4"}, {BASE + "/antes-depois.mp4", "http://127.0.0.1:4321", "", ""}},
        {"configured https address", "  https://cdn.example.com:8443/v.mp4\n", std::nullopt, all,
         {"https://cdn.example.com:8443/v.mp4", "https://cdn.example.com:8443", "", host + "guia-curto.mp4"}},
        {"configured http address", "http://cdn.example.com/v.mp4", std::nullopt, all, {"", "", "", host + "guia-curto.mp4"}},
        {"configured with a user", "https://user@cdn.example.com/v.mp4", std::nullopt, {}, {"", "", "", ""}},
        {"configured with an empty user", "https://@cdn.example.com/v.mp4", std::nullopt, {}, {"", "", "", ""}},
        {"configured without host", "https:///v.mp4", std::nullopt, {}, {"", "", "", ""}},
        {"configured with a literal address", "https://[::1]/v.mp4", std::nullopt, {}, {"https://[::1]/v.mp4", "", "", ""}},
        {"configured javascript", "javascript:alert(1)", std::nullopt, {}, {"", "", "", ""}},
    };
    for (const auto& c : cases) {
        // Stands for the look into the assets folder: a file exists exactly when the row lists it,
        // so no file system is needed here.
        const auto exists = [&](const std::string& f) { return std::find(c.files.begin(), c.files.end(), f) != c.files.end(); };
        const VideoAddresses v = video_addresses(c.comparison, c.base, exists);
        EXPECT_EQ(v.url, c.expected.url) << c.name;
        EXPECT_EQ(v.origin, c.expected.origin) << c.name;
        EXPECT_EQ(v.fallback, c.expected.fallback) << c.name;
        EXPECT_EQ(v.guide, c.expected.guide) << c.name;
    }
}

TEST(VideoAddresses, OnlyALoopbackBaseOfTheExactFormIsAccepted) {
    const auto none = [](const std::string&) { return false; };
    // Each entry differs from BASE in one respect: host, scheme, port, token length, a character
    // of the token or something added at an end. Lengths 31 and 65 sit just outside the range. The
    // leading blank is refused here, although a configured address may have one.
    const std::vector<std::string> bad = {
        "http://localhost:4321/" + TOKEN,
        "http://127.0.0.1:4321/" + std::string(31, 'a'),
        "http://127.0.0.1:4321/" + std::string(65, 'a'),
        "http://127.0.0.1:123456/" + TOKEN,
        "http://127.0.0.1/" + TOKEN,
        "https://127.0.0.1:4321/" + TOKEN,
        BASE + "/",
        "http://127.0.0.1:4321/" + TOKEN.substr(1) + "!",
        "http://127.0.0.10:4321/" + TOKEN,
        " " + BASE,
    };
    for (const auto& b : bad) {
        try {
            // The configured address is empty and no file exists, so the refusal can come from the
            // base alone. Another exception type would escape the catch and fail the test.
            video_addresses("", b, none);
            ADD_FAILURE() << b;
        } catch (const RefusalError& e) {
            EXPECT_STREQ(e.what(), "Origem local do vídeo inválida.") << b;
        }
    }
    // The accepted edges: token lengths 32 and 64, made of "_" and "-", with the lowest and
    // highest port numbers.
    for (const std::string& ok : {"http://127.0.0.1:1/" + std::string(32, '_'), "http://127.0.0.1:65535/" + std::string(64, '-')}) {
        EXPECT_NO_THROW(video_addresses("", ok, none)) << ok;
    }
}

TEST(WindowGeometry, ASizeForTheScreenCentredOnIt) {
    struct Case {
        std::optional<Screen> screen;
        Geometry expected;
    };
    // The rows fit 94 percent of the width and 90 percent of the height, cut down to whole pixels,
    // with 1440 by 900 as the upper bound. For 1366 by 768 this gives 1284 and 691; half of what
    // is left over is 41 and 38. A screen that is unknown or has no size gets 1280 by 820 and no
    // position, which leaves the placing open.
    const std::vector<Case> cases = {
        {Screen{1920, 1080}, {1440, 900, 240, 90}},
        {Screen{1366, 768}, {1284, 691, 41, 38}},
        {Screen{2560, 1440}, {1440, 900, 560, 270}},
        {Screen{800, 600}, {752, 540, 24, 30}},
        {std::nullopt, {1280, 820, std::nullopt, std::nullopt}},
        {Screen{0, 0}, {1280, 820, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        const Geometry g = window_geometry(c.screen);
        // A label for the failure messages, so that the row at fault can be told from its screen
        // size.
        const std::string what = c.screen ? std::to_string(c.screen->width) + "x" + std::to_string(c.screen->height) : "none";
        EXPECT_EQ(g.width, c.expected.width) << what;
        EXPECT_EQ(g.height, c.expected.height) << what;
        EXPECT_EQ(g.x, c.expected.x) << what;
        EXPECT_EQ(g.y, c.expected.y) << what;
    }
}

// ---- the page ----

class BuildHtmlTest : public ::testing::Test {
protected:
    static constexpr const char* FRONT = "C:\\Velqora\\frontend";
    static constexpr const char* ASSETS = "C:\\Velqora\\assets";

    // Puts a complete small front end into the memory file system. Tests also call it again inside
    // their loops: it writes every file anew and so undoes what the case before replaced or
    // removed.
    void SetUp() override {
        // The page holds each kind of marker the build knows how to fill, in the same surroundings
        // as an attribute or an element would give it. VELQORA_LOGO stands here twice, and a third
        // one comes in with the overlay, so replacing only the first would be noticed.
        put_front("index.html",
                  "<html><head><link href=\"VELQORA_LOGO\"><style>/* VELQORA_STYLE */</style></head><body>"
                  "<!-- VELQORA_OVERLAY_PREVIEW -->"
                  "<img src=\"VELQORA_LOGO\"><img src=\"VELQORA_DISCORD\"><img src=\"VELQORA_HOUSEVQR\">"
                  "<img src=\"VELQORA_ALERT_ICON\">"
                  "<img src=\"VELQORA_VALORANT\"><img src=\"VELQORA_MINECRAFT\"><img src=\"VELQORA_GTA\">"
                  "<img src=\"VELQORA_COMPARE_FORTNITE\"><img src=\"VELQORA_COMPARE_VALORANT\">"
                  "<i data-font=\"VELQORA_INTER_FONT|VELQORA_SORA_FONT\"></i>"
                  "<video src=\"VELQORA_VIDEO_URL\" data-fallback=\"VELQORA_VIDEO_FALLBACK\" data-origin=\"VELQORA_VIDEO_ORIGIN\">"
                  "</video><a data-guide=\"VELQORA_GUIDE_VIDEO\"></a>"
                  "<button VELQORA_TUTORIAL_DISABLED>VELQORA_TUTORIAL_LABEL</button>"
                  "<script>/* VELQORA_SCRIPT */</script></body></html>");
        put_front("style.css",
                  "@font-face { src: url(VELQORA_INTER_FONT); }\n@font-face { src: url(VELQORA_SORA_FONT); }\n"
                  ".menu :focus-visible { outline: 2px solid; }\n");
        // The English marker is followed by "{}", which keeps the file valid JavaScript by itself.
        // The build replaces the marker and the braces together.
        put_front("app.js", "const ENGLISH = /* VELQORA_ENGLISH */{};\n/* VELQORA_CONSOLES */\nwindow.ready = 1;\n");
        // This file carries the English marker too. It is put in after the English texts, so its
        // own marker must come through unchanged; the wrong order would fill it.
        put_front("consoles.js", "const CONSOLES = ['PS5']; /* VELQORA_ENGLISH */{}\n");
        // This app.js has no marker for the scripts from here on, so their text does not reach the
        // result. They still have to exist: protection.js, for one, is read in any case, and its
        // absence ends the build.
        put_front("protection.js", "const PROTECTION = 1;\n");
        put_front("apply.js", "const APPLY = 1;\n");
        put_front("review_options.js", "const setupReviewOptions = () => {};\n");
        put_front("windows_choices.js", "const setupWindowsChoices = () => {};\n");
        put_front("restoration.js", "const showRestorationNotice = () => {};\n");
        put_front("restore_page.js", "const setupRestorePage = () => {};\n");
        put_front("conflicts.js", "const setupConflicts = () => {};\n");
        put_front("exit.js", "const setupExit = () => {};\n");
        put_front("updates.js", "const setupUpdates = () => {};\n");
        put_front("general.js", "const setupGeneral = () => {};\n");
        put_front("overview.js", "const setupOverview = () => {};\n");
        put_front("games_page.js", "const setupGamesPage = () => {};\n");
        put_front("game_settings.js", "const setupGameSettings = () => {};\n");
        put_front("roblox.js", "const setupRoblox = () => {};\n");
        put_front("games.js", "const setupGames = () => {};\n");
        put_front("minecraft.js", "const setupMinecraft = () => {};\n");
        put_front("game_batch.js", "const setupGameBatch = () => {};\n");
        put_front("game_guides.js", "const setupGameGuides = () => {};\n");
        put_front("shortcuts_page.js", "const setupShortcutsPage = () => {};\n");
        put_front("display.js", "const setupDisplayPage = () => {};\n");
        put_front("network.js", "const setupNetworkPage = () => {};\n");
        put_front("support_page.js", "const setupSupportPage = () => {};\n");
        put_front("reference.js", "const loadReference = () => {};\n");
        put_front("settings_page.js", "const setupSettingsPage = () => {};\n");
        put_front("diagnostics.js", "const setupDiagnostics = () => {};\n");
        // Line breaks, indentation, a nested object, a fraction and letters outside ASCII show
        // that the file is parsed and written again, not copied as text.
        put_front("locales\\en-US.json", "{\n  \"Início\": \"Home\",\n  \"b\": [1, 2.5],\n  \"a\": {\"x\": \"€\"}\n}\n");
        put_asset("fonts\\inter-ui.woff2", "wOF2inter");
        put_asset("fonts\\sora-ui.woff2", "wOF2sora");
        put_asset("brand\\logo-ui.png", "PNGlogo");
        put_asset("icons\\discord.png", "PNGdiscord");
        put_asset("brand\\discord-community.jpg", "JPGhouse");
        put_asset("icons\\onboarding-alert.png", "PNGalert");
    }
    // The name is added to the folder as it is, so subfolders need a backslash, as in
    // "locales\\en-US.json".
    void put_front(const std::string& name, const std::string& text) {
        p.mem().put_file(std::string(FRONT) + "\\" + name, text);
    }
    void put_asset(const std::string& name, const std::string& bytes) {
        p.mem().put_file(std::string(ASSETS) + "\\" + name, bytes);
    }
    // Made afresh for each build from the fields as they stand, so a test changes css, js,
    // comparison or tutorial first and then calls build().
    PageSources sources() {
        return PageSources{p.fs(), FRONT, ASSETS, overlay, css, js, comparison, tutorial};
    }
    std::string build(const std::optional<std::string>& base = std::nullopt) { return build_html(sources(), base); }

    // The two payloads of the loader, unpacked; the style with its fonts put in, as the loader
    // puts them.
    static std::pair<std::string, std::string> payloads(const std::string& page) {
        // Starts from the style as it travels and repeats the loader's step in C++: each
        // placeholder is replaced by its data address. The result is the style as the browser
        // would apply it.
        const auto [style, script] = packed_payloads(page);
        std::string out = style;
        const Json fonts = loader_fonts(page);
        for (const auto& [place, url] : fonts.items()) {
            // The search goes on one character after the last match. It comes to an end because a
            // data address holds no "-" in its Base64 part and so cannot contain the placeholder
            // again.
            for (auto at = out.find(place); at != std::string::npos; at = out.find(place, at + 1)) {
                out.replace(at, place.size(), url.get<std::string>());
            }
        }
        return {out, script};
    }
    // The payloads as they travel.
    static std::pair<std::string, std::string> packed_payloads(const std::string& page) {
        // Found by hand: a regular expression over a long payload recurses too deep.
        std::vector<std::string> found;
        const std::string open = "unpack(\"";
        for (auto at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
            const auto start = at + open.size();
            // Base64 has no quotation mark, so the next one closes the argument. The text between
            // is decoded and inflated in one go.
            found.push_back(page_encoding::gunzip(unbase64(page.substr(start, page.find('"', start) - start))));
        }
        EXPECT_EQ(found.size(), 2u);
        // ASSERT cannot be used in a function that returns a value. The count is therefore only
        // expected, and an empty pair comes back so that found is not indexed past its end.
        if (found.size() != 2) return {};
        return {found[0], found[1]};
    }
    static Json loader_fonts(const std::string& page) {
        const std::string open = "var FONTS = ";
        const auto at = page.find(open);
        // A loader without the table gives an empty object, which lets payloads() return the style
        // untouched.
        if (at == std::string::npos) return Json::object();
        const auto start = at + open.size();
        // Cut at ";" followed by a line break, since a plain ";" already occurs inside
        // "data:font/woff2;base64,".
        return jsonutil::parse(page.substr(start, page.find(";\n", start) - start));
    }

    MemoryPlatform p;
    // The logo marker within the overlay tells whether the overlay went in before the images were
    // replaced.
    std::string overlay = "<div id=\"overlay-visual-preview\">Prévia do overlay <img src=\"VELQORA_LOGO\"></div>";
    // Both minifiers are empty unless a test sets them, so most builds here go through the
    // fallbacks.
    Minifier css;
    Minifier js;
    std::string comparison;
    std::string tutorial;
};

TEST_F(BuildHtmlTest, ReplacesEveryMarkerInItsOrder) {
    const std::string page = build();
    const std::string inter = "data:font/woff2;base64," + page_encoding::base64("wOF2inter");
    const std::string sora = "data:font/woff2;base64," + page_encoding::base64("wOF2sora");
    const std::string logo = "data:image/png;base64," + page_encoding::base64("PNGlogo");

    // Compares first positions: the earliest "VELQORA_" in the page has to be the loader's own
    // global. A marker left anywhere before the loader would be found sooner.
    EXPECT_EQ(page.find("VELQORA_"), page.find("VELQORA_BOOTSTRAP_PROMISE")) << "no marker is left";
    // The style element holds only the small start style. The real style sheet is in the loader
    // and arrives when it has been unpacked.
    EXPECT_NE(page.find("<style>" + std::string(BOOT_STYLE) + "</style>"), std::string::npos);
    // The overlay preview goes in first, so the image markers inside it are replaced as well.
    EXPECT_NE(page.find("Prévia do overlay <img src=\"" + logo + "\">"), std::string::npos);
    EXPECT_NE(page.find("<link href=\"" + logo + "\">"), std::string::npos) << "every occurrence";
    EXPECT_NE(page.find("<img src=\"data:image/png;base64," + page_encoding::base64("PNGdiscord") + "\">"), std::string::npos);
    EXPECT_NE(page.find("<img src=\"data:image/jpeg;base64," + page_encoding::base64("JPGhouse") + "\">"), std::string::npos);
    EXPECT_NE(page.find("<img src=\"data:image/png;base64," + page_encoding::base64("PNGalert") + "\">"), std::string::npos);
    // The photos are not embedded. The whole src attribute gives way to an identifier, one of
    // those that the image table answers on request, which keeps the first page small.
    for (const char* id : {"profile-valorant", "profile-minecraft", "profile-gta", "compare-fortnite", "compare-valorant"}) {
        EXPECT_NE(page.find(std::string("<img data-ui-image=\"") + id + "\">"), std::string::npos) << id;
    }
    // Outside the style the font markers become the full data addresses directly, with no
    // placeholder, because the loader fills in only the style.
    EXPECT_NE(page.find("data-font=\"" + inter + "|" + sora + "\""), std::string::npos);
    EXPECT_NE(page.find("<video src=\"\" data-fallback=\"\" data-origin=\"\">"), std::string::npos) << "no video";
    EXPECT_NE(page.find("<button aria-disabled=\"true\">Tutorial completo · em breve</button>"), std::string::npos);

    const auto [style, script] = payloads(page);
    EXPECT_EQ(style, "@font-face{src:url(" + inter + ");}@font-face{src:url(" + sora +
                         ");}.menu :focus-visible{outline:2px solid;}");
    // The fonts are compressed already: they travel beside the compressed style, not in it.
    const auto [packed_style, packed_script] = packed_payloads(page);
    // The style before the fonts are put in. Its placeholders must equal the keys of the font
    // table, or the loader would find nothing to replace.
    EXPECT_EQ(packed_style, "@font-face{src:url(velqora-font-inter);}@font-face{src:url(velqora-font-sora);}"
                            ".menu :focus-visible{outline:2px solid;}");
    EXPECT_EQ(loader_fonts(page), Json({{"velqora-font-inter", inter}, {"velqora-font-sora", sora}}));
    // The English texts as compact JSON; the consoles list after them, so a marker inside it stays.
    EXPECT_EQ(script, "const ENGLISH = {\"Início\": \"Home\", \"b\": [1, 2.5], \"a\": {\"x\": \"€\"}};\n"
                      "const CONSOLES = ['PS5']; /* VELQORA_ENGLISH */{}\n\nwindow.ready = 1;\n");
}

TEST_F(BuildHtmlTest, WithoutMinifiersTheFallbacksAreUsedAndSaidSo) {
    LogCapture logs;
    const std::string page = build();
    const auto messages = logs.messages("velqora.web");
    // Asserted, since the next lines index the messages. Their order is that of the build: style,
    // script, then the size of the finished page.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Minificador de CSS indisponível; usando a compactação simples do estilo.");
    EXPECT_EQ(messages[1], "Minificador de JavaScript indisponível; o script entra na compressão sem compactação.");
    // The figure is the length of the returned string, in UTF-8 bytes, so the line describes the
    // page as it was handed over.
    EXPECT_EQ(messages[2], "Interface local preparada: " + std::to_string(page.size()) + " bytes; fotos sob demanda.");

    // Ten characters are just enough for "@font-face". Seeing them in the result shows that the
    // minifier receives the style sheet, and that its answer is used without the fallback running
    // over it.
    css = [](std::string_view s) { return "/*css*/" + std::string(s.substr(0, 10)); };
    js = [](std::string_view) { return std::string("min()"); };
    LogCapture quiet;
    const auto [style, script] = payloads(build());
    EXPECT_EQ(style, "/*css*/@font-face");
    EXPECT_EQ(script, "min()");
    EXPECT_EQ(quiet.messages("velqora.web").size(), 1u) << "only the size line";
}

TEST_F(BuildHtmlTest, VideoGuideAndTutorialMarkers) {
    // The content does not matter, only that the names exist under the assets folder; the build
    // looks them up there to choose the addresses.
    put_asset("videos\\antes-depois.mp4", "mp4");
    put_asset("videos\\antes-depois.webm", "webm");
    put_asset("videos\\guia-curto.mp4", "guide");
    const std::string host = "https://" + std::string(VIDEO_HOST);
    std::string page = build();
    EXPECT_NE(page.find("<video src=\"" + host + "/antes-depois.mp4\" data-fallback=\"" + host +
                        "/antes-depois.webm\" data-origin=\"" + host + "\">"),
              std::string::npos);
    EXPECT_NE(page.find("data-guide=\"" + host + "/guia-curto.mp4\""), std::string::npos);

    // The same files now come from the loopback server: the address carries the token, while the
    // origin is the scheme, host and port alone.
    page = build(BASE);
    EXPECT_NE(page.find("<video src=\"" + BASE + "/antes-depois.mp4\" data-fallback=\"" + BASE +
                        "/antes-depois.webm\" data-origin=\"http://127.0.0.1:4321\">"),
              std::string::npos);
    EXPECT_NE(page.find("data-guide=\"\""), std::string::npos) << "the loopback server serves only the comparison";

    // The ampersand and the quotation marks must be written as entities, or the address would end
    // the src attribute early. The installed webm is no fallback for a configured video, so that
    // attribute is empty.
    comparison = "https://cdn.example.com/v.mp4?a=1&b=\"2\"";
    tutorial = "https://velqora.example/tutorial";
    page = build();
    EXPECT_NE(page.find("<video src=\"https://cdn.example.com/v.mp4?a=1&amp;b=&quot;2&quot;\" data-fallback=\"\" "
                        "data-origin=\"https://cdn.example.com\">"),
              std::string::npos);
    // With a tutorial address the marker for the disabled state becomes nothing, which leaves the
    // blank before ">" in the button.
    EXPECT_NE(page.find("<button >Ver tutorial completo ↗</button>"), std::string::npos);

    // build_html hands the base on to the same check as video_addresses, so a base of the wrong
    // form stops the whole page.
    EXPECT_THROW(build("http://localhost:1/" + TOKEN), RefusalError);
}

TEST_F(BuildHtmlTest, StyleAndScriptAreMeasuredAsUtf16BeforeCompression) {
    struct Case {
        const char* file;
        std::string text;
        bool refused;
    };
    // These are 23 characters. With them the style has 1048575, which would still pass. The
    // marker's 18 characters turn into a data address of 35, so the style counts 1048592
    // characters or 2097184 bytes as UTF-16, and is refused.
    const std::string fonts = "url(VELQORA_INTER_FONT)";
    // The limit itself is already refused: 1048576 characters are 2097152 bytes as UTF-16, and one
    // character less is 2097150. All these texts would shrink to almost nothing under gzip, so a
    // refusal shows that the measure is taken before it. Zero characters count like the others.
    const std::vector<Case> cases = {
        {"style.css", std::string(1048576, 'a'), true},   // 2097152 bytes as UTF-16, half that as UTF-8
        {"style.css", std::string(1048575, 'a'), false},
        {"style.css", std::string(1048575 - 23, 'a') + fonts, true},  // the font counts after its marker
        {"app.js", std::string(1048576, ' '), true},
        {"app.js", std::string(524288, '\0') + std::string(524287, 'x'), false},
    };
    for (const auto& c : cases) {
        // Each case overwrites one file. Without this reset the long style of an earlier case
        // would still be there when the script is tried.
        SetUp();
        put_front(c.file, c.text);
        if (c.refused) {
            try {
                build();
                ADD_FAILURE() << c.file << " " << c.text.size();
            } catch (const RefusalError& e) {
                EXPECT_STREQ(e.what(), "Interface inicial excede o limite de 2 MB do WebView2.");
            }
        } else {
            EXPECT_NO_THROW(build()) << c.file << " " << c.text.size();
        }
    }
}

TEST_F(BuildHtmlTest, TheFinishedPageIsMeasuredInUtf8AndInUtf16) {
    // The smallest text that still lets the build put in its style and loader. What is left of the
    // limit goes to the body of each case.
    const std::string rest = "<style>/* VELQORA_STYLE */</style><script>/* VELQORA_SCRIPT */</script>";
    struct Case {
        const char* name;
        std::string body;
        bool refused;
    };
    // Two measures are needed because neither covers the other. ASCII doubles as UTF-16, so
    // 1048576 letters reach 2097152 bytes. A euro sign takes three bytes in UTF-8 and two in
    // UTF-16: 700000 of them are 2100000 bytes, over the limit, against 1400000.
    const std::vector<Case> cases = {
        {"ASCII: 1 MiB as UTF-8, 2 MiB as UTF-16", std::string(1048576, 'a'), true},
        {"euro signs: under 2 MiB as UTF-16, over as UTF-8", [] {
             std::string s;
             for (int i = 0; i < 700000; ++i) s += "€";
             return s;
         }(), true},
        {"well under", std::string(500000, 'a'), false},
    };
    for (const auto& c : cases) {
        put_front("index.html", c.body + rest);
        if (c.refused) {
            EXPECT_THROW(build(), RefusalError) << c.name;
        } else {
            EXPECT_NO_THROW(build()) << c.name;
        }
    }
}

TEST_F(BuildHtmlTest, AMissingFileIsAFileSystemError) {
    // Files that the build cannot do without. Each is removed alone, so the error can be traced to
    // that one.
    const std::vector<std::string> files = {
        std::string(FRONT) + "\\index.html",          std::string(FRONT) + "\\style.css",
        std::string(FRONT) + "\\app.js",              std::string(FRONT) + "\\consoles.js",
        std::string(FRONT) + "\\protection.js",
        std::string(FRONT) + "\\apply.js",
        std::string(FRONT) + "\\restoration.js",
        std::string(FRONT) + "\\restore_page.js",
        std::string(FRONT) + "\\conflicts.js",
        std::string(FRONT) + "\\exit.js",
        std::string(FRONT) + "\\updates.js",
        std::string(FRONT) + "\\general.js",
        std::string(FRONT) + "\\overview.js",
        std::string(FRONT) + "\\games_page.js",
        std::string(FRONT) + "\\game_settings.js",
        std::string(FRONT) + "\\roblox.js",
        std::string(FRONT) + "\\games.js",
        std::string(FRONT) + "\\minecraft.js",
        std::string(FRONT) + "\\game_batch.js",
        std::string(FRONT) + "\\game_guides.js",
        std::string(FRONT) + "\\shortcuts_page.js",
        std::string(FRONT) + "\\display.js",
        std::string(FRONT) + "\\network.js",
        std::string(FRONT) + "\\support_page.js",
        std::string(FRONT) + "\\reference.js",
        std::string(FRONT) + "\\settings_page.js",
        std::string(FRONT) + "\\diagnostics.js",
        std::string(FRONT) + "\\locales\\en-US.json", std::string(ASSETS) + "\\fonts\\inter-ui.woff2",
        std::string(ASSETS) + "\\fonts\\sora-ui.woff2", std::string(ASSETS) + "\\brand\\logo-ui.png",
        std::string(ASSETS) + "\\icons\\discord.png", std::string(ASSETS) + "\\brand\\discord-community.jpg",
        std::string(ASSETS) + "\\icons\\onboarding-alert.png",
    };
    for (const auto& f : files) {
        // Brings back the file removed in the round before; otherwise the build would go on
        // failing for the earlier file.
        SetUp();
        p.mem().remove_nofollow(f);
        try {
            build();
            ADD_FAILURE() << f;
        } catch (const platform::FsError& e) {
            // The code is checked as well as the type, because other file system errors are of the
            // same class.
            EXPECT_EQ(e.code(), platform::FsErrc::not_found) << f;
        }
    }
    SetUp();
    // A repeated key would leave open which of the two texts counts, so the parser refuses it. It
    // gives InternalError, as the locale belongs to the program.
    put_front("locales\\en-US.json", "{\"a\": 1, \"a\": 2}");
    EXPECT_THROW(build(), InternalError) << "a locale with a repeated key";
    SetUp();
    // C3 opens a two-byte character in UTF-8, and here the second byte is missing.
    put_front("style.css", "a{}\xC3");
    EXPECT_THROW(build(), RefusalError) << "a style sheet that is not UTF-8";
}

TEST(InstalledFrontEnd, AssemblesWithinTheLimitAndKeepsItsMarkersContract) {
    // The front end this tree ships, copied under the same names.
    MemoryPlatform p;
    const std::string root = VELQORA_SOURCE_DIR;
    // The memory file system holds copies of the shipped files under the same names.
    for (const char* f : {"index.html", "style.css", "app.js", "consoles.js", "protection.js", "apply.js", "review_options.js", "windows_choices.js", "restoration.js", "restore_page.js",
                          "conflicts.js", "exit.js", "updates.js", "general.js", "overview.js", "games_page.js", "game_settings.js", "roblox.js", "games.js", "minecraft.js", "game_batch.js", "game_guides.js", "shortcuts_page.js",
                          "display.js", "network.js", "support_page.js", "reference.js", "settings_page.js", "diagnostics.js",
                          "locales/en-US.json"}) {
        // Read through the C library, as the shipped files are on the real disk while the build
        // below sees only the memory file system. Binary mode keeps the line ends as they are.
        std::FILE* in = std::fopen((root + "/frontend/" + f).c_str(), "rb");
        ASSERT_NE(in, nullptr) << f;
        std::string text;
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
        std::fclose(in);
        std::string name = std::string("C:\\I\\frontend\\") + f;
        // The list uses forward slashes for the real path; the copy needs the Windows form, so
        // "locales/en-US.json" turns into "locales\en-US.json".
        std::replace(name.begin(), name.end(), '/', '\\');
        p.mem().put_file(name, text);
    }
    for (const char* f : {"fonts/inter-ui.woff2", "fonts/sora-ui.woff2", "brand/logo-ui.png", "icons/discord.png",
                          "brand/discord-community.jpg", "icons/onboarding-alert.png"}) {
        std::FILE* in = std::fopen((root + "/assets/" + f).c_str(), "rb");
        ASSERT_NE(in, nullptr) << f;
        std::string bytes;
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
        std::fclose(in);
        std::string name = std::string("C:\\I\\assets\\") + f;
        std::replace(name.begin(), name.end(), '/', '\\');
        p.mem().put_file(name, bytes);
    }
    // No minifiers and no overlay are given, so this is the larger page of the fallbacks. No video
    // was copied either: with a base, the address of the mp4 is written without the file being in
    // the assets.
    const std::string page =
        build_html(PageSources{p.fs(), "C:\\I\\frontend", "C:\\I\\assets", "", {}, {}, "", ""}, BASE);
    // Half the limit in UTF-8 bytes is enough for both measures. No character has more UTF-16
    // units than UTF-8 bytes, so doubling the size bounds the other one.
    EXPECT_LT(page.size(), PAGE_LIMIT / 2);
    EXPECT_EQ(page.find("VELQORA_"), page.find("VELQORA_BOOTSTRAP_PROMISE")) << "no marker is left";
    for (const std::string& id : {std::string("id=\"shell\""), std::string("id=\"boot-status\""),
                                  "src=\"" + BASE + "/antes-depois.mp4\""}) {
        EXPECT_NE(page.find(id), std::string::npos) << id;
    }
    // The search begins at the variable's name, so the style and the script are told apart by what
    // the loader calls them and not by which comes first.
    const auto style_at = page.find("unpack(\"", page.find("var styleText"));
    const auto script_at = page.find("unpack(\"", page.find("var scriptText"));
    ASSERT_NE(style_at, std::string::npos);
    ASSERT_NE(script_at, std::string::npos);
    const auto payload = [&](std::size_t at) {
        // The 8 is the length of the text unpack(" before the payload, and the next quotation mark
        // ends it.
        return page_encoding::gunzip(unbase64(page.substr(at + 8, page.find('"', at + 8) - at - 8)));
    };
    const std::string style = payload(style_at);
    const std::string script = payload(script_at);
    // The shipped fonts travel uncompressed beside the style: none of their bytes in the gzip.
    EXPECT_EQ(style.find("data:font/woff2"), std::string::npos);
    EXPECT_NE(style.find("velqora-font-inter"), std::string::npos);
    EXPECT_NE(style.find("velqora-font-sora"), std::string::npos);
    EXPECT_LT(page.size(), 500000u) << "the fonts are no longer Base64 of Base64";
    // Names and events that the page and the program share, each looked for in the unpacked
    // script. The pair "Início" and "Home" shows that the English texts were really put in.
    for (const char* needle : {"velqora", "velqora-background", "velqoraVideoReady", "velqoraVideoFailed",
                               "velqora-video-ready", "velqora-video-error", "VELQORA_CONSOLES", "\"Início\": \"Home\"",
                               "velqora-restoration", "restoration-notice-rows", "velqora-exit-request",
                               "__velqoraExitReady", "check_updates", "download_update"}) {
        EXPECT_NE(script.find(needle), std::string::npos) << needle;
    }
}

// ---- the closing during a Windows shutdown ----

struct Recorder {
    // Guards events, which the window's loop and the role's other threads write to. The order in
    // the list is the order in which the calls came to hold this lock.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        cv.notify_all();
    }
    // Waits up to twenty seconds and returns false when the time is up. The condition runs with
    // the mutex held, so it must read the list it is given: a call to snapshot() or count() from
    // inside would wait for the same lock forever.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&]() { return done(events); });
    }
    // A copy taken under the lock, so a test can search it while other threads go on recording.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::size_t count(const std::string& e) {
        auto s = snapshot();
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), e));
    }
};

// Notes each call in the shared recorder and answers from its flags. Fields read by one thread
// while another writes them are atomic.
class FakeBridge : public WindowBridge {
public:
    explicit FakeBridge(Recorder& r) : rec(r) {}
    Json call(const std::string& name, const Json&) override {
        rec.add("call " + name);
        return Json{{"ok", true}, {"data", true}};
    }
    void attach_window(Window&) override { rec.add("attach window"); }
    void detach_window() override { rec.add("detach window"); }
    bool can_close() override {
        rec.add("can close");
        return close_answer;
    }
    // The value is stored before the event is recorded, so whoever waits for the event already
    // sees the new state.
    void set_visible(bool v) override {
        visible_ = v;
        rec.add(std::string("visible ") + (v ? "true" : "false"));
    }
    bool visible() const override { return visible_.load(); }
    void set_system_shutdown(bool on) override { rec.add(std::string("system shutdown ") + (on ? "on" : "off")); }
    void clear_restart_request() override { rec.add("clear restart"); }
    void start_background_monitor() override { rec.add("start monitor"); }
    void stop_background_monitor() override {
        stopped = true;
        rec.add("stop monitor");
    }
    bool monitor_stopped() override { return stopped.load(); }
    void attach_tray(std::shared_ptr<BridgeTray> t) override {
        rec.add("attach tray");
        kept_tray = std::move(t);
    }
    // Recorded only if a tray was handed over. Runs without one therefore show no "detach tray" in
    // their exact lists of events.
    void detach_tray() override {
        if (kept_tray) rec.add("detach tray");
        kept_tray.reset();
    }

    Recorder& rec;
    std::shared_ptr<BridgeTray> kept_tray;
    bool close_answer = true;
    std::atomic<bool> visible_{true};
    std::atomic<bool> stopped{false};
};

class FakeSession : public WatchSession {
public:
    explicit FakeSession(Recorder& r) : rec(r) {}
    // The beginning is noted before anything can fail, so a test can tell a session that failed
    // from one that was never started. With until_stopped the call blocks on the token for at most
    // twenty seconds and notes its end only when the stop arrives.
    void begin(const CancelToken& stop) override {
        rec.add("session begin");
        if (begin_fails) throw AdjustmentError("Registro da sessão inválido.");
        // A step in progress that ends when the program is asked to end.
        if (until_stopped && stop.wait(20.0)) rec.add("session begin stopped");
    }
    void finish() override { rec.add("session finish"); }
    void shutdown(bool system) override { rec.add(std::string("session shutdown ") + (system ? "system" : "user")); }
    void resume() override { rec.add("session resume"); }
    Recorder& rec;
    bool begin_fails = false;
    bool until_stopped = false;
};

TEST(SessionClosingHandler, AnOrdinaryCloseOnlyCallsTheOwnHandler) {
    Recorder rec;
    FakeBridge bridge(rec);
    FakeSession session(rec);
    // The handler gets the page's own closing answer and the call that cancels the resume tasks.
    // Both write to the recorder, which puts them in one order with the bridge and the session.
    auto handler = session_closing_handler(bridge, &session, [&]() {
        rec.add("own handler");
        return true;
    }, [&]() { rec.add("cancel resume tasks"); });
    EXPECT_TRUE(handler(false));
    // Without a Windows shutdown neither the session nor the bridge is told anything, so the own
    // handler is the only entry.
    EXPECT_EQ(rec.snapshot(), std::vector<std::string>{"own handler"});
}

TEST(SessionClosingHandler, AWindowsShutdownTellsTheWatcherAndClosesAtOnce) {
    Recorder rec;
    FakeBridge bridge(rec);
    FakeSession session(rec);
    auto handler = session_closing_handler(bridge, &session, [&]() {
        rec.add("own handler");
        return true;
    }, [&]() { rec.add("cancel resume tasks"); });
    EXPECT_TRUE(handler(true));
    // The session comes first, while there is still time to write its record. The mark on the
    // bridge is set just around the own handler, so that it can answer differently during a
    // shutdown.
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"session shutdown system", "system shutdown on", "own handler",
                                                        "system shutdown off"}));
}

TEST(SessionClosingHandler, AShutdownCalledOffLeavesTheProgramRunningAsBefore) {
    Recorder rec;
    FakeBridge bridge(rec);
    FakeSession session(rec);
    LogCapture logs;
    auto handler = session_closing_handler(bridge, &session, [&]() {
        rec.add("own handler");
        // A refusal to close means that the shutdown does not go on, and what was prepared for it
        // must be taken back.
        return false;
    }, [&]() {
        rec.add("cancel resume tasks");
        // Cancelling the tasks fails here on purpose. The error is logged by its type alone, and
        // the session must still resume after it.
        throw std::runtime_error("schtasks");
    });
    EXPECT_FALSE(handler(true));
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"session shutdown system", "system shutdown on", "own handler",
                                                        "system shutdown off", "clear restart", "cancel resume tasks",
                                                        "session resume"}));
    EXPECT_EQ(logs.messages("velqora.web"), std::vector<std::string>{"Retomada do reinício cancelado: runtime_error"});

    // An own handler that fails still clears the mark.
    rec.events.clear();
    // No session and no cancel call are given, so both must be optional. The exception goes on to
    // the caller, and nothing of the called-off path runs: the list has no "clear restart".
    auto failing = session_closing_handler(bridge, nullptr, []() -> bool { throw std::runtime_error("x"); }, {});
    EXPECT_THROW(failing(true), std::runtime_error);
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"system shutdown on", "system shutdown off"}));
}

// ---- run ----

class FakeWindow : public Window, public platform::HostWindow {
public:
    explicit FakeWindow(Recorder& r) : rec(r) {}
    // One object plays both the window and its host, so the calls to either land in the same
    // recorder.
    platform::HostWindow& host() override { return *this; }
    bool native() const override { return false; }
    bool post(std::function<void()>) override { return false; }
    bool minimised() override { return false; }
    void set_memory_target_low() override {}
    void begin_caption_drag() override {}
    bool clear_region() override { return false; }
    void set_square_corners() override {}
    void forget_region() override {}
    void set_form_background(platform::Rgb) override {}
    void set_view_background(platform::Rgb) override {}
    void set_no_border() override {}
    std::uint32_t real_build() override { return 0; }

    // Plays the life of a window: prepared, shown, then the test's own steps. The callbacks run on
    // the calling thread in that order, and an exception from loop leaves run_loop as a real
    // failure would.
    void run_loop() override {
        rec.add("loop");
        if (on_before_show) on_before_show();
        if (on_shown) on_shown();
        // What the page asks waits for the start-up's helpers; so does this stand-in.
        if (gate && wait_for_helpers) (void)gate->admit(20.0);
        if (loop) loop(*this);
    }
    void destroy() override { rec.add("destroy"); }
    void request_close() override {}
    void show() override {}
    void hide() override { rec.add("window hide"); }
    bool minimise() override { return false; }
    Reopened reopen() override {
        rec.add("reopen");
        return reopen_how.load();
    }
    // The detail is written as JSON into the event, so tests can look for a line such as "dispatch
    // velqora-background true".
    bool dispatch(const std::string& name, const Json& detail) override {
        rec.add("dispatch " + name + " " + detail.dump());
        return true;
    }
    Json evaluate(const std::string&, double) override { return nullptr; }

    Recorder& rec;
    std::function<void(FakeWindow&)> loop;
    const StartGate* gate = nullptr;
    bool wait_for_helpers = true;
    // Atomic, because the test changes it in the loop while another thread answers the requests of
    // a second start.
    std::atomic<Reopened> reopen_how{Reopened::window};
};

// A second start's requests, delivered when the test asks; the answers kept.
class FakeShowRequests : public ShowRequests {
public:
    // The given time is ignored: the call sleeps until a request or the wake. Pending requests go
    // first, even after the wake; false means that none is left and the role is ending.
    bool wait(double) override {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&]() { return pending_ > 0 || woken_; });
        if (pending_ == 0) return false;
        --pending_;
        return true;
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        cv_.notify_all();
    }
    void answer(Reopened how) override {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(how);
        cv_.notify_all();
    }
    void ask() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pending_;
        cv_.notify_all();
    }
    // Returns what has arrived after at most thirty seconds. On a timeout the list is shorter than
    // asked for, and the comparison in the test shows it.
    std::vector<Reopened> answers_after(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&]() { return answers_.size() >= count; });
        return answers_;
    }
    bool woken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return woken_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int pending_ = 0;
    bool woken_ = false;
    std::vector<Reopened> answers_;
};

class FakeTray : public TrayIcon {
public:
    explicit FakeTray(Recorder& r) : rec(r) {}
    void start() override { rec.add("tray start"); }
    void stop() override { rec.add("tray stop"); }
    // Readiness is counted in polls, not in time: with 3 the tray is ready after the third poll,
    // and a negative value means never.
    bool ready() const override { return ready_after >= 0 && polls.load() >= ready_after; }
    void hide() override { rec.add("tray hide"); }
    std::shared_ptr<BridgeTray> bridge_side() override { return side; }

    class Side final : public BridgeTray {
    public:
        bool ready() const override { return true; }
        void hide() override {}
        bool balloon(const std::string&, const std::string&) override { return true; }
    };
    Recorder& rec;
    std::shared_ptr<BridgeTray> side;  // none unless a test gives one
    int ready_after = -1;  // never
    std::atomic<int> polls{0};
};

class FakeMutexes : public platform::Mutexes {
public:
    struct Held : platform::NamedMutex {
        explicit Held(Recorder& r) : rec(r) {}
        // The mutex is released by destroying its handle, so this destructor marks the exact place
        // of the release among the other events.
        ~Held() override { rec.add("instance released"); }
        Recorder& rec;
    };
    explicit FakeMutexes(Recorder& r) : rec(r) {}
    platform::MutexOpen create(const std::string&) override {
        platform::MutexOpen o;
        o.handle = std::make_unique<Held>(rec);
        return o;
    }
    Recorder& rec;
};

class RunTest : public ::testing::Test {
protected:
    // Every hook of the context is replaced by one that notes its call. The hooks read the
    // fixture's flags when they are called, so a test sets them before run_window().
    RunTest() : ctx(p, p.env(), "C:\\Dados", [this](const std::string& s) { rec.add("out " + s); }) {
        ctx.is_admin = [this]() { return admin; };
        ctx.make_bridge = [this](SettingsStore&) {
            rec.add("bridge");
            auto b = std::make_unique<FakeBridge>(rec);
            b->close_answer = close_answer;
            // Only for looking at: run() owns the bridge from here on. After the run the pointer
            // may be compared, but not followed.
            bridge = b.get();
            return b;
        };
        ctx.make_watch_session = [this](WindowBridge&) {
            rec.add("session");
            auto made = std::make_unique<FakeSession>(rec);
            made->begin_fails = begin_fails;
            made->until_stopped = begin_until_stopped;
            return made;
        };
        ctx.start_video = [this](std::string& base) -> std::shared_ptr<void> {
            // Fails before the event and before base is set, so a run without the server shows
            // neither a start nor a close.
            if (video_fails) throw std::runtime_error("bind");
            rec.add("video start");
            base = BASE;
            Recorder* r = &rec;
            // The deleter notes the close. It runs when the last owner lets go, so the event tells
            // when run() gives up the server and not just when it means to. The number behind the
            // pointer has no use of its own.
            return std::shared_ptr<void>(new int(0), [r](void* v) {
                r->add("video close");
                delete static_cast<int*>(v);
            });
        };
        ctx.build_page = [this](const std::optional<std::string>& base) {
            rec.add("page " + (base ? *base : std::string("(no base)")));
            if (page_fails) throw RefusalError(std::string(PAGE_TOO_LARGE));
            return std::string("<html></html>");
        };
        ctx.make_window = [this](const WindowSpec& s) {
            // Kept for the tests, which reach the page, the gate and the bridge through it in the
            // same way as the real window.
            spec = s;
            rec.add("window");
            auto w = std::make_unique<FakeWindow>(rec);
            w->loop = loop;
            w->gate = s.gate;
            w->wait_for_helpers = wait_for_helpers;
            return w;
        };
        ctx.make_tray = [this](Window&, WindowBridge&) {
            rec.add("tray");
            auto t = std::make_unique<FakeTray>(rec);
            t->ready_after = tray_ready_after;
            tray = t.get();
            return t;
        };
        ctx.screen = []() { return Screen{1920, 1080}; };
        // No time passes: a poll only raises the counters. The event comes last, since its
        // notification makes waiting tests look at sleeps again. The hook needs the tray, so it
        // may run only after make_tray.
        ctx.sleep = [this](double s) {
            EXPECT_DOUBLE_EQ(s, 0.1);
            ++tray->polls;
            ++sleeps;
            rec.add("poll");
        };
    }

    int run_window(bool background = false) {
        SettingsStore settings(p, "C:\\Dados\\settings.json");
        // The release is handed over as a call. For a fixture that never acquired the instance, no
        // "instance released" is recorded.
        return run(ctx, settings, [this]() { instance.release(); }, background);
    }

    MemoryPlatform p;
    // Stands before everything that records, because members are destroyed in reverse order and a
    // handle still held writes its last event here.
    Recorder rec;
    RunContext ctx;
    FakeMutexes mutexes{rec};
    SingleInstance instance{mutexes};
    bool admin = true;
    bool close_answer = true;
    bool video_fails = false;
    bool page_fails = false;
    bool begin_fails = false;
    bool begin_until_stopped = false;
    bool wait_for_helpers = true;
    int tray_ready_after = -1;
    std::atomic<int> sleeps{0};
    std::function<void(FakeWindow&)> loop;
    WindowSpec spec;
    FakeBridge* bridge = nullptr;
    FakeTray* tray = nullptr;
};

TEST_F(RunTest, RefusesToStartWithoutAdministratorRights) {
    admin = false;
    try {
        run_window();
        ADD_FAILURE() << "not elevated";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Abra o Velqora como administrador pelo iniciar.bat.");
    }
    // The rights are checked before any part is made, so there is nothing to shut down after the
    // refusal.
    EXPECT_TRUE(rec.snapshot().empty()) << "nothing was built";
}

TEST_F(RunTest, BuildsRunsAndShutsDownInItsFixedOrder) {
    // Takes the instance first, as the program does, so that its release has a place in the order
    // checked below.
    ASSERT_TRUE(instance.acquire());
    LogCapture logs;
    WindowBridge* reached = nullptr;
    loop = [&](FakeWindow& w) {
        reached = spec.bridge ? spec.bridge() : nullptr;
        EXPECT_TRUE(w.on_closing());
        rec.add("loop ends");
    };
    EXPECT_EQ(run_window(), 0);
    // The page is built on its own thread once the window exists, and before any helper runs.
    std::vector<std::string> events = rec.snapshot();
    // Gives the position of the first such event, or the size of the list if there is none. It
    // refers to events itself, so it stays right after the erasing below.
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("window"), at("page " + BASE));
    EXPECT_LT(at("page " + BASE), at("session begin"));
    // The page and the bridge are made on threads of their own, and their places vary between
    // runs. Their order is checked by pairs; then they are taken out, so that the rest can be
    // compared exactly.
    events.erase(events.begin() + at("page " + BASE));
    // The bridge is built on its own thread beside the video server and the window; what needs
    // it follows the window's showing (the fake's loop stands for the launch address).
    EXPECT_LT(at("bridge"), at("session"));
    events.erase(events.begin() + at("bridge"));
    EXPECT_EQ(events, (std::vector<std::string>{"video start", "window", "loop", "session", "attach window", "tray",
                                                "tray start", "start monitor", "session begin", "can close",
                                                "loop ends", "video close", "session finish", "stop monitor",
                                                "tray stop", "instance released", "detach window"}));
    EXPECT_EQ(spec.page.get(), "<html></html>");
    // The base without its token, which is the origin the window has to allow for the video.
    EXPECT_EQ(spec.video_origin, std::optional<std::string>("http://127.0.0.1:4321"));
    EXPECT_EQ(spec.geometry.width, 1440);
    EXPECT_EQ(spec.geometry.height, 900);
    EXPECT_EQ(spec.geometry.x, 240);
    EXPECT_EQ(reached, bridge) << "the page's requests reach the bridge";
    EXPECT_FALSE(instance.held());
    const auto messages = logs.messages("velqora.web");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "A interface principal terminou. Iniciando encerramento dos serviços; verifique mensagens "
                        "anteriores em caso de saída inesperada."),
              messages.end());
}

// A second start of the program asks for the window: the window opens afresh each time and the
// asking start hears how; the wait ends with the window role.
TEST_F(RunTest, ASecondStartsRequestOpensTheWindowAgainAndIsAnswered) {
    LogCapture logs;
    FakeShowRequests requests;
    // Only the address is given to the context, so requests has to live until run_window()
    // returns.
    ctx.show_requests = &requests;
    std::vector<Reopened> answers;
    // Each request waits for its answer before reopen_how changes. Otherwise the value for the
    // next request could already be used for this one.
    loop = [&](FakeWindow& w) {
        requests.ask();
        answers = requests.answers_after(1);
        w.reopen_how = Reopened::address;
        requests.ask();
        answers = requests.answers_after(2);
        w.reopen_how = Reopened::failed;
        requests.ask();
        answers = requests.answers_after(3);
    };
    EXPECT_EQ(run_window(), 0);
    EXPECT_EQ(answers, (std::vector<Reopened>{Reopened::window, Reopened::address, Reopened::failed}));
    const auto events = rec.snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "reopen"), 3);
    // The waiting thread has no time limit in this fake, so a role that forgot the wake would
    // never end.
    EXPECT_TRUE(requests.woken()) << "the role's end ends the wait";
    const auto messages = logs.messages("velqora.web");
    for (const char* line : {"Outra inicialização pediu a janela: janela aberta de novo.",
                             "Outra inicialização pediu a janela: novo endereço de abertura mostrado.",
                             "Outra inicialização pediu a janela: janela não aberta."}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
}

TEST_F(RunTest, TheTrayIsHandedToTheBridgeAndTakenBackAfterItStopped) {
    auto side = std::make_shared<FakeTray::Side>();
    // Replaces the fixture's hook to give the tray a side for the bridge. The fake has none
    // otherwise, and then nothing is attached.
    ctx.make_tray = [this, side](Window&, WindowBridge&) {
        rec.add("tray");
        auto t = std::make_unique<FakeTray>(rec);
        t->side = side;
        tray = t.get();
        return t;
    };
    std::shared_ptr<BridgeTray> during;
    loop = [&](FakeWindow&) { during = bridge->kept_tray; };
    EXPECT_EQ(run_window(), 0);
    EXPECT_EQ(during, side) << "the bridge holds it while the window runs";
    const auto events = rec.snapshot();
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("tray"), at("attach tray"));
    // Attached before the start, so the bridge already has the tray when it begins to work, and
    // detached only once the tray has stopped.
    EXPECT_LT(at("attach tray"), at("tray start"));
    EXPECT_LT(at("tray stop"), at("detach tray"));
    // An event that is missing has the size of the list as its position, so this line shows that
    // the detaching took place.
    EXPECT_LT(at("detach tray"), static_cast<std::ptrdiff_t>(events.size()));
}

TEST_F(RunTest, AWindowThatCannotStartEndsWithOneAfterTheSameShutdown) {
    LogCapture logs;
    // The failure of the window's loop is answered by the exit code 1 and does not leave run() as
    // an exception.
    loop = [](FakeWindow&) { throw std::runtime_error("no browser"); };
    ctx.error_box = [this](const std::string& title, const std::string& text) { rec.add("box " + title + ": " + text); };
    EXPECT_EQ(run_window(), 1);
    const auto events = rec.snapshot();
    // The plain box where the host has boxes (Windows), before the text on standard output.
    const auto box = std::find(events.begin(), events.end(), "box Velqora: " + std::string(WEB_FAILED_BOX));
    EXPECT_EQ(box != events.end(), entry_os::has_message_boxes());
    EXPECT_TRUE(default_context(p, p.env(), "C:\\Dados", nullptr).error_box) << "the real window role has its box";
    // The last six events: the message on standard output, then the usual shutdown. The instance
    // was not acquired in this test, so its release is not among them.
    const std::vector<std::string> tail(events.end() - 6, events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"out " + std::string(WEB_FAILED_OUT) + "\n", "video close", "session finish",
                                              "stop monitor", "tray stop", "detach window"}));
    const auto messages = logs.messages("velqora.web");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Interface web não iniciou: runtime_error"), messages.end());
}

TEST_F(RunTest, WithoutTheVideoServerThePageHasNoBaseAndThePageHearsOfIt) {
    video_fails = true;
    LogCapture logs;
    // The page can hear of the missing video only once it is loaded, so the event is sent from
    // this callback.
    loop = [](FakeWindow& w) { w.on_loaded(); };
    EXPECT_EQ(run_window(), 0);
    const auto events = rec.snapshot();
    EXPECT_NE(std::find(events.begin(), events.end(), "page (no base)"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "dispatch velqora-video-error true"), events.end());
    EXPECT_EQ(std::count(events.begin(), events.end(), "video close"), 0);
    EXPECT_FALSE(spec.video_origin);
    const auto messages = logs.messages("velqora.web");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Vídeo local indisponível: runtime_error"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "WebView: navegação local concluída; aguardando bootstrap JS."),
              messages.end());
}

TEST_F(RunTest, APageThatCannotBeBuiltIsAStartUpErrorBeforeAnyHelperRan) {
    page_fails = true;
    std::atomic<bool> helped{false};
    ctx.startup_helpers = [&]() { helped = true; };
    std::optional<Json> answer;
    // The gate is already refused when this is asked, because the page's failure decides it. The
    // answer comes without the full wait.
    loop = [&](FakeWindow&) { answer = spec.gate->admit(20.0); };
    EXPECT_THROW(run_window(), RefusalError);
    const auto events = rec.snapshot();
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("page " + BASE), at("destroy")) << "the window closes";
    EXPECT_LT(at("destroy"), at("video close"));
    EXPECT_EQ(std::count(events.begin(), events.end(), "session begin"), 0);
    EXPECT_FALSE(helped);
    ASSERT_TRUE(answer.has_value()) << "the page's requests are refused";
    EXPECT_EQ((*answer)["error"], std::string(STARTUP_PENDING));
    // The failure is stored with the page, so asking for it again after the run throws the same
    // error once more.
    EXPECT_THROW((void)spec.page.get(), RefusalError) << "whoever shows the page hears of its failure";
}

// The bridge is built beside the window: one that cannot be built closes the shown window and
// fails the start-up as before, with no helper run and nothing of the bridge's to undo.
TEST_F(RunTest, ABridgeThatCannotBeBuiltClosesTheWindowAndFailsTheStartUpBeforeAnyHelperRan) {
    ctx.make_bridge = [this](SettingsStore&) -> std::unique_ptr<WindowBridge> {
        rec.add("bridge");
        throw RefusalError("ponte indisponível");
    };
    std::atomic<bool> helped{false};
    ctx.startup_helpers = [&]() { helped = true; };
    std::optional<Json> answer;
    WindowBridge* reached = nullptr;
    loop = [&](FakeWindow&) {
        answer = spec.gate->admit(20.0);
        // With no bridge made, the call gives null instead of waiting for one, and a request of
        // the page has nothing to reach.
        reached = spec.bridge();
    };
    try {
        run_window();
        ADD_FAILURE() << "the start-up fails";
    } catch (const RefusalError& e) {
        EXPECT_STREQ(e.what(), "ponte indisponível");
    }
    const auto events = rec.snapshot();
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("loop"), at("destroy")) << "the window had shown";
    EXPECT_LT(at("destroy"), at("video close"));
    // All these need the bridge or come after it. Their absence shows that the shutdown undoes
    // only what was really started.
    for (const char* never : {"session", "attach window", "tray", "start monitor", "session begin", "stop monitor",
                              "detach window"}) {
        EXPECT_EQ(std::count(events.begin(), events.end(), never), 0) << never;
    }
    EXPECT_FALSE(helped);
    ASSERT_TRUE(answer.has_value()) << "the page's requests are refused";
    EXPECT_EQ((*answer)["error"], std::string(STARTUP_PENDING));
    EXPECT_EQ(reached, nullptr);
}

// The helpers run once the window has shown, on their own thread: the reopening's clean-up, then
// the session; the page's requests wait at the gate until both are through.
TEST_F(RunTest, PageRequestsWaitForTheStartUpHelpersWhichRunOnceTheWindowShows) {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    ctx.startup_helpers = [&]() {
        rec.add("startup helpers");
        std::unique_lock<std::mutex> lock(mutex);
        // Holds the first helper until the test lets it go. The time limit keeps a failed test
        // from hanging.
        cv.wait_for(lock, std::chrono::seconds(20), [&]() { return released; });
    };
    // The fake window would otherwise wait at the gate before its loop, while the helper waits for
    // that very loop to release it.
    wait_for_helpers = false;
    std::optional<Json> early, late;
    loop = [&](FakeWindow&) {
        // Waits until the helper is running, so that the early request surely falls in the middle
        // of the start-up. A failing ASSERT leaves only this lambda, and run() still goes through
        // its shutdown.
        ASSERT_TRUE(rec.wait_for([](const auto& e) { return std::count(e.begin(), e.end(), "startup helpers") == 1; }));
        // Zero seconds means no waiting: the request gets the pending answer at once. An empty
        // optional, as for the later one, means that it may go ahead.
        early = spec.gate->admit(0.0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cv.notify_all();
        late = spec.gate->admit(20.0);
    };
    EXPECT_EQ(run_window(), 0);
    ASSERT_TRUE(early.has_value()) << "a request before the watcher's start does not go ahead";
    EXPECT_EQ((*early)["ok"], false);
    EXPECT_EQ((*early)["error"], std::string(STARTUP_PENDING));
    EXPECT_FALSE(late.has_value()) << "once the session began, requests pass";
    const auto events = rec.snapshot();
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("loop"), at("startup helpers")) << "the window shows before any helper";
    EXPECT_LT(at("startup helpers"), at("session begin"));
    EXPECT_LT(at("session begin"), at("session finish"));
}

// The terminal's stop request while the start-up runs: the step in progress ends, no further
// one begins, the page's requests are refused and the program ends as Windows ends a session.
TEST_F(RunTest, AStopRequestDuringTheStartUpEndsItsStepInProgressAndClosesAsASessionEnd) {
    begin_until_stopped = true;
    wait_for_helpers = false;
    std::optional<Json> after;
    bool closed = false;
    loop = [&](FakeWindow& w) {
        // The stop has to come while the session is beginning. Sent earlier, it might keep that
        // step from starting at all.
        ASSERT_TRUE(rec.wait_for([](const auto& e) { return std::count(e.begin(), e.end(), "session begin") == 1; }));
        // Ends the running step through its token and returns only after the session has been told
        // of the system's shutdown.
        closed = w.on_session_end();
        after = spec.gate->admit(0.0);
    };
    EXPECT_EQ(run_window(), 0);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(after.has_value()) << "nothing goes ahead once the start-up was cut short";
    EXPECT_EQ((*after)["error"], std::string(STARTUP_PENDING));
    const auto events = rec.snapshot();
    const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    // The session would otherwise write its closing record while its beginning is still at work on
    // the same one.
    EXPECT_LT(at("session begin stopped"), at("session shutdown system")) << "the record waits for the step";
    EXPECT_LT(at("session shutdown system"), at("session finish"));
}

TEST_F(RunTest, ASessionThatCannotBeginClosesTheWindowRefusesRequestsAndFailsTheStartUp) {
    begin_fails = true;
    std::optional<Json> answer;
    loop = [&](FakeWindow&) { answer = spec.gate->admit(20.0); };
    EXPECT_THROW(run_window(), AdjustmentError);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["error"], std::string(STARTUP_PENDING));
    const auto events = rec.snapshot();
    EXPECT_NE(std::find(events.begin(), events.end(), "destroy"), events.end());
    // Even a session that failed to begin is finished, as it may have got part of the way.
    EXPECT_NE(std::find(events.begin(), events.end(), "session finish"), events.end()) << "the same shutdown";
}

TEST_F(RunTest, MinimisingAndRestoringReachThePageAsTheBackgroundEvent) {
    LogCapture logs;
    loop = [this](FakeWindow& w) {
        w.on_minimised();
        // The event is sent from another thread. Waiting for it before the restore keeps the two
        // changes apart; sent quickly, the first could be replaced by the second, as the next test
        // allows.
        ASSERT_TRUE(rec.wait_for([](const auto& e) {
            return std::count(e.begin(), e.end(), "dispatch velqora-background true") == 1;
        }));
        w.on_restored();
        ASSERT_TRUE(rec.wait_for([](const auto& e) {
            return std::count(e.begin(), e.end(), "dispatch velqora-background false") == 1;
        }));
    };
    EXPECT_EQ(run_window(), 0);
    EXPECT_EQ(rec.count("visible false"), 1u);
    EXPECT_EQ(rec.count("visible true"), 1u);
    int memory = 0;
    for (const auto& l : logs.lines()) {
        if (l.logger == "velqora.web.memory") ++memory;
    }
    // One line from the minimising and one from the restoring, both under the logger for memory.
    EXPECT_EQ(memory, 2) << "each change asks for the light memory profile";
}

TEST_F(RunTest, QuickVisibilityChangesEndWithTheLatestState) {
    loop = [this](FakeWindow& w) {
        // How many events come through is left open, since a sender may skip states that are
        // already out of date. What counts is that the last one agrees with the window.
        for (int i = 0; i < 20; ++i) {
            w.on_minimised();
            w.on_restored();
        }
        // The last sender ends with the current state, which is "visible".
        ASSERT_TRUE(rec.wait_for([](const auto& e) {
            const auto last = std::find_if(e.rbegin(), e.rend(), [](const std::string& x) {
                return x.rfind("dispatch velqora-background", 0) == 0;
            });
            return last != e.rend() && *last == "dispatch velqora-background false";
        }));
    };
    EXPECT_EQ(run_window(), 0);
    const auto events = rec.snapshot();
    // Looked at once more after the run, when no sender is left that could add a late "true".
    const auto last = std::find_if(events.rbegin(), events.rend(), [](const std::string& x) {
        return x.rfind("dispatch velqora-background", 0) == 0;
    });
    ASSERT_NE(last, events.rend());
    EXPECT_EQ(*last, "dispatch velqora-background false");
}

TEST_F(RunTest, TheStartUpWatchComplainsOnlyWhenThePageNeverLoaded) {
    // Ten milliseconds stand in for the real time; the message keeps its fixed text and still
    // speaks of 20 seconds.
    ctx.startup_watch_s = 0.01;
    LogCapture logs;
    const std::string complaint = "WebView não concluiu navegação em 20 segundos.";
    loop = [&](FakeWindow&) {
        // Looks about once a millisecond and returns as soon as the message is there. The bound of
        // 20000 rounds ends a run in which it never comes.
        for (int i = 0; i < 20000; ++i) {
            const auto m = logs.messages("velqora.web");
            if (std::find(m.begin(), m.end(), complaint) != m.end()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no complaint";
    };
    EXPECT_EQ(run_window(), 0);

    // Loaded in time, or released by the shutdown: no complaint.
    ctx.startup_watch_s = 3600;
    LogCapture quiet;
    loop = [](FakeWindow& w) { w.on_loaded(); };
    EXPECT_EQ(run_window(), 0);
    loop = nullptr;
    EXPECT_EQ(run_window(), 0);
    const auto m = quiet.messages("velqora.web");
    EXPECT_EQ(std::find(m.begin(), m.end(), complaint), m.end());
}

TEST_F(RunTest, ABackgroundStartHidesIntoTheTrayOnceItIsReady) {
    tray_ready_after = 3;  // ready after 0.3 s of polls
    LogCapture logs;
    loop = [this](FakeWindow& w) {
        w.on_loaded();
        w.on_loaded();  // a reload starts no second look
        ASSERT_TRUE(rec.wait_for([](const auto& e) { return std::count(e.begin(), e.end(), "tray hide") == 1; }));
    };
    EXPECT_EQ(run_window(true), 0);
    // Three polls make the fake tray ready, and the second load adds none: a second look would
    // have raised the count or hidden the window twice.
    EXPECT_EQ(sleeps.load(), 3);
    EXPECT_EQ(rec.count("tray hide"), 1u);
    for (const auto& l : logs.lines()) EXPECT_NE(l.level, spdlog::level::warn) << l.message;
}

TEST_F(RunTest, ABackgroundStartWithoutATrayKeepsTheWindowAndSaysSoOnce) {
    LogCapture logs;
    loop = [this](FakeWindow& w) {
        w.on_loaded();
        // Fifty polls of 0.1 s are the five seconds that the start gives the tray. Waiting for the
        // count keeps the loop from ending before the search gives up.
        ASSERT_TRUE(rec.wait_for([this](const auto&) { return sleeps.load() == 50; }));
    };
    EXPECT_EQ(run_window(true), 0);
    EXPECT_EQ(rec.count("tray hide"), 0u);
    int warnings = 0;
    for (const auto& l : logs.lines()) {
        if (l.level == spdlog::level::warn) {
            ++warnings;
            EXPECT_EQ(l.message, "Inicialização em segundo plano: bandeja indisponível; janela mantida visível.");
        }
    }
    // Giving up is reported once, not with each poll, and the window stays as it is.
    EXPECT_EQ(warnings, 1);

    // A plain start never looks for the tray.
    sleeps = 0;
    // The page loads just as before, so the missing background start is the only reason for there
    // being no polls.
    loop = [](FakeWindow& w) { w.on_loaded(); };
    EXPECT_EQ(run_window(false), 0);
    EXPECT_EQ(sleeps.load(), 0);
}

TEST_F(RunTest, ClosingAsksTheBridge) {
    close_answer = false;
    // The bridge's refusal reaches the window as false. The fake's loop ends nevertheless, so the
    // run still finishes with 0.
    loop = [](FakeWindow& w) { EXPECT_FALSE(w.on_closing()); };
    EXPECT_EQ(run_window(), 0);
    EXPECT_EQ(rec.count("can close"), 1u);
}

}  // namespace
}  // namespace velqora::web_app
