// The preparation audit (its sections, facts and partial answers) and the package inspection
// (kind, size bounds, a file that changes while it is hashed, links on the way).
#include "velqora/services/diagnostics/advanced_preparation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "inventory_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/host/crypto.hpp"

namespace velqora::services::advanced_preparation {
namespace {

namespace fsys = std::filesystem;

const Json& section_titled(const Json& audit, const std::string& title) {
    for (const auto& s : audit["sections"]) {
        if (s["title"] == title) return s;
    }
    // The function returns a reference, so the null it gives for an unknown title has to outlive
    // the call, which a plain local would not.
    static const Json NONE;
    return NONE;
}

// ram_total is 32 GiB here, unlike the memory_total of the readings below, so the text of the CPU
// section shows which of the two was used.
Json static_record() {
    return Json{{"cpu_name", "AMD Ryzen 7 7800X3D 8-Core Processor"},
                {"gpus", Json::array({"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"})},
                {"ram_total", 34359738368ull},
                {"windows", "Windows 11 Pro 23H2 (build 22631.3880)"}};
}

// One app that is neither installed nor running and one that is both, so the audit's filter has
// something to drop and something to keep.
Json apps_listing(bool partial) {
    return Json{{"apps", Json::array({Json{{"id", "edge"}, {"title", "Edge"}, {"installed", false}, {"running", false}},
                                      Json{{"id", "steam"}, {"title", "Steam"}, {"installed", true}, {"running", true}}})},
                {"partial", partial},
                {"message", "x"}};
}

TEST(PreparationAudit, SectionsFromTheReadings) {
    Readings readings;
    // The lists hold irregular values: a control character in a disk name, a null bus type, a bare
    // 3 in place of a disk, a name of 300 characters and an empty list of advanced settings. None
    // of them may stop the audit.
    readings.native = Json{{"tcp", Json::array({Json{{"SettingName", "Internet"}, {"AutoTuningLevelLocal", "Normal"}}})},
                           {"rss", Json::array({Json{{"Name", "Ethernet"}, {"Enabled", true}, {"NumberOfReceiveQueues", 4}}})},
                           {"advanced", Json::array()},
                           {"disks", Json::array({Json{{"FriendlyName", "Samsung\x01 SSD"}, {"MediaType", "SSD"}, {"BusType", Json()}}, 3})},
                           {"input", Json::array({Json{{"FriendlyName", std::string(300, 'k')}, {"Class", "Keyboard"}}})},
                           {"admin", false}};
    readings.apps = apps_listing(false);
    // 17058267136 / 2^30 is about 15.89, shown as 15.9 GB; the reading wins over the record's 32
    // GiB.
    readings.memory_total = 17058267136ull;
    const Json a = audit_of(readings, static_record(), Json{{"obs", "running"}});
    ASSERT_EQ(a["sections"].size(), 14u);
    EXPECT_EQ(section_titled(a, "Preparação e segurança")["detail"],
              "Windows 11 Pro 23H2 (build 22631.3880) · Administrador: não. Os backups existentes cobrem ajustes do Velqora; "
              "ponto de restauração não é imagem completa do disco.");
    EXPECT_EQ(section_titled(a, "CPU, GPU e RAM")["detail"],
              "AMD Ryzen 7 7800X3D 8-Core Processor · 15.9 GB RAM · NVIDIA GeForce RTX 4070 SUPER, AMD Radeon(TM) Graphics");
    EXPECT_EQ(section_titled(a, "CPU, GPU e RAM")["status"], "Detectado");
    // The count is taken over the list's entries, so the bare 3 is included although it gives no
    // fact further down.
    EXPECT_EQ(section_titled(a, "SSD e HD")["status"], "2 unidades identificadas");
    EXPECT_EQ(section_titled(a, "TCP Auto-Tuning e RSS")["status"], "Lido");
    // The advanced list was read but is empty, which leaves this section unconfirmed without
    // making the audit as a whole partial.
    EXPECT_EQ(section_titled(a, "Adaptador, Wi-Fi, EEE e moderação")["status"], "Não confirmado");
    EXPECT_EQ(section_titled(a, "Mouse, teclado, HID e controles")["status"], "1 dispositivos identificados");
    EXPECT_EQ(section_titled(a, "GPU NVIDIA, AMD e Intel")["sources"], Json::array({"nvidia", "amd", "intel"}));
    EXPECT_EQ(section_titled(a, "ISLC oficial")["source"], "islc");
    // Facts join the values with a middle dot. The null bus type is left out, the control
    // character is gone, true becomes "sim", and the 300 letters are cut to 180 before the class
    // is added.
    EXPECT_EQ(a["facts"], (Json::array({Json{{"area", "tcp"}, {"value", "Internet · Normal"}},
                                        Json{{"area", "rss"}, {"value", "Ethernet · sim · 4"}},
                                        Json{{"area", "disks"}, {"value", "Samsung SSD · SSD"}},
                                        Json{{"area", "input"}, {"value", std::string(180, 'k') + " · Keyboard"}}})));
    // Edge, neither installed nor running, is dropped.
    EXPECT_EQ(a["apps"], Json::array({Json{{"id", "steam"}, {"title", "Steam"}, {"installed", true}, {"running", true}}}));
    EXPECT_EQ(a["work_apps"], (Json{{"obs", "running"}}));
    EXPECT_EQ(a["partial"], false);
    EXPECT_EQ(a["admin"], false);
    EXPECT_EQ(a["message"], "Leitura concluída. Nenhum ajuste foi aplicado e nenhum aplicativo foi iniciado.");
    // Every key a section cites is one of the reference table's.
    const auto known = [](const Json& key) {
        const auto& table = sources();
        return std::any_of(table.begin(), table.end(), [&](const auto& p) { return key == std::string(p.first); });
    };
    for (const auto& s : a["sections"]) {
        // A section may cite one key under "source" or a list under "sources". Both are optional,
        // so each is tested for before it is read.
        if (s.contains("source")) {
            EXPECT_TRUE(known(s["source"])) << s["title"];
        }
        for (const auto& key : s.value("sources", Json::array())) EXPECT_TRUE(known(key)) << s["title"];
    }
}

TEST(PreparationAudit, MissingPartsAreUnconfirmedAndPartial) {
    // Any single gap is enough for partial: an empty native reading, a cut app listing or no
    // listing at all. The last case shows that an admin answer alone, with every other native list
    // absent, still counts as read.
    const struct {
        const char* what;
        Json native;
        Json apps;
        bool partial;
    } cases[] = {
        {"PowerShell failed", Json::object(), apps_listing(false), true},
        {"the app listing was cut", Json{{"admin", true}}, apps_listing(true), true},
        {"the process list failed", Json{{"admin", true}}, Json(), true},
        {"all read", Json{{"admin", true}}, apps_listing(false), false},
    };
    for (const auto& c : cases) {
        Readings readings;
        readings.native = c.native;
        readings.apps = c.apps;
        const Json a = audit_of(readings, Json(), Json());
        EXPECT_EQ(a["partial"], c.partial) << c.what;
        // The null passed for the work apps becomes an empty object, so a reader of the audit can
        // treat it as an object in every case.
        EXPECT_EQ(a["work_apps"], Json::object()) << c.what;
    }
    // Nothing was read at all, yet the audit still comes back with its sections, each saying what
    // is unknown.
    const Json failed = audit_of(Readings{}, Json(), Json());
    // Null and not false: failing to learn the rights is different from having none, and the
    // detail text keeps the same difference.
    EXPECT_EQ(failed["admin"], nullptr);
    // rfind with position 0 can match only at the start, so 0 means that the text begins with this
    // phrase.
    EXPECT_EQ(section_titled(failed, "Preparação e segurança")["detail"].get<std::string>().rfind(
                  "Windows não confirmado · Administrador: não confirmado.", 0),
              0u);
    EXPECT_EQ(section_titled(failed, "CPU, GPU e RAM")["detail"], "CPU não confirmada · RAM não confirmada · GPU não confirmada");
    EXPECT_EQ(section_titled(failed, "CPU, GPU e RAM")["status"], "Parcial");
    // A missing disk list is counted as zero units, while the TCP section, which shows no count,
    // says it is unconfirmed.
    EXPECT_EQ(section_titled(failed, "SSD e HD")["status"], "0 unidades identificadas");
    EXPECT_EQ(section_titled(failed, "TCP Auto-Tuning e RSS")["status"], "Não confirmado");
    EXPECT_EQ(failed["facts"], Json::array());
}

TEST(PreparationAuditMachine, NativeReadingOnTheSimulatedMachine) {
    testing::InventoryMachine desktop("gaming-desktop");
    // Read once directly to check the raw values, then again below through audit to check the text
    // made from them.
    const Json native = read_native(desktop.sim(), desktop.tracking());
    EXPECT_EQ(native["admin"], true);
    EXPECT_FALSE(native["tcp"].empty());
    EXPECT_FALSE(native["disks"].empty());
    const Json a = audit(desktop.sim(), desktop.tracking(), static_record(), Json());
    EXPECT_EQ(a["admin"], true);
    EXPECT_NE(section_titled(a, "Preparação e segurança")["detail"].get<std::string>().find("Administrador: sim."), std::string::npos);

    testing::InventoryMachine standard("enterprise-workstation");
    EXPECT_EQ(read_native(standard.sim(), standard.tracking())["admin"], false);
    // One part that fails gives an empty list in its place; the rest of the native reading still
    // comes back.
    standard.arm("fail_read", "native:tcp");
    EXPECT_EQ(read_native(standard.sim(), standard.tracking())["tcp"], Json::array());

    // Here the whole script runs out of time, so even the admin answer is lost and the audit is
    // partial, in contrast to the single failed part above.
    standard.arm("time_out", "script:advanced_preparation.native");
    const Json failed = audit(standard.sim(), standard.tracking(), Json(), Json());
    EXPECT_EQ(failed["admin"], nullptr);
    EXPECT_EQ(failed["partial"], true);
    EXPECT_NE(section_titled(failed, "Preparação e segurança")["detail"].get<std::string>().find("Administrador: não confirmado."),
              std::string::npos);

    // A process list that cannot be read is the audit's partial answer, not an error.
    const Json no_processes = audit(desktop.sim(), desktop.tracking(), Json(), Json(),
                                    preparation_apps::Sources{{}, [](std::size_t) -> platform::Listing<platform::ProcessEntry> {
                                                                  throw platform::MetricsError("snapshot failed");
                                                              }});
    // The listing's exception is caught inside audit and becomes the same flag a cut listing
    // gives, with an empty app list.
    EXPECT_EQ(no_processes["partial"], true);
    EXPECT_EQ(no_processes["apps"], Json::array());
}

// The simulated machine's file system with a hook on each block read and a count of reads.
class WatchedFs : public platform::FileSystem {
public:
    explicit WatchedFs(platform::FileSystem& inner) : inner_(inner) {}
    // Empty unless a test sets it, and checked before each call, since calling an empty
    // std::function throws.
    std::function<void()> on_block;
    // Counts calls that read contents, once per call and not per block. Looking up attributes or
    // listing a folder does not count, so a refusal made from those alone leaves it at 0.
    int reads = 0;

    std::optional<std::string> known_folder(platform::KnownFolder f) override { return inner_.known_folder(f); }
    std::string current_directory() override { return inner_.current_directory(); }
    platform::FileStat stat_nofollow(const std::string& p) override { return inner_.stat_nofollow(p); }
    std::string read_file(const std::string& p, std::size_t m) override {
        ++reads;
        return inner_.read_file(p, m);
    }
    std::unique_ptr<platform::WritableFile> create_exclusive(const std::string& p) override { return inner_.create_exclusive(p); }
    void replace(const std::string& a, const std::string& b) override { inner_.replace(a, b); }
    void rename_noreplace(const std::string& a, const std::string& b) override { inner_.rename_noreplace(a, b); }
    void remove_nofollow(const std::string& p) override { inner_.remove_nofollow(p); }
    void remove_directory(const std::string& p) override { inner_.remove_directory(p); }
    void create_directories(const std::string& p) override { inner_.create_directories(p); }
    platform::DirListing list(const std::string& p, std::size_t m) override { return inner_.list(p, m); }
    void set_attributes(const std::string& p, std::uint32_t a) override { inner_.set_attributes(p, a); }
    void read_chunks(const std::string& p, std::size_t chunk, const std::function<void(std::string_view)>& sink) override {
        ++reads;
        inner_.read_chunks(p, chunk, [&](std::string_view block) {
            // The block goes to the caller before the hook runs, so a file changed by the hook has
            // already had that block hashed in its earlier state.
            sink(block);
            if (on_block) on_block();
        });
    }

private:
    // Not owned: the wrapped file system has to outlive this object.
    platform::FileSystem& inner_;
};

class PackageInspection : public ::testing::Test {
protected:
    // fs_ wraps a part of machine_. Members are built in the order they are declared, so machine_
    // must stay declared above fs_.
    PackageInspection() : machine_("gaming-desktop"), fs_(machine_.sim().fs()) {}
    // Writes the file on the host, behind the simulated path, and returns the Windows path the
    // inspection is given. Going round fs_ keeps the read count and the hook out of the setup.
    std::string put(const std::string& name, std::size_t size) {
        const std::string path = "C:\\Users\\Lucas\\Downloads\\" + name;
        const fsys::path host = machine_.sim().host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream out(host, std::ios::binary);
        const std::string block(1 << 20, 'i');
        // Written in blocks of 1 MiB, the last one shorter where needed. A size of 0 skips the
        // loop but still leaves an empty file, because opening the stream created it.
        for (std::size_t left = size; left > 0;) {
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        return path;
    }
    void grow(const std::string& path, std::size_t bytes) {
        // The temporary stream closes at the end of the statement, so the added bytes are in the
        // file before the next block is read.
        std::ofstream(machine_.sim().host_path(path), std::ios::binary | std::ios::app) << std::string(bytes, 'g');
    }
    // Gives the refusal's text, or a marker when the package was accepted. Only AdjustmentError is
    // caught, so any other exception fails the test instead of passing for a refusal.
    std::string refusal(const std::string& path) {
        try {
            (void)inspect_package(fs_, path);
        } catch (const AdjustmentError& e) {
            return e.what();
        }
        return "(accepted)";
    }
    testing::InventoryMachine machine_;
    WatchedFs fs_;
};

TEST_F(PackageInspection, DigestOfAPackageAtTheLimit) {
    // Exactly MAX_PACKAGE bytes must pass; the next test shows that one more is refused.
    const std::string path = put("ISLC v1.0.3.4.exe", MAX_PACKAGE);
    const Json r = inspect_package(fs_, path);
    EXPECT_EQ(r["bytes"], MAX_PACKAGE);
    // Taken over the same letters in memory, so the digest must cover every block of the file, in
    // order.
    EXPECT_EQ(r["sha256"], host::sha256_hex(std::string(MAX_PACKAGE, 'i')));
    // A digest tells which bytes the file holds, not who made them, so the answer claims no
    // authenticity even on success.
    EXPECT_EQ(r["authenticity_verified"], false);
    EXPECT_EQ(r["executed"], false);
    EXPECT_EQ(r["message"], std::string(PACKAGE_MESSAGE));
}

TEST_F(PackageInspection, RefusalsBeforeReading) {
    const std::string over = put("ISLC.zip", MAX_PACKAGE + 1);
    const std::string rar = put("tool.rar", 10);
    const std::string empty = put("empty.ZIP", 0);
    fsys::create_directories(machine_.sim().host_path("C:\\Users\\Lucas\\Downloads\\pasta.zip"));
    const std::string folder = "C:\\Users\\Lucas\\Downloads\\pasta.zip";
    // The real file sits in Real and is valid in itself; Atalho is a link to that folder, so only
    // the way to the file differs between the two paths.
    const std::string inside = put("Real\\ISLC.exe", 10);
    fsys::create_directory_symlink(machine_.sim().host_path("C:\\Users\\Lucas\\Downloads\\Real"),
                                   machine_.sim().host_path("C:\\Users\\Lucas\\Downloads\\Atalho"));
    const struct {
        const char* what;
        std::string path;
        // True where the refusal comes from the check of the path's links, which has a text of its
        // own, and not from the inspection's checks of kind and size.
        bool chain;
    } cases[] = {
        {"one byte over 64 MiB", over, false}, {"a RAR archive", rar, false},
        {"an empty file", empty, false},       {"a folder", folder, false},
        {"a missing file", "C:\\Users\\Lucas\\Downloads\\nada.exe", false},
        {"a link on the way", "C:\\Users\\Lucas\\Downloads\\Atalho\\ISLC.exe", true},
    };
    for (const auto& c : cases) {
        // The counter runs on across calls, so it is set back to make the check below speak of
        // this case alone.
        fs_.reads = 0;
        const std::string message = refusal(c.path);
        if (c.chain) {
            EXPECT_NE(message, "(accepted)") << c.what;
            EXPECT_NE(message, std::string(PACKAGE_REFUSED)) << c.what << ": the link guard's own refusal";
        } else {
            EXPECT_EQ(message, std::string(PACKAGE_REFUSED)) << c.what;
        }
        // Each refusal must come before any content is read; a file over the limit would otherwise
        // be hashed first.
        EXPECT_EQ(fs_.reads, 0) << c.what;
    }
    // The same file by its direct path is accepted, which shows that the link alone caused the
    // refusal above.
    EXPECT_EQ(refusal(inside), "(accepted)");
}

TEST_F(PackageInspection, AFileThatChangesWhileHashedIsRefused) {
    // Each file grows once, after its first block was read.
    bool grown = false;
    // 3 MiB plus 10 bytes stays far below the limit, so size can't be the reason for the refusal,
    // only the difference from the file first seen.
    const std::string small = put("ISLC.zip", 3 << 20);
    fs_.on_block = [&] {
        // std::exchange returns the old value and sets true, so the file grows at the first block
        // and never again.
        if (!std::exchange(grown, true)) grow(small, 10);
    };
    EXPECT_EQ(refusal(small), std::string(PACKAGE_CHANGED));

    // Without this reset the second hook would find the flag set and leave the large file as it
    // was.
    grown = false;
    // The file starts 10 bytes under the limit and so passes the first size check. The added 1 MiB
    // takes it 1048566 bytes over, so the limit must also hold during the read, and it answers
    // with a message of its own.
    const std::string large = put("ISLC.exe", MAX_PACKAGE - 10);
    fs_.on_block = [&] {
        if (!std::exchange(grown, true)) grow(large, 1 << 20);
    };
    EXPECT_EQ(refusal(large), std::string(PACKAGE_GREW));
}

}  // namespace
}  // namespace velqora::services::advanced_preparation
