/*
 * Turns a simulated Windows machine into a WindowsContext and checks how that context decides
 * whether a machine policy may be applied. The tests edit the machine's state or registry, read it
 * with windows_context and compare the result with tables of expected values and messages.
 * classify and machine_policy_support are also tested on hand-built input. Later tests cover
 * snapshot, which adds hardware and power facts, and the analysis scope, which keeps one context
 * per batch for its own thread and the threads that join it. Edits last until overwritten, so the
 * table loops set or clear each field they vary.
 */
#include "velqora/services/shell/compatibility.hpp"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runner_machine.hpp"
#include "velqora/host/threads.hpp"

namespace velqora::testing {
namespace {

namespace compat = services::compatibility;
using compat::WindowsContext;
using platform::Hive;
using platform::RegStatus;
using platform::RegView;

const char* SUPPORTED = "Windows cliente identificado.";
const char* NOT_CLIENT = "Versão cliente não confirmada. Ações de sistema preservadas.";
const char* UNREAD = "Windows cliente não confirmado.";
const char* ALLOWED = "Edição/build compatíveis; exige autorização administrativa somente para esta ação.";
const char* BAD_VERSION = "Versão do Windows não compatível ou não confirmada.";
const char* BAD_EDITION = "Esta política exige edição Pro/Enterprise/Education compatível.";
const char* MANAGED = "Vínculo administrativo detectado (domínio, Entra ou MDM). Política preservada.";
const char* INCONCLUSIVE = "Verificação de gestão administrativa inconclusiva. Política preservada.";
const char* CURRENT_VERSION = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char* JOIN_INFO = "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";

struct ImageCase {
    std::string image;
    Json context;
    bool allowed;
    std::string message;
};

class ImageContext : public RunnerMachine, public ::testing::WithParamInterface<ImageCase> {
protected:
    std::string image() const override { return GetParam().image; }
};

TEST_P(ImageContext, EachMachineIsReadAsItIs) {
    const auto& c = GetParam();
    const WindowsContext ctx = compat::windows_context(machine());
    EXPECT_EQ(ctx.to_json(), c.context);
    const auto [allowed, message] = compat::machine_policy_support(ctx);
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(message, c.message);
}

// Covers supported machines only: architecture, supported and reason are fixed, and managed is a
// plain bool, so an unknown management state (null in JSON) cannot be written with it.
Json context_json(const char* family, int build, const char* edition, bool managed) {
    return Json{{"family", family},   {"build", build},     {"edition", edition},
                {"architecture", "AMD64"}, {"supported", true}, {"managed", managed},
                {"reason", SUPPORTED}};
}

INSTANTIATE_TEST_SUITE_P(
    Images, ImageContext,
    ::testing::Values(
        // 23H2 is build 22621 underneath: the kernel library tells the real build, not the registry's.
        ImageCase{"gaming-desktop", context_json("Windows 11", 22621, "Professional", false), true, ALLOWED},
        ImageCase{"home-notebook", context_json("Windows 10", 19041, "Core", false), false, BAD_EDITION},
        ImageCase{"enterprise-workstation", context_json("Windows 11", 22621, "Enterprise", true), false, MANAGED}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so
        // gaming-desktop becomes gaming_desktop.
        std::string n = info.param.image;
        for (auto& ch : n) {
            if (ch == '-') ch = '_';
        }
        return n;
    });

class ContextTest : public RunnerMachine {
protected:
    void windows(const std::function<void(Json&)>& change) {
        machine().update_state([&](Json& s) {
            change(s["windows"]);
            return true;
        });
    }
    // A failed ASSERT here leaves only this helper, not the test that called it, so the caller
    // would go on with the old edition.
    void edition(const platform::RegValue& value) {
        ASSERT_EQ(machine().registry().set(Hive::hklm, RegView::key64, CURRENT_VERSION, "EditionID", value), RegStatus::ok);
    }
    WindowsContext ctx() { return compat::windows_context(machine()); }
};

// The build comes from the third part of the kernel file version when that can be parsed, else
// from current_build; the rows with 22621 and 22631 show which one wins. A family then needs a
// workstation with a build of at least 10240, and Windows 11 starts at 22000.
TEST_F(ContextTest, BuildsDecideTheFamily) {
    struct Case {
        Json kernel;  // kernel_file_version, or null when the kernel library gives nothing
        Json current_build;
        Json product_type;  // null: from installation_type ("Client")
        std::optional<std::string> family;
        std::optional<std::int64_t> build;
        const char* reason;
    };
    const Case cases[] = {
        {"10.0.22000.1", "22000", Json(), "Windows 11", 22000, SUPPORTED},
        {"10.0.21999.9999", "21999", Json(), "Windows 10", 21999, SUPPORTED},  // the revision (UBR) never counts
        {"10.0.10240.16384", "10240", Json(), "Windows 10", 10240, SUPPORTED},
        {"10.0.10239.0", "10239", Json(), std::nullopt, 10239, NOT_CLIENT},
        {"6.3.9600.20000", "9600", Json(), std::nullopt, 9600, NOT_CLIENT},
        {"10.0.22621.3880", "22631", 3, std::nullopt, 22621, NOT_CLIENT},  // a server at any build
        {"10.0.22621.3880", "22631", 2, std::nullopt, 22621, NOT_CLIENT},  // a domain controller
        {Json(), "19045", Json(), "Windows 10", 19045, SUPPORTED},         // what the system reports instead
        {"garbage", "19045", Json(), "Windows 10", 19045, SUPPORTED},
        {Json(), Json(), Json(), std::nullopt, std::nullopt, UNREAD},
    };
    for (const auto& c : cases) {
        // Null has to erase the field, because the rows share one machine. If product_type 2
        // stayed from the domain controller row, the next row, 19045, would get no family instead
        // of Windows 10.
        windows([&](Json& w) {
            if (c.kernel.is_null()) {
                w.erase("kernel_file_version");
            } else {
                w["kernel_file_version"] = c.kernel;
            }
            if (c.current_build.is_null()) {
                w.erase("current_build");
            } else {
                w["current_build"] = c.current_build;
            }
            if (c.product_type.is_null()) {
                w.erase("product_type");
            } else {
                w["product_type"] = c.product_type;
            }
        });
        const WindowsContext got = ctx();
        EXPECT_EQ(got.family, c.family) << c.kernel;
        EXPECT_EQ(got.build, c.build) << c.kernel;
        EXPECT_EQ(got.supported, c.family.has_value());
        EXPECT_EQ(got.reason, c.reason) << c.kernel;
        if (!got.supported) {
            EXPECT_EQ(compat::machine_policy_support(got).second, BAD_VERSION);
        }
    }
}

// The limit is 80, counted in characters and not bytes, and a longer value is dropped whole, not
// cut. Professional plus 68 letters makes 80 and is kept; plus 69 makes 81 and gives no edition.
// Éducation plus 71 is 80 characters in 81 bytes and is kept as well.
TEST_F(ContextTest, EditionIsTakenOnlyAsShortText) {
    struct Case {
        platform::RegValue value;
        std::optional<std::string> edition;
        // A known edition may be part of a longer name, such as IoTEnterprise or EducationN. Being
        // readable is not enough: eighty letters E are kept as the edition but refused by the
        // policy.
        const char* policy;
    };
    const Case cases[] = {
        {platform::RegValue::sz("ProfessionalWorkstation"), "ProfessionalWorkstation", ALLOWED},
        {platform::RegValue::sz("IoTEnterprise"), "IoTEnterprise", ALLOWED},
        {platform::RegValue::sz("EducationN"), "EducationN", ALLOWED},
        {platform::RegValue::sz("Core"), "Core", BAD_EDITION},
        {platform::RegValue::sz("CoreSingleLanguage"), "CoreSingleLanguage", BAD_EDITION},
        {platform::RegValue::sz(std::string(80, 'E')), std::string(80, 'E'), BAD_EDITION},
        {platform::RegValue::sz("Professional" + std::string(69, 'x')), std::nullopt, BAD_EDITION},  // 81 characters
        {platform::RegValue::sz("Professional" + std::string(34, 'x') + std::string(34, 'x')), "Professional" + std::string(68, 'x'), ALLOWED},
        {platform::RegValue::sz("Éducation" + std::string(71, 'x')), "Éducation" + std::string(71, 'x'), BAD_EDITION},  // 80 characters, 81 bytes
        {platform::RegValue::dword(4), std::nullopt, BAD_EDITION},
    };
    for (const auto& c : cases) {
        edition(c.value);
        const WindowsContext got = ctx();
        EXPECT_EQ(got.edition, c.edition);
        EXPECT_EQ(compat::machine_policy_support(got).second, c.policy) << c.value.text;
    }
    ASSERT_EQ(machine().registry().remove_value(Hive::hklm, RegView::key64, CURRENT_VERSION, "EditionID"), RegStatus::ok);
    EXPECT_EQ(ctx().edition, std::nullopt);
}

// Three sources are combined: the join status, MDM enrolment and the Entra join key. One positive
// source is enough for true, even if another gives no answer, as in the row with join status 2, no
// MDM answer and a join subkey. Without a positive, one unanswered source makes the result
// unknown, and false needs all three to say no.
TEST_F(ContextTest, ManagedStateIsTrueFalseOrUnknown) {
    struct Case {
        Json join_status;   // null: from domain_joined / workgroup
        Json mdm;           // managed.mdm_enrolled; null: not answered
        int entra;          // 0: no key, 1: key without subkey, 2: key with a join, 3: key unreadable
        std::optional<bool> managed;
        const char* policy;
    };
    // Join status 3 means managed, 1 and 2 do not. 0, 7 and the text "error" count as no answer,
    // so they lead to INCONCLUSIVE rather than to ALLOWED.
    const Case cases[] = {
        {Json(), false, 0, false, ALLOWED},
        {Json(), true, 0, true, MANAGED},
        {Json(), Json(), 0, std::nullopt, INCONCLUSIVE},
        {3, false, 0, true, MANAGED},
        {"error", false, 0, std::nullopt, INCONCLUSIVE},
        {0, false, 0, std::nullopt, INCONCLUSIVE},  // join status unknown
        {7, false, 0, std::nullopt, INCONCLUSIVE},
        {1, false, 0, false, ALLOWED},
        {2, false, 1, false, ALLOWED},
        {2, false, 2, true, MANAGED},
        {2, Json(), 2, true, MANAGED},
        {2, false, 3, std::nullopt, INCONCLUSIVE},
    };
    int n = 0;
    for (const auto& c : cases) {
        windows([&](Json& w) {
            if (c.join_status.is_null()) {
                w.erase("join_status");
            } else {
                w["join_status"] = c.join_status;
            }
            if (c.mdm.is_null()) {
                w["managed"].erase("mdm_enrolled");
            } else {
                w["managed"]["mdm_enrolled"] = c.mdm;
            }
        });
        // The access setting and the key are put back before the row builds its own, so a subkey
        // or a denied read from one row cannot decide the next.
        machine().set_registry_access(Hive::hklm, JOIN_INFO, "");
        (void)machine().registry().remove_key(Hive::hklm, RegView::key64, JOIN_INFO);  // may be missing
        // Levels 2 and 3 also create the key: a subkey needs its parent, and the unreadable case
        // must fail on a key that exists. A missing key means no join, an unreadable one means
        // unknown.
        if (c.entra >= 1) {
            EXPECT_EQ(machine().registry().create_key(Hive::hklm, RegView::key64, JOIN_INFO), RegStatus::ok);
        }
        if (c.entra == 2) {
            EXPECT_EQ(machine().registry().create_key(Hive::hklm, RegView::key64,
                                                      std::string(JOIN_INFO) + "\\0F1E2D3C4B5A69788796A5B4C3D2E1F0"),
                      RegStatus::ok);
        }
        if (c.entra == 3) machine().set_registry_access(Hive::hklm, JOIN_INFO, "read_denied");
        EXPECT_EQ(compat::managed_machine(machine()), c.managed) << "case " << n;
        const WindowsContext got = ctx();
        EXPECT_EQ(got.managed, c.managed) << "case " << n;
        EXPECT_EQ(compat::machine_policy_support(got).second, c.policy) << "case " << n;
        ++n;
    }
    // MDM enrolment counts only as a JSON boolean. A text such as "yes" is no answer, neither true
    // nor false.
    windows([](Json& w) { w["managed"]["mdm_enrolled"] = "yes"; });
    EXPECT_EQ(compat::mdm_registered(machine()), std::nullopt);
}

// The first argument is the build, the second the product type, where 1 is a workstation; leaving
// it out does not stand in the way of a family. Input of the wrong kind gives no family instead of
// being converted.
TEST(Classify, OnlyWholeNumbersOfWorkstationsHaveAFamily) {
    EXPECT_EQ(compat::classify(22000), "Windows 11");
    EXPECT_EQ(compat::classify(21999), "Windows 10");
    EXPECT_EQ(compat::classify(10240), "Windows 10");
    EXPECT_EQ(compat::classify(10239), std::nullopt);
    EXPECT_EQ(compat::classify(26100, 3), std::nullopt);
    EXPECT_EQ(compat::classify(Json(22000)), "Windows 11");
    EXPECT_EQ(compat::classify(Json(22000u), Json(1u)), "Windows 11");
    EXPECT_EQ(compat::classify(Json(true)), std::nullopt);
    EXPECT_EQ(compat::classify(Json(false)), std::nullopt);
    EXPECT_EQ(compat::classify(Json(22000.0)), std::nullopt);
    EXPECT_EQ(compat::classify(Json("22000")), std::nullopt);
    EXPECT_EQ(compat::classify(Json()), std::nullopt);
    EXPECT_EQ(compat::classify(Json(-22000)), std::nullopt);
    // If true were read as 1 it would pass for a workstation, and build 22000 would give Windows
    // 11.
    EXPECT_EQ(compat::classify(Json(22000), Json(true)), std::nullopt);
    EXPECT_EQ(compat::classify(Json(22000), Json(2)), std::nullopt);
}

WindowsContext supported(const char* family, std::int64_t build, const char* edition, std::optional<bool> managed) {
    WindowsContext c;
    c.family = family;
    c.build = build;
    c.edition = edition;
    c.architecture = "AMD64";
    c.supported = true;
    c.managed = managed;
    c.reason = SUPPORTED;
    return c;
}

// An unsupported context is refused first, then a wrong family, then a build below the minimum.
// Windows 10 build 19045 against a minimum of 22000 and the family Windows 11 breaks two rules and
// gets the family message.
TEST(PolicySupport, RulesApplyInTheirOrder) {
    struct Case {
        WindowsContext context;
        // The minimum is inclusive: build 19045 passes a minimum of 19045 and is refused at 19046.
        std::int64_t minimum;
        std::optional<std::string> family;
        bool allowed;
        std::string message;
    };
    // Only the reason is set. The expected BAD_VERSION shows that the policy check answers with
    // its own text and not with this reason.
    WindowsContext unsupported;
    unsupported.reason = UNREAD;
    WindowsContext no_build = supported("Windows 11", 0, "Professional", false);
    no_build.build.reset();
    const Case cases[] = {
        {supported("Windows 11", 22621, "Professional", false), 10240, std::nullopt, true, ALLOWED},
        // The family restriction is told first, even where the edition would fail too.
        {supported("Windows 11", 22621, "Core", true), 10240, "Windows 10", false, "Disponível somente em Windows 10."},
        {supported("Windows 10", 19045, "Professional", false), 22000, "Windows 11", false, "Disponível somente em Windows 11."},
        {supported("Windows 10", 19045, "Professional", false), 19046, std::nullopt, false, BAD_VERSION},
        {supported("Windows 10", 19045, "Professional", false), 19045, "Windows 10", true, ALLOWED},
        {unsupported, 10240, "Windows 10", false, BAD_VERSION},
        {no_build, 10240, std::nullopt, false, BAD_VERSION},
        {supported("Windows 11", 22621, "Enterprise", std::nullopt), 10240, std::nullopt, false, INCONCLUSIVE},
        {supported("Windows 11", 22621, "enterprisen", true), 10240, std::nullopt, false, MANAGED},
        {supported("Windows 11", 22621, "", false), 10240, std::nullopt, false, BAD_EDITION},
    };
    for (const auto& c : cases) {
        const auto [allowed, message] = compat::machine_policy_support(c.context, c.minimum, c.family);
        EXPECT_EQ(allowed, c.allowed) << message;
        EXPECT_EQ(message, c.message);
    }
    WindowsContext no_edition = supported("Windows 11", 22621, "", false);
    no_edition.edition.reset();
    EXPECT_EQ(compat::machine_policy_support(no_edition).second, BAD_EDITION);
}

class SnapshotTest : public ContextTest {};

// Facts can be missing in two ways. A whole group that is not passed leaves its keys out, while a
// single fact missing from a passed inventory, here cpu_physical, stays as a null key.
// memory_class does not follow this: it is present even without an inventory, as "unknown".
TEST_F(SnapshotTest, HardwareAndPowerFactsJoinTheContext) {
    compat::InventoryFacts inv;
    inv.cpu_name = "AMD Ryzen 7 7800X3D 8-Core Processor";
    inv.cpu_logical = 16;
    // Exactly 8 GiB (8 × 1024³ bytes), which is still classed as limited; one byte more,
    // 8589934593, is normal.
    inv.ram_total = 8589934592;
    inv.gpus = {"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"};
    compat::PowerFacts power;
    power.plugged = true;
    power.plans = Json{{"381b4222-f694-41f0-9685-ff5bb260df2e", "Equilibrado"}};
    Json s = compat::snapshot(machine(), inv, power);
    EXPECT_EQ(s["family"], "Windows 11");
    EXPECT_EQ(s["cpu"], "AMD Ryzen 7 7800X3D 8-Core Processor");
    EXPECT_EQ(s["logical_cpus"], 16);
    EXPECT_TRUE(s["cpu_physical"].is_null()) << "absent in the inventory";
    EXPECT_EQ(s["ram_bytes"], 8589934592);
    EXPECT_EQ(s["gpus"].size(), 2u);
    EXPECT_EQ(s["plugged"], true);
    EXPECT_EQ(s["plans"], power.plans);
    EXPECT_EQ(s["memory_class"], "limited");
    EXPECT_EQ(s["capture_x64"], true);

    inv.ram_total = 8589934593;
    EXPECT_EQ(compat::snapshot(machine(), inv)["memory_class"], "normal");
    inv.ram_total.reset();
    EXPECT_EQ(compat::snapshot(machine(), inv)["memory_class"], "unknown");
    s = compat::snapshot(machine());
    EXPECT_FALSE(s.contains("cpu") || s.contains("plugged"));
    EXPECT_EQ(s["memory_class"], "unknown");

    for (const char* arch : {"ARM64", "x86"}) {
        windows([&](Json& w) { w["architecture"] = arch; });
        EXPECT_EQ(compat::snapshot(machine())["capture_x64"], false) << arch;
    }
    windows([](Json& w) { w["architecture"] = "x86_64"; });
    EXPECT_EQ(compat::snapshot(machine())["capture_x64"], true);
    // The architecture is still x86_64 from the step before, so the false can come only from the
    // build: 9600 is below 10240 and leaves the machine unsupported.
    windows([](Json& w) { w["kernel_file_version"] = "10.0.9600.0"; });
    EXPECT_EQ(compat::snapshot(machine())["capture_x64"], false) << "unsupported never captures";
}

class AnalysisScopeTest : public ContextTest {};

// Inside a batch windows_context answers from the scope of the calling thread, so the registry
// change in the middle is seen by a new thread but not by this one. After the batch the same call
// reads the machine again.
TEST_F(AnalysisScopeTest, OneContextPerBatchOnItsOwnThread) {
    EXPECT_FALSE(compat::analysis_files());
    compat::analysis_snapshot(machine(), [&] {
        WindowsContext a = compat::windows_context(machine());
        WindowsContext b = compat::windows_context(machine());
        EXPECT_EQ(a, b);
        a.edition = "Changed";
        EXPECT_EQ(compat::windows_context(machine()).edition, "Professional") << "a copy, not the scope's own";
        // What changes during the batch is not seen by it; other threads read afresh.
        edition(platform::RegValue::sz("Enterprise"));
        EXPECT_EQ(compat::windows_context(machine()).edition, "Professional");
        std::optional<std::string> other;
        auto t = logging::start_thread("velqora-test-scope", [&] { other = compat::windows_context(machine()).edition; });
        t.join();
        EXPECT_EQ(other, "Enterprise");
        ASSERT_TRUE(compat::analysis_files());
        auto* files = compat::analysis_files()->get();
        (*files)["C:\\Windows\\PolicyDefinitions\\a.admx"] = 1;
        compat::analysis_snapshot(machine(), [&] {
            EXPECT_EQ(compat::analysis_files()->get(), files) << "nested scopes share the outer one";
            EXPECT_EQ(compat::windows_context(machine()).edition, "Professional");
        });
        EXPECT_EQ(compat::analysis_files()->get(), files);
    });
    EXPECT_FALSE(compat::analysis_files());
    EXPECT_EQ(compat::windows_context(machine()).edition, "Enterprise");
    // A failing batch closes its scope too.
    EXPECT_THROW(compat::analysis_snapshot(machine(), []() -> int { throw std::runtime_error("batch failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(compat::analysis_files());
}

// A thread that works for the batch joins its scope: the same context and the same kept values,
// each made once whichever thread asks first, and nothing kept from a failed make.
TEST_F(AnalysisScopeTest, AJoinedThreadSharesTheBatchAndEachValueIsMadeOnce) {
    std::atomic<int> made{0};
    const auto make = [&made]() -> std::any { return ++made; };
    EXPECT_EQ(std::any_cast<int>(compat::kept_once("k", make)), 1);
    EXPECT_EQ(std::any_cast<int>(compat::kept_once("k", make)), 2) << "outside a scope nothing is kept";
    EXPECT_FALSE(compat::SharedScope());
    made = 0;
    compat::analysis_snapshot(machine(), [&] {
        // Taken on the thread that opened the batch and handed by reference to both threads. It
        // outlives them, since they are joined before the lambda ends.
        const compat::SharedScope shared;
        ASSERT_TRUE(shared);
        // Changed after the batch has begun: a joined thread that read the machine itself would
        // see Enterprise.
        edition(platform::RegValue::sz("Enterprise"));
        std::optional<std::string> seen;
        std::map<std::string, std::any>* files = nullptr;
        // The second thread asks while the first one's make may still run: it waits for it.
        std::mutex gate;
        // Locked before the first thread starts, so its make is sure to stop at the gate.
        std::unique_lock hold(gate);
        std::atomic<bool> making{false};
        // making is raised before the gate, which tells the opening thread that the make is under
        // way. The count grows only behind the gate, so a second run would show as 2.
        const auto slow = [&]() -> std::any {
            making = true;
            const std::lock_guard wait(gate);
            return ++made;
        };
        std::vector<int> answers(2);
        auto first = logging::start_thread("velqora-test-joined", [&] {
            // Binds the scope to this thread for the life of the object, so it has to come before
            // the calls below.
            const compat::JoinedScope joined(shared);
            seen = compat::windows_context(machine()).edition;
            files = compat::analysis_files()->get();
            answers[0] = std::any_cast<int>(compat::kept_once("helper", slow));
        });
        while (!making) std::this_thread::yield();
        // Started only once the first make is running. Whether it asks before or after the gate
        // opens, it has to get the first thread's value.
        auto second = logging::start_thread("velqora-test-joined", [&] {
            const compat::JoinedScope joined(shared);
            answers[1] = std::any_cast<int>(compat::kept_once("helper", slow));
        });
        // Must come before the joins: the first thread cannot finish while the gate is locked, so
        // joining first would hang.
        hold.unlock();
        first.join();
        second.join();
        EXPECT_EQ(seen, "Professional") << "the batch's context, read when it began";
        EXPECT_EQ(files, compat::analysis_files()->get());
        EXPECT_EQ(made, 1);
        EXPECT_EQ(answers, (std::vector<int>{1, 1}));
        EXPECT_EQ(std::any_cast<int>(compat::kept_once("helper", slow)), 1) << "and the opening thread sees it";
        // A make that fails keeps nothing: the next caller makes its own.
        EXPECT_THROW(compat::kept_once("failing", []() -> std::any { throw std::runtime_error("no answer"); }),
                     std::runtime_error);
        // made stood at 1, so the 2 proves that this make ran and that nothing was kept under the
        // key by the one that threw.
        EXPECT_EQ(std::any_cast<int>(compat::kept_once("failing", make)), 2);
    });
    // The scope ended with the batch, even for a thread that joins late.
    std::optional<bool> inside;
    auto late = logging::start_thread("velqora-test-joined", [&] { inside = bool(compat::analysis_files()); });
    late.join();
    EXPECT_EQ(inside, false);
}

// Unknown stays unknown here: managed is null and not false, and the direct questions about
// management and MDM give no answer either. Only architecture is an empty text instead of null.
TEST(NoWindows, AMachineThatIsNotWindowsKnowsNothing) {
    class Bare : public platform::Platform {
    public:
        // The accessors throw, so no answer can come from the registry, files or processes of this
        // machine, and an exception that got out of the calls below would fail the test.
        platform::Clock& clock() override { throw std::logic_error("unused"); }
        platform::Random& random() override { throw std::logic_error("unused"); }
        platform::Environment& environment() override { throw std::logic_error("unused"); }
        platform::FileSystem& fs() override { throw std::logic_error("unused"); }
        platform::Registry& registry() override { throw std::logic_error("unused"); }
        platform::Processes& processes() override { throw std::logic_error("unused"); }
        platform::Mutexes& mutexes() override { throw std::logic_error("unused"); }
    } bare;
    const WindowsContext c = compat::windows_context(bare);
    EXPECT_FALSE(c.supported);
    EXPECT_EQ(c.reason, UNREAD);
    EXPECT_EQ(c.to_json(), (Json{{"family", nullptr}, {"build", nullptr}, {"edition", nullptr}, {"architecture", ""},
                                 {"supported", false}, {"managed", nullptr}, {"reason", UNREAD}}));
    EXPECT_EQ(compat::managed_machine(bare), std::nullopt);
    EXPECT_EQ(compat::mdm_registered(bare), std::nullopt);
}

}  // namespace
}  // namespace velqora::testing
