// The restore-point and local-backup gate through the bridge, as the page and the writing requests
// use it: a point Windows made before the program started binds the next analysis, a point made
// here is made once a day, a local-backups approval outlives 300 s only while its review stays
// bound, protection of another review or batch is refused, skipping never passes, and a game
// offer (a small fake scope) is bound for 300 s. The clock is the machine's, moved by hand.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/restore_points.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/services/recovery/restore_point.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::testing {
namespace {

namespace rp = services::restore_point;

// Simulated time is counted in seconds here, so 23 * HOUR is 82800 and a whole day is 24 * HOUR =
// 86400.
constexpr std::int64_t HOUR = 3600;
// These sentences are compared whole with the bridge's answers, so a reworded refusal, or one
// refusal given in place of another, fails the test.
constexpr const char* NO_PC_PROTECTION = "Crie um ponto de restauração confirmado pelo Windows para liberar os ajustes.";
constexpr const char* OTHER_REVIEW = "Esta confirmação pertence a outra revisão. Confirme a proteção na análise atual.";
constexpr const char* NO_GAME_PROTECTION = "Crie um ponto de restauração nesta proposta para liberar os ajustes do jogo.";
constexpr const char* WAIT_FOR_POINT = "Aguarde o Windows terminar a criação do ponto.";
constexpr const char* NO_SKIPPING = "Crie e confirme o ponto de restauração para liberar os ajustes. Não é permitido pular.";
constexpr const char* BACKUPS_CONSENT = "Confirme que deseja continuar sem ponto do Windows.";
constexpr const char* ANALYSE_PC = "Analise o PC novamente.";
constexpr const char* INVALID_GAME = "Jogo inválido.";
// Stands for "nothing was thrown" in refusal_of, so that one expected value can describe either a
// pass or a refusal sentence.
constexpr const char* PASSES = "";

// The checks are EXPECTs, so an unexpected success is reported with its full dump and the text is
// still returned for the caller's own comparison.
std::string error_without_skip_of(const Json& reply) {
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["skip_restore_point_allowed"], false);
    return reply.value("error", std::string());
}

// Turns a gate's outcome into text: the sentence of a RefusalError, or PASSES when the check
// returns. An exception of another kind is not caught, so it fails the test instead of being taken
// for a refusal.
std::string refusal_of(const std::function<void()>& check) {
    try {
        check();
    } catch (const RefusalError& e) {
        return e.what();
    }
    return PASSES;
}

// A game adapter seen by the gate: its one offer, renewed in place.
class FakeScope : public GameOfferScope {
public:
    // Hands out a copy, so changing the returned offer does not change the kept one. There is no
    // value until analyse has run.
    std::optional<Json> offer() override { return current; }
    // Only the time moves; the id stays, so whatever was bound to that id still matches after the
    // renewal. The counter rises even when there is no offer, which makes a needless call visible.
    void renew_offer(double at) override {
        if (current) (*current)["at"] = at;
        ++renewals;
    }
    // What the adapter's analysis answers, with the offer it keeps.
    Json analyse(const std::string& id, double now) {
        // Replaces the offer kept before, so the earlier id stops being current. The time passed
        // in has to come from the harness's monotonic clock, since later checks compare "at" with
        // it.
        current = Json{{"id", id}, {"at", now}};
        // The id and the non-empty rows are what make this result bindable; the game offer test
        // shows that a result lacking either comes back unchanged.
        return Json{{"id", id}, {"rows", Json::array({{{"key", "renderDistance"}}})}};
    }

    std::optional<Json> current;
    int renewals = 0;
};

// Public throughout: the cases of a table reach it from outside.
class Protection : public ::testing::Test {
public:
    // Sets up the machine and the collaborators but builds no bridge, so each test can still
    // change the options or the restore points before it calls build().
    Protection() {
        tracking_ = std::make_unique<services::WriterTracking>(h.sim(), h.data_dir());
        elevated_ = std::make_unique<platform::sim::SimElevatedScripts>(
            h.sim(), platform::sim::SimElevatedScripts::advance_clock_of(h.sim()));
        h.options().game_scopes["minecraft"] = scope_;
        // Counts each run of the creation script and then hands over to the built-in one, so the
        // simulated result stays the same. A request that is refused or answered from a known
        // point never gets here and leaves the count alone.
        h.sim().add_script(rp::CREATE_SCRIPT, [this](platform::sim::SimContext& c, const platform::ScriptRequest& r) {
            ++creations_;
            return (*platform::sim::builtin_scripts().find(rp::CREATE_SCRIPT))(c, r);
        });
        // Every test starts with System Restore enabled and no point on the machine, so a
        // confirmed point can only come from the test's own steps.
        set_point_ago(std::nullopt);
    }
    // Members die in reverse order, so tracking_ and elevated_ would go before the harness. The
    // bridge uses a service built on both, and therefore has to be torn down first.
    ~Protection() override { h.destroy(); }

    // A bridge with a restore-point service of its own, which knows no point yet.
    DesktopAPI& build() {
        // The old bridge goes before its service is replaced. The simulated machine stays, so its
        // clock and its restore points carry over from one build to the next.
        h.destroy();
        h.options().restore_point = std::make_shared<rp::RestorePoint>(h.sim(), *elevated_, *tracking_);
        return h.build();
    }

    // The machine's one point, made `ago` seconds before now; none without.
    void set_point_ago(std::optional<std::int64_t> ago) {
        // The list is rebuilt from nothing on each call, so calling without a value also removes
        // points that an earlier case created.
        Json points = Json::array();
        if (ago) {
            // The description and type are those of a foreign installer, not of this program, so a
            // test that binds this point shows that its origin does not matter.
            points.push_back({{"sequence", 7},
                              {"description", "Windows Update"},
                              {"type", "APPLICATION_INSTALL"},
                              {"creation_time", platform::sim::wmi_date(h.sim().clock().utc_now() -
                                                                        std::chrono::seconds(*ago))}});
        }
        h.sim().update_state([&](Json& s) {
            s["system_restore"]["points"] = points;
            s["system_restore"]["enabled"] = true;
            return true;
        });
    }
    // Replaces the whole section rather than merging into it: an empty object clears an earlier
    // "consent" or "helper_seconds".
    void prompt(const Json& section) {
        h.sim().update_state([&](Json& s) {
            s["elevation_prompt"] = section;
            return true;
        });
    }
    Json analyze() { return data_of(h.call("analyze", Json::array({nullptr, nullptr, nullptr}))); }
    // Read from the bridge at each call, because a case may run another analysis or overwrite the
    // id between two uses.
    std::string settings_id() { return h.api().offers().settings_id.value_or(""); }
    // Null asks for a point for the PC review; a scope name such as "minecraft" asks for that
    // game's offer.
    Json create(Json game = nullptr) { return h.call("create_restore_point", Json::array({std::move(game)})); }
    // All three are raw Json so that tests can send wrong types, such as 1 for the consent. A PC
    // approval passes the review's id, while a game approval passes null and gets the current
    // offer's id back.
    Json approve(Json game, Json id, Json consent) {
        return h.call("authorize_local_backups", Json::array({std::move(game), std::move(id), std::move(consent)}));
    }
    // Without a batch the gate is asked about the review alone; with one, the batch recorded when
    // the protection was bound has to match as well.
    std::string pc_gate(std::optional<std::string> batch = std::nullopt) {
        return refusal_of([&] { h.api().require_point(batch); });
    }
    std::string game_gate(const std::string& offer) {
        return refusal_of([&] { h.api().require_game_point("minecraft", offer); });
    }
    // Far beyond the query spacing, so that the next lookup asks Windows again.
    void later(double seconds) { h.advance_clock(seconds); }

    // Declared first because the tracking and the elevated scripts are built on its simulated
    // machine, and so it is also destroyed last.
    BridgeHarness h;
    std::unique_ptr<services::WriterTracking> tracking_;
    std::unique_ptr<platform::sim::SimElevatedScripts> elevated_;
    std::shared_ptr<FakeScope> scope_ = std::make_shared<FakeScope>();
    // Script runs, not requests: a second creation answered from a known point does not count.
    int creations_ = 0;
};

TEST_F(Protection, APointWindowsMadeBeforeTheProgramStartedBindsTheAnalysisUntilItsDayEnds) {
    // `ago` is the point's age at the analysis and `seconds` what then remains of its 24 hours.
    struct Case {
        const char* what;
        std::int64_t ago;
        std::int64_t seconds;
    };
    // 24 h less 23 h leaves 3600 s, and 24 h less 23 h 59 min leaves 60 s.
    const Case cases[] = {{"made 23 h ago", 23 * HOUR, HOUR}, {"made 23 h 59 min ago", 23 * HOUR + 59 * 60, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The age is measured from the clock as it stands now, which the previous round has
        // already moved, and it is set before the bridge and its fresh service exist.
        set_point_ago(c.ago);
        build();
        const Json reply = analyze();
        // Checks the position as well as the value: the confirmation is the first key of the
        // reply.
        EXPECT_EQ(reply.begin().key(), "point_confirmed");
        EXPECT_EQ(reply["point_confirmed"], true);
        EXPECT_EQ(reply["point_valid_seconds"], c.seconds);
        EXPECT_EQ(pc_gate(), PASSES);
        // A minute past its 24 hours the same review is no longer protected.
        later(static_cast<double>(c.seconds) + 1);
        // The clock has moved by the remaining time plus one second. In the first case that is
        // 3601 s, which makes the point 24 h and 1 s old.
        EXPECT_EQ(pc_gate(), NO_PC_PROTECTION);
        // And the next analysis asks Windows again and binds nothing.
        later(31);
        EXPECT_EQ(analyze()["point_confirmed"], false);
        EXPECT_EQ(pc_gate(), NO_PC_PROTECTION);
    }
    // Both rounds were protected by looking up the existing point; the creation script never ran.
    EXPECT_EQ(creations_, 0);
}

TEST_F(Protection, TwoCreationsWithinADayCreateOnce) {
    build();
    // With no point on the machine the analysis still succeeds; it only reports that nothing was
    // confirmed, and the gate stays shut until create().
    EXPECT_EQ(analyze()["point_confirmed"], false);
    EXPECT_EQ(pc_gate(), NO_PC_PROTECTION);
    const Json first = data_of(create());
    EXPECT_EQ(first["created"], true);
    EXPECT_EQ(first["verified"], true);
    EXPECT_EQ(first["message"], "Ponto Velqora criado e confirmado pelo Windows.");
    // The point was bound to the review opened by the analysis above, which is why the gate passes
    // without another one.
    EXPECT_EQ(first["valid_for_review"], true);
    EXPECT_EQ(first["valid_seconds"], 86400);
    EXPECT_EQ(pc_gate(), PASSES);
    EXPECT_EQ(creations_, 1);

    // The next analysis is bound by the point itself; a second creation asks nobody.
    later(HOUR);
    const Json second_analysis = analyze();
    EXPECT_EQ(second_analysis["point_confirmed"], true);
    // One hour of the 86400 s has gone, so 82800 s remain. The time counts from the point's
    // creation and does not restart with the new analysis.
    EXPECT_EQ(second_analysis["point_valid_seconds"], 23 * HOUR);
    const Json second = data_of(create());
    EXPECT_EQ(second["already_verified"], true);
    EXPECT_EQ(second["created"], true);
    EXPECT_EQ(second["message"], "Ponto criado e verificado recentemente nesta sessão. Confirmação vinculada a esta proposta.");
    EXPECT_EQ(second["valid_seconds"], 23 * HOUR);
    EXPECT_EQ(creations_, 1);
    // The machine's own list confirms the script count: the second request added no point.
    EXPECT_EQ(h.sim().read_state()["system_restore"]["points"].size(), 1u);
}

TEST_F(Protection, TheGateOverTheWaysAReviewIsProtected) {
    // The steps receive the fixture as an argument because the lambdas capture nothing. `gate` is
    // the expected outcome after them, and `batch` is what the gate is asked for, usually none.
    struct Case {
        const char* what;
        std::function<void(Protection&)> steps;
        const char* gate;
        std::optional<std::string> batch = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"nothing bound", [](Protection&) {}, NO_PC_PROTECTION},
        {"a point bound to this review", [](Protection& t) { data_of(t.create()); }, PASSES},
        {"local backups approved", [](Protection& t) { data_of(t.approve(nullptr, t.settings_id(), true)); }, PASSES},
        {"local backups approved, 20 minutes later while the review stays bound",
         [](Protection& t) {
             data_of(t.approve(nullptr, t.settings_id(), true));
             // 1200 s is four times the 300 s limit that refuses a late approval further down, yet
             // this one holds because no other analysis has replaced its review.
             t.later(1200);
         },
         PASSES},
        {"local backups approved, then a new analysis",
         [](Protection& t) {
             data_of(t.approve(nullptr, t.settings_id(), true));
             // Only 10 s pass, so it is the new analysis and not age that ends the approval.
             t.later(10);
             EXPECT_EQ(t.analyze()["point_confirmed"], false);
         },
         NO_PC_PROTECTION},
        {"a point bound, then a new analysis binds it again",
         [](Protection& t) {
             data_of(t.create());
             t.later(40);
             // The new review is protected without another creation, because the analysis finds
             // the point made 40 s earlier.
             EXPECT_EQ(t.analyze()["point_confirmed"], true);
         },
         PASSES},
        {"a point bound to another review",
         [](Protection& t) {
             data_of(t.create());
             // The id is overwritten by hand because a real analysis would bind the point again,
             // as the case before shows, and the mismatch would never arise.
             t.h.api().offers().settings_id = "outra-revisao";
         },
         OTHER_REVIEW},
        {"local backups bound to another review",
         [](Protection& t) {
             data_of(t.approve(nullptr, t.settings_id(), true));
             t.h.api().offers().settings_id = "outra-revisao";
         },
         OTHER_REVIEW},
        {"the batch bound at approval",
         [](Protection& t) {
             // The batch has to be in place before the approval, which records it. The gate is
             // then asked for the same "lote-1".
             t.h.api().offers().installed_game_batch = Json{{"id", "lote-1"}};
             data_of(t.approve(nullptr, t.settings_id(), true));
         },
         PASSES, "lote-1"},
        {"another batch than the one bound",
         [](Protection& t) {
             // Here "lote-1" is bound and the gate is asked for "lote-2"; a wrong batch gets the
             // same sentence as a wrong review.
             t.h.api().offers().installed_game_batch = Json{{"id", "lote-1"}};
             data_of(t.create());
         },
         OTHER_REVIEW, "lote-2"},
        {"an approval refused for consent 1",
         [](Protection& t) { EXPECT_EQ(error_without_skip_of(t.approve(nullptr, t.settings_id(), 1)), BACKUPS_CONSENT); },
         NO_PC_PROTECTION},
        {"an approval refused for another review's token",
         [](Protection& t) { EXPECT_EQ(error_without_skip_of(t.approve(nullptr, "antiga", true)), ANALYSE_PC); }, NO_PC_PROTECTION},
        {"an approval refused for a review older than 300 s",
         [](Protection& t) {
             // One second over the limit. The id sent below is still the current one, so the age
             // alone causes the refusal.
             t.later(301);
             EXPECT_EQ(error_without_skip_of(t.approve(nullptr, t.settings_id(), true)), ANALYSE_PC);
         },
         NO_PC_PROTECTION},
        {"a creation refused for a review older than 300 s",
         [](Protection& t) {
             t.later(301);
             EXPECT_EQ(error_without_skip_of(t.create()), "Analise o PC novamente antes de criar o ponto.");
         },
         NO_PC_PROTECTION},
        {"a creation the user cancelled leaves an approval of the review passing",
         [](Protection& t) {
             // The approval comes first so that the cancelled creation has something to spoil; the
             // final gate shows that it leaves the approval standing.
             data_of(t.approve(nullptr, t.settings_id(), true));
             t.prompt({{"consent", "refuse"}});
             EXPECT_EQ(error_without_skip_of(t.create()), "Autorização de administrador cancelada.");
         },
         PASSES},
        {"skipping, whatever its arguments",
         [](Protection& t) {
             // Covers no arguments, a valid review with true consent, and a null review with 1, so
             // no shape of the call opens a way through.
             for (const Json& args : {Json::array(), Json::array({t.settings_id(), true}), Json::array({nullptr, 1})}) {
                 EXPECT_EQ(error_without_skip_of(t.h.call("authorize_skip_restore_point", args)), NO_SKIPPING) << args.dump();
             }
         },
         NO_PC_PROTECTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The machine outlives each case, so points created and prompts set by the previous one
        // are cleared before the new bridge is built.
        set_point_ago(std::nullopt);
        prompt(Json::object());
        build();
        later(60);  // the previous case's lookup is long past
        // Opens the review the steps work on. With no point on the machine it starts unprotected,
        // so a pass can only come from the steps.
        analyze();
        c.steps(*this);
        // Asked once the steps are done, so a refusal inside them is also checked for what it
        // leaves behind.
        EXPECT_EQ(pc_gate(c.batch), c.gate);
    }
}

TEST_F(Protection, TheBridgesOwnServiceWaitsOnTheMachinesClock) {
    // Calls the harness's build directly, since the fixture's build() would put its own service
    // back into the options.
    h.options().restore_point = nullptr;
    h.build();
    analyze();
    prompt({{"helper_seconds", 2.5}});
    const double started = h.monotonic();
    EXPECT_EQ(data_of(create())["created"], true);
    // The helper's 2.5 s must show on the simulated clock. A lower bound is enough, so extra
    // waiting steps do not break the test.
    EXPECT_GE(h.monotonic() - started, 2.5);
    EXPECT_EQ(pc_gate(), PASSES);
}

TEST_F(Protection, ACreationStillRunningPast300SecondsHoldsEveryGateAndCreation) {
    build();
    analyze();
    // An approval and a game offer are in place before the slow creation, so the refusals below
    // come from the running creation and not from missing protection.
    data_of(approve(nullptr, settings_id(), true));
    scope_->analyse("oferta-1", h.monotonic());
    // 420 s is longer than the request is willing to wait, so it returns while the helper is still
    // at work.
    prompt({{"helper_seconds", 420.0}});
    EXPECT_EQ(error_without_skip_of(create()),
              "A criação está demorando. Aguarde o Windows terminar; os ajustes continuam bloqueados. Depois tente "
              "novamente.");
    EXPECT_EQ(pc_gate(), WAIT_FOR_POINT);
    EXPECT_EQ(game_gate("oferta-1"), WAIT_FOR_POINT);
    EXPECT_EQ(error_without_skip_of(create()), "Aguarde a criação do ponto em andamento.");
    EXPECT_EQ(error_without_skip_of(approve(nullptr, settings_id(), true)), "Aguarde o Windows terminar a operação.");
    // While Windows is busy, binding reports only that nothing is confirmed, with no remaining
    // time beside it.
    EXPECT_EQ(h.api().bind_recent_pc_point(), (Json{{"point_confirmed", false}}));
    // The second creation was turned away before it reached the script.
    EXPECT_EQ(creations_, 1);

    // Once Windows has finished, the approval holds again, and its point binds the next analysis.
    later(121);
    // The 300 s of waiting plus 121 s make 421 s, one more than the helper needs.
    EXPECT_EQ(pc_gate(), PASSES);
    prompt(Json::object());
    EXPECT_EQ(analyze()["point_confirmed"], true);
    // The point that was finished late counts like any other, so this request is answered from it
    // and the script does not run again.
    EXPECT_EQ(data_of(create())["already_verified"], true);
    EXPECT_EQ(creations_, 1);
}

TEST_F(Protection, AGameOfferIsBoundFor300SecondsAndReportsAtMost300) {
    // At two hours old the point has 22 h left, so the 300 s limits below come from the offer and
    // not from the point.
    set_point_ago(2 * HOUR);
    build();
    auto& api = h.api();

    // A game analysis with rows and an offer id is bound; one without gets no key.
    const Json bound = api.bind_recent_game_point("minecraft", scope_->analyse("oferta-1", h.monotonic()));
    EXPECT_EQ(bound["point_confirmed"], true);
    EXPECT_EQ(bound["point_valid_seconds"], 300);
    EXPECT_EQ(game_gate("oferta-1"), PASSES);
    EXPECT_EQ(game_gate("oferta-velha"), NO_GAME_PROTECTION);
    // The first result has an id but no rows, the second has rows but no id; neither can be bound.
    for (const Json& result : {Json{{"id", "x"}, {"rows", Json::array()}}, Json{{"rows", Json::array({1})}}}) {
        EXPECT_EQ(api.bind_recent_game_point("minecraft", result), result);
    }
    EXPECT_EQ(game_gate("oferta-1"), NO_GAME_PROTECTION) << "each binding starts by dropping the last one";

    api.bind_recent_game_point("minecraft", scope_->analyse("oferta-2", h.monotonic()));
    later(300);
    // The limit is inclusive: exactly 300 s still passes, and one second more does not.
    EXPECT_EQ(game_gate("oferta-2"), PASSES);
    later(1);
    EXPECT_EQ(game_gate("oferta-2"), NO_GAME_PROTECTION);

    // A point created for the game binds its current offer and renews it.
    EXPECT_EQ(error_without_skip_of(create("minecraft")), "Analise o jogo novamente antes de criar o ponto.");
    // The previous offer was 301 s old and therefore refused; this one is 200 s old when the
    // creation is asked for, which is still in time.
    scope_->analyse("oferta-3", h.monotonic());
    later(200);
    const Json made = data_of(create("minecraft"));
    // The two-hour-old Windows point is enough, so the request binds it without running the
    // script.
    EXPECT_EQ(made["already_verified"], true);
    EXPECT_EQ(made["valid_for_review"], false);
    EXPECT_EQ((*scope_->current)["at"], h.monotonic());
    EXPECT_EQ(scope_->renewals, 1);
    later(300);
    // The offer was analysed 500 s ago but renewed 300 s ago, so without the renewal it would have
    // run out.
    EXPECT_EQ(game_gate("oferta-3"), PASSES);
    EXPECT_EQ(pc_gate(), NO_PC_PROTECTION) << "a game's point protects no PC review";

    // A game approval holds for its offer for 300 s.
    const Json approval = data_of(approve("minecraft", nullptr, true));
    EXPECT_EQ(approval["id"], "oferta-3");
    EXPECT_EQ(approval["valid_for_review"], false);
    EXPECT_EQ(approval["valid_seconds"], 300);
    EXPECT_EQ(approval["message"], "Continuação autorizada com os backups dos ajustes. Sem ponto de restauração do Windows.");
    later(250);
    EXPECT_EQ(game_gate("oferta-3"), PASSES);
    later(51);
    // 250 s plus 51 s make 301 s since the approval. The Windows point is still well within its
    // day, but it does not stand in for the expired approval.
    EXPECT_EQ(game_gate("oferta-3"), NO_GAME_PROTECTION);
    EXPECT_EQ(error_without_skip_of(approve("minecraft", nullptr, true)), "Analise o jogo novamente.");
    EXPECT_EQ(creations_, 0);
}

TEST_F(Protection, OnlyGameScopesAreGames) {
    // Removes the fake adapter, so "minecraft" is known here without the test supplying a scope
    // for it.
    h.options().game_scopes.clear();
    build();
    analyze();
    // Two unregistered names, a number and an array: wrong types must get the ordinary refusal
    // too, not an internal error.
    for (const Json& game : {Json("minecraft_java"), Json("steam"), Json(5), Json::array({"minecraft"})}) {
        SCOPED_TRACE(game.dump());
        EXPECT_EQ(error_without_skip_of(create(game)), INVALID_GAME);
        EXPECT_EQ(error_without_skip_of(approve(game, nullptr, true)), INVALID_GAME);
    }
    // Minecraft's adapter is a scope of its own: without its offer there is nothing to protect.
    EXPECT_EQ(error_without_skip_of(create("minecraft")), "Analise o jogo novamente antes de criar o ponto.");
    EXPECT_EQ(error_without_skip_of(approve("minecraft", nullptr, true)), "Analise o jogo novamente.");
}

TEST_F(Protection, RenewingKeepsOnlyAProtectedReviewAlive) {
    build();
    analyze();
    const std::string review = settings_id();
    const double opened = h.api().offers().settings_at;
    later(100);
    h.api().renew_pc_review(Json(review));
    EXPECT_EQ(h.api().offers().settings_at, opened) << "an unprotected review is left to its own expiry";

    data_of(approve(nullptr, review, true));
    // The review is now 100 + 250 = 350 s old, past the 300 s limit, so the renewal below works
    // only because the approval protects it.
    later(250);
    h.api().renew_pc_review(Json("outra"));
    // Another review's id is ignored without a refusal, and the opening time stays as it was.
    EXPECT_EQ(h.api().offers().settings_at, opened);
    h.api().renew_pc_review(Json(review));
    EXPECT_EQ(h.api().offers().settings_at, h.monotonic());

    // A protection that no longer holds refuses the renewal.
    h.api().offers().review_security = Json{{"id", review}, {"mode", "point"}, {"point_at", 0.0}, {"batch", nullptr}};
    // The approvals are emptied too, so that only the hand-written point binding is left to judge.
    h.api().offers().local_backup_approvals.clear();
    // Unlike an unprotected review, which is silently left alone, a review whose recorded
    // protection has lapsed makes the renewal throw.
    EXPECT_EQ(refusal_of([&] { h.api().renew_pc_review(Json(review)); }), NO_PC_PROTECTION);
}

}  // namespace
}  // namespace velqora::testing
