// The storage inventory's normalisation and summary: a volume's media type is confirmed only
// through one partition, one disk and one physical disk whose identity and size agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velqora/services/diagnostics/storage_inventory.hpp"

namespace velqora::services::storage_inventory {
namespace {

// The fields are Json rather than typed so that a case can pass what a bad reply might hold, such
// as text, null or a fraction. The keys are the property names of the Windows storage cmdlets.
Json disk(Json number, Json unique_id, Json size, Json bus = 17, Json name = "Disk") {
    return Json{{"Number", std::move(number)}, {"UniqueId", std::move(unique_id)}, {"Size", std::move(size)},
                {"BusType", std::move(bus)},   {"FriendlyName", std::move(name)}};
}
// In the cases below MediaType 3 is read as a hard disk, 4 as an SSD and 5 as persistent memory; 0
// and text confirm nothing.
Json physical(Json unique_id, Json size, Json media, Json name = "Samsung SSD 990 PRO 2TB") {
    return Json{{"UniqueId", std::move(unique_id)}, {"Size", std::move(size)}, {"MediaType", std::move(media)},
                {"FriendlyName", std::move(name)}};
}
// The drive is a bare letter, as in "c"; normalize turns it into the volume name "C:".
Json partition(Json drive, Json number) { return Json{{"drive", std::move(drive)}, {"DiskNumber", std::move(number)}}; }

// An empty error list means that every part of the query answered. A single entry is enough to
// make the inventory incomplete.
Json query(Json disks, Json physicals, Json partitions, Json errors = Json::array()) {
    return Json{{"disks", std::move(disks)}, {"physical", std::move(physicals)}, {"partitions", std::move(partitions)},
                {"errors", std::move(errors)}};
}

// The exact byte count matters, because disk and physical disk must report the same size: a case
// with SSD_SIZE - 1 on one side is left unconfirmed.
constexpr std::uint64_t SSD_SIZE = 2000398934016ull;
constexpr std::uint64_t HDD_SIZE = 1000204886016ull;

// One NVMe disk (0) and one hard disk (1), each with its physical disk.
Json two_disks(Json partitions, Json errors = Json::array()) {
    // The identities of a pair differ in letter case, so the confirmed rows also show that they
    // are compared without regard to case.
    return query(Json::array({disk(0, "eui.0025385b71b2a4c1", SSD_SIZE), disk(1, "5000C500A1B2C3D4", HDD_SIZE, 11, "ST1000")}),
                 Json::array({physical("EUI.0025385B71B2A4C1", SSD_SIZE, 4),
                              physical("5000c500a1b2c3d4", HDD_SIZE, 3, "ST1000DM010-2EP102")}),
                 std::move(partitions), std::move(errors));
}

// Shortens each volume to name plus type, such as "C:ssd", in the order of the inventory, so one
// comparison covers rows, types and sorting.
std::vector<std::string> media(const Json& inventory) {
    std::vector<std::string> out;
    for (const auto& v : inventory["volumes"]) out.push_back(v["volume"].get<std::string>() + v["media_type"].get<std::string>());
    return out;
}

TEST(StorageNormalize, ConfirmedAndUnconfirmedRows) {
    // The partitions arrive as D and then lower-case c. The result must list C: before D:, so both
    // the order and the case come from normalize.
    const Json inv = normalize(two_disks(Json::array({partition("D", 1), partition("c", 0)})));
    const Json expected = Json{
        {"volumes",
         Json::array({Json{{"volume", "C:"},
                           {"media_type", "ssd"},
                           {"label", "SSD"},
                           {"disk_name", "Samsung SSD 990 PRO 2TB"},
                           {"reason", "Tipo físico informado pelo Windows; identidade e tamanho correspondem ao disco do volume."}},
                      Json{{"volume", "D:"},
                           {"media_type", "hdd"},
                           {"label", "HDD"},
                           {"disk_name", "ST1000DM010-2EP102"},
                           {"reason", "Tipo físico informado pelo Windows; identidade e tamanho correspondem ao disco do volume."}}})},
        {"complete", true},
        {"errors", Json::array()},
        {"source", "Windows Storage"},
        {"read_only", true},
        {"note", "SSD/HDD orienta carregamento e acesso a arquivos; não mede FPS. RAID, discos virtuais e associações "
                 "incertas ficam sem tipo confirmado."}};
    // The whole object is compared, so a member added to the inventory or a reworded text has to
    // be changed here too.
    EXPECT_EQ(inv, expected);
    EXPECT_EQ(profile_summary(inv)["tier"], "mixed");
}

// The expected rows are in the short form that media() returns; complete is the flag for the
// inventory as a whole.
struct NormalizeCase {
    const char* what;
    Json query;
    std::vector<std::string> media;
    bool complete;
};

TEST(StorageNormalize, EveryAmbiguityStaysUnconfirmed) {
    // Two letters on one disk are no ambiguity: each letter has one partition, and both lead to
    // the same confirmed disk.
    const auto nvme_two_partitions = query(Json::array({disk(0, "eui.1", SSD_SIZE)}), Json::array({physical("eui.1", SSD_SIZE, 4)}),
                                           Json::array({partition("C", 0), partition("D", 0)}));
    // Most cases spoil one link of the chain from letter to partition, disk and physical disk, and
    // expect the volume to stay listed as unknown. Limits come in pairs: 2^60 bytes and 512
    // characters pass, one more of either doesn't. Bus types 8 and 16, or their names, are refused
    // even with matching identity and size, since such a disk isn't one physical device. Input
    // with no usable rows gives no volumes and is incomplete, not an exception.
    const std::vector<NormalizeCase> cases = {
        {"one NVMe disk with two lettered partitions", nvme_two_partitions, {"C:ssd", "D:ssd"}, true},
        {"a letter on two partitions", two_disks(Json::array({partition("C", 0), partition("C", 0)})), {"C:unknown"}, false},
        {"a letter whose partition has no valid disk number", two_disks(Json::array({partition("C", "0")})), {"C:unknown"}, false},
        {"a disk number no disk has", two_disks(Json::array({partition("C", 7)})), {"C:unknown"}, false},
        {"two disks with that number",
         query(Json::array({disk(0, "a", SSD_SIZE), disk(0, "b", SSD_SIZE)}), Json::array({physical("a", SSD_SIZE, 4)}),
               Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"two disks reporting one identity",
         query(Json::array({disk(0, "same", SSD_SIZE), disk(1, "SAME", SSD_SIZE)}), Json::array({physical("same", SSD_SIZE, 4)}),
               Json::array({partition("C", 0), partition("E", 1)})),
         {"C:unknown", "E:unknown"}, false},
        {"two physical disks with the identity",
         query(Json::array({disk(0, "a", SSD_SIZE)}), Json::array({physical("a", SSD_SIZE, 4), physical("a", SSD_SIZE, 4)}),
               Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"sizes one byte apart",
         query(Json::array({disk(0, "a", SSD_SIZE)}), Json::array({physical("a", SSD_SIZE - 1, 4)}), Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"a physical size that is a fraction",
         query(Json::array({disk(0, "a", SSD_SIZE)}), Json::array({physical("a", static_cast<double>(SSD_SIZE), 4)}),
               Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"a disk size of 0",
         query(Json::array({disk(0, "a", 0)}), Json::array({physical("a", 0, 4)}), Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"a disk size above 2^60",
         query(Json::array({disk(0, "a", 1152921504606846977ull)}), Json::array({physical("a", 1152921504606846977ull, 4)}),
               Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"2^60 itself is a valid size",
         query(Json::array({disk(0, "a", 1152921504606846976ull)}), Json::array({physical("a", 1152921504606846976ull, 4)}),
               Json::array({partition("C", 0)})),
         {"C:ssd"}, true},
        {"no identity",
         query(Json::array({disk(0, "  ", SSD_SIZE)}), Json::array({physical("  ", SSD_SIZE, 4)}), Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"an identity longer than 512 characters",
         query(Json::array({disk(0, std::string(513, 'a'), SSD_SIZE)}), Json::array({physical(std::string(513, 'a'), SSD_SIZE, 4)}),
               Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"512 characters are fine",
         query(Json::array({disk(0, std::string(512, 'a'), SSD_SIZE)}), Json::array({physical(std::string(512, 'a'), SSD_SIZE, 4)}),
               Json::array({partition("C", 0)})),
         {"C:ssd"}, true},
        {"Storage Spaces by number",
         query(Json::array({disk(0, "a", SSD_SIZE, 16)}), Json::array({physical("a", SSD_SIZE, 4)}), Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"Storage Spaces by text",
         query(Json::array({disk(0, "a", SSD_SIZE, "Storage Spaces")}), Json::array({physical("a", SSD_SIZE, 4)}),
               Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"RAID", query(Json::array({disk(0, "a", SSD_SIZE, 8)}), Json::array({physical("a", SSD_SIZE, 4)}), Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"a file-backed virtual disk by text",
         query(Json::array({disk(0, "a", SSD_SIZE, "File Backed Virtual")}), Json::array({physical("a", SSD_SIZE, 4)}),
               Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"an unspecified media type",
         query(Json::array({disk(0, "a", SSD_SIZE)}), Json::array({physical("a", SSD_SIZE, 0)}), Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"a media type given as text",
         query(Json::array({disk(0, "a", SSD_SIZE)}), Json::array({physical("a", SSD_SIZE, "SSD")}), Json::array({partition("C", 0)})),
         {"C:unknown"}, false},
        {"persistent memory",
         query(Json::array({disk(0, "a", SSD_SIZE)}), Json::array({physical("a", SSD_SIZE, 5)}), Json::array({partition("P", 0)})),
         {"P:scm"}, true},
        {"Get-PhysicalDisk failed", two_disks(Json::array({partition("C", 0)}), Json::array({"physical"})), {"C:unknown"}, false},
        {"a query that failed altogether", Json{{"errors", Json::array({"query_failed"})}}, {}, false},
        {"letters that are not single ASCII letters are ignored",
         two_disks(Json::array({partition("CD", 0), partition("1", 0), partition("Ç", 0), partition(3, 0), partition("c", 0)})),
         {"C:ssd"}, true},
        {"not an object", Json::array({1, 2}), {}, false},
        {"lists that are not lists", Json{{"disks", "x"}, {"physical", 1}, {"partitions", Json::object()}}, {}, false},
    };
    for (const auto& c : cases) {
        const Json inv = normalize(c.query);
        EXPECT_EQ(media(inv), c.media) << c.what;
        EXPECT_EQ(inv["complete"], c.complete) << c.what;
        // Whatever broke the link, an unknown row carries the same label and reason and no disk
        // name, so a doubtful match can't leak a product name.
        for (const auto& v : inv["volumes"]) {
            if (v["media_type"] == "unknown") {
                EXPECT_EQ(v["label"], "Tipo não confirmado") << c.what;
                EXPECT_EQ(v["disk_name"], nullptr) << c.what;
                EXPECT_EQ(v["reason"], "Associação física incompleta ou ambígua.") << c.what;
            }
        }
    }
}

TEST(StorageNormalize, ErrorsAreTextOnlyAndBounded) {
    // The number and the null are dropped first, leaving 2 + 10 = 12 texts. The list is then cut
    // to 8, which ends it at e5.
    Json errors = Json::array({"disks", 5, "physical", nullptr});
    for (int i = 0; i < 10; ++i) errors.push_back("e" + std::to_string(i));
    const Json inv = normalize(two_disks(Json::array({partition("C", 0)}), errors));
    EXPECT_EQ(inv["errors"], Json::array({"disks", "physical", "e0", "e1", "e2", "e3", "e4", "e5"}));
    // Volume C: itself is confirmed here; the errors alone make the inventory incomplete.
    EXPECT_FALSE(inv["complete"].get<bool>());
}

TEST(StorageNormalize, ListsAreCutTo64Elements) {
    Json partitions = Json::array();
    // Empty objects have no usable letter but still fill places, so the cut is made on the raw
    // list and not on the valid rows.
    for (int i = 0; i < 64; ++i) partitions.push_back(Json::object());
    partitions.push_back(partition("C", 0));  // the 65th is never read
    const Json inv = normalize(two_disks(partitions));
    EXPECT_TRUE(inv["volumes"].empty());
    // An inventory without volumes isn't complete, even though no error was reported.
    EXPECT_FALSE(inv["complete"].get<bool>());
}

TEST(StorageNormalize, DiskNameIsCut) {
    // The name has 200 characters and is cut to 160. It plays no part in the match, so its length
    // can't cost the volume its type.
    const Json inv = normalize(query(Json::array({disk(0, "a", SSD_SIZE)}),
                                     Json::array({physical("a", SSD_SIZE, 4, std::string(200, 'n'))}),
                                     Json::array({partition("C", 0)})));
    EXPECT_EQ(inv["volumes"][0]["disk_name"], std::string(160, 'n'));
    // A physical disk without a name still confirms the media type; just the name is null.
    const Json nameless = normalize(query(Json::array({disk(0, "a", SSD_SIZE)}), Json::array({physical("a", SSD_SIZE, 4, nullptr)}),
                                          Json::array({partition("C", 0)})));
    EXPECT_EQ(nameless["volumes"][0]["media_type"], "ssd");
    EXPECT_EQ(nameless["volumes"][0]["disk_name"], nullptr);
}

// confirmed counts the volumes with a recognised type, and complete says whether that was all of
// them.
struct SummaryCase {
    const char* what;
    Json inventory;
    std::string tier;
    int confirmed;
    bool complete;
};

TEST(StorageSummary, TierOfTheConfirmedVolumes) {
    // Builds the two members a row of the inventory needs here. The volume name repeats, since the
    // tier depends on the types alone.
    const auto vol = [](const char* type) { return Json{{"volume", "X:"}, {"media_type", type}}; };
    // One kind among the confirmed rows gives its own tier, and SSD with HDD gives mixed. Unknown
    // rows don't change the tier but make the result incomplete: one HDD and one unknown give hdd,
    // 1 confirmed, false. A type name outside the known set, like "nvme", counts as unknown, and a
    // row that isn't an object also spoils completeness. An empty list is incomplete rather than
    // trivially complete.
    const std::vector<SummaryCase> cases = {
        {"all SSD", Json{{"volumes", Json::array({vol("ssd"), vol("ssd")})}}, "ssd", 2, true},
        {"SSD and HDD", Json{{"volumes", Json::array({vol("ssd"), vol("hdd")})}}, "mixed", 2, true},
        {"one HDD, one unknown", Json{{"volumes", Json::array({vol("hdd"), vol("unknown")})}}, "hdd", 1, false},
        {"rows, none confirmed", Json{{"volumes", Json::array({vol("unknown"), vol("unknown")})}}, "unknown", 0, false},
        {"persistent memory", Json{{"volumes", Json::array({vol("scm")})}}, "scm", 1, true},
        {"a row that is not an object", Json{{"volumes", Json::array({vol("ssd"), 3})}}, "ssd", 1, false},
        {"an unknown type name", Json{{"volumes", Json::array({vol("nvme")})}}, "unknown", 0, false},
        {"no rows", Json{{"volumes", Json::array()}}, "unknown", 0, false},
        {"no volumes", Json::object(), "unknown", 0, false},
        {"volumes that are not a list", Json{{"volumes", "C:"}}, "unknown", 0, false},
        {"not an object", Json("ssd"), "unknown", 0, false},
    };
    for (const auto& c : cases) {
        // These inventories have no complete member of their own, so the flag in the summary is
        // worked out from the rows.
        const Json s = profile_summary(c.inventory);
        EXPECT_EQ(s["tier"], c.tier) << c.what;
        EXPECT_EQ(s["confirmed_volumes"], c.confirmed) << c.what;
        EXPECT_EQ(s["complete"], c.complete) << c.what;
        // The note is the same for every tier, including input that is no inventory at all.
        EXPECT_EQ(s["note"], "Armazenamento identificado separadamente; SSD/HDD não altera sozinho a classe gráfica ou prevê FPS.");
    }
}

}  // namespace
}  // namespace velqora::services::storage_inventory
