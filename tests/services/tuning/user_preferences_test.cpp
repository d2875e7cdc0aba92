// Explorer and account preferences: their version and edition gates, the administrative
// restrictions and owning policies, values that must exist and be recognised, and writes that
// never create a key or a value.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/tuning/explorer_preferences.hpp"
#include "velqora/services/tuning/user_windows_preferences.hpp"

namespace velqora::testing {
namespace {

namespace ep = services::explorer_preferences;
namespace uwp = services::user_windows_preferences;
using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;

// Lives under HKLM. windows() seeds EditionID and UBR here, while the build number goes into the
// simulator's state instead.
constexpr const char* CURRENT_VERSION = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// One path used with two hives: the restriction table below plants the same value name under HKCU
// and then HKLM, and expects either one to block the rows.
constexpr const char* POLICIES_EXPLORER = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

// Turns the outcome of a call into a comparable string: the message of the AdjustmentError it
// threw, or an empty string when it returned normally. That is why "" in the tables means
// accepted. An exception that is not an AdjustmentError is not caught here, so it fails the test
// instead of passing for a refusal.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// Fixture for the tests that need a simulated machine. put() and user() reach the registry
// directly, around the services under test, so a test can seed a state and later check what a
// service left behind without relying on that service's own read().
class Preferences : public ShellMachine {
protected:
    std::string image() const override { return "gaming-desktop"; }
    // The ASSERT inside this helper ends only the helper when it fails. The calling test is marked
    // as failed but keeps running, so later failures may just follow from a seed that was not
    // stored.
    void put(Hive hive, const std::string& key, const std::string& name, const RegValue& value) {
        ASSERT_EQ(sim().registry().set(hive, RegView::key64, key, name, value), RegStatus::ok);
    }
    // Gives the machine a Windows identity. The kernel file version and the current build are set
    // from the same text, so they agree: "19045" gives "10.0.19045.1" and "19045". The edition,
    // and the revision if given, go into the registry.
    void windows(const std::string& build, const std::string& edition, std::optional<std::int64_t> ubr = std::nullopt) {
        sim().update_state([&](Json& s) {
            s["windows"]["kernel_file_version"] = "10.0." + build + ".1";
            s["windows"]["current_build"] = build;
            return true;
        });
        put(Hive::hklm, CURRENT_VERSION, "EditionID", RegValue::sz(edition));
        // Without a revision nothing is written, so a UBR already in the registry stays as it was.
        // Tests whose outcome depends on the revision have to pass one.
        if (ubr) {
            put(Hive::hklm, CURRENT_VERSION, "UBR", RegValue::dword(static_cast<std::uint32_t>(*ubr)));
        }
    }
    // Returns the whole read result, not just the value, so tests can tell a missing value from a
    // missing key. It uses the same 64-bit view as put().
    platform::RegRead user(const std::string& key, const std::string& name) {
        return sim().registry().get(Hive::hkcu, RegView::key64, key, name);
    }
};

// ------------------------------------------------------------------ Explorer preferences

TEST(ExplorerPreferenceRows, ThirtyOneRowsWithTheirEnding) {
    ASSERT_EQ(ep::SPECS().size(), 31u);
    ASSERT_EQ(ep::FIELDS().size(), 31u);
    std::size_t extra = 0;
    std::vector<std::string> home;
    for (const auto& [name, row] : ep::SPECS()) {
        SCOPED_TRACE(name);
        // The leading space belongs to the expected ending: it separates the shared sentence from
        // the row's own text.
        EXPECT_TRUE(row["description"].get<std::string>().ends_with(
            " Pode exigir reabrir o Explorador ou entrar novamente no Windows."));
        EXPECT_EQ(row["category"], "Preferências opcionais");
        EXPECT_TRUE(row["preference"].get<bool>());
        // Only explorer_open_pc may carry a "values" member. Its accepted values are 1, 2 and 3,
        // as the read test below shows, while transparency takes 0 and refuses 2.
        EXPECT_EQ(row.contains("values"), name == "explorer_open_pc");
        extra += ep::is_extra(name) ? 1 : 0;
        if (ep::is_home(name)) home.push_back(name);
    }
    EXPECT_EQ(extra, 22u);
    // The names were collected in SPECS order, so this comparison fixes the order of the Home rows
    // as well as which rows they are.
    EXPECT_EQ(home, (std::vector<std::string>{"home_advertising_id", "home_clipboard_history", "home_clipboard_sync"}));
    EXPECT_EQ(ep::SPECS().front().name, "sync_provider_tips");
    EXPECT_FALSE(ep::is_extra("recent_menus"));
    EXPECT_TRUE(ep::is_extra("taskbar_animations"));
}

// Calls check_version directly, so no preference value has to be seeded and each refusal comes
// from the version and edition gate alone.
TEST_F(Preferences, ExplorerRowsFollowTheWindowsVersion) {
    struct Case {
        const char* build;
        const char* edition;
        const char* row;
        const char* refusal;
    };
    const char* eleven = "Preferência do Windows 11 não compatível.";
    const char* ten = "Preferência clássica disponível somente no Windows 10.";
    const char* home = "Alternativa de usuário exclusiva do Windows 11 Home sem gestão corporativa.";
    // The cases sit on both sides of each gate. The Home rows need Windows 11 and the Core edition
    // together: 19045 Core and 22631 Professional are both refused, and 22631 Core passes. The
    // Chat button has an upper limit too: it passes on 22631 but is refused on 22635 and 26100,
    // with a message different from the one Windows 10 gets.
    const std::vector<Case> table = {
        {"19045", "Professional", "taskbar_widgets", eleven},
        {"19045", "Professional", "explorer_compact", eleven},
        {"19045", "Professional", "taskbar_chat_button", eleven},
        {"19045", "Core", "home_clipboard_sync", home},
        {"19045", "Professional", "taskbar_cortana", ""},
        {"19045", "Professional", "taskbar_people", ""},
        {"22631", "Professional", "taskbar_cortana", ten},
        {"22631", "Professional", "taskbar_widgets", ""},
        {"22631", "Professional", "taskbar_chat_button", ""},
        {"22635", "Professional", "taskbar_chat_button", "Botão clássico de Chat não confirmado nesta versão."},
        {"26100", "Professional", "taskbar_chat_button", "Botão clássico de Chat não confirmado nesta versão."},
        {"22631", "Professional", "home_advertising_id", home},
        {"22631", "Core", "home_advertising_id", ""},
        {"22631", "Professional", "file_extensions", ""},
        {"19041", "Professional", "file_extensions", ""},
    };
    // Each pass replaces the build and edition left by the previous one, so the cases do not
    // depend on their order.
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.row) + " on " + c.build + " " + c.edition);
        windows(c.build, c.edition);
        EXPECT_EQ(refusal([&] { ep::check_version(sim(), c.row); }), c.refusal);
    }
}

TEST_F(Preferences, ExplorerValuesMustExistAndBeRecognised) {
    const ep::Field& open_pc = *ep::field("explorer_open_pc");
    for (const std::uint32_t value : {1u, 2u, 3u}) {
        put(Hive::hkcu, open_pc.path, open_pc.value, RegValue::dword(value));
        EXPECT_EQ(ep::read(sim(), "explorer_open_pc"), value);
    }
    const char* unrecognised = "Valor existente não reconhecido. Preferência preservada.";
    // 4 is the first number above the accepted range of 1 to 3.
    put(Hive::hkcu, open_pc.path, open_pc.value, RegValue::dword(4));
    EXPECT_EQ(refusal([&] { ep::read(sim(), "explorer_open_pc"); }), unrecognised);
    // The requested 1 is valid in itself. The write is refused because of the 4 already stored, so
    // write() must look at the current value before replacing it; otherwise a setting it does not
    // understand would be lost.
    EXPECT_EQ(refusal([&] { ep::write(sim(), "explorer_open_pc", 1); }), unrecognised);
    EXPECT_TRUE(user(open_pc.path, open_pc.value).value == RegValue::dword(4));
    // The text "1" does not count as the number 1: the registry type has to match as well as the
    // content.
    put(Hive::hkcu, ep::ADVANCED, "HideFileExt", RegValue::sz("1"));
    EXPECT_EQ(refusal([&] { ep::read(sim(), "file_extensions"); }), unrecognised);

    // A value that was never written stays unwritten, its key too.
    const char* absent = "Preferência não disponível para leitura. Nenhum valor será criado.";
    (void)sim().registry().remove_value(Hive::hkcu, RegView::key64, ep::ADVANCED, "TaskbarDa");
    EXPECT_EQ(refusal([&] { ep::write(sim(), "taskbar_widgets", 0); }), absent);
    // The status has to be value_missing rather than key_missing: the key is still there, and only
    // the value is absent after the refused write.
    EXPECT_EQ(user(ep::ADVANCED, "TaskbarDa").status, RegStatus::value_missing);
    const std::string people = std::string(ep::ADVANCED) + "\\People";
    (void)sim().registry().remove_key(Hive::hkcu, RegView::key64, people);
    // taskbar_people passes its version gate on 19045 Professional, so the refusal that follows
    // comes from the absent key and not from the Windows version.
    windows("19045", "Professional");
    EXPECT_EQ(refusal([&] { ep::write(sim(), "taskbar_people", 0); }), absent);
    // Creating the key and then failing on the value would give the same message, so the key
    // itself is checked as well.
    EXPECT_EQ(sim().registry().key_exists(Hive::hkcu, RegView::key64, people), RegStatus::key_missing);

    // An existing value is written and read back; a value of no row is refused first.
    put(Hive::hkcu, ep::PERSONALIZE, "EnableTransparency", RegValue::dword(1));
    EXPECT_EQ(refusal([&] { ep::write(sim(), "transparency", 2); }), "Estado inválido.");
    EXPECT_EQ(refusal([&] { ep::write(sim(), "transparency", 0); }), "");
    // Reading back shows that the accepted write reached the registry; the empty refusal alone
    // would only show that nothing was thrown.
    EXPECT_EQ(ep::read(sim(), "transparency"), 0);
    EXPECT_EQ(refusal([&] { ep::read(sim(), "no_such_row"); }), "Preferência não permitida.");
}

TEST_F(Preferences, AnAdministrativeRestrictionRefusesEveryExplorerRow) {
    // Gives the row a valid value to read, so that the refusals in the loop can only come from the
    // planted restrictions.
    put(Hive::hkcu, ep::PERSONALIZE, "EnableTransparency", RegValue::dword(1));
    const char* restricted = "Existe restrição administrativa. Revise manualmente.";
    struct Case {
        Hive hive;
        const char* key;
        const char* value;
    };
    const std::vector<Case> table = {
        {Hive::hkcu, POLICIES_EXPLORER, "NoRecentDocsHistory"},
        {Hive::hklm, POLICIES_EXPLORER, "NoRecentDocsHistory"},
        {Hive::hkcu, POLICIES_EXPLORER, "NoFolderOptions"},
        {Hive::hklm, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "NoDispAppearancePage"},
    };
    // Each restriction goes through three states: DWORD 1 blocks both reading and writing, DWORD 0
    // lets the read through, and a string is refused as unrecognised instead of being taken for
    // either. The value is then removed, so that the next case meets a single restriction.
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(platform::hive_name(c.hive)) + " " + c.value);
        put(c.hive, c.key, c.value, RegValue::dword(1));
        EXPECT_EQ(refusal([&] { ep::read(sim(), "transparency"); }), restricted);
        EXPECT_EQ(refusal([&] { ep::write(sim(), "transparency", 0); }), restricted);
        put(c.hive, c.key, c.value, RegValue::dword(0));
        EXPECT_EQ(refusal([&] { ep::read(sim(), "transparency"); }), "") << "0 restricts nothing";
        put(c.hive, c.key, c.value, RegValue::sz("1"));
        EXPECT_EQ(refusal([&] { ep::read(sim(), "transparency"); }),
                  "Valor existente não reconhecido. Preferência preservada.");
        (void)sim().registry().remove_value(c.hive, RegView::key64, c.key, c.value);
    }
    // Each case tried to write 0. A value still at 1 shows that none of those refused writes got
    // through before the check.
    EXPECT_TRUE(user(ep::PERSONALIZE, "EnableTransparency").value == RegValue::dword(1));

    // A Home row is owned by its policy whatever the policy's value or type.
    windows("22631", "Core");
    put(Hive::hkcu, "Software\\Microsoft\\Clipboard", "EnableClipboardHistory", RegValue::dword(1));
    // The successful read comes first to prove that edition, build and stored value are all in
    // order, which leaves the policy planted next as the only cause of the refusal.
    EXPECT_EQ(ep::read(sim(), "home_clipboard_history"), 1);
    // Unlike the restrictions above, where DWORD 0 blocks nothing and a string gets its own
    // message, this policy counts by being present. Even the text "x" gives the ordinary policy
    // refusal.
    put(Hive::hklm, "Software\\Policies\\Microsoft\\Windows\\System", "AllowClipboardHistory", RegValue::sz("x"));
    EXPECT_EQ(refusal([&] { ep::read(sim(), "home_clipboard_history"); }),
              "Política administrativa existente. Preferência preservada.");
}

// ------------------------------------------------------------------ account preferences

TEST(AccountPreferenceRows, ThirteenRowsWithTheirFlagsAndEnding) {
    ASSERT_EQ(uwp::SPECS().size(), 13u);
    for (const auto& [name, row] : uwp::SPECS()) {
        SCOPED_TRACE(name);
        for (const char* flag : {"optional", "manual_only", "preference", "experimental"}) {
            EXPECT_TRUE(row[flag].get<bool>()) << flag;
        }
        // Each account row offers exactly 0 and 1, in that order, because JSON arrays compare
        // element by element.
        EXPECT_EQ(row["values"], Json::array({0, 1}));
        EXPECT_EQ(row["category"], "Preferências da conta · Windows 10/11");
        EXPECT_TRUE(row["description"].get<std::string>().ends_with(
            " Original salvo para restaurar. Sem ganho de FPS medido."));
    }
    EXPECT_EQ(uwp::SPECS().front().name, "user_selection_box");
    EXPECT_EQ(uwp::SPECS().back().name, "user_ink_learning");
}

// Checks support(), the gate that weighs edition, build and update revision together. The "why"
// text only labels a failing case; it plays no part in the check.
TEST_F(Preferences, AccountRowsFollowEditionBuildAndUpdate) {
    struct Case {
        const char* why;
        const char* build;
        const char* edition;
        std::optional<std::int64_t> ubr;
        const char* row;
        const char* refusal;
    };
    const char* edition = "Nesta edição, use o controle de política equivalente. Evita aplicar duas vezes a mesma preferência.";
    const char* update = "Atualização dos destaques da pesquisa não confirmada. Preferência preservada.";
    // The revision cases come in pairs around a limit. Build 19044 is refused at 1619 and passes
    // at 1620; build 22000 is refused at 1760 and passes at 1761; build 19045 passes even at
    // revision 1. Build 19041 gets the edition message and not the update one, so a higher
    // revision is not suggested as the remedy. Game capture shows that an edition's answer can
    // depend on the build: Enterprise passes on 22631 but not on 19045.
    const std::vector<Case> table = {
        {"Windows 10 2004 Core is below the highlights build", "19041", "Core", 1000, "user_search_highlights", edition},
        {"19044 Core one revision short", "19044", "Core", 1619, "user_search_highlights", update},
        {"19044 Core updated", "19044", "Core", 1620, "user_search_highlights", ""},
        {"19045 needs no revision", "19045", "Core", 1, "user_search_highlights", ""},
        {"Windows 11 22000 Home one short", "22000", "Home", 1760, "user_search_highlights", update},
        {"Windows 11 22000 Home updated", "22000", "Home", 1761, "user_search_highlights", ""},
        {"highlights are for Home editions", "22631", "Professional", 1, "user_search_highlights", edition},
        {"Enterprise has the equivalent policy", "22631", "Enterprise", 1, "user_start_suggestions", edition},
        {"Education too", "22631", "Education", 1, "user_windows_tips", edition},
        {"game capture on Windows 11 Enterprise", "22631", "Enterprise", 1, "user_game_capture", ""},
        {"game capture on Windows 10 Enterprise", "19045", "Enterprise", 1, "user_game_capture", edition},
        {"game capture on Windows 10 Core", "19045", "Core", 1, "user_game_capture", ""},
        {"before Windows 10 2004", "18363", "Professional", 1, "user_selection_box",
         "Exige Windows 10 2004+ ou Windows 11 confirmado."},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.why);
        // Every case passes a revision, so none of them inherits the UBR of the case before it.
        windows(c.build, c.edition, c.ubr);
        EXPECT_EQ(refusal([&] { uwp::support(sim(), c.row); }), c.refusal);
    }
    EXPECT_EQ(refusal([&] { uwp::support(sim(), "no_such_row"); }), "Preferência não permitida.");
}

// A management check that could not finish blocks the row just as a detected membership does, but
// with a message of its own. Treating the error as "not managed" would let preferences be changed
// on a machine whose ownership is unknown.
TEST_F(Preferences, AccountRowsRefuseManagedOrUndecidedMachines) {
    sim().update_state([](Json& s) {
        s["windows"]["join_status"] = "error";
        return true;
    });
    EXPECT_EQ(refusal([&] { uwp::read(sim(), "user_selection_box"); }),
              "Verificação de gestão administrativa inconclusiva. Preferência preservada.");
    sim().update_state([](Json& s) {
        s["windows"]["join_status"] = 3;
        return true;
    });
    EXPECT_EQ(refusal([&] { uwp::read(sim(), "user_selection_box"); }),
              "Vínculo administrativo detectado (domínio, Entra ou MDM). Preferência preservada.");
}

TEST_F(Preferences, AConflictingPolicyOfAnyTypeOwnsTheAccountRow) {
    const uwp::Field& start = *uwp::field("user_start_suggestions");
    put(Hive::hkcu, start.path, start.value, RegValue::dword(1));
    put(Hive::hkcu, uwp::FIELDS().back().path, uwp::FIELDS().back().value, RegValue::dword(0));
    // The row reads normally before any policy exists, so the refusals in the loop are due to the
    // policy value.
    EXPECT_EQ(uwp::read(sim(), "user_start_suggestions"), 1);
    const char* owned = "Política administrativa existente. Preferência preservada.";
    // A zero, a string and a binary value all count as ownership: the policy's presence decides,
    // not its content. Reading it as an on/off switch would let DWORD 0 through.
    for (const RegValue& value : {RegValue::dword(0), RegValue::sz("1"), RegValue::binary({1})}) {
        put(Hive::hklm, uwp::CLOUD, "DisableWindowsConsumerFeatures", value);
        EXPECT_EQ(refusal([&] { uwp::read(sim(), "user_start_suggestions"); }), owned);
        // The same policy value also owns a second row, so one entry can block several account
        // preferences.
        EXPECT_EQ(refusal([&] { uwp::read(sim(), "user_system_suggestions"); }), owned);
        EXPECT_EQ(refusal([&] { uwp::write(sim(), "user_start_suggestions", 0); }), owned);
    }
    EXPECT_TRUE(user(start.path, start.value).value == RegValue::dword(1));
    (void)sim().registry().remove_value(Hive::hklm, RegView::key64, uwp::CLOUD, "DisableWindowsConsumerFeatures");
    // The same write that was refused in the loop now succeeds, with the removed policy as the
    // only difference.
    EXPECT_EQ(refusal([&] { uwp::write(sim(), "user_start_suggestions", 0); }), "");
    EXPECT_EQ(uwp::read(sim(), "user_start_suggestions"), 0);
}

TEST_F(Preferences, AccountValuesMustExistBeRecognisedAndReadBack) {
    const uwp::Field& restart = *uwp::field("user_restart_apps");
    (void)sim().registry().remove_value(Hive::hkcu, RegView::key64, restart.path, restart.value);
    const char* absent = "Preferência ausente ou sem leitura nesta versão. Nenhum valor será criado.";
    EXPECT_EQ(refusal([&] { uwp::write(sim(), "user_restart_apps", 0); }), absent);
    // ok() is false for a missing key as well as for a missing value, so this holds whichever of
    // the two the removal left behind.
    EXPECT_FALSE(user(restart.path, restart.value).ok()) << "nothing was created";
    put(Hive::hkcu, restart.path, restart.value, RegValue::dword(2));
    EXPECT_EQ(refusal([&] { uwp::read(sim(), "user_restart_apps"); }), "Valor não reconhecido; preservado.");
    // Puts a valid value back, so that the refusals in the next loop are caused by the argument
    // and not by the stored 2.
    put(Hive::hkcu, restart.path, restart.value, RegValue::dword(1));
    // No conversion is attempted: true is not taken as 1, "0" is not taken as 0, and null is
    // refused like the out-of-range 2.
    for (const Json& bad : {Json(2), Json(true), Json(), Json("0")}) {
        EXPECT_EQ(refusal([&] { uwp::write(sim(), "user_restart_apps", bad); }), "Valor inválido.") << bad.dump();
    }
    // Windows takes the value but keeps another one.
    platform::sim::Fault ignored;
    ignored.kind = "ignore_write";
    // The fault is aimed at one value, named by hive, key path and value name joined with
    // backslashes.
    ignored.target = std::string("registry:HKCU\\") + restart.path + "\\" + restart.value;
    sim().arm_fault(ignored);
    // The registry reports success but still holds 1, so only reading back after the write can
    // reveal that the requested 0 was not kept.
    EXPECT_EQ(refusal([&] { uwp::write(sim(), "user_restart_apps", 0); }),
              "Preferência salva não confirmada. Confira Restauração.");
    platform::sim::Fault refused;
    // This fault makes the write itself fail, which gives a different message from a write that
    // appeared to succeed and was not kept.
    refused.kind = "fail_write";
    refused.target = ignored.target;
    sim().arm_fault(refused);
    EXPECT_EQ(refusal([&] { uwp::write(sim(), "user_restart_apps", 0); }), "Escrita não confirmada. Confira Restauração.");
    // The identical call succeeds without the faults being disarmed, so each armed fault affected
    // a single write. This also shows that a failed attempt does not stop a later one.
    EXPECT_EQ(refusal([&] { uwp::write(sim(), "user_restart_apps", 0); }), "");
    EXPECT_EQ(uwp::read(sim(), "user_restart_apps"), 0);
}

}  // namespace
}  // namespace velqora::testing
