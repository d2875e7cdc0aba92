// The update gates of the AI privacy policies and the Recall consent window.
#include "velqora/services/tuning/privacy_controls.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::testing {
namespace {

namespace pcs = services::privacy_controls;
using services::compatibility::WindowsContext;
using platform::Hive;
using platform::RegValue;
using platform::RegView;

constexpr const char* CURRENT_VERSION = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The tests compare the whole text, which is how a refusal for a missing update is told from one
// for a missing consent.
constexpr const char* RECALL_UPDATE = "Recall exige Windows 11 24H2 atualizado e política local confirmada.";
constexpr const char* RECALL_CONSENT =
    "Confirme separadamente que desligar Recall apaga suas capturas anteriores. Elas não serão recuperadas na "
    "restauração.";
constexpr const char* PAINT_UPDATE = "Atualização do Windows necessária para controlar IA do Paint não confirmada.";
constexpr const char* COPILOT =
    "Controle do Copilot clássico indisponível. Não desativa o aplicativo Copilot moderno.";

// Turns the outcome of a gate into text: the message of the AdjustmentError, or an empty string
// when the body passes. An exception of an unrelated type is not caught and fails the test.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// The family follows from the build: 22000 and up is Windows 11, 10240 to 21999 is Windows 10. A
// lower or missing build leaves the family empty and the context unsupported.
WindowsContext context_of(std::optional<std::int64_t> build) {
    WindowsContext c;
    c.build = build;
    if (build && *build >= 22000) c.family = "Windows 11";
    else if (build && *build >= 10240) c.family = "Windows 10";
    c.supported = c.family.has_value();
    return c;
}

class PrivacyGates : public ShellMachine {
protected:
    void TearDown() override {
        // The consent is held outside the simulated machine (clear takes no machine), so without
        // this it could stay open for the next test.
        pcs::clear();
        ShellMachine::TearDown();
    }
    // UBR as a DWORD, as text, or removed.
    void set_ubr(const Json& ubr) {
        // A null removes the value, and that result is ignored because the value may not be there.
        // A failed ASSERT leaves only this helper, not the test that called it.
        auto& reg = sim().registry();
        if (ubr.is_null()) {
            (void)reg.remove_value(Hive::hklm, RegView::key64, CURRENT_VERSION, "UBR");
        } else if (ubr.is_string()) {
            ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, CURRENT_VERSION, "UBR", RegValue::sz(ubr.get<std::string>())),
                      platform::RegStatus::ok);
        } else {
            ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, CURRENT_VERSION, "UBR", RegValue::dword(ubr.get<std::uint32_t>())),
                      platform::RegStatus::ok);
        }
    }
};

TEST_F(PrivacyGates, BuildsAndRevisionsOfEachGate) {
    // Opened first so that a Recall row can be refused only for its build or revision. The rows
    // sit on both sides of the limits: 3914 and 3915 for Recall on 26100, 4869 and 4870 for Paint
    // on 22631, 2360 and 2361 for Copilot on 22621. A high revision does not make up for a wrong
    // build, as 22631 with 9999 shows for Recall.
    pcs::authorize_recall(sim(), Json(true));
    struct Case {
        const char* name;
        std::optional<std::int64_t> build;
        Json ubr;
        const char* refused;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"recall_snapshots", 26100, 3914, RECALL_UPDATE},
        {"recall_snapshots", 26100, 3915, ""},
        {"recall_snapshots", 26200, nullptr, ""},  // above 26100 no revision is needed
        {"recall_snapshots", 22631, 9999, RECALL_UPDATE},
        {"recall_snapshots", 26100, "3915", RECALL_UPDATE},  // a revision that is text is none
        {"recall_snapshots", std::nullopt, 3915, RECALL_UPDATE},
        {"paint_cocreator", 22631, 4869, PAINT_UPDATE},
        {"paint_cocreator", 22631, 4870, ""},
        {"paint_image_creator", 22621, nullptr, PAINT_UPDATE},
        {"paint_generative_fill", 22000, 9999, PAINT_UPDATE},
        {"paint_cocreator", 26100, 3360, ""},
        {"paint_cocreator", 26100, 3359, PAINT_UPDATE},
        {"paint_cocreator", 22635, nullptr, ""},
        {"copilot_classic", 19045, 3758, ""},
        {"copilot_classic", 19044, 3757, COPILOT},
        {"copilot_classic", 19045, nullptr, COPILOT},
        {"copilot_classic", 22621, 2360, COPILOT},
        {"copilot_classic", 22621, 2361, ""},
        {"copilot_classic", 22631, nullptr, ""},
        {"copilot_classic", 26100, 9999, COPILOT},
        {"search_cloud", std::nullopt, nullptr, ""},  // other names pass unchecked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.build ? std::to_string(*c.build) : "?") + " " + c.ubr.dump());
        // The registry keeps its value from one row to the next, so a null row has to remove it or
        // it would run with the revision of the row before.
        set_ubr(c.ubr);
        EXPECT_EQ(refusal([&] { pcs::check(sim(), c.name, context_of(c.build)); }), c.refused);
    }
}

TEST_F(PrivacyGates, RecallConsentLastsThreeHundredSecondsAndOnlyGatesApplying) {
    // 4000 is above the 3915 that build 26100 needs, so the update gate passes and a refusal below
    // can only come from the consent.
    set_ubr(4000);
    const WindowsContext recall_build = context_of(26100);
    const auto apply = [&] { return refusal([&] { pcs::check(sim(), "recall_snapshots", recall_build, true); }); };
    const auto restore = [&] { return refusal([&] { pcs::check(sim(), "recall_snapshots", recall_build, false); }); };

    EXPECT_EQ(apply(), RECALL_CONSENT);  // closed at start
    EXPECT_EQ(restore(), "");
    pcs::authorize_recall(sim(), Json(true));
    EXPECT_EQ(apply(), "");
    sim().advance_clock(299);
    EXPECT_EQ(apply(), "");  // using it does not close it
    sim().advance_clock(2);
    EXPECT_EQ(apply(), RECALL_CONSENT);  // 301 s after the consent
    EXPECT_EQ(restore(), "");
    pcs::authorize_recall(sim(), Json(true));
    sim().advance_clock(200);
    pcs::authorize_recall(sim(), Json(true));  // a new answer starts the window again
    // Now 400 s after the first answer but 200 s after the second, so a pass shows that the second
    // one counts.
    sim().advance_clock(200);
    EXPECT_EQ(apply(), "");
    pcs::authorize_recall(sim(), Json(false));
    EXPECT_EQ(apply(), RECALL_CONSENT);
    pcs::authorize_recall(sim(), Json(true));
    pcs::clear();
    EXPECT_EQ(apply(), RECALL_CONSENT);

    for (const Json& bad : {Json(1), Json("true"), Json(), Json::array({true})}) {
        SCOPED_TRACE(bad.dump());
        // The window has to be open for the last check to mean anything, and it was just cleared.
        // Only a real boolean is an answer: 1, "true", null and [true] are refused.
        pcs::authorize_recall(sim(), Json(true));
        EXPECT_EQ(refusal([&] { pcs::authorize_recall(sim(), bad); }), "Confirmação de Recall inválida.");
        EXPECT_EQ(apply(), "");  // a refused answer leaves the window as it was
    }
}

}  // namespace
}  // namespace velqora::testing
