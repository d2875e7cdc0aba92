// The machine experiments: what a snapshot of each key may hold, the targets, and the reads and
// writes on the simulated machine (devices, the boot entry, hibernation and the page files).
#include "velqora/services/tuning/machine_experiments.hpp"

#include <gtest/gtest.h>

#include "experiments_machine.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services {
namespace {

using testing::refusal_of;
namespace experiments = machine_experiments;

// Instance ids of the machine's two display devices and its network adapter. A registry path is
// built as ENUM + id + MSI or AFFINITY, so ENUM ends in a backslash and the two suffixes begin
// with one.
constexpr const char* NVIDIA = "PCI\\VEN_10DE&DEV_2783&SUBSYS_88E91043&REV_A1\\4&1D7A5E2B&0&0019";
constexpr const char* RADEON = "PCI\\VEN_1002&DEV_164E&SUBSYS_88771043&REV_C9\\4&2B4C1F3D&0&0041";
constexpr const char* REALTEK = "PCI\\VEN_10EC&DEV_8125&SUBSYS_86771043&REV_05\\01000000684CE00000";
// The braces belong to the identifier: a snapshot that gives the same GUID without them is
// refused.
constexpr const char* BOOT = "{c2b0f4a1-6d3e-11ee-9a5b-8c1645a2e7d3}";
constexpr const char* ENUM = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char* MSI = "\\Device Parameters\\Interrupt Management\\MessageSignaledInterruptProperties";
constexpr const char* AFFINITY = "\\Device Parameters\\Interrupt Management\\Affinity Policy";
// An interface GUID is appended directly, braces included, to form the key that holds the two
// nagle values.
constexpr const char* TCP = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const char* ETHERNET = "{6F2C9A3B-4E1D-4C8B-9B1A-2D3E4F5A6B7C}";
constexpr const char* POWER = "SYSTEM\\CurrentControlSet\\Control\\Power";

// One registry value as a snapshot stores it. A null value records that the registry value was
// missing, so writing it back means deleting the value rather than storing something.
Json item(const std::string& path, const std::string& name, const std::string& kind, Json value) {
    return Json{{"path", path}, {"name", name}, {"kind", kind}, {"value", std::move(value)}};
}
// The processor count is part of every item snapshot, but only the affinity key uses it. Other
// keys keep 0, and an MSI snapshot with 8 is invalid.
Json items(Json list, int cpus = 0) { return Json{{"items", std::move(list)}, {"cpus", cpus}}; }
Json msi_item(const std::string& device, Json value) { return item(ENUM + device + MSI, "MSISupported", "dword", value); }
// Holds the policy first and the mask second, an order the goal test relies on when it indexes the
// items. The mask is a string of hexadecimal digits, or null when the value is missing.
Json affinity(const std::string& device, Json policy, Json mask, int cpus) {
    return items(Json::array({item(ENUM + device + AFFINITY, "DevicePolicy", "dword", policy),
                              item(ENUM + device + AFFINITY, "AssignmentSetOverride", "binary", mask)}),
                 cpus);
}
// Drive letters run from C, so index 15 gives R and index 16 gives S. Names stay distinct up to
// twenty entries, which means a list of seventeen is refused for its length and not for a repeated
// name.
Json page_files(bool automatic, std::size_t count) {
    Json entries = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back(Json{{"name", std::string(1, static_cast<char>('C' + i % 20)) + ":\\pagefile.sys"},
                               {"initial", 1024},
                               {"maximum", 4096}});
    }
    return Json{{"automatic", automatic}, {"entries", entries}};
}
// The three items come in a fixed order: state, file type, size in percent. Snapshots are compared
// as whole values, so another order would count as a different snapshot.
Json hibernation(Json enabled, Json type, Json size) {
    return items(Json::array({item(POWER, "HibernateEnabled", "dword", enabled), item(POWER, "HiberFileType", "dword", type),
                              item(POWER, "HiberFileSizePercent", "dword", size)}));
}
// Both values sit under the key of one interface, so the GUID appears in both paths.
Json nagle(const std::string& guid, Json ack, Json delay) {
    return items(Json::array({item(TCP + guid, "TcpAckFrequency", "dword", ack), item(TCP + guid, "TCPNoDelay", "dword", delay)}));
}

// Checks the validator alone, without a machine. An invalid row normally differs from a valid one
// in a single detail, so a wrong result points at the rule that changed.
TEST(MachineExperimentSnapshots, OnlyTheKeysOwnShapesAreValid) {
    struct Case {
        const char* name;
        const char* key;
        Json snapshot;
        bool valid;
    };
    Json seventeen = page_files(false, 17);
    Json not_pagefile = page_files(false, 1);
    not_pagefile["entries"][0]["name"] = "C:\\swapfile.sys";
    Json lower_case_file = page_files(false, 1);
    lower_case_file["entries"][0]["name"] = "d:\\PAGEFILE.SYS";
    // The two items name the same registry value but hold 1 and 0. Duplicates must therefore be
    // found by path and name, because comparing whole items would see two different ones.
    Json dup = items(Json::array({msi_item(NVIDIA, 1), msi_item(NVIDIA, 0)}));
    // The same device path in lower case. Registry paths ignore case, so this is still one value
    // listed twice.
    Json dup_case = items(Json::array({msi_item(NVIDIA, 1), item(std::string(ENUM) + "pci\\ven_10de&dev_2783&subsys_88e91043&rev_a1\\4&1d7a5e2b&0&0019" + MSI,
                                                                 "MSISupported", "dword", 0)}));
    // The item is valid until the unknown member is added, which shows that extra members are
    // refused and not ignored.
    Json extra = items(Json::array({msi_item(NVIDIA, 1)}));
    extra["items"][0]["note"] = "x";
    // Limits are tested from the first value outside them: 17 page files, file type 3, size 101,
    // acknowledgement 256, no delay 2, policy 6, and 3 or 65 processors. JSON types count as well:
    // true is not accepted for 1, nor 1.0 for a whole size. A mask has exactly 16 lower-case
    // hexadecimal digits, while device paths and page file names may use either case.
    const std::vector<Case> cases = {
        {"boot entry", "dynamic_tick", Json{{"boot", BOOT}, {"value", Json()}}, true},
        {"boot value", "dynamic_tick", Json{{"boot", BOOT}, {"value", true}}, true},
        {"boot GUID with trailing text", "dynamic_tick", Json{{"boot", std::string(BOOT) + " /set"}, {"value", true}}, false},
        {"boot GUID without braces", "dynamic_tick", Json{{"boot", "c2b0f4a1-6d3e-11ee-9a5b-8c1645a2e7d3"}, {"value", true}}, false},
        {"boot value as text", "dynamic_tick", Json{{"boot", BOOT}, {"value", "yes"}}, false},
        {"sixteen page files", "pagefile", page_files(false, 16), true},
        {"seventeen page files", "pagefile", seventeen, false},
        {"not pagefile.sys", "pagefile", not_pagefile, false},
        {"page file name in any case", "pagefile", lower_case_file, true},
        {"automatic with entries", "pagefile", page_files(true, 1), false},
        {"automatic", "pagefile", page_files(true, 0), true},
        {"size as a fraction", "pagefile", Json{{"automatic", false}, {"entries", Json::array({Json{{"name", "C:\\pagefile.sys"}, {"initial", 1.0}, {"maximum", 2}}})}}, false},
        {"MSI item", "gpu_msi", items(Json::array({msi_item(NVIDIA, 1)})), true},
        {"MSI missing value", "gpu_msi", items(Json::array({msi_item(NVIDIA, Json())})), true},
        {"MSI value 2", "gpu_msi", items(Json::array({msi_item(NVIDIA, 2)})), false},
        {"MSI item as boolean", "gpu_msi", items(Json::array({msi_item(NVIDIA, true)})), false},
        {"no items", "gpu_msi", items(Json::array()), false},
        {"one item twice", "gpu_msi", dup, false},
        {"one item twice, other case", "gpu_msi", dup_case, false},
        {"item with a member too many", "gpu_msi", extra, false},
        {"path outside the device's key", "gpu_msi", items(Json::array({item("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "MSISupported", "dword", 1)})), false},
        {"device that is not PCI", "nic_msi", items(Json::array({msi_item("USB\\VID_0BDA&PID_8153\\000001", 1)})), false},
        {"device with a separator in its id", "nic_msi", items(Json::array({msi_item("PCI\\VEN_10EC\\01\\..", 1)})), false},
        {"MSI with cpus", "nic_msi", items(Json::array({msi_item(REALTEK, 1)}), 8), false},
        {"ULPS item", "amd_ulps", items(Json::array({item("SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E968-E325-11CE-BFC1-08002BE10318}\\0001", "EnableUlps", "dword", 0)})), true},
        {"ULPS instance not four digits", "amd_ulps", items(Json::array({item("SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\001", "EnableUlps", "dword", 0)})), false},
        {"hibernation", "hibernation", hibernation(1, Json(), 40), true},
        {"hibernation unknown state", "hibernation", hibernation(Json(), Json(), 40), false},
        {"hibernation file type 3", "hibernation", hibernation(1, 3, 40), false},
        {"hibernation size 101", "hibernation", hibernation(1, 2, 101), false},
        {"nagle", "nagle", nagle(ETHERNET, Json(), 0), true},
        {"nagle GUID with trailing text", "nagle", nagle(std::string(ETHERNET) + "x", Json(), 0), false},
        {"nagle acknowledgement 256", "nagle", nagle(ETHERNET, 256, 0), false},
        {"nagle no delay 2", "nagle", nagle(ETHERNET, 1, 2), false},
        {"affinity", "gpu_interrupt_affinity", affinity(NVIDIA, Json(), Json(), 16), true},
        {"affinity with 3 processors", "gpu_interrupt_affinity", affinity(NVIDIA, Json(), Json(), 3), false},
        {"affinity with 65 processors", "gpu_interrupt_affinity", affinity(NVIDIA, Json(), Json(), 65), false},
        {"affinity policy 6", "gpu_interrupt_affinity", affinity(NVIDIA, 6, Json(), 16), false},
        {"affinity mask in capitals", "gpu_interrupt_affinity", affinity(NVIDIA, 4, "C000000000000000", 8), false},
        {"affinity mask of 9 bytes", "gpu_interrupt_affinity", affinity(NVIDIA, 4, "c00000000000000000", 8), false},
        {"key of another adapter", "nic_eee", items(Json::array({msi_item(REALTEK, 1)})), false},
        {"not an object", "gpu_msi", Json::array({msi_item(NVIDIA, 1)}), false},
    };
    // EXPECT lets the loop go on after a mismatch, so one run names every row that fails.
    for (const auto& c : cases) EXPECT_EQ(experiments::valid(c.key, c.snapshot), c.valid) << c.name;
}

// The first half checks the target computed from a snapshot, the second half how a half-finished
// change is recognised from the snapshots before and after it.
TEST(MachineExperimentSnapshots, GoalsAndPartlyAppliedRecords) {
    // Goes through every supported count, because the two bits can fall in one byte or across two.
    // With 9 processors the value is 3 << 7 = 0x180, stored as the bytes 80 01.
    for (unsigned cpus = 4; cpus <= 64; ++cpus) {
        const Json before = affinity(NVIDIA, Json(), Json(), static_cast<int>(cpus));
        const Json after = experiments::goal("gpu_interrupt_affinity", before);
        ASSERT_TRUE(experiments::valid("gpu_interrupt_affinity", after)) << cpus;
        const std::string mask = after["items"][1]["value"];
        // The two highest-numbered processors, little-endian.
        std::uint64_t value = 0;
        // Starts at the last byte, the most significant one, and shifts each further byte in below
        // it. The shift binds tighter than the |, so this reads (value << 8) | byte.
        for (int i = 7; i >= 0; --i) value = value << 8 | std::stoul(mask.substr(2 * i, 2), nullptr, 16);
        // The 3 has to be 64 bits wide: with 64 processors it moves up by 62, far beyond what an
        // int can hold.
        EXPECT_EQ(value, std::uint64_t{3} << (cpus - 2)) << cpus;
        EXPECT_EQ(after["items"][0]["value"], 4);
    }
    // Literal masks fix the byte order independently of the decoding loop above. For 16
    // processors, 3 << 14 is 0xC000, so the c0 stands in the second byte.
    EXPECT_EQ(experiments::affinity_mask(8), "c000000000000000");
    EXPECT_EQ(experiments::affinity_mask(16), "00c0000000000000");
    EXPECT_EQ(experiments::affinity_mask(64), "00000000000000c0");

    // Only the state goes from 1 to 0. Type and size stay in the target as they were found.
    EXPECT_EQ(experiments::goal("hibernation", hibernation(1, 2, 40)), hibernation(0, 2, 40));
    EXPECT_EQ(experiments::goal("nagle", nagle(ETHERNET, Json(), 0)), nagle(ETHERNET, 1, 1));
    // Automatic management has no entries of its own, so the target drops both of them. The old
    // layout survives only in the snapshot taken before.
    EXPECT_EQ(experiments::goal("pagefile", page_files(false, 2)), page_files(true, 0));
    EXPECT_EQ(experiments::goal("dynamic_tick", Json{{"boot", BOOT}, {"value", false}}), (Json{{"boot", BOOT}, {"value", true}}));
    // An empty item list is an invalid snapshot, and computing a goal from it throws instead of
    // returning an empty target.
    EXPECT_THROW(experiments::goal("gpu_msi", items(Json::array())), AdjustmentError);

    // Both devices start at 0 and the goal sets both to 1. A partly applied state may hold either
    // number for each device, so 1 and 0 together match.
    const Json before = items(Json::array({msi_item(NVIDIA, 0), msi_item(RADEON, 0)}));
    const Json after = experiments::goal("gpu_msi", before);
    EXPECT_TRUE(experiments::partial_matches("gpu_msi", items(Json::array({msi_item(NVIDIA, 1), msi_item(RADEON, 0)})), before, after));
    // A missing value is neither the 0 from before nor the 1 from after, so something else must
    // have changed it.
    EXPECT_FALSE(experiments::partial_matches("gpu_msi", items(Json::array({msi_item(NVIDIA, Json()), msi_item(RADEON, 0)})), before, after))
        << "a third value";
    // Items are matched by position. The values alone would fit, but each one belongs to the other
    // device.
    EXPECT_FALSE(experiments::partial_matches("gpu_msi", items(Json::array({msi_item(RADEON, 0), msi_item(NVIDIA, 1)})), before, after))
        << "other items in the same places";
    // A record with fewer items does not match, even though the item it has holds the target
    // value.
    EXPECT_FALSE(experiments::partial_matches("gpu_msi", items(Json::array({msi_item(NVIDIA, 1)})), before, after));
    // Page files and the boot entry are single settings without an item list, so they have no
    // partly applied state. The answer is false even here, where the current state equals the
    // target.
    EXPECT_FALSE(experiments::partial_matches("pagefile", page_files(true, 0), page_files(false, 1), page_files(true, 0)));
    const Json tick{{"boot", BOOT}, {"value", Json()}};
    // The same for the boot entry, this time with a current state equal to the one before.
    EXPECT_FALSE(experiments::partial_matches("dynamic_tick", tick, tick, experiments::goal("dynamic_tick", tick)));
}

// ---------------------------------------------------------------------------------------------

class Experiments : public testing::ExperimentsMachine {
protected:
    // Overwrites one property of a display device in the machine's state, so the next read meets a
    // changed device.
    void gpu(std::size_t index, const char* member, Json value) {
        change([&](Json& s) { s["gpus"][index][member] = value; });
    }
    // Read, write the goal, read back; then write the original back and read it again.
    void round_trip(const std::string& key) {
        SCOPED_TRACE(key);
        const Json before = experiments().read(key);
        const Json after = experiments::goal(key, before);
        // If the machine already held the goal, both writes would change nothing and the
        // comparisons below would prove nothing. Tests must set a differing start value first.
        ASSERT_NE(before, after);
        experiments().write(key, before, after);
        // Passing the earlier snapshot ties the read to what was recorded. For the boot entry, for
        // example, a different loader is refused instead of being read.
        EXPECT_EQ(experiments().read(key, &before), after);
        // write takes the expected current state first and the target second, so undoing is the
        // same call with the two swapped.
        experiments().write(key, after, before);
        // Equality includes nulls: a value that was missing at the start has to be missing again,
        // not stored as 0.
        EXPECT_EQ(experiments().read(key, &before), before);
    }
};

TEST_F(Experiments, EachExperimentGoesThereAndBack) {
    // The MSI goal is 1, so both devices are set to 0 to give round_trip a difference to write.
    set_dword(std::string(ENUM) + NVIDIA + MSI, "MSISupported", 0);
    set_dword(std::string(ENUM) + REALTEK + MSI, "MSISupported", 0);
    // A custom layout differs from the automatic goal. D: is listed before C: on purpose, so the
    // sorted order expected below cannot come from the stored order.
    change([](Json& s) {
        s["pagefile"] = Json{{"automatic", false},
                             {"settings", Json::array({Json{{"name", "D:\\pagefile.sys"}, {"initial", 2048}, {"maximum", 8192}},
                                                       Json{{"name", "C:\\pagefile.sys"}, {"initial", 4096}, {"maximum", 4096}}})}};
    });
    // All keys run one after another on the same machine, without a reset. Each round trip must
    // put its own setting back before the next begins.
    for (const char* key : {"nagle", "gpu_msi", "nic_msi", "amd_ulps", "hibernation", "dynamic_tick", "pagefile",
                            "gpu_interrupt_affinity"}) {
        round_trip(key);
    }
    EXPECT_EQ(experiments().read("pagefile")["entries"][0]["name"], "C:\\pagefile.sys") << "sorted by name";
    EXPECT_EQ(experiments().read("gpu_interrupt_affinity")["cpus"], 16);
    // The recorded value was null, so restoring has to remove the element from the boot entry.
    // Writing false would leave a setting that was not there before.
    EXPECT_FALSE(state()["boot"].contains("disabledynamictick")) << "a missing element is deleted again";
}

// A network adapter is treated more strictly than a display device: a missing MSISupported is a
// valid snapshot for a GPU, but for the adapter both reading and writing refuse it.
TEST_F(Experiments, TheNicMustAlreadyExposeMsiSupported) {
    remove_value(std::string(ENUM) + REALTEK + MSI, "MSISupported");
    EXPECT_EQ(refusal_of([&] { experiments().read("nic_msi"); }),
              "O driver da NIC não expõe MSISupported existente; não será criado.");
    // Not even from a record that says it was missing.
    const Json missing = items(Json::array({msi_item(REALTEK, Json())}));
    EXPECT_EQ(refusal_of([&] { experiments().write("nic_msi", missing, experiments::goal("nic_msi", missing)); }),
              "O driver da NIC não expõe MSISupported existente; não será criado.");
    // Confirms that the refused write did not create the value on its way to the refusal.
    EXPECT_EQ(reg(std::string(ENUM) + REALTEK + MSI, "MSISupported"), "value_missing");

    // With the value present the adapter can be read, so the next refusal is caused by the changed
    // target alone.
    set_dword(std::string(ENUM) + REALTEK + MSI, "MSISupported", 0);
    const Json before = experiments().read("nic_msi");
    // The target names a different adapter from the one recorded before. A write may change
    // values, but not move to another device.
    Json other = experiments::goal("nic_msi", before);
    other["items"][0]["path"] = std::string(ENUM) + "PCI\\VEN_8086&DEV_2725&SUBSYS_00248086&REV_1A\\F4267AFFFF3D8C1100" + MSI;
    EXPECT_EQ(refusal_of([&] { experiments().write("nic_msi", before, other); }), "A NIC de destino mudou; operação recusada.");
    // Support is checked again on each read, even though MSISupported still exists in the
    // registry.
    change([](Json& s) { s["network"]["adapters"][0]["interrupt_support"] = 1; });
    EXPECT_EQ(refusal_of([&] { experiments().read("nic_msi"); }), "Suporte MSI/MSI-X da NIC PCI não confirmado.");
    // Having an earlier snapshot does not skip the check, so reading against a record is refused
    // for the same reason.
    EXPECT_EQ(refusal_of([&] { experiments().read("nic_msi", &before); }), "Suporte MSI/MSI-X da NIC PCI não confirmado.");
}

// The read is all or nothing. One unsuitable device refuses the whole key, instead of returning a
// snapshot of the other device alone.
TEST_F(Experiments, OneControllerWithoutMsiRefusesEveryGpu) {
    // Shows that both devices are readable at first, so the refusals below come from the changes
    // made here.
    EXPECT_EQ(experiments().read("gpu_msi")["items"].size(), 2u);
    gpu(1, "interrupt_support", 1);
    EXPECT_EQ(refusal_of([&] { experiments().read("gpu_msi"); }), "GPU sem suporte MSI/MSI-X confirmado pelo dispositivo.");
    change([](Json& s) { s["gpus"][1].erase("interrupt_support"); });
    EXPECT_EQ(refusal_of([&] { experiments().read("gpu_msi"); }), "GPU sem suporte MSI/MSI-X confirmado pelo dispositivo.")
        << "a property that cannot be read counts as no support";
    // With no devices at all there is nothing to confirm. This gets its own message and not an
    // empty item list, which would be an invalid snapshot.
    change([](Json& s) { s["gpus"] = Json::array(); });
    EXPECT_EQ(refusal_of([&] { experiments().read("gpu_msi"); }), "Dispositivos PCI de vídeo não confirmados.");
}

// An AMD device leads to its driver settings through the Driver value under its Enum key, which
// names a class GUID and a four-digit instance.
TEST_F(Experiments, AmdControllersWithoutUlpsAreSkipped) {
    const std::string radeon_class = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0001";
    // A second AMD adapter whose driver has no EnableUlps.
    const std::string second = "PCI\\VEN_1002&DEV_744C&SUBSYS_0E3B1002&REV_C8\\6&1F2E3D4C&0&00000019";
    // Adding the device to the list is not enough: without the Driver value written next, its
    // class key could not be found.
    change([&](Json& s) {
        s["gpus"].push_back(Json{{"name", "AMD Radeon RX 7900 XTX"}, {"pnp_device_id", second}, {"interrupt_support", 7}});
    });
    // Points the new device at instance 0002, where no EnableUlps has been set.
    ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, ENUM + second, "Driver",
                                   platform::RegValue::sz("{4d36e968-e325-11ce-bfc1-08002be10318}\\0002")),
              platform::RegStatus::ok);
    // Only instance 0001 is returned. The adapter without the value is left out and does not make
    // the read fail, and the NVIDIA device does not appear either.
    const Json found = experiments().read("amd_ulps");
    EXPECT_EQ(found, items(Json::array({item(radeon_class, "EnableUlps", "dword", 1)})));

    // A value of 2 is neither off nor on, so it counts as somebody's own setting and is refused
    // instead of being overwritten.
    set_dword(radeon_class, "EnableUlps", 2);
    EXPECT_EQ(refusal_of([&] { experiments().read("amd_ulps"); }), "ULPS personalizado; preservado.");
    // Now neither AMD adapter has the value. Skipping both would leave an empty list, so the read
    // refuses.
    remove_value(radeon_class, "EnableUlps");
    EXPECT_EQ(refusal_of([&] { experiments().read("amd_ulps"); }), "Controle ULPS não exposto por este driver AMD.");
    // The instance is "2" and not four digits, so no class key is built from it. This refusal
    // comes even though the values are still missing, so a bad driver reference is reported ahead
    // of a missing value.
    ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, ENUM + second, "Driver",
                                   platform::RegValue::sz("{4d36e968-e325-11ce-bfc1-08002be10318}\\2")),
              platform::RegStatus::ok);
    EXPECT_EQ(refusal_of([&] { experiments().read("amd_ulps"); }), "Driver AMD de vídeo não confirmado.");
}

TEST_F(Experiments, DynamicTickTokensInEitherLanguageAndAnyCase) {
    // The Portuguese machine itself: "Não" in code page 850.
    change([](Json& s) { s["boot"]["disabledynamictick"] = false; });
    EXPECT_EQ(experiments().read("dynamic_tick"), (Json{{"boot", BOOT}, {"value", false}}));
    change([](Json& s) { s["boot"]["disabledynamictick"] = true; });
    EXPECT_EQ(experiments().read("dynamic_tick")["value"], true);

    struct Case {
        const char* token;
        Json value;  // null: refused
    };
    // Case and the accent make no difference to a known word. Anything else, including "1", is
    // refused and not taken as false.
    const Case cases[] = {{"Yes", true}, {"NO", false}, {"sim", true}, {"SIM", true}, {"Não", false},
                          {"NÃO", false}, {"nao", false}, {"NAO", false}, {"talvez", Json()}, {"1", Json()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        // Replaces what the tool prints with two lines: the identifier, then the setting. The
        // label of the first line is Portuguese even for "Yes", so reading the boot GUID must not
        // depend on an English label.
        edit_tool("bcdedit.exe", [&](const platform::SpawnRequest&, platform::SpawnResult& out) {
            // The text is encoded as console bytes in code page 850, so the accented words test
            // the decoding too. Dereferencing the result requires every character of a token to
            // exist in that code page.
            out.out = *platform::encode_code_page(850, std::string("identificador           ") + BOOT +
                                                           "\r\ndisabledynamictick      " + c.token + "\r\n");
        });
        if (c.value.is_null()) {
            EXPECT_EQ(refusal_of([&] { experiments().read("dynamic_tick"); }), "Valor BCD não reconhecido; preservado.");
        } else {
            EXPECT_EQ(experiments().read("dynamic_tick")["value"], c.value);
        }
    }
    // Without an identifier line it is unknown which entry was printed. The result is a refusal,
    // not a snapshot with a missing value.
    edit_tool("bcdedit.exe", [](const platform::SpawnRequest&, platform::SpawnResult& out) { out.out = "nada\r\n"; });
    EXPECT_EQ(refusal_of([&] { experiments().read("dynamic_tick"); }), "Identidade da inicialização não confirmada.");
}

// A snapshot carries the GUID of the boot entry it was taken from, and later operations must find
// that same entry.
TEST_F(Experiments, DynamicTickKeepsToItsBootEntry) {
    const Json before = experiments().read("dynamic_tick");
    // The element is absent on a new machine, which is read as null and kept apart from an
    // explicit false.
    EXPECT_EQ(before, (Json{{"boot", BOOT}, {"value", Json()}}));
    // The value agrees with the machine and only the GUID differs, so the refusal can only come
    // from the identity check.
    const Json other{{"boot", "{00000000-1111-2222-3333-444444444444}"}, {"value", Json()}};
    EXPECT_EQ(refusal_of([&] { experiments().read("dynamic_tick", &other); }),
              "Carregador do Windows mudou; entrada de boot externa preservada.");
    // Makes the tool's set command fail. The snapshots are valid and current, so the refusal is
    // the response to the failed command.
    arm("fail_write", "bcdedit:set");
    EXPECT_EQ(refusal_of([&] { experiments().write("dynamic_tick", before, experiments::goal("dynamic_tick", before)); }),
              "BCD não alterado ou não confirmado; não desative proteções para forçar este ajuste.");
    // A failed listing is reported as an unreadable boot store. It must not be mistaken for an
    // entry without the element.
    arm("fail_read", "bcdedit:enum");
    EXPECT_EQ(refusal_of([&] { experiments().read("dynamic_tick"); }),
              "BCD inacessível; não será contornada a proteção do Windows.");
}

// The limits apply to the affinity experiment only: gpu_msi is checked on the same machines and
// accepted on each.
TEST_F(Experiments, AffinityNeedsFourToSixtyFourProcessorsInOneGroup) {
    struct Case {
        Json threads;
        Json groups;
        const char* refusal;
    };
    // "<no error>" is what refusal_of returns when nothing was thrown. The row with 65 processors
    // also has two groups and gets the processor message, so the count is judged before the
    // groups.
    const Case cases[] = {
        {4, 1, "<no error>"},
        {64, 1, "<no error>"},
        {3, 1, "Afinidade exige Windows x64 e 4 a 64 processadores lógicos."},
        {65, 2, "Afinidade exige Windows x64 e 4 a 64 processadores lógicos."},
        {32, 2, "Há múltiplos grupos de CPU; máscara de grupo único não será aplicada."},
    };
    for (const auto& c : cases) {
        change([&](Json& s) {
            s["cpu"]["threads"] = c.threads;
            s["cpu"]["processor_groups"] = c.groups;
        });
        EXPECT_EQ(refusal_of([&] { experiments().check("gpu_interrupt_affinity"); }), c.refusal) << c.threads;
        EXPECT_EQ(refusal_of([&] { experiments().check("gpu_msi"); }), "<no error>");
    }
    // The loop leaves 32 processors in two groups, which would refuse the read below. Eight in one
    // group give a mask that is easy to check.
    change([](Json& s) {
        s["cpu"]["threads"] = 8;
        s["cpu"]["processor_groups"] = 1;
    });
    // Each display device contributes two items, policy then mask, all missing at first. The
    // processor count is stored with them because the goal derives the mask from it.
    const Json before = experiments().read("gpu_interrupt_affinity");
    EXPECT_EQ(before, (Json{{"items", Json::array({item(std::string(ENUM) + NVIDIA + AFFINITY, "DevicePolicy", "dword", Json()),
                                                    item(std::string(ENUM) + NVIDIA + AFFINITY, "AssignmentSetOverride", "binary", Json()),
                                                    item(std::string(ENUM) + RADEON + AFFINITY, "DevicePolicy", "dword", Json()),
                                                    item(std::string(ENUM) + RADEON + AFFINITY, "AssignmentSetOverride", "binary", Json())})},
                            {"cpus", 8}}));
    experiments().write("gpu_interrupt_affinity", before, experiments::goal("gpu_interrupt_affinity", before));
    // Read from the registry directly, to check the stored bytes and not the text form that the
    // snapshot uses.
    const auto mask = sim().registry().get(platform::Hive::hklm, platform::RegView::key64, std::string(ENUM) + NVIDIA + AFFINITY,
                                           "AssignmentSetOverride");
    ASSERT_TRUE(mask.ok());
    // For 8 processors, 3 << 6 is 192, or 0xc0, in the first byte. The value is a full eight
    // bytes, zeros included.
    EXPECT_EQ(mask.value.bytes, (std::vector<std::uint8_t>{0xc0, 0, 0, 0, 0, 0, 0, 0}));
}

// The commands depend on the target: switching off takes one, a reduced file two and a full file
// three.
TEST_F(Experiments, HibernationOnRunsTheTypeCommandAndNoSizeForAReducedFile) {
    const Json off = hibernation(0, 2, 40);
    const Json reduced = hibernation(1, 1, 40);
    // Brings the machine to a known state first. Its actual state is read for the first argument,
    // because write compares that argument with the machine.
    experiments().write("hibernation", experiments().read("hibernation"), off);
    EXPECT_EQ(reg(POWER, "HibernateEnabled"), 0);
    // The log still holds the commands of the write above, and the next comparison expects only
    // those of the change that follows.
    runs_.clear();
    experiments().write("hibernation", off, reduced);
    // The size of 40 is in the target but no size command is run, because type 1 is the reduced
    // file. Hibernation is switched on before its type is set.
    EXPECT_EQ(runs_of("powercfg.exe"),
              (std::vector<std::string>{"powercfg.exe /hibernate on", "powercfg.exe /hibernate /type reduced"}));
    EXPECT_EQ(experiments().read("hibernation"), reduced);

    runs_.clear();
    experiments().write("hibernation", reduced, off);
    // Type 2 is the full file, so here the size is set as well, after the type.
    experiments().write("hibernation", off, hibernation(1, 2, 60));
    EXPECT_EQ(runs_of("powercfg.exe"),
              (std::vector<std::string>{"powercfg.exe /hibernate off", "powercfg.exe /hibernate on",
                                        "powercfg.exe /hibernate /type full", "powercfg.exe /hibernate /size 60"}));

    // The first argument matches the machine as the last write left it, so the refusal comes from
    // the failed command and not from an outdated snapshot.
    arm("fail_write", "powercfg:hibernate");
    EXPECT_EQ(refusal_of([&] { experiments().write("hibernation", hibernation(1, 2, 60), off); }),
              "Windows não confirmou a mudança da hibernação.");
    // The state must be 0 or 1. A 3 is refused, not treated as on.
    set_dword(POWER, "HibernateEnabled", 3);
    EXPECT_EQ(refusal_of([&] { experiments().read("hibernation"); }), "Estado da hibernação não confirmado.");
}

// Snapshots may come from stored records, and their text ends up in registry paths and command
// lines. Each altered one must be stopped by validation before anything runs.
TEST_F(Experiments, ATamperedSnapshotNeverReachesACommandOrAHelper) {
    const std::string elsewhere = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    struct Case {
        const char* name;
        const char* key;
        Json snapshot;
    };
    const Case cases[] = {
        {"nagle GUID with trailing text", "nagle", nagle(std::string(ETHERNET) + "}x", 1, 1)},
        {"MSI path outside the device", "gpu_msi", items(Json::array({item(elsewhere, "MSISupported", "dword", 1)}))},
        {"NIC id that climbs out", "nic_msi", items(Json::array({msi_item("PCI\\VEN_10EC&DEV_8125\\..\\..\\Services", 1)}))},
        {"boot GUID with trailing text", "dynamic_tick", Json{{"boot", std::string(BOOT) + " /deletevalue"}, {"value", true}}},
        {"page file elsewhere", "pagefile",
         Json{{"automatic", false}, {"entries", Json::array({Json{{"name", "C:\\Windows\\win.ini"}, {"initial", 1}, {"maximum", 1}}})}}},
    };
    // Taken once before the loop and compared once after it, so a registry write by any of the
    // cases would show.
    const Json registry_before = state()["registry"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes sure the row really is invalid. Otherwise a refusal below might have another
        // cause.
        ASSERT_FALSE(experiments::valid(c.key, c.snapshot));
        EXPECT_EQ(refusal_of([&] { experiments().read(c.key, &c.snapshot); }),
                  "Configuração de dispositivo desconhecida; preservada.");
        // A proper snapshot for the other argument, so each refused write has exactly one bad
        // side: the target in the first call and the original in the second.
        const Json current = experiments().read(c.key);
        // Reading may run tools and helpers itself, so the log is emptied after it. From here on
        // it must stay empty.
        runs_.clear();
        EXPECT_EQ(refusal_of([&] { experiments().write(c.key, current, c.snapshot); }), "Transição de experimento inválida.");
        EXPECT_EQ(refusal_of([&] { experiments().write(c.key, c.snapshot, current); }), "Transição de experimento inválida.");
        EXPECT_EQ(runs_, std::vector<std::string>{});
    }
    EXPECT_EQ(state()["registry"], registry_before);
}

// A layout consists of several page files, so a write can stop in the middle. These steps check
// that what was there before is put back.
TEST_F(Experiments, PageFilesThatFailHalfwayAreLeftAsRead) {
    const Json custom{{"automatic", false},
                      {"entries", Json::array({Json{{"name", "C:\\pagefile.sys"}, {"initial", 4096}, {"maximum", 4096}},
                                               Json{{"name", "D:\\pagefile.sys"}, {"initial", 2048}, {"maximum", 8192}}})}};
    const Json automatic = experiments().read("pagefile");
    // The starting point must be automatic management, or the comparison after the failed write
    // would prove nothing about going back.
    ASSERT_EQ(automatic, page_files(true, 0));

    // Restoring a custom layout whose second page file cannot be created.
    arm("fail_write", "pagefile:create", "d:\\pagefile.sys");
    EXPECT_EQ(refusal_of([&] { experiments().write("pagefile", automatic, custom); }),
              "O Windows não confirmou a leitura ou escrita; confira Restauração.");
    EXPECT_EQ(experiments().read("pagefile"), automatic) << "the machine is as it was read";

    // The same write now succeeds: the armed failure was used up by the first attempt, and that
    // attempt left nothing behind that gets in the way.
    experiments().write("pagefile", automatic, custom);
    EXPECT_EQ(experiments().read("pagefile"), custom);

    // Replacing one custom layout by another fails on its second entry: the first layout stays.
    const Json other{{"automatic", false},
                     {"entries", Json::array({Json{{"name", "C:\\pagefile.sys"}, {"initial", 1024}, {"maximum", 2048}},
                                              Json{{"name", "E:\\pagefile.sys"}, {"initial", 1024}, {"maximum", 2048}}})}};
    arm("fail_write", "pagefile:create", "e:\\pagefile.sys");
    EXPECT_EQ(refusal_of([&] { experiments().write("pagefile", custom, other); }),
              "O Windows não confirmou a leitura ou escrita; confira Restauração.");
    // The other layout has no D:, so this also shows that a page file the new layout would drop is
    // still there, with its old sizes.
    EXPECT_EQ(experiments().read("pagefile"), custom);

    // Changed behind the program's back: nothing is written.
    change([](Json& s) { s["pagefile"]["settings"][0]["maximum"] = 8192; });
    runs_.clear();
    EXPECT_EQ(refusal_of([&] { experiments().write("pagefile", custom, automatic); }), "Estado mudou fora do Velqora; preservado.");
    // Only the writing helper is looked for, since the write has to read the current state to
    // notice the difference.
    EXPECT_EQ(runs_of("script:machine_experiments.page_files_write"), std::vector<std::string>{});
}

// The two values belong to one interface, so the read must be able to tell which adapter carries
// the default route.
TEST_F(Experiments, NagleNeedsOneActiveRoute) {
    EXPECT_EQ(experiments().read("nagle"), nagle(ETHERNET, Json(), Json()));
    // A second adapter that is up and has a gateway makes the choice ambiguous, and neither of the
    // two is picked.
    change([](Json& s) {
        s["network"]["adapters"][1]["status"] = "up";
        s["network"]["adapters"][1]["gateway"] = "192.168.0.1";
    });
    EXPECT_EQ(refusal_of([&] { experiments().read("nagle"); }), "Uma única interface ativa com rota padrão não foi confirmada.");
    // The second adapter is disconnected again so that the route check passes. Only then is the
    // shortened GUID of the first adapter reached and refused, before it can become part of a
    // registry path.
    change([](Json& s) {
        s["network"]["adapters"][1]["status"] = "disconnected";
        s["network"]["adapters"][0]["guid"] = "6F2C9A3B-4E1D-4C8B-9B1A";
    });
    EXPECT_EQ(refusal_of([&] { experiments().read("nagle"); }), "Identidade de rede inválida.");
}

TEST_F(Experiments, HelperFailuresAndTimeOuts) {
    // A time-out keeps its own exception type and is not turned into a refusal, so callers can
    // tell a slow helper from one that answered wrongly.
    arm("time_out", "script:machine_experiments.page_files");
    EXPECT_THROW(experiments().read("pagefile"), winutil::CommandTimeout) << "the runner's time-out passes on";
    // Replaces the helper by one that succeeds, with exit code 0, so the refusal can only come
    // from its output.
    sim().add_script("machine_experiments.page_files", [](platform::sim::SimContext&, const platform::ScriptRequest&) {
        platform::SpawnResult r;
        r.started = true;
        r.exit_code = 0;
        // A lenient parser would keep one of the two values, and the answer would then look like a
        // valid snapshot without entries.
        r.out = "{\"automatic\": true, \"automatic\": false, \"entries\": []}";
        return r;
    });
    EXPECT_EQ(refusal_of([&] { experiments().read("pagefile"); }), "Resposta do Windows não reconhecida.")
        << "the strict parser refuses a repeated member";
    sim().add_script("machine_experiments.page_files", [](platform::sim::SimContext&, const platform::ScriptRequest&) {
        platform::SpawnResult r;
        r.started = true;
        // The process started but ended with a nonzero code and no output. The exit code decides
        // here: the message is the one for a failed operation, not the one for an unrecognised
        // answer.
        r.exit_code = 20;
        return r;
    });
    EXPECT_EQ(refusal_of([&] { experiments().read("pagefile"); }),
              "O Windows não confirmou a leitura ou escrita; confira Restauração.");
}

}  // namespace
}  // namespace velqora::services
