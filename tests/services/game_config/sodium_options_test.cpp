// The Sodium options adapter on the simulated drive: the JAR reader and the mod inventory at
// each of their bounds (held against Python's zipfile), the settings file's strict read and its
// rewrite (golden bytes, and Python's json.dumps on a table of tricky values), the analysis and
// the apply behind the one-object journal, restoration option by option with its conflicts, the
// journal faults that block it, and every crash point of an apply and a restoration.
#include "velqora/services/game_config/sodium_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash_sweep.hpp"
#include "jar_files.hpp"
#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/base64.hpp"
#include "velqora/base/zip_archive.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::services::sodium_options {
namespace {

namespace fsys = std::filesystem;
namespace jars = velqora::testing::jars;
using settings_files::fixture;
using settings_files::refusal;

// These are paths inside the simulated Windows machine, so they have to go through host_path
// before any std::filesystem call. The adapter is handed just ROOT and JOURNAL and finds the mods
// folder and the settings file by itself, so MODS and SETTINGS must stay under ROOT in the layout
// it looks for.
constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* JOURNAL = "C:\\ProgramData\\Velqora\\sodium_options.json";
constexpr const char* ROOT = "C:\\Games\\MC";
constexpr const char* MODS = "C:\\Games\\MC\\mods";
constexpr const char* SETTINGS = "C:\\Games\\MC\\config\\sodium-options.json";
// The expected sentences are compared whole, accents and punctuation included, so a change of
// wording in the adapter has to be made here too.
constexpr const char* NOT_ONE = "Sodium ausente, duplicado ou inventário incompleto; configuração preservada.";
constexpr const char* BACKUP_INVALID = "Backup Sodium inválido; preserve os dados de recuperação.";

// Creates the parent folders first, so a test can write into a root that does not exist yet.
// Binary mode keeps line ends as given, which the byte comparisons need, and the temporary stream
// is closed at the end of its statement, so the bytes are on disk before the next call reads them.
void put_host(platform::sim::SimPlatform& m, const std::string& path, const std::string& bytes) {
    const fsys::path host = m.host_path(path);
    fsys::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << bytes;
}

// A file that is missing gives an empty string, not an error; where absence itself is the point,
// the tests ask exists() instead.
std::string read_host(platform::sim::SimPlatform& m, const std::string& path) {
    std::ifstream in(m.host_path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A Minecraft folder with one modern Sodium and the settings file of the fixture.
void arrange_folder(platform::sim::SimPlatform& m, const std::string& sodium_version = "0.9.2+mc26.2") {
    fsys::create_directories(m.host_path(DATA));
    put_host(m, std::string(MODS) + "\\sodium-fabric.jar", jars::mod_jar("sodium", sodium_version));
    put_host(m, std::string(MODS) + "\\fabric-api.jar", jars::mod_jar("fabric-api", "0.100.0", "~26.2"));
    put_host(m, SETTINGS, fixture("sodium-options.json"));
}

// Gives each test a fresh simulated machine with a ready Minecraft folder, and the adapter's
// outside inputs (folder, running state, pin) as plain members a test can change between two
// calls.
class Sodium : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // With the clock in the test's hands an offer ages only through advance_clock, so its
        // expiry can be tested without waiting and a slow run cannot expire one by accident.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        arrange_folder(*sim_);
        // The metadata cache belongs to the process and not to the simulated machine, so records
        // from an earlier test would otherwise still be there.
        clear_metadata_cache();
    }
    void put(const std::string& path, const std::string& bytes) { put_host(*sim_, path, bytes); }
    std::string read(const std::string& path) { return read_host(*sim_, path); }
    bool exists(const std::string& path) { return fsys::exists(sim_->host_path(path)); }
    void jar(const std::string& name, const std::string& bytes) { put(std::string(MODS) + "\\" + name, bytes); }
    // Leaves an empty mods folder behind. A folder that is missing is a different case, which the
    // inventory test covers with another root.
    void clear_mods() {
        fsys::remove_all(sim_->host_path(MODS));
        fsys::create_directories(sim_->host_path(MODS));
    }

    // Builds a new adapter on every call and destroys the previous one, so references from an
    // earlier call dangle and its offer is gone; what carries over is the journal on disk. The
    // callbacks capture the fixture and read root_ and running_ when they are called, so a test
    // can set running_ after the analysis and the same adapter sees it.
    SodiumOptions& adapter() {
        SodiumConfig c;
        c.journal = JOURNAL;
        c.root = [this] { return root_; };
        c.running = [this] { return running_; };
        c.pin = [this](const std::string& folder) { pinned_.push_back(folder); };
        adapter_ = std::make_unique<SodiumOptions>(*sim_, std::move(c));
        return *adapter_;
    }
    // Runs the two steps in the order they need: the apply takes the id of the offer that analyze
    // has just made. Consent is given, the authorisation callback is empty, and a null selection
    // takes all the changes of the offer.
    Json applied(SodiumOptions& a, const Json& selected = nullptr) {
        const Json result = a.analyze();
        return a.apply(result.at("id"), true, {}, selected);
    }

    // Members are destroyed in reverse order, so the adapter goes before the platform it was built
    // on. Keep sim_ declared first.
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<SodiumOptions> adapter_;
    std::string root_ = ROOT;
    bool running_ = false;
    // Folders given to the pin callback, in call order. A new adapter does not empty the list, so
    // a check that it is empty covers all the earlier cases of the same test as well.
    std::vector<std::string> pinned_;
};

// ---- the JAR reader and the inventory ----

struct JarCase {
    const char* what;
    std::string bytes;
    // Whether our inventory must take the JAR as one mod; false means it is counted as skipped.
    bool readable;
    // Python's zipfile reads it where ours refuses: it checks the CRC-32 of what it inflated but
    // not that its length is the declared one.
    bool stricter = false;
};

// One table for two tests: the first holds our reader to the readable flag, the second holds
// Python to the same bytes. A new case therefore needs a verdict that is true for both, or the
// stricter flag.
std::vector<JarCase> jar_cases() {
    const std::string sodium = jars::metadata("sodium", "0.9.2+mc26.2", "26.2", "Sodium");
    std::vector<jars::Item> many;
    // The filler stops at 11,999 so that the metadata makes exactly 12,000 entries in the first
    // list. The copy is taken before that and gets one more filler plus the metadata, 11,999 + 1 +
    // 1 = 12,001. In both the metadata comes last, so a reader has to get through the whole list
    // to find it.
    for (int i = 0; i < 11999; ++i) many.push_back({"c/" + std::to_string(i), "", false});
    std::vector<jars::Item> too_many = many;
    many.push_back({"fabric.mod.json", sodium});
    too_many.push_back({"x", "", false});
    too_many.push_back({"fabric.mod.json", sodium});
    // An item is a name, its data, whether it is compressed, its flag bits and a declared size
    // that replaces the true one. The cases at the size bound pad with spaces after the JSON
    // object, which leaves the document valid: 65,536 - sodium.size() spaces land exactly on the
    // bound and pass, so the refusal of the longer one comes from its length alone.
    return {
        {"a plain JAR", jars::archive({{"a.class", "x"}, {"fabric.mod.json", sodium}}), true},
        {"a stored entry", jars::archive({{"fabric.mod.json", sodium, false}}), true},
        {"12,000 entries with the metadata last", jars::archive(many), true},
        {"12,001 entries", jars::archive(too_many), false},
        {"the metadata only in a sub-folder", jars::archive({{"META-INF/jars/fabric.mod.json", sodium}}), false},
        {"two root metadata entries", jars::archive({{"fabric.mod.json", sodium}, {"fabric.mod.json", sodium}}), false},
        {"an encrypted metadata entry", jars::archive({{"fabric.mod.json", sodium, true, 0x0001}}), false},
        {"a declared size under what it inflates to",
         jars::archive({{"fabric.mod.json", sodium + std::string(70000, ' '), true, 0, 100}}), false},
        {"a declared size over what it inflates to", jars::archive({{"fabric.mod.json", sodium, true, 0, 5000}}), false,
         true},
        {"metadata over 65,536 bytes", jars::archive({{"fabric.mod.json", sodium + std::string(65536, ' ')}}), false},
        {"metadata of exactly 65,536 bytes",
         jars::archive({{"fabric.mod.json", sodium + std::string(65536 - sodium.size(), ' ')}}), true},
        {"metadata that is not an object", jars::archive({{"fabric.mod.json", "[1]"}}), false},
        {"metadata with a repeated key",
         jars::archive({{"fabric.mod.json", R"({"id":"sodium","id":"other","version":"1"})"}}), false},
        {"an id outside the rule", jars::archive({{"fabric.mod.json", jars::metadata("Sodium", "1")}}), false},
        {"a version of 121 characters", jars::archive({{"fabric.mod.json", jars::metadata("sodium", std::string(121, '1'))}}),
         false},
        {"no archive at all", std::string(400, 'P'), false},
    };
}

TEST_F(Sodium, EachJarIsReadOrSkippedAtItsBound) {
    for (const auto& c : jar_cases()) {
        SCOPED_TRACE(c.what);
        // The folder is emptied for each case, so the counts below speak of one JAR: either one
        // mod and nothing skipped, or the reverse.
        clear_mods();
        jar("mod.jar", c.bytes);
        const Json found = inventory(*sim_, ROOT);
        EXPECT_EQ(found.at("skipped"), c.readable ? 0 : 1);
        EXPECT_EQ(found.at("mods").size(), c.readable ? 1u : 0u);
        // The bound on entries inside a JAR skips that JAR; it does not mark the inventory as
        // limited, which is about the number of entries in the mods folder.
        EXPECT_EQ(found.at("limited"), false);
    }
}

// Python's zipfile lists the same entries of every archive, and with its json module (repeated keys
// refused) accepts the metadata exactly when ours does: a size that lies, an encryption flag and a
// nested entry fail there too.
TEST_F(Sodium, PythonsZipfileAgreesWithTheReader) {
    // The script reads a JSON list of paths from its first argument and writes one answer per path
    // to its second, null where ZipFile cannot open the file. It counts the metadata names itself
    // because getinfo would quietly return the last of two equal ones. A declared size over 65,536
    // leaves the data empty, which then fails to parse and ends as not read.
    const std::string script = R"(import json, re, sys, zipfile
def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("repeated key")
    return dict(pairs)
out = []
for path in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        z = zipfile.ZipFile(open(path, "rb"))
    except Exception:
        out.append(None)
        continue
    names = [i.filename for i in z.infolist()]
    ok = False
    if names.count("fabric.mod.json") == 1:
        info = z.getinfo("fabric.mod.json")
        try:
            data = z.read(info) if info.file_size <= 65536 else b""
            doc = json.loads(data.decode("utf-8"), object_pairs_hook=unique)
            ok = (len(data) <= 65536 and isinstance(doc, dict) and isinstance(doc.get("id"), str)
                  and re.fullmatch(r"[a-z][a-z0-9_-]{1,63}", doc["id"]) is not None
                  and isinstance(doc.get("version"), str) and len(doc["version"]) <= 120)
        except Exception:
            ok = False
    out.append({"count": len(names), "first": names[:3], "read": ok})
open(sys.argv[2], "w", encoding="utf-8").write(json.dumps(out))
)";
    // Has to live until run_python returns, since the script opens the JARs from this folder.
    const platform::sim::testing::TempDir dir;
    std::vector<std::string> paths;
    const auto cases = jar_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The files are named by index and listed in table order, so python[i] below answers
        // cases[i].
        paths.push_back((fsys::path(dir.path()) / (std::to_string(i) + ".jar")).string());
        std::ofstream(paths.back(), std::ios::binary) << cases[i].bytes;
    }
    const auto answer = velqora::oracle::run_python(script, Json(paths).dump());
    ASSERT_TRUE(answer);
    const Json python = jsonutil::parse(*answer);
    ASSERT_EQ(python.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const Json& theirs = python[i];
        std::vector<zip_archive::Entry> ours;
        try {
            // The limit of 20,000 is deliberately wider than the inventory's own, so that the
            // archive with 12,001 entries is still listed here and its count can be compared with
            // Python's.
            ours = zip_archive::entries(cases[i].bytes, 20000);
        } catch (const zip_archive::ArchiveError&) {
            // An archive we cannot list must be one ZipFile could not open either; with no entries
            // to compare, the case ends here.
            EXPECT_TRUE(theirs.is_null());
            continue;
        }
        ASSERT_TRUE(theirs.is_object());
        EXPECT_EQ(theirs.at("count"), ours.size());
        // Python sends back at most three names, which shows that the order agrees without
        // carrying 12,000 names across.
        for (std::size_t k = 0; k < theirs.at("first").size(); ++k) EXPECT_EQ(theirs.at("first")[k], ours[k].name);
        // Python has no bound on the entries; ours refuses the 12,001st.
        if (ours.size() <= MAX_ARCHIVE_ENTRIES) {
            // Python must read what ours reads, plus the case marked stricter, and must refuse all
            // the others. A difference in either direction fails.
            EXPECT_EQ(theirs.at("read"), cases[i].readable || cases[i].stricter);
        } else {
            EXPECT_EQ(theirs.at("read"), true);
        }
    }
}

TEST_F(Sodium, TheInventoryKeepsItsBoundsAndItsCache) {
    // Records in directory order; other suffixes pass without counting, any case of ".jar" counts.
    clear_mods();
    // Three entries with three outcomes: the JAR with an upper-case suffix is read, the text file
    // leaves no trace in the counts, and the folder named like a JAR is counted as skipped because
    // there is no archive to open.
    jar("Sodium.JAR", jars::mod_jar("sodium", "0.6.13", "~1.21.1"));
    put(std::string(MODS) + "\\readme.txt", "x");
    fsys::create_directories(sim_->host_path(std::string(MODS) + "\\folder.jar"));
    Json found = inventory(*sim_, ROOT);
    ASSERT_EQ(found.at("mods").size(), 1u);
    EXPECT_EQ(found.at("skipped"), 1);  // the folder named like a JAR
    const Json& mod = found.at("mods")[0];
    EXPECT_EQ(mod.at("minecraft"), "~1.21.1");
    EXPECT_EQ(mod.at("name"), "sodium");  // no name: the id
    EXPECT_EQ(mod.at("file"), "Sodium.JAR");
    EXPECT_EQ(supported(mod), "legacy_0613");

    // No mods folder: empty, not limited.
    EXPECT_EQ(inventory(*sim_, "C:\\Games\\Nothing"), (Json{{"mods", Json::array()}, {"skipped", 0}, {"limited", false}}));

    // 201 entries: limited, the first 200 examined.
    clear_mods();
    const std::string small = jars::mod_jar("lib", "1.0");
    // Adding 1000 gives names of equal length, m1000.jar to m1200.jar, so their order by name is
    // also their order by number. All 201 are readable, so the 200 mods found show the bound at
    // work and not a skipped file.
    for (int i = 0; i < 201; ++i) jar("m" + std::to_string(1000 + i) + ".jar", small);
    found = inventory(*sim_, ROOT);
    EXPECT_EQ(found.at("limited"), true);
    EXPECT_EQ(found.at("mods").size(), 200u);

    // The cache answers an unchanged JAR without opening it; a changed size or time reads it again.
    clear_mods();
    clear_metadata_cache();
    const std::string jar_path = std::string(MODS) + "\\sodium.jar";
    jar("sodium.jar", jars::mod_jar("sodium", "0.9.2+mc26.2"));
    EXPECT_EQ(inventory(*sim_, ROOT, true).at("mods").size(), 1u);
    EXPECT_EQ(metadata_cache_size(), 1u);
    // The cached file is replaced by garbage of the same length and its old time is put back, so
    // size and time both still match. A cached inventory must then go on reporting the mod
    // although the bytes are no longer an archive, which proves that it did not open the file. One
    // more byte changes the size, and the same call now skips it.
    const auto when = fsys::last_write_time(sim_->host_path(jar_path));
    const std::string broken(fsys::file_size(sim_->host_path(jar_path)), 'Z');
    put(jar_path, broken);
    fsys::last_write_time(sim_->host_path(jar_path), when);
    EXPECT_EQ(inventory(*sim_, ROOT, true).at("mods").size(), 1u);
    EXPECT_EQ(inventory(*sim_, ROOT, false).at("skipped"), 1);  // the uncached read opens it
    put(jar_path, broken + "Z");
    EXPECT_EQ(inventory(*sim_, ROOT, true).at("skipped"), 1);

    // 400 entries are the most it holds; the next one empties it whole.
    clear_metadata_cache();
    // One folder yields at most 200 examined entries, so it takes two roots to reach 400. The
    // single JAR of a third root is then the 401st record: the cache is emptied and holds just
    // that one, hence the size of 1.
    for (const char* root : {"C:\\A", "C:\\B"}) {
        for (int i = 0; i < 200; ++i) put(std::string(root) + "\\mods\\m" + std::to_string(i) + ".jar", small);
        (void)inventory(*sim_, root, true);
    }
    EXPECT_EQ(metadata_cache_size(), 400u);
    put("C:\\C\\mods\\one.jar", small);
    (void)inventory(*sim_, "C:\\C", true);
    EXPECT_EQ(metadata_cache_size(), 1u);
}

// ---- the settings file ----

TEST(SodiumFormat, TheStrictReadRefusesWithItsSentence) {
    // The smallest document the reader accepts: a performance object with the four core booleans.
    // The bad cases are built from it so that each breaks one rule only.
    const std::string good = R"({"performance":{"animate_only_visible_textures":true,"use_entity_culling":true,)"
                             R"("use_fog_occlusion":true,"use_block_face_culling":true}})";
    constexpr const char* JSON_BAD = "JSON do Sodium não reconhecido; preservado.";
    constexpr const char* SCHEMA_BAD = "Esquema Sodium não reconhecido; preservado.";
    struct Case {
        const char* what;
        std::string data;
        const char* sentence;
    };
    // good.substr(1) drops the opening brace, so a bad member can be put in front of an otherwise
    // valid document. The sentences follow the stage that refuses: text that fails the strict
    // parse gets JSON_BAD, parsed JSON of the wrong shape gets SCHEMA_BAD, and excess length has a
    // sentence of its own. The oversized case is valid JSON padded to 65,537 bytes.
    const std::vector<Case> cases = {
        {"a byte-order mark", "\xEF\xBB\xBF" + good, JSON_BAD},
        {"a repeated key", R"({"performance":{},"performance":{}})", JSON_BAD},
        {"NaN", R"({"x":NaN,)" + good.substr(1), JSON_BAD},
        {"an integer beyond 64 bits", R"({"x":123456789012345678901234567890,)" + good.substr(1), JSON_BAD},
        {"not UTF-8", "{\"x\":\"\xFF\"," + good.substr(1), JSON_BAD},
        {"too large", good + std::string(65537 - good.size(), ' '), "Configuração Sodium grande demais; preservada."},
        {"not an object", "[1]", SCHEMA_BAD},
        {"no performance object", R"({"quality":{}})", SCHEMA_BAD},
        {"a core key missing", R"({"performance":{"animate_only_visible_textures":true,"use_entity_culling":true,)"
                               R"("use_block_face_culling":true}})",
         SCHEMA_BAD},
        {"a core key that is no boolean", R"({"performance":{"animate_only_visible_textures":1,"use_entity_culling":true,)"
                                          R"("use_fog_occlusion":true,"use_block_face_culling":true}})",
         SCHEMA_BAD},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { (void)decode(c.data); }), c.sentence) << c.what;
    // The same padding to exactly 65,536 bytes is accepted; refusal gives an empty string when
    // nothing was thrown.
    EXPECT_EQ(refusal([&] { (void)decode(good + std::string(65536 - good.size(), ' ')); }), "");
}

TEST(SodiumFormat, TheRewriteChangesOnlyChosenValuesAndNeverCreatesOne) {
    const std::string original = fixture("sodium-options.json");
    const Json changes{{"animate_only_visible_textures", true}, {"use_fog_occlusion", true}};
    EXPECT_EQ(replace(original, changes), fixture("sodium-options.after.json"));
    // A key with a dot names its group and its option; a key without one belongs to the
    // performance group. The restoration and the journal use these same short keys.
    EXPECT_EQ(field_path("quality.weather_quality"), (std::pair<std::string, std::string>{"quality", "weather_quality"}));
    EXPECT_EQ(field_path("use_fog_occlusion"), (std::pair<std::string, std::string>{"performance", "use_fog_occlusion"}));
    // Nine values: the four core booleans and the five extras from quality, advanced and
    // performance. The fixture has to keep all of them, because the legacy tests count on the
    // extras being there.
    EXPECT_EQ(values_of(decode(original)).size(), 9u);

    struct Case {
        const char* what;
        Json changes;
        const char* sentence;
    };
    // Two sentences separate two faults: a request that is no mapping or names an unknown key is
    // an invalid change, while a known key with a wrong value, or one the file lacks, is an
    // invalid option. The last case shows that the rewrite will not add an option even when the
    // value asked for is allowed.
    const std::vector<Case> cases = {
        {"a key outside the nine", {{"chunk_builder_threads", 2}}, "Alteração Sodium inválida."},
        {"not a mapping", Json::array({"use_fog_occlusion"}), "Alteração Sodium inválida."},
        {"a quality in lower case", {{"quality.weather_quality", "fast"}}, "Opção Sodium ausente ou inválida; preservada."},
        {"a number for a boolean", {{"use_fog_occlusion", 1}}, "Opção Sodium ausente ou inválida; preservada."},
        {"an option absent from its group", {{"quality.enable_vignette", false}}, "Opção Sodium ausente ou inválida; preservada."},
    };
    const std::string without_vignette = R"({"quality":{},"performance":{"animate_only_visible_textures":true,)"
                                         R"("use_entity_culling":true,"use_fog_occlusion":true,"use_block_face_culling":true}})";
    for (const auto& c : cases) {
        // The document is picked by the start of the case's name. If that text is reworded, the
        // case runs on the full fixture, which does have a vignette option, and no refusal comes.
        const std::string& data = std::string(c.what).starts_with("an option absent") ? without_vignette : original;
        EXPECT_EQ(refusal([&] { (void)replace(data, c.changes); }), c.sentence) << c.what;
    }
}

// What the rewrite writes equals Python's json.dumps(json.loads(...), indent=2,
// ensure_ascii=False) and one newline, for values whose spelling a writer could change.
TEST(SodiumFormat, TheRewriteEqualsPythonsJsonDumps) {
    // replace refuses a document without the core options, so every sample needs this group beside
    // the value under test.
    const std::string core = R"("performance":{"animate_only_visible_textures":true,"use_entity_culling":true,)"
                             R"("use_fog_occlusion":true,"use_block_face_culling":true})";
    // Values a JSON writer may spell differently after parsing. Python turns 1e5 into 100000.0 and
    // 1E-7 into 1e-07, keeps the sign of -0.0, and writes the ends of the signed and unsigned
    // 64-bit ranges as integers. The strings mix escapes that must become plain characters with
    // control characters that must stay escaped.
    const std::vector<std::string> values = {
        "1.0",     "-0.0",   "1e5",      "1E-7",     "0.1",       "1.5e300",  "5e-324",    "123456789012345678",
        "-9223372036854775808",          "18446744073709551615", "100.0e-2", "[]",         "{}",
        R"("\u00e9 ç")", R"("\ud83d\ude00")", R"("\u0000\u001f\u007f")", R"("\u2028\u2029")", R"("a\/b\"c\\d")",
        R"("\b\f\n\r\t")", R"([1, [2, [3, {}]], {"z": 1, "a": 2}])", "true", "null",
    };
    std::vector<std::string> documents;
    // Putting "z" before "a" catches a writer that sorts its members, and the non-ASCII key with
    // an empty array checks that keys stay unescaped and empty containers stay on one line.
    for (const auto& v : values) documents.push_back("{\"z\":" + v + ",\"a\":{\"\xC3\xA7\":[]}," + core + "}");
    // The texts come back wrapped in a JSON list, so their line breaks, the final newline
    // included, arrive unchanged.
    const std::string script = R"(import json, sys
out = []
for doc in json.load(open(sys.argv[1], encoding="utf-8")):
    out.append(json.dumps(json.loads(doc), indent=2, ensure_ascii=False) + "\n")
open(sys.argv[2], "w", encoding="utf-8", newline="").write(json.dumps(out))
)";
    const auto answer = velqora::oracle::run_python(script, Json(documents).dump());
    ASSERT_TRUE(answer);
    const Json python = jsonutil::parse(*answer);
    ASSERT_EQ(python.size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        // With no changes asked for, the result is purely the writer's own spelling of the
        // document, so a difference from Python cannot come from a replaced value.
        EXPECT_EQ(replace(documents[i], Json::object()), python[i].get<std::string>()) << values[i];
    }
}

// ---- the analysis and the apply ----

TEST_F(Sodium, TheAnalysisOffersOnlyForOneKnownSodium) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> jars;
        std::string message;
        std::size_t rows;
    };
    // The row counts come from the fixture: two core options, the visible textures and the fog,
    // are away from their targets, which gives 2. The legacy adapter adds the weather, the leaves
    // and the vignette, 2 + 3 = 5; its other two extras are already at their targets and make no
    // row.
    const std::vector<Case> cases = {
        {"two JARs that both declare sodium",
         {{"a.jar", jars::mod_jar("sodium", "0.9.2+mc26.2")}, {"b.jar", jars::mod_jar("sodium", "0.9.2+mc26.2")}},
         NOT_ONE,
         0},
        {"no Sodium", {{"a.jar", jars::mod_jar("lithium", "0.12")}}, NOT_ONE, 0},
        {"a version of no adapter", {{"a.jar", jars::mod_jar("sodium", "0.5.8")}},
         "Sodium 0.5.8 identificado; versão ainda sem adaptador validado. Arquivo preservado.", 0},
        {"0.9.2 with a range for its Minecraft", {{"a.jar", jars::mod_jar("sodium", "0.9.2", ">=26.2")}},
         "Sodium 0.9.2 identificado; versão ainda sem adaptador validado. Arquivo preservado.", 0},
        {"modern without any dependency: four core rows only", {{"a.jar", jars::mod_jar("sodium", "0.9.2+mc26.2")}},
         "Sodium 0.9.2+mc26.2 reconhecido por metadados. Revise as opções desta versão.", 2},
        {"legacy with its extras", {{"a.jar", jars::mod_jar("sodium", "0.6.13", "=1.21.1")}},
         "Sodium 0.6.13 reconhecido por metadados. Revise as opções desta versão.", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_mods();
        // The cases reuse the name a.jar, and two JARs of equal size written within the same clock
        // tick would look unchanged to the cache.
        clear_metadata_cache();
        for (const auto& [name, bytes] : c.jars) jar(name, bytes);
        const Json result = adapter().analyze();
        EXPECT_EQ(result.at("message"), c.message);
        EXPECT_EQ(result.at("rows").size(), c.rows);
        EXPECT_EQ(result.at("supported"), c.rows > 0);
        // The offer exists exactly when there are rows here, so a refused analysis leaves nothing
        // an apply could use.
        EXPECT_EQ(adapter_->offer.has_value(), c.rows > 0);
    }
    // 201 entries in the mods folder.
    clear_mods();
    // 200 libraries and one Sodium make 201 entries. Only one JAR declares Sodium, yet the
    // analysis refuses, because a limited inventory cannot rule out a second one.
    for (int i = 0; i < 200; ++i) jar("m" + std::to_string(i) + ".jar", jars::mod_jar("lib", "1"));
    jar("sodium.jar", jars::mod_jar("sodium", "0.9.2+mc26.2"));
    EXPECT_EQ(adapter().analyze().at("message"), NOT_ONE);
}

TEST_F(Sodium, TheLegacyExtrasTakeOnlyAllowedValues) {
    clear_mods();
    jar("sodium.jar", jars::mod_jar("sodium", "0.6.13+mc1.21.1"));
    // The fixture is edited as JSON and not as text, so just the two qualities differ from what
    // the other tests see.
    Json file = jsonutil::parse(fixture("sodium-options.json"));
    file["quality"]["weather_quality"] = "fast";  // not an allowed value: no row
    file["quality"]["leaves_quality"] = "FAST";   // at its target: a row, unchanged
    put(SETTINGS, file.dump(2));
    const Json result = adapter().analyze();
    std::vector<std::string> ids;
    for (const auto& r : result.at("checked")) ids.push_back(r.at("id"));
    // The four core options come first and the extras follow in a fixed order; the missing weather
    // row is why the leaves are at index 4 and the vignette at index 5 below.
    EXPECT_EQ(ids, (std::vector<std::string>{"sodium_animate_only_visible_textures", "sodium_use_entity_culling",
                                             "sodium_use_fog_occlusion", "sodium_use_block_face_culling",
                                             "sodium_quality.leaves_quality", "sodium_quality.enable_vignette",
                                             "sodium_advanced.enable_memory_tracing",
                                             "sodium_performance.always_defer_chunk_updates_v2"}));
    const Json& leaves = result.at("checked")[4];
    EXPECT_EQ(leaves.at("changed"), false);
    EXPECT_EQ(leaves.at("optional"), true);
    // Rows carry booleans as the display texts "True" and "False", while the offer's changes keep
    // real JSON values, since those are what gets written.
    EXPECT_EQ(result.at("checked")[5].at("before"), "True");
    EXPECT_EQ(result.at("checked")[5].at("after"), "False");
    // The leaves appear among the checked rows but not here: an option already at its target is
    // shown and never rewritten, so it cannot become something to restore later.
    EXPECT_EQ(adapter_->offer->changes, (Json{{"animate_only_visible_textures", true},
                                              {"use_fog_occlusion", true},
                                              {"quality.enable_vignette", false}}));
}

TEST_F(Sodium, AnApplyWritesTheGoldenBytesBehindAPreparedRecord) {
    auto& a = adapter();
    const Json rows = applied(a);
    EXPECT_EQ(rows, Json::array({{{"title", "Sodium · animar somente texturas visíveis"}, {"status", "done"},
                                  {"message", "Opção Sodium salva. Confira na próxima abertura."}},
                                 {{"title", "Sodium · ocultar terreno atrás da névoa"}, {"status", "done"},
                                  {"message", "Opção Sodium salva. Confira na próxima abertura."}}}));
    EXPECT_EQ(read(SETTINGS), fixture("sodium-options.after.json"));
    // One apply pins the folder once, and with the resolved root.
    EXPECT_EQ(pinned_, std::vector<std::string>{ROOT});
    const Json record = jsonutil::parse(read(JOURNAL));
    std::vector<std::string> members;
    for (const auto& [k, v] : record.items()) members.push_back(k);
    // The order of the members is checked too, so the record has to be built in this order. There
    // is no restored_keys yet; a partial restoration adds it.
    EXPECT_EQ(members, (std::vector<std::string>{"id", "root", "state", "original", "original_hash", "after_hash", "changes"}));
    EXPECT_EQ(record.at("state"), "applied");
    // The journal holds the whole original file and not just the old values, which is what lets a
    // full restoration return the exact bytes.
    EXPECT_EQ(*base64::decode(record.at("original").get<std::string>()), fixture("sodium-options.json"));
    EXPECT_EQ(a.pending(), Json::array({{{"id", record.at("id")}, {"name", "sodium_options"}, {"title", "Configurações do Sodium"},
                                         {"state", "applied"}, {"before_label", "Opções originais salvas"}}}));
    EXPECT_EQ(a.verify_saved(), (Json{{"state", "saved"}, {"changed", Json::array()}}));
    // A new analysis is refused while the record is pending. Another apply would otherwise put
    // already changed bytes in the place of the original.
    EXPECT_EQ(refusal([&] { a.analyze(); }), "Há opções Sodium pendentes. Restaure antes de analisar outra proposta.");

    // Everything at its target: an offer without changes, and an apply that writes nothing.
    const auto arrange_done = [&] {
        // Removing the journal drops the pending record, which would otherwise stop the next
        // analysis.
        fsys::remove(sim_->host_path(JOURNAL));
        put(SETTINGS, fixture("sodium-options.after.json"));
    };
    arrange_done();
    const Json done = adapter().analyze();
    EXPECT_EQ(done.at("message"), "Sodium reconhecido: opções compatíveis já ajustadas.");
    EXPECT_EQ(adapter_->apply(done.at("id"), true), Json::array());
    EXPECT_FALSE(exists(JOURNAL));
}

TEST_F(Sodium, ThePreCheckAndTheApplyRefuseBeforeTheFileIsTouched) {
    const std::string original = fixture("sodium-options.json");
    struct Case {
        const char* what;
        // Runs between the analysis and the apply, so each case disturbs a valid offer. It may
        // also fill in the selection, which is null otherwise.
        std::function<void(SodiumOptions&, Json&)> before;
        std::string sentence;
    };
    // Some cases are narrower than they look. The replaced JAR keeps its id and version and
    // differs in the Minecraft range it declares, so an equal version is not enough. The key
    // outside the offer, use_entity_culling, is one of the nine, but it is already at its target
    // and so was never offered.
    const std::vector<Case> cases = {
        {"no consent", [](SodiumOptions&, Json&) {}, "Proposta Sodium inválida ou expirada; analise novamente."},
        {"an expired offer", [this](SodiumOptions&, Json&) { sim_->advance_clock(301); },
         "Proposta Sodium inválida ou expirada; analise novamente."},
        {"Java running", [this](SodiumOptions&, Json&) { running_ = true; }, "Feche o jogo/Java e confira a restauração do Sodium."},
        {"the file changed", [this](SodiumOptions&, Json&) { put(SETTINGS, fixture("sodium-options.after.json")); },
         "Arquivo Sodium mudou. Analise novamente."},
        {"the Sodium JAR replaced",
         [this](SodiumOptions&, Json&) { jar("sodium-fabric.jar", jars::mod_jar("sodium", "0.9.2+mc26.2", "26.2")); },
         "Instalação Sodium mudou. Analise novamente."},
        {"a second Sodium", [this](SodiumOptions&, Json&) { jar("z.jar", jars::mod_jar("sodium", "0.5")); },
         "Instalação Sodium mudou. Analise novamente."},
        {"a key outside the offer", [](SodiumOptions&, Json& selected) { selected = Json::array({"use_entity_culling"}); },
         "Seleção Sodium inválida."},
        {"a repeated key",
         [](SodiumOptions&, Json& selected) { selected = Json::array({"use_fog_occlusion", "use_fog_occlusion"}); },
         "Seleção Sodium inválida."},
        {"the authorisation refused", [](SodiumOptions&, Json&) {}, "Recusado."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_mods();
        // Writes the settings and the first JAR again, undoing what the previous case changed. The
        // clock stays advanced after the expiry case, which does no harm because each case makes a
        // new offer at the current time.
        arrange_folder(*sim_);
        running_ = false;
        auto& a = adapter();
        const Json result = a.analyze();
        Json selected = nullptr;
        c.before(a, selected);
        // Consent and authorisation are arguments of apply, out of reach of the before step, so
        // these two cases are recognised by their names. Rewording either one turns it into a
        // plain successful apply and fails the test.
        const bool consent = std::string(c.what) != "no consent";
        const auto authorize = [&] {
            if (std::string(c.what) == "the authorisation refused") throw AdjustmentError("Recusado.");
        };
        EXPECT_EQ(refusal([&] { a.apply(result.at("id"), consent, authorize, selected); }), c.sentence);
        // No journal and no pin after a refusal shows that all these checks, the authorisation
        // callback included, come before the first write.
        EXPECT_FALSE(exists(JOURNAL));
        EXPECT_TRUE(pinned_.empty());
        // In the excluded case the test itself has overwritten the settings, so the original
        // cannot be expected there.
        if (std::string(c.what) != "the file changed") {
            EXPECT_EQ(read(SETTINGS), original);
        }
    }
}

// ---- restoration ----

TEST_F(Sodium, RestorationGivesTheOriginalBytesAndKeepsWhatTheUserChanged) {
    const std::string original = fixture("sodium-options.json");
    auto& a = adapter();
    applied(a);
    // One key alone, then the rest: the original returns byte for byte.
    EXPECT_EQ(a.restore(Json::array({"use_fog_occlusion"})),
              Json::array({{{"title", "Configurações do Sodium"}, {"status", "done"},
                            {"message", "Opções sem conflito restauradas; demais preservadas."}}}));
    // A partial restoration keeps the record open and notes the keys already given back, so a
    // later call handles the remainder and does not take a restored key for a conflict.
    EXPECT_EQ(jsonutil::parse(read(JOURNAL)).at("restored_keys"), Json::array({"use_fog_occlusion"}));
    // The restored key no longer holds the applied value, yet it is not reported as changed: the
    // check leaves out what restored_keys lists.
    EXPECT_EQ(a.verify_saved(), (Json{{"state", "saved"}, {"changed", Json::array()}}));
    EXPECT_EQ(a.restore().at(0).at("status"), "done");
    // Compared as bytes: once the last key is back, the file must equal the original in its
    // formatting as well as its values.
    EXPECT_EQ(read(SETTINGS), original);
    EXPECT_TRUE(a.pending().empty());
    // With nothing pending, a further restore gives no rows at all, so calling it again is
    // harmless.
    EXPECT_EQ(a.restore(), Json::array());

    // Java running: one failed row, nothing written.
    fsys::remove(sim_->host_path(JOURNAL));
    applied(adapter());
    running_ = true;
    EXPECT_EQ(adapter_->restore(), Json::array({{{"title", "Configurações do Sodium"}, {"status", "failed"},
                                                 {"message", "Feche o Minecraft e outros aplicativos Java para restaurar o Sodium."}}}));
    running_ = false;
    EXPECT_EQ(read(SETTINGS), fixture("sodium-options.after.json"));

    // A core option deleted: the file is no Sodium file any more, and nothing is written.
    Json file = jsonutil::parse(read(SETTINGS));
    // A core option is part of what makes the file recognisable, so its loss fails the strict read
    // before any key is looked at, and the whole restoration ends in one failed row.
    file["performance"].erase("use_fog_occlusion");
    put(SETTINGS, file.dump(2));
    EXPECT_EQ(adapter_->restore(), Json::array({{{"title", "Configurações do Sodium"}, {"status", "failed"},
                                                 {"message", "Esquema Sodium não reconhecido; preservado."}}}));
    EXPECT_EQ(read(SETTINGS), file.dump(2));

    // A deleted extra option is a conflict, never "missing"; the rest is restored.
    fsys::remove(sim_->host_path(JOURNAL));
    // The extras exist only for the legacy version, so the JAR is exchanged; the journal had to go
    // first because its record was still pending.
    clear_mods();
    jar("sodium.jar", jars::mod_jar("sodium", "0.6.13+mc1.21.1"));
    put(SETTINGS, original);
    applied(adapter(), Json::array({"animate_only_visible_textures", "quality.enable_vignette"}));
    file = jsonutil::parse(read(SETTINGS));
    file["quality"].erase("enable_vignette");
    put(SETTINGS, file.dump(2));
    EXPECT_EQ(adapter_->verify_saved(), (Json{{"state", "changed"}, {"changed", Json::array({"Sodium · desligar vinheta"})}}));
    const Json rows = adapter_->restore();
    // The first row sums up the keys that could be restored, and each conflict follows as a failed
    // row of its own.
    EXPECT_EQ(rows, Json::array({{{"title", "Configurações do Sodium"}, {"status", "done"},
                                  {"message", "Opções sem conflito restauradas; demais preservadas."}},
                                 {{"title", "Sodium · desligar vinheta"}, {"status", "failed"},
                                  {"message", "Opção alterada; use Revisar conflitos."}}}));
    EXPECT_EQ(jsonutil::parse(read(SETTINGS))["performance"]["animate_only_visible_textures"], false);
    EXPECT_EQ(jsonutil::parse(read(JOURNAL)).at("restored_keys"), Json::array({"animate_only_visible_textures"}));
    // The vignette is still unresolved, so the record stays pending and the original remains
    // available.
    EXPECT_FALSE(adapter_->pending().empty());
}

TEST_F(Sodium, AConflictIsOverriddenOnlyWithTheReviewedHash) {
    const std::string original = fixture("sodium-options.json");
    // The legacy version, whose qualities can be set to a third value.
    clear_mods();
    jar("sodium.jar", jars::mod_jar("sodium", "0.6.13+mc1.21.1"));
    put(SETTINGS, original);
    applied(adapter(), Json::array({"quality.enable_vignette"}));
    Json file = jsonutil::parse(read(SETTINGS));
    file["quality"]["enable_vignette"] = true;  // back to the original by hand: safe
    put(SETTINGS, file.dump(2));
    EXPECT_EQ(adapter_->restore().at(0).at("status"), "done");
    EXPECT_TRUE(adapter_->pending().empty());

    fsys::remove(sim_->host_path(JOURNAL));
    put(SETTINGS, original);
    applied(adapter(), Json::array({"quality.weather_quality"}));
    file = jsonutil::parse(read(SETTINGS));
    // FANCY is neither the original value, DEFAULT, nor the one that was applied, so the adapter
    // must assume that the user chose it. A value equal to either of those two is restored without
    // a review.
    file["quality"]["weather_quality"] = "FANCY";
    const std::string changed = file.dump(2);
    put(SETTINGS, changed);
    EXPECT_EQ(adapter_->restore().at(0).at("status"), "failed");
    // The second argument asks to override conflicts and the third is the hash of the file the
    // user reviewed. A hash that does not match the current bytes is refused even with the
    // override set.
    EXPECT_EQ(adapter_->restore(nullptr, true, std::string("0")),
              Json::array({{{"title", "Configurações do Sodium"}, {"status", "failed"}, {"message", "Revisão mudou; arquivo preservado."}}}));
    EXPECT_EQ(read(SETTINGS), changed);
    // The hash is taken over the exact bytes on disk, so any edit after the review, even to
    // another option, would call for a new review.
    EXPECT_EQ(adapter_->restore(nullptr, true, sha(changed)).at(0).at("status"), "done");
    EXPECT_EQ(jsonutil::parse(read(SETTINGS))["quality"]["weather_quality"], "DEFAULT");
}

TEST_F(Sodium, AJournalThatFailsItsChecksBlocksEverything) {
    auto& a = adapter();
    applied(a);
    const Json good = jsonutil::parse(read(JOURNAL));
    // The raw text is kept beside the parsed record because a repeated member and padding cannot
    // be expressed by editing the parsed form.
    const std::string good_text = read(JOURNAL);
    struct Case {
        const char* what;
        std::string text;
    };
    // Each copy alters one member and leaves the rest valid, so a case fails for its own reason.
    // The after hash is checked by replaying the changes on the stored original, not by trusting
    // the record.
    Json wrong_hash = good;
    wrong_hash["after_hash"] = sha("x");
    Json wrong_root = good;
    wrong_root["root"] = "C:\\Games\\Other";
    Json bad_key = good;
    bad_key["changes"] = Json{{"chunk_builder_threads", true}};
    Json bad_state = good;
    bad_state["state"] = "restoring";
    Json bad_original = good;
    bad_original["original"] = "não é base64";
    Json bad_restored = good;
    // use_entity_culling is a known key, but this record never changed it; restored keys must be a
    // subset of the changes.
    bad_restored["restored_keys"] = Json::array({"use_entity_culling"});
    // The repeated member is spliced in after cutting off the final character of the text. The
    // oversized record is padded with spaces to 150,001 bytes and is still valid JSON, so only its
    // length can refuse it.
    const std::vector<Case> cases = {
        {"an after hash that replaying does not give", wrong_hash.dump()},
        {"another folder", wrong_root.dump()},
        {"a key outside the nine", bad_key.dump()},
        {"a state it never writes", bad_state.dump()},
        {"an original that is not Base64", bad_original.dump()},
        {"a restored key it never changed", bad_restored.dump()},
        {"a repeated member", good_text.substr(0, good_text.size() - 1) + ",\"state\":\"restored\"}"},
        {"over 150,000 bytes", good_text + std::string(150001 - good_text.size(), ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(JOURNAL, c.text);
        // pending and analyze throw, while restore reports the same sentence as a failed row, so
        // callers of restore need no separate path for a bad journal.
        EXPECT_EQ(refusal([&] { a.pending(); }), BACKUP_INVALID);
        EXPECT_EQ(refusal([&] { a.analyze(); }), BACKUP_INVALID);
        EXPECT_EQ(a.restore(), Json::array({{{"title", "Configurações do Sodium"}, {"status", "failed"}, {"message", BACKUP_INVALID}}}));
        // The journal stays as it was found. It may hold the sole copy of the original settings,
        // so an unreadable record must not be deleted or rewritten.
        EXPECT_EQ(read(JOURNAL), c.text);
    }
    // A folder that cannot be resolved any more.
    put(JOURNAL, good_text);
    SodiumConfig c;
    c.journal = JOURNAL;
    // The record itself is valid here; it is the folder that cannot be confirmed. The adapter's
    // error is turned into the backup sentence, so the reason the resolver gave does not reach the
    // caller.
    c.root = []() -> std::string { throw AdjustmentError("Há mais de uma instalação."); };
    c.running = [] { return false; };
    SodiumOptions lost(*sim_, std::move(c));
    EXPECT_EQ(refusal([&] { lost.pending(); }), BACKUP_INVALID);
}

// Ended at every point of an apply and of a restoration, the next start restores the file byte
// for byte.
TEST(SodiumCrashes, EveryPointOfApplyAndRestoreEndsWithTheOriginalBack) {
    // Builds a new adapter for each use, as a fresh start of the program would, so the recovery
    // has nothing but the journal and the settings file to go by.
    const auto closed = [](platform::sim::SimPlatform& m) {
        SodiumConfig c;
        c.journal = JOURNAL;
        c.root = [] { return std::string(ROOT); };
        c.running = [] { return false; };
        return std::make_unique<SodiumOptions>(m, std::move(c));
    };
    const auto apply = [&](platform::sim::SimPlatform& m) {
        // The cache lives in this process and would outlast a simulated crash, so it is cleared to
        // make each run read the JARs itself.
        clear_metadata_cache();
        auto a = closed(m);
        const Json result = a->analyze();
        a->apply(result.at("id"), true);
    };
    // Holds for every crash point alike, including those before the first write, where restore
    // finds nothing pending and the original was never touched. The label names the point that
    // failed.
    const auto check = [&](platform::sim::SimPlatform& m, const testing::CrashPoint& point) {
        EXPECT_EQ(read_host(m, SETTINGS), fixture("sodium-options.json")) << point.label();
        EXPECT_TRUE(closed(m)->pending().empty()) << point.label();
    };
    testing::CrashSweep applying;
    applying.on_open = [](platform::sim::SimPlatform& m) { m.set_manual_clock(100.0, std::chrono::system_clock::now()); };
    applying.arrange = [](platform::sim::SimPlatform& m) { arrange_folder(m); };
    applying.operation = apply;
    // Recovery is an ordinary restore, with no special entry point for a crashed apply.
    applying.recover = [&](platform::sim::SimPlatform& m, const testing::CrashPoint&) { closed(m)->restore(); };
    applying.check = check;
    const auto applied_points = testing::labels(testing::sweep_crash_points(applying));
    // A sweep that never reached the adapter's own steps would pass without proving anything.
    // Finding these two labels shows that the crashes did fall after the journal was prepared and
    // after the settings file was replaced.
    for (const char* step : {"sodium_options.prepared", "sodium_options.renamed"}) {
        EXPECT_NE(std::find(applied_points.begin(), applied_points.end(), step), applied_points.end()) << step;
    }
    // Copied so that the clock, the recovery and the final check stay the same; only the starting
    // state and the interrupted operation differ.
    testing::CrashSweep restoring = applying;
    // The apply runs to its end during the arrangement, so the crashes fall within the restoration
    // alone.
    restoring.arrange = [&](platform::sim::SimPlatform& m) {
        arrange_folder(m);
        apply(m);
    };
    restoring.operation = [&](platform::sim::SimPlatform& m) { closed(m)->restore(); };
    const auto restored_points = testing::labels(testing::sweep_crash_points(restoring));
    // This label belongs to the end of the restoration, where the record is closed. A crash there
    // must still leave nothing pending once restore has run again.
    EXPECT_NE(std::find(restored_points.begin(), restored_points.end(), "sodium_options.closing"), restored_points.end());
}

}  // namespace
}  // namespace velqora::services::sodium_options
