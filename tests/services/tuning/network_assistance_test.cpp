// The network apps review on the gaming desktop: which browsers and sync apps are listed and
// offered, the refusals that send nothing, and the close requests, one failing alone.
#include "velqora/services/tuning/network_assistance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "app_windows_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"

namespace velqora::testing {
namespace {

using services::memory_assistance::MemoryAssistance;
using services::network_assistance::APPS;
using services::network_assistance::NetworkAssistance;

constexpr const char* FIREFOX_PATH = "C:\\Program Files\\Mozilla Firefox\\firefox.exe";
// The parent test class's machine has no Firefox of its own in these tests; a test that needs one
// starts it under this pid, and the close requests are then compared against the pid and window
// handle together.
constexpr std::uint32_t FIREFOX = machine_pid(18004);
constexpr std::uint64_t FIREFOX_WINDOW = 720898;
// Both refusal sentences are compared whole. This one answers a request whose shape or consent is
// wrong, the next one a well-formed request that names an offer the last scan did not make.
constexpr const char* BAD_SELECTION = "Selecione os apps e autorize o fechamento normal.";
constexpr const char* LIST_CHANGED = "A lista mudou. Revise os apps novamente.";
constexpr const char* REQUESTED =
    "Pedido enviado. Se o app continuar aberto, confirme o fechamento nele. Não será oferecido de novo por 2 minutos; "
    "isso não confirma que sua RAM foi liberada.";

// Shared helpers for the scan and close cycle: a test scans, takes an app's one-time id out of its
// row and passes that id back to close. The machine, its Chrome windows and the record of close
// requests come from the parent class.
class NetworkApps : public AppWindowsMachine {
protected:
    // The scan row of `name`; null when it is not listed.
    static Json row(const Json& scan, const std::string& name) {
        // The comparison is exact, so a test must spell the name as the scan shows it, for example
        // "OneDrive.exe" and not "onedrive.exe".
        for (const auto& r : scan["programs"]) {
            if (r["name"] == name) return r;
        }
        return Json();
    }
    // Returns the offer id of a listed app. It uses EXPECT because a gtest ASSERT cannot return
    // from a function with a result; when the id is missing the failure is recorded and an empty
    // string goes back to the caller.
    std::string offered(const Json& scan, const std::string& name) {
        const Json r = row(scan, name);
        EXPECT_TRUE(r.is_object() && r["id"].is_string()) << name << " is not offered: " << scan.dump();
        return r.is_object() && r["id"].is_string() ? r["id"].get<std::string>() : std::string();
    }
    // Turns a refused close into its sentence so that a table can compare it. Only RefusalError is
    // caught: another exception type ends the test as a failure instead of passing for a refusal.
    std::string refusal(NetworkAssistance& apps, const Json& offers, const Json& consent) {
        try {
            (void)apps.close(offers, consent);
        } catch (const RefusalError& e) {
            return e.what();
        }
        // This text equals none of the expected sentences, so a request that goes through by
        // mistake shows up as a mismatch.
        return "(accepted)";
    }
};

TEST(NetworkAppsTable, NineLowerCaseNamesWithTheirTitles) {
    EXPECT_EQ(APPS.size(), 9u);
    std::set<std::string_view> names;
    for (const auto& [name, title] : APPS) {
        names.insert(name);
        EXPECT_FALSE(title.empty());
        // The table is searched with a case-folded name, so an upper-case letter in a key would
        // make that app impossible to find.
        for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
    }
    // The set drops repeats, so nine entries here together with a table size of nine prove that no
    // name occurs twice.
    EXPECT_EQ(names.size(), 9u);
}

TEST_F(NetworkApps, ListsTheUsersBrowserWithAnOfferAndTheWindowlessSyncAppWithout) {
    NetworkAssistance apps(machine());
    const Json scan = apps.scan();
    EXPECT_EQ(scan["message"],
              "O consumo de rede por app não foi medido. Salve seu trabalho: fechar navegadores interrompe abas e "
              "downloads; sincronizadores podem continuar na bandeja.");
    const Json chrome = row(scan, "chrome.exe");
    ASSERT_TRUE(chrome.is_object()) << scan.dump();
    EXPECT_EQ(chrome["title"], "Google Chrome");
    EXPECT_TRUE(chrome["id"].is_string());
    EXPECT_EQ(chrome["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(chrome["closable"], true);
    // The whole row is compared, so the id must be present and null rather than left out, and an
    // extra key would fail too. An app without a window stays visible to the user but cannot be
    // chosen.
    EXPECT_EQ(row(scan, "OneDrive.exe"), (Json{{"id", nullptr}, {"name", "OneDrive.exe"}, {"title", "OneDrive"},
                                               {"closable", false}}));
    EXPECT_TRUE(row(scan, "msedge.exe").is_null()) << "the Edge of another account is never listed";
    for (const auto& r : scan["programs"]) {
        // Rows keep the name as the process has it while the table is in lower case, hence the
        // folding before the lookup. The loop proves that no program outside the table slips into
        // the list.
        EXPECT_NE(APPS.find(text::fold_case(r["name"].get<std::string>())), nullptr) << r.dump();
    }
}

TEST_F(NetworkApps, ABrowserStartedByACaptureProgramIsNeverListed) {
    // This Firefox has a window, like the one that another test below gets an offer for; what sets
    // it apart is the last argument, which makes OBS its parent.
    start_app(FIREFOX, FIREFOX_PATH, FIREFOX_WINDOW, "Painel da live - Firefox", OBS);
    NetworkAssistance apps(machine());
    EXPECT_TRUE(row(apps.scan(), "firefox.exe").is_null()) << "started by OBS";
}

TEST_F(NetworkApps, TheChosenAppIsAskedToCloseEachOfItsWindows) {
    NetworkAssistance apps(machine());
    const std::string chrome = offered(apps.scan(), "chrome.exe");
    // Consent is the JSON boolean true. The refusal table below shows that neither 1 nor the text
    // "true" is accepted in its place.
    const Json done = apps.close(Json::array({chrome}), true);
    EXPECT_EQ(done["results"], Json::array({Json{{"title", "Google Chrome"}, {"status", "requested"}, {"message", REQUESTED}}}));
    EXPECT_EQ(done["message"],
              "Pedidos enviados. Confirme no aplicativo se necessário; depois repita a análise de rede. Apps na bandeja "
              "podem continuar conectados.");
    // One offer covers the whole process: both Chrome windows get a request, the minimised one
    // included, and no other window on the machine gets one. The array comparison also fixes the
    // order.
    EXPECT_EQ(close_requests(), (Json::array({Json{{"handle", CHROME_WINDOW}, {"pid", CHROME}},
                                              Json{{"handle", CHROME_MINIMISED_WINDOW}, {"pid", CHROME}}})));
    EXPECT_FALSE(listed_now(CHROME)) << "Chrome closed its last window and ended";
    EXPECT_TRUE(row(apps.scan(), "chrome.exe").is_null());
}

TEST_F(NetworkApps, RefusesABadRequestBeforeSendingAnything) {
    // Every case but the empty list includes the valid Chrome offer, so an implementation that
    // worked through the list before checking all of it would send a request and be caught at the
    // end.
    NetworkAssistance apps(machine());
    const std::string chrome = offered(apps.scan(), "chrome.exe");
    // A second service on the same machine supplies an id that is real and current but was issued
    // by another page. Offers must not be interchangeable between the two.
    MemoryAssistance memory_page(machine());
    const Json page_scan = memory_page.scan();
    std::string page_offer;
    for (const auto& r : page_scan["programs"]) {
        if (r["name"] == "Code.exe") page_offer = r["id"].get<std::string>();
    }
    ASSERT_FALSE(page_offer.empty()) << page_scan.dump();
    // One real offer and eight invented ones make nine. The expected answer is the bad-selection
    // sentence, not the changed-list one, so the count has to be judged before the ids are looked
    // up.
    Json nine = Json::array({chrome});
    for (int i = 0; i < 8; ++i) nine.push_back("extra" + std::to_string(i));
    struct Case {
        const char* what;
        Json offers;
        Json consent;
        const char* sentence;
    };
    const Case cases[] = {
        {"consent as text", Json::array({chrome}), "true", BAD_SELECTION},
        {"consent as a number", Json::array({chrome}), 1, BAD_SELECTION},
        {"no consent", Json::array({chrome}), false, BAD_SELECTION},
        {"no offers", Json::array(), true, BAD_SELECTION},
        {"nine offers", nine, true, BAD_SELECTION},
        {"a repeated offer", Json::array({chrome, chrome}), true, BAD_SELECTION},
        {"an offer that is no text", Json::array({chrome, 7}), true, BAD_SELECTION},
        {"not a list", chrome, true, BAD_SELECTION},
        {"an unknown offer", Json::array({chrome, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}), true, LIST_CHANGED},
        {"the memory page's offer", Json::array({chrome, page_offer}), true, LIST_CHANGED},
    };
    // All cases run against the same service and the same scan, so a refusal that used up the
    // offer would break the accepted close that follows.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(apps, c.offers, c.consent), c.sentence) << c.what;
    }
    EXPECT_TRUE(close_requests().empty()) << "nothing was sent";
    EXPECT_EQ(apps.close(Json::array({chrome}), true)["results"][0]["status"], "requested")
        << "the refusals left the offer as it was";
}

TEST_F(NetworkApps, ABrowserRestartedAfterTheScanFailsAloneAndTheOthersAreAsked) {
    start_app(FIREFOX, FIREFOX_PATH, FIREFOX_WINDOW, "Notícias - Firefox");
    NetworkAssistance apps(machine());
    const Json scan = apps.scan();
    const std::string chrome = offered(scan, "chrome.exe");
    const std::string firefox = offered(scan, "firefox.exe");
    // The restart comes after the scan, so the Chrome offer now describes a process that no longer
    // runs in that form. Closing must notice this instead of acting on the new Chrome.
    restart(CHROME);
    const Json results = apps.close(Json::array({chrome, firefox}), true)["results"];
    // Results follow the order of the request, and a failed app is reported in its own entry
    // rather than by an exception, which is what lets Firefox still be asked.
    EXPECT_EQ(results[0], (Json{{"title", "Google Chrome"}, {"status", "failed"}, {"message", "O programa mudou. Analise novamente."}}));
    EXPECT_EQ(results[1]["title"], "Firefox");
    EXPECT_EQ(results[1]["status"], "requested");
    EXPECT_EQ(close_requests(), Json::array({Json{{"handle", FIREFOX_WINDOW}, {"pid", FIREFOX}}}));
}

TEST_F(NetworkApps, AnAppStillOpenAfterItsRequestIsNotOfferedForTwoMinutes) {
    // Firefox asks whether to close its tabs: the request leaves it running.
    start_app(FIREFOX, FIREFOX_PATH);
    // The window is added separately from the process so that it can be given the "stay"
    // behaviour; without it the request would end Firefox and there would be no row to examine.
    put_window(FIREFOX_WINDOW, FIREFOX, "Abas abertas - Firefox", true, "stay");
    NetworkAssistance apps(machine());
    ASSERT_EQ(apps.close(Json::array({offered(apps.scan(), "firefox.exe")}), true)["results"][0]["status"], "requested");
    // The wait is tested from both sides: at 119 s the row is still listed with a null id, and one
    // more second brings it to exactly 120 s, when an id is given again.
    machine().advance_clock(119);
    const Json waiting = row(apps.scan(), "firefox.exe");
    EXPECT_TRUE(waiting["id"].is_null()) << waiting.dump();
    EXPECT_EQ(waiting["closable"], false);
    machine().advance_clock(1);
    EXPECT_TRUE(row(apps.scan(), "firefox.exe")["id"].is_string()) << "offered again after 120 s";
}

TEST_F(NetworkApps, AnOfferOlderThanTwoMinutesOrWhoseWindowsWentElsewhereFails) {
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        const char* sentence;
    };
    // The cases share one machine, so their order matters: the last one removes Chrome's windows
    // for good, and a case placed after it would find nothing to offer.
    const Case cases[] = {
        {"120 s pass", [&] { machine().advance_clock(120.5); }, "A análise expirou. Analise a memória novamente."},
        {"Windows refuses the post",
         [&] {
             // Makes the post to the window fail while the process and its windows stay as
             // scanned, so the failure arises at the sending step and not in the checks before it.
             platform::sim::Fault refused;
             refused.kind = "fail_write";
             refused.target = "windows:close";
             machine().arm_fault(refused);
         },
         "Fechamento não confirmado. Você pode fechar o programa pelo Windows."},
        {"its windows closed by the user",
         [&] {
             // Removes the window entries of Chrome but leaves its process alone, so the offer
             // fails for lack of windows and not because the program ended.
             machine().update_state([](Json& s) {
                 s[platform::sim::TOP_WINDOWS_SECTION].erase(
                     std::remove_if(s[platform::sim::TOP_WINDOWS_SECTION].begin(), s[platform::sim::TOP_WINDOWS_SECTION].end(),
                                    [](const Json& w) { return w["pid"] == CHROME; }),
                     s[platform::sim::TOP_WINDOWS_SECTION].end());
                 return true;
             });
         },
         "O programa já fechou ou mudou. Analise novamente."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh service and a fresh scan for each case keep the clock advance of the first case
        // from ageing the offers of the later ones.
        NetworkAssistance apps(machine());
        const std::string chrome = offered(apps.scan(), "chrome.exe");
        c.meanwhile();
        const Json result = apps.close(Json::array({chrome}), true)["results"][0];
        EXPECT_EQ(result["status"], "failed");
        EXPECT_EQ(result["message"], c.sentence);
    }
}

}  // namespace
}  // namespace velqora::testing
