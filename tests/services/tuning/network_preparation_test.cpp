// The network options over the profile owner on an in-memory file system: three browser and
// delivery rows of a small catalogue with a fake Windows backend, and the Nagle experiment with a
// fake experiment backend (the three adapter experiments are unavailable there). The offer, its
// protection and the apply are single use and last less than 300 s; nothing is pre-selected; a
// failed browser row keeps the experiments from running.
#include "velqora/services/tuning/network_preparation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "memory_platform.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::services::network_preparation {
namespace {

namespace ua = user_adjustments;
namespace tweaks = session_tweaks;
using gaming_adjustments::GamingAdjustments;
using user_adjustment_journal::CatalogueView;
using user_adjustment_journal::UserAdjustments;
using velqora::testing::MemoryPlatform;

constexpr const char* BASE_PATH = "C:\\Dados\\user_adjustments.json";
constexpr const char* TWEAKS_PATH = "C:\\Dados\\profile_session_tweaks.json";
// Ends with a separator because the interface's GUID is appended directly to it to form the full
// key path.
constexpr const char* TCP = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const char* ETHERNET = "{6F2C9A3B-4E1D-4C8B-9B1A-2D3E4F5A6B7C}";

constexpr const char* EXPIRED = "A seleção de rede expirou. Analise novamente.";
constexpr const char* BAD_SELECTION = "Seleção de rede inválida.";
constexpr const char* UNPROTECTED = "Confirme a proteção desta seleção antes de aplicar.";
constexpr const char* PREVIOUS_UNCONFIRMED = "Etapa anterior não confirmada; confira Restauração antes de continuar.";

// Builds the complete state of the Nagle experiment for one interface, used both as the fake's
// stored value and as the expected value. Comparisons are exact, so the order of the two items
// counts. The acknowledgement value may be null, as it is before the experiment is applied:
// nagle(null, 0) becomes nagle(1, 1).
Json nagle(Json ack, Json delay) {
    const std::string path = std::string(TCP) + ETHERNET;
    return Json{{"items", Json::array({Json{{"path", path}, {"name", "TcpAckFrequency"}, {"kind", "dword"}, {"value", ack}},
                                       Json{{"path", path}, {"name", "TCPNoDelay"}, {"kind", "dword"}, {"value", delay}}})},
                {"cpus", 0}};
}

// Runs a call and returns the sentence of its AdjustmentError. The text for a call that succeeds
// matches no real sentence, so a missing refusal fails the comparison; other exception types are
// not caught and fail the test.
std::string sentence_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "<no error>";
}

// Gives a null value when the id is absent. Reading a field of that null result yields null again,
// so a missing row makes the comparison fail instead of throwing.
Json row_of(const Json& rows, const std::string& id) {
    for (const auto& r : rows) {
        if (r.value("id", "") == id) return r;
    }
    return Json();
}

// Keeps the order of the rows, which is what the offer test checks; at() throws on a row without
// an id rather than skipping it.
std::vector<std::string> ids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at("id").get<std::string>());
    return out;
}

// Two network rows, one delivery row and "game_mode", which the network options never offer.
class Catalogue : public CatalogueView {
public:
    // The order of these rows is part of the test, since the offer must list them in the same
    // sequence. The target is the value that an apply writes, so applying "edge_background" takes
    // it from 1 to 0.
    Catalogue() {
        rows_.push_back({"game_mode", Json{{"title", "Modo de Jogo"}, {"target", 1}}});
        rows_.push_back({"chrome_network_prediction", Json{{"title", "Previsão de rede do Chrome"}, {"target", 2}}});
        rows_.push_back({"edge_background", Json{{"title", "Edge em segundo plano"}, {"target", 0}}});
        rows_.push_back({"delivery_peers", Json{{"title", "Otimização de entrega"}, {"target", 0}}});
    }
    const std::vector<ua::Spec>& specs() const override { return rows_; }
    // The returned pointer leads into rows_, which is filled in the constructor and not changed
    // later, so it stays valid as long as the catalogue lives.
    const Json* spec(std::string_view name) const override {
        for (const auto& row : rows_) {
            if (row.name == name) return &row.row;
        }
        return nullptr;
    }
    // One range, 0 to 2, serves every row here. The type is tested first, so the conversion to int
    // is never reached for a null, a text or a boolean.
    bool valid_value(std::string_view, const Json& value) const override {
        return value.is_number_integer() && value.get<int>() >= 0 && value.get<int>() <= 2;
    }
    std::string original_label(std::string_view, const Json& value) const override { return value.dump(); }

private:
    std::vector<ua::Spec> rows_;
};

// Stands in for the Windows settings of the browser and delivery rows. Tests read the public map
// to see what was really written and use the set of names below it to make single writes fail.
class UserBackend : public ua::Backend {
public:
    Json read(const std::string& name) override { return values.at(name); }
    void write(const std::string& name, const Json& value) override {
        // Throws before the map is touched, so a refused write leaves the old value in place.
        // Reading is unaffected, which lets a row be analysed as ready and still fail when it is
        // applied.
        if (fail.count(name)) throw AdjustmentError("O Windows recusou o valor.");
        values[name] = value;
    }
    // Three rows start away from their targets so that a write can be seen. "delivery_peers"
    // already stands at its target of 0 and must be listed in the offer all the same.
    std::map<std::string, Json> values{
        {"game_mode", 0}, {"chrome_network_prediction", 0}, {"edge_background", 1}, {"delivery_peers", 0}};
    std::set<std::string> fail;
};

// Stands in for the system side of the experiments. It holds a state for "nagle" only, so the
// adapter experiments fail when read, and that is what makes their rows unavailable.
class Experiments : public tweaks::ExperimentBackend {
public:
    void check(std::string_view) override {}
    Json read(std::string_view key, const Json*) override {
        const auto it = values.find(std::string(key));
        // The error has to stay inside the analysis: one experiment that cannot be read costs its
        // own row and not the whole offer.
        if (it == values.end()) throw AdjustmentError("Indisponível neste teste.");
        return it->second;
    }
    void write(std::string_view key, const Json&, const Json& target) override {
        // Counts every write, those of a restoration included. Tests that expect zero therefore
        // prove that no experiment was touched at all, not merely that its value ended up the
        // same.
        ++writes;
        values[std::string(key)] = target;
    }
    std::map<std::string, Json> values{{"nagle", nagle(Json(), 0)}};
    int writes = 0;
};

class Boot : public restart_tracker::BootIdentity {
public:
    // The identity never changes, so the restart tracker sees one and the same boot throughout a
    // test.
    std::string value() override { return "638603000774921843"; }
};

// Wires the network options to a real profile owner. The owner combines two journals, one for user
// rows and one for experiments, each with its own file on the in-memory platform and its own fake
// backend. Tests act through options_ and check the fakes, and go to owner_ directly when they
// need what the options do not offer.
class NetworkOptions : public ::testing::Test {
protected:
    // The options receive the same owner that the tests keep, so an adjustment applied through
    // either is visible to both.
    NetworkOptions()
        : owner_(std::make_shared<UserAdjustments>(platform_, BASE_PATH, user_, std::make_shared<Catalogue>()),
                 std::make_shared<tweaks::SessionTweaks>(platform_, TWEAKS_PATH, experiments_, restart_), nullptr),
          options_(platform_, owner_) {}

    // Moves only the monotonic clock, the one the age of offers and proofs is measured by in these
    // tests.
    void advance(double seconds) { platform_.fixed_clock().mono += seconds; }
    // A new offer protected by the program's own backups.
    Json protected_offer(const char* mode = "backups") {
        // Protection refers to an offer by id, so the analysis has to come first. The offer is
        // returned because apply needs the same id again.
        const Json offer = options_.analyze();
        options_.protect(offer["id"], mode);
        return offer;
    }

    // Members are built in the order of declaration. The platform, the boot identity, the tracker
    // and the backends must stay above owner_ and options_, whose constructors use them.
    MemoryPlatform platform_;
    Boot boot_;
    std::shared_ptr<restart_tracker::RestartTracker> restart_ =
        std::make_shared<restart_tracker::RestartTracker>(platform_, boot_, "C:\\Dados");
    std::shared_ptr<UserBackend> user_ = std::make_shared<UserBackend>();
    std::shared_ptr<Experiments> experiments_ = std::make_shared<Experiments>();
    GamingAdjustments owner_;
    NetworkPreparation options_;
};

TEST(NetworkIds, OnlyTheBrowserRowsAndThePrefixedExperimentsAreAllowed) {
    struct Case {
        const char* id;
        bool allowed;
    };
    // The two kinds of id do not mix: browser and delivery rows are accepted bare, experiments
    // only behind "session:". The prefix alone is not enough either, as "session:chrome_autoplay",
    // "session:dns_cloudflare" and the bare prefix show.
    const Case cases[] = {
        {"chrome_network_prediction", true}, {"brave_autoplay", true},        {"delivery_bandwidth", true},
        {"session:nagle", true},             {"session:nic_msi", true},       {"session:nic_eee", true},
        {"session:nic_interrupt_moderation", true},
        {"nagle", false},                    {"session:chrome_autoplay", false}, {"game_mode", false},
        {"session:dns_cloudflare", false},   {"service:BITS", false},         {"session:", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed(c.id), c.allowed) << c.id;
}

TEST_F(NetworkOptions, TheOfferHoldsTheNetworkRowsInOrderNoneSelected) {
    const Json offer = options_.analyze();
    EXPECT_EQ(offer["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(offer["valid_seconds"], 300);
    // The user journal's rows come before the experiments. "game_mode" is first in the catalogue
    // yet absent here, and the unavailable adapter rows are still listed so that the user can see
    // them.
    EXPECT_EQ(ids(offer["rows"]), (std::vector<std::string>{"chrome_network_prediction", "edge_background",
                                                            "delivery_peers", "session:nagle",
                                                            "session:nic_interrupt_moderation", "session:nic_eee",
                                                            "session:nic_msi"}))
        << "each journal's rows in its catalogue's order";
    for (const auto& row : offer["rows"]) {
        EXPECT_EQ(row["default_enabled"], false) << row.dump();
        EXPECT_EQ(row["recommended"], false) << row.dump();
        EXPECT_EQ(row["optional"], true) << row.dump();
    }
    EXPECT_EQ(row_of(offer["rows"], "session:nagle")["status"], "ready");
    EXPECT_EQ(row_of(offer["rows"], "session:nagle")["restart_required"], true);
    EXPECT_EQ(row_of(offer["rows"], "session:nic_eee")["status"], "unavailable");
    EXPECT_EQ(row_of(offer["rows"], "edge_background")["status"], "ready");
    // A new analysis replaces the offer.
    const Json next = options_.analyze();
    EXPECT_NE(next["id"], offer["id"]);
    // Only the latest offer is held. An id that was replaced gets the same sentence as one that
    // ran out of time, although no time has passed here.
    EXPECT_EQ(sentence_of([&] { options_.validate(offer["id"]); }), EXPIRED);
    EXPECT_EQ(options_.validate(next["id"])["id"], next["id"]);
}

TEST_F(NetworkOptions, AnalyseProtectApplyRestore) {
    // Both kinds of protection must lead to the same result. The second round starts from the
    // original values only because the first one restores them, so the restoration is needed for
    // the loop as well as being tested by it.
    for (const char* mode : {"point", "backups"}) {
        SCOPED_TRACE(mode);
        const Json offer = options_.analyze();
        const Json proof = options_.protect(offer["id"], mode);
        EXPECT_EQ(proof, (Json{{"protected", true},
                               {"mode", mode},
                               {"message", "Proteção confirmada. Revise os interruptores e autorize a aplicação."}}));
        const Json results =
            options_.apply(offer["id"], Json::array({"chrome_network_prediction", "session:nagle"}), true);
        // An ASSERT, because the lines below index both results.
        ASSERT_EQ(results.size(), 2u) << results.dump();
        EXPECT_EQ(results[0]["status"], "done");
        EXPECT_FALSE(results[0].contains("restart_required")) << "a browser row needs no restart";
        EXPECT_EQ(results[1]["status"], "done");
        EXPECT_EQ(results[1]["restart_required"], true);
        // The catalogue's target for this row is 2 and the fake started at 0, so the value proves
        // a real write and not just a reported success.
        EXPECT_EQ(user_->values["chrome_network_prediction"], 2);
        EXPECT_EQ(experiments_->values["nagle"], nagle(1, 1));

        // The argument is the consent to restore. Both kinds of row return to their starting
        // values in one call, the null acknowledgement value included.
        const Json restored = options_.restore(true);
        EXPECT_EQ(restored.size(), 2u) << restored.dump();
        EXPECT_EQ(user_->values["chrome_network_prediction"], 0);
        EXPECT_EQ(experiments_->values["nagle"], nagle(Json(), 0));
        EXPECT_EQ(options_.restore(true), Json::array()) << "nothing is pending any more";
    }
}

TEST_F(NetworkOptions, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(NetworkPreparation&, const Json& id)> prepare;
        Json selected;
        Json consent;
        const char* sentence;
    };
    // Gives a case its valid proof, so that the refusal can only come from the selection or the
    // consent. The first case leaves the proof out on purpose.
    const auto protect = [](NetworkPreparation& o, const Json& id) { o.protect(id, "backups"); };
    // All but the last selection-related cases fail on shape or on ids outside the network
    // options. "session:nic_eee" is an allowed id and was in the offer, but its row is not ready,
    // which earns a different sentence.
    const Case cases[] = {
        {"no protection", [](NetworkPreparation&, const Json&) {}, Json::array({"edge_background"}), true, UNPROTECTED},
        {"consent not exactly true", protect, Json::array({"edge_background"}), 1,
         "Autorize os ajustes selecionados antes de aplicar."},
        {"nagle without its prefix", protect, Json::array({"nagle"}), true, BAD_SELECTION},
        {"a browser row with the prefix", protect, Json::array({"session:edge_background"}), true, BAD_SELECTION},
        {"a repeated id", protect, Json::array({"edge_background", "edge_background"}), true, BAD_SELECTION},
        {"an empty selection", protect, Json::array(), true, BAD_SELECTION},
        {"a row outside the network options", protect, Json::array({"game_mode"}), true, BAD_SELECTION},
        {"not a list", protect, "edge_background", true, BAD_SELECTION},
        {"a row that is not ready", protect, Json::array({"session:nic_eee"}), true, "Ajuste fora da proposta revisada."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own offer, so its outcome does not depend on whether the refusal
        // before it used one up.
        const Json offer = options_.analyze();
        c.prepare(options_, offer["id"]);
        EXPECT_EQ(sentence_of([&] { options_.apply(offer["id"], c.selected, c.consent); }), c.sentence);
    }
    // Most selections name this row, whose target is 0. Its unchanged 1, the write count and the
    // empty pending list together show that nothing was written or recorded.
    EXPECT_EQ(user_->values["edge_background"], 1);
    EXPECT_EQ(experiments_->writes, 0);
    EXPECT_EQ(owner_.pending(), Json::array());

    const Json offer = options_.analyze();
    // The offer is current here, so the refusal is about the mode: "point" and "backups" are the
    // accepted words. The next line turns this around, with a valid mode and an unknown id.
    EXPECT_EQ(sentence_of([&] { options_.protect(offer["id"], "restore_point"); }), "Proteção inválida.");
    EXPECT_EQ(sentence_of([&] { options_.protect("another", "point"); }), EXPIRED);
    EXPECT_EQ(sentence_of([&] { options_.restore("true"); }), "Autorize a restauração dos ajustes de rede.");
}

TEST_F(NetworkOptions, OfferAndProofAreSingleUseAndLastLessThan300Seconds) {
    const Json selected = Json::array({"edge_background"});
    {
        SCOPED_TRACE("a second apply with the same offer");
        const Json offer = protected_offer();
        EXPECT_EQ(options_.apply(offer["id"], selected, true)[0]["status"], "done");
        EXPECT_EQ(sentence_of([&] { options_.apply(offer["id"], selected, true); }), EXPIRED);
        // Brings "edge_background" back to 1 so that the later blocks start from the same state
        // and the pending list can be empty at the end.
        options_.restore(true);
    }
    {
        SCOPED_TRACE("an offer exactly 300 s old");
        const Json offer = options_.analyze();
        // Protecting at 299 s succeeds, yet one second later the offer is refused. The time of an
        // offer runs from its analysis, so a recent proof does not extend it, and an age of
        // exactly 300 s is already too old.
        advance(299.0);
        options_.protect(offer["id"], "backups");
        advance(1.0);
        EXPECT_EQ(sentence_of([&] { options_.apply(offer["id"], selected, true); }), EXPIRED);
    }
    {
        SCOPED_TRACE("a proof half a second short of 300 s");
        const Json offer = protected_offer();
        // Together with the block above this fixes the limit: 299.5 s is accepted, 300 s is not.
        advance(299.5);
        EXPECT_EQ(options_.apply(offer["id"], selected, true)[0]["status"], "done");
        options_.restore(true);
    }
    {
        SCOPED_TRACE("a proof of an earlier offer");
        const Json first = protected_offer();
        const Json second = options_.analyze();
        // A proof belongs to one offer id. The second offer is current but has no proof, while the
        // first has a proof but was replaced, hence the two different sentences.
        EXPECT_EQ(sentence_of([&] { options_.apply(second["id"], selected, true); }), UNPROTECTED);
        EXPECT_EQ(sentence_of([&] { options_.apply(first["id"], selected, true); }), EXPIRED);
    }
    {
        SCOPED_TRACE("a restoration drops the offer");
        const Json offer = protected_offer();
        // Nothing is pending at this point, since the earlier blocks restored what they applied.
        // The offer must be dropped even when the restoration has nothing to undo.
        options_.restore(true);
        EXPECT_EQ(sentence_of([&] { options_.apply(offer["id"], selected, true); }), EXPIRED);
    }
    EXPECT_EQ(user_->values["edge_background"], 1) << "both applies within the time were restored";
    EXPECT_EQ(owner_.pending(), Json::array());
}

TEST_F(NetworkOptions, AFailedBrowserRowLeavesTheExperimentsNotRun) {
    // Set before the analysis, which still finds the row ready because only writes are refused.
    user_->fail.insert("edge_background");
    const Json offer = protected_offer();
    const Json results = options_.apply(offer["id"], Json::array({"edge_background", "session:nagle"}), true);
    // The experiment that was skipped still gets a result, so the user sees the fate of every row
    // that was selected.
    ASSERT_EQ(results.size(), 2u) << results.dump();
    EXPECT_EQ(results[0]["status"], "failed");
    EXPECT_EQ(results[1]["id"], "session:nagle");
    EXPECT_EQ(results[1]["status"], "not_run");
    EXPECT_EQ(results[1]["message"], PREVIOUS_UNCONFIRMED);
    EXPECT_FALSE(results[1].contains("restart_required")) << "only a done row is marked";
    // The status alone could be a label on something that did run; the write count proves that the
    // experiment was never started.
    EXPECT_EQ(experiments_->writes, 0);
    EXPECT_EQ(experiments_->values["nagle"], nagle(Json(), 0));
}

TEST_F(NetworkOptions, RestorationTakesTheseIdsWhoeverAppliedThem) {
    // A game profile applied a network row and a row of its own through the same owner.
    const Json results = owner_.apply(owner_.analyze(), Json::array({"game_mode", "edge_background"}));
    ASSERT_EQ(results[1]["status"], "done") << results.dump();
    ASSERT_EQ(user_->values["edge_background"], 0);

    const Json restored = options_.restore(true);
    // The restoration finds the pending rows in the owner's records and takes only those with
    // network ids: one of the two applied here.
    ASSERT_EQ(restored.size(), 1u) << restored.dump();
    EXPECT_EQ(restored[0]["status"], "done") << restored.dump();
    EXPECT_EQ(user_->values["edge_background"], 1);
    EXPECT_EQ(user_->values["game_mode"], 1) << "a row outside the network options stays applied";
}

}  // namespace
}  // namespace velqora::services::network_preparation
