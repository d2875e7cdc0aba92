// The machine experiments' registry items and processor facts on the real backend: a DWORD and a
// binary item go in and come back as written, a missing one reads as null, one stored with
// another type is refused, and the processor groups are counted.
#include <string>

#include "conformance.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
namespace experiments = velqora::services::machine_experiments;

class ExperimentItems : public Conformance {
protected:
    // A key of its own below HKLM\Software, in the 64-bit view the items name; skipped where the
    // machine's HKLM cannot be written.
    void SetUp() override {
        Conformance::SetUp();
        key_path_ = "Software\\VelqoraConformance\\" + token_ + "\\Interrupt Management";
        remember_machine_key("Software\\VelqoraConformance\\" + token_);
        if (reg().create_key(Hive::hklm, RegView::key64, key_path_) == RegStatus::access_denied) {
            GTEST_SKIP() << "HKLM is not writable without elevation";
        }
    }
    Json item(const std::string& name, const std::string& kind, Json value) {
        return Json{{"path", key_path_}, {"name", name}, {"kind", kind}, {"value", std::move(value)}};
    }
    std::string key_path_;
};

TEST_F(ExperimentItems, DwordAndBinaryItemsReadBackAsWritten) {
    struct Case {
        const char* name;
        const char* kind;
        Json value;
    };
    const Case cases[] = {
        {"MSISupported", "dword", Json(1)},
        {"DevicePolicy", "dword", Json(4294967295u)},
        {"AssignmentSetOverride", "binary", Json("c000000000000000")},
        {"Short", "binary", Json("00ff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(experiments::reg_read(machine(), key_path_, c.name, c.kind).is_null()) << "before the write";
        experiments::reg_write(machine(), item(c.name, c.kind, c.value));
        EXPECT_EQ(experiments::reg_read(machine(), key_path_, c.name, c.kind), c.value);
        // The 32-bit view is not where the items live.
        EXPECT_EQ(reg().get(Hive::hklm, RegView::key32, key_path_, c.name).status, RegStatus::key_missing);
        // A null value deletes it; deleting it again is no error.
        experiments::reg_write(machine(), item(c.name, c.kind, Json()));
        EXPECT_TRUE(experiments::reg_read(machine(), key_path_, c.name, c.kind).is_null());
        experiments::reg_write(machine(), item(c.name, c.kind, Json()));
    }
    EXPECT_TRUE(experiments::reg_read(machine(), key_path_ + "\\Missing", "MSISupported").is_null()) << "missing key";
}

TEST_F(ExperimentItems, ValueOfAnotherTypeIsRefused) {
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key64, key_path_, "MSISupported", RegValue::sz("1")), RegStatus::ok);
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key64, key_path_, "Mask", RegValue::dword(3)), RegStatus::ok);
    for (const auto& [name, kind] : {std::pair{"MSISupported", "dword"}, std::pair{"Mask", "binary"}}) {
        try {
            experiments::reg_read(machine(), key_path_, name, kind);
            ADD_FAILURE() << name << " was read as " << kind;
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), "Tipo de Registro desconhecido; preservado.");
        }
    }
}

TEST_F(Conformance, ProcessorGroupsAreCounted) {
    auto& system = machine().system_info();
    const auto groups = system.processor_groups();
    const auto cpus = system.logical_processors();
    ASSERT_TRUE(groups.has_value());
    ASSERT_TRUE(cpus.has_value());
    EXPECT_GE(*groups, 1u);
    // A group holds at most 64 logical processors and never none.
    EXPECT_GE(*cpus, *groups);
    EXPECT_LE(*cpus, *groups * 64);
}

}  // namespace
}  // namespace velqora::conformance
