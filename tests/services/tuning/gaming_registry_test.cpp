// The typed reader of HKEY_LOCAL_MACHINE: a value comes back only as the type its row expects.
#include "velqora/services/tuning/gaming_registry.hpp"

#include <gtest/gtest.h>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::services {
namespace {

using platform::Hive;
using platform::RegValue;
using platform::RegView;
using gaming_registry::ValueKind;

class TypedReads : public testing::ShellMachine {};

TEST_F(TypedReads, ValuesOfTheExpectedTypeOnly) {
    const std::string key = "SOFTWARE\\VelqoraTeste";
    auto& reg = sim().registry();
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, key, "dword", RegValue::dword(4294967295u)), platform::RegStatus::ok);
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, key, "text", RegValue::sz("Medium")), platform::RegStatus::ok);
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, key, "expand", RegValue::expand_sz("Medium")), platform::RegStatus::ok);
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, key, "qword", RegValue::qword(1)), platform::RegStatus::ok);
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key32, key, "only32", RegValue::dword(1)), platform::RegStatus::ok);
    struct Case {
        const char* name;
        ValueKind kind;
        Json value;  // "refused: <sentence>" for a refusal
    };
    const Case cases[] = {
        {"dword", ValueKind::dword, Json(4294967295u)},
        {"text", ValueKind::string, Json("Medium")},
        {"missing", ValueKind::dword, Json()},
        {"only32", ValueKind::dword, Json()},  // the 64-bit view only
        {"text", ValueKind::dword, Json("refused: Tipo de Registro desconhecido; preservado.")},
        {"dword", ValueKind::string, Json("refused: Tipo de Registro desconhecido; preservado.")},
        {"expand", ValueKind::string, Json("refused: Tipo de Registro desconhecido; preservado.")},
        {"qword", ValueKind::dword, Json("refused: Tipo de Registro desconhecido; preservado.")},
    };
    for (const auto& c : cases) {
        Json got;
        try {
            got = gaming_registry::read_value(sim(), key, c.name, c.kind);
        } catch (const AdjustmentError& e) {
            got = std::string("refused: ") + e.what();
        }
        EXPECT_EQ(got, c.value) << c.name;
    }
    EXPECT_TRUE(gaming_registry::read_value(sim(), key + "\\Missing", "dword", ValueKind::dword).is_null());
    sim().set_registry_access(Hive::hklm, key, "read_denied");
    EXPECT_THROW(
        {
            try {
                gaming_registry::read_value(sim(), key, "dword", ValueKind::dword);
            } catch (const AdjustmentError& e) {
                EXPECT_STREQ(e.what(), "Leitura do Registro não confirmada.");
                throw;
            }
        },
        AdjustmentError);
}

}  // namespace
}  // namespace velqora::services
