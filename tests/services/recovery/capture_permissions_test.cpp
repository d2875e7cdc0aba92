// The elevated helper launcher on the simulated machine: the consent prompt's answer, how long a
// helper runs and how it ends come from the machine state; waiting moves the machine's clock.
#include "velqora/services/recovery/capture_permissions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services {
namespace {

using platform::Hive;
using platform::RegView;
using platform::sim::Fault;
using platform::sim::SimElevatedScripts;

constexpr const char* DATA = "C:\\VelqoraDados";
// Only the "test.write" helper writes below this key, so a value here proves that a helper ran.
constexpr const char* WRITE_KEY = "Software\\VelqoraTeste";

// Expected in two situations that differ only in the uncertain mark: set when the launcher gives
// up waiting for its own helper, unset when a later call is turned away because that helper still
// runs.
constexpr const char* STILL_RUNNING =
    "A preparação ainda não terminou. Aguarde antes de repetir; não foi confirmado sucesso.";
constexpr const char* REFUSED = "Preparação cancelada ou não iniciada pelo Windows.";
// This sentence and the next are raised while a helper is being registered, and the launcher must
// pass them on unchanged.
constexpr const char* RECORDS_INVALID = "Registro dos auxiliares inválido; preserve os originais.";
constexpr const char* RECORDS_FULL = "Limite dos auxiliares atingido; aguarde as operações em andamento.";

// What a caller sees of an error. `uncertain` defaults to false, so an expectation written with
// the sentence alone also asserts that the mark is not set.
struct Failure {
    std::string sentence;
    bool uncertain = false;
    bool operator==(const Failure&) const = default;
};
// Lets gtest print the sentence and the mark when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Failure& f) {
    return os << '"' << f.sentence << '"' << (f.uncertain ? " (uncertain)" : "");
}

// Turns an AdjustmentError into a value that can be compared. Any other exception type escapes and
// fails the test, and a body that does not throw yields "<no error>", which matches none of the
// expected sentences.
Failure failure_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return {e.what(), e.uncertain()};
    }
    return {"<no error>", false};
}

class LauncherTest : public testing::ShellMachine {
protected:
    void SetUp() override {
        ShellMachine::SetUp();
        sim().fs().create_directories(DATA);
        tracking_ = std::make_unique<WriterTracking>(sim(), DATA);
        // Stands in for real waiting: each wait is noted in `waits_` and moves the simulated clock
        // by the same amount, so a 30 s timeout takes no real time and the polling rhythm can be
        // checked afterwards.
        elevated_ = std::make_unique<SimElevatedScripts>(sim(), [this](double s) {
            waits_.push_back(s);
            sim().advance_clock(s);
        });
        launcher_ = std::make_unique<CapturePermissions>(sim(), *elevated_, *tracking_);
        powershell_ = winutil::powershell_exe(sim());
        // A writer's helper: it changes the machine as soon as it runs and ends with exit_code_.
        sim().add_script("test.write", [this](platform::sim::SimContext& c, const platform::ScriptRequest&) {
            (void)c.machine.registry().set(Hive::hklm, RegView::key64, WRITE_KEY, "v",
                                           platform::RegValue::dword(static_cast<std::uint32_t>(++writes_)));
            platform::SpawnResult r;
            r.started = true;
            // Read when the script runs, not when it is registered, so a test sets `exit_code_`
            // before it calls launch().
            r.exit_code = exit_code_;
            return r;
        });
        // The simulated flush counts itself in the machine state, which is where dns_flushes()
        // reads it.
        sim().add_script("dns_cache.flush", platform::sim::dns_flush_script);
    }

    // Replaces the whole section instead of merging into it. A later prompt with only
    // `helper_seconds` therefore also drops an earlier "refuse" or `exit_code`.
    void prompt(const Json& section) {
        sim().update_state([&](Json& state) {
            state["elevation_prompt"] = section;
            return true;
        });
    }
    platform::ScriptRequest write_request() { return platform::script_request("test.write", "exit 0", Json()); }
    // Goes straight to `_launch`, so neither the consent check nor the 30 s spacing of flush() is
    // involved.
    std::uint32_t launch() { return launcher_->_launch(powershell_, write_request()); }
    Failure launch_failure() {
        return failure_of([&] { launch(); });
    }

    // The name comes from this process's pid together with its creation time, so a later process
    // that is given the same pid does not share the file.
    std::string writers_file() {
        auto& p = sim().processes();
        return tracking_->path_for(p.own_pid(), created_seconds(p.own_creation_time()));
    }
    // The records of this process's helpers (empty when there is no file).
    Json records() {
        // A missing file and an empty list look the same here; tests that must tell them apart ask
        // exists(writers_file()).
        if (!exists(writers_file())) return Json::array();
        return jsonutil::parse(sim().fs().read_file(writers_file(), 1 << 20));
    }
    // An entry without the `elevated` flag counts as not elevated.
    int elevated_helpers_listed() {
        int n = 0;
        const Json state = sim().read_state();
        for (const auto& p : state["processes"]) n += p.value("elevated", false) ? 1 : 0;
        return n;
    }
    // The value is never removed again, so once a helper has run this stays true for the rest of
    // the test. Checks that expect false have to come before the first successful start.
    bool machine_changed() {
        return sim().registry().get(Hive::hklm, RegView::key64, WRITE_KEY, "v").ok();
    }
    double now() { return sim().clock().monotonic(); }
    std::int64_t dns_flushes() {
        const Json state = sim().read_state();
        // The counter may be absent from the state until something is flushed, hence the default
        // of 0.
        return state["network"].value("dns_cache_flushes", Json(0)).get<std::int64_t>();
    }

    // Members are destroyed in reverse order, so the launcher goes before the tracking and the
    // script runner it was built with. Keep it declared after them.
    std::unique_ptr<WriterTracking> tracking_;
    std::unique_ptr<SimElevatedScripts> elevated_;
    std::unique_ptr<CapturePermissions> launcher_;
    std::string powershell_;
    std::vector<double> waits_;
    int exit_code_ = 0;
    int writes_ = 0;
};

TEST_F(LauncherTest, ConsentMustBeExactlyTrue) {
    // Each of these could pass for consent if it were converted loosely: the text "true", the
    // number 1, or `true` inside an array or object. Only the boolean itself is accepted.
    for (const Json& consent : {Json("true"), Json(1), Json(1.0), Json(false), Json(nullptr), Json::array({true}),
                                Json::object({{"consent", true}})}) {
        EXPECT_EQ(failure_of([&] { launcher_->flush(consent); }),
                  (Failure{"Autorize a limpeza do cache DNS antes de continuar."}))
            << consent.dump();
        EXPECT_EQ(failure_of([&] { launcher_->prepare(consent); }),
                  (Failure{"Marque a autorização para verificar a coleta de desempenho."}))
            << consent.dump();
    }
    EXPECT_EQ(dns_flushes(), 0);
    // A refused consent does not use up the 30 s spacing.
    EXPECT_EQ(launcher_->flush(true)["completed"], true);
}

TEST_F(LauncherTest, AHelperIsRecordedWhileItRunsAndItsExitCodeComesBack) {
    // `_launch` hands every exit code back as it is; a nonzero code is an answer for the caller to
    // interpret, not an error.
    for (int code : {0, 20, 21, 22, 23, 24}) {
        exit_code_ = code;
        prompt({{"helper_seconds", 2.5}});
        const double started = now();
        EXPECT_EQ(launch(), static_cast<std::uint32_t>(code));
        // With polls every 0.5 s, a helper of 2.5 s is seen as ended at 2.5 s or at the latest one
        // poll later, at 3.0 s. The 1e-9 only absorbs floating-point rounding.
        EXPECT_GE(now() - started, 2.5);
        EXPECT_LT(now() - started, 3.0 + 1e-9) << "collected at the first poll after it ended";
        EXPECT_EQ(records(), Json::array()) << "unregistered once collected";
        EXPECT_EQ(elevated_helpers_listed(), 0);
        EXPECT_FALSE(launcher_->has_running_helper());
    }
    // Every wait was one poll of 500 ms (the last one cut short when the helper ended).
    for (double w : waits_) EXPECT_LE(w, 0.5);
}

TEST_F(LauncherTest, AHelperStillRunningAt30SecondsIsUncertainThenRefusedThenCollectedSilently) {
    // The helper outlasts the 30 s the launcher is willing to wait, which makes 60 polls of 0.5 s.
    prompt({{"helper_seconds", 45.0}});
    const double started = now();
    EXPECT_EQ(launch_failure(), (Failure{STILL_RUNNING, true}));
    EXPECT_NEAR(now() - started, 30.0, 1e-9);
    EXPECT_EQ(waits_.size(), 60u) << "polled every 500 ms";
    for (double w : waits_) EXPECT_DOUBLE_EQ(w, 0.5);

    // It runs on, recorded, so that the crash watcher could still stop it.
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(elevated_helpers_listed(), 1);
    // Kept to show that the refused launch below runs no script: the counter goes up on each run
    // of "test.write".
    const int writes = writes_;

    // While it runs, writers refuse with their own message (the contract), and the launcher
    // itself never replaces the helper it holds.
    {
        // The mutex is recursive, so code called on this thread while the guard is held can take
        // it again without deadlock.
        std::lock_guard<std::recursive_mutex> guard(launcher_->lock());
        EXPECT_TRUE(launcher_->has_running_helper());
    }
    // The same sentence as before, but not uncertain: this call started nothing, so there is no
    // unknown outcome of its own.
    EXPECT_EQ(launch_failure(), (Failure{STILL_RUNNING, false}));
    EXPECT_EQ(writes_, writes) << "no second helper started";

    // Once it has ended, the next call collects it without a word and goes on.
    sim().advance_clock(16.0);
    // At least 30 + 16 = 46 s have passed since the first helper started, so its 45 s are over.
    // The new section applies to the second helper, which needs just 1 s.
    prompt({{"helper_seconds", 1.0}});
    exit_code_ = 0;
    // The 0 belongs to the new helper. The old one is collected first and its late result is not
    // reported.
    EXPECT_EQ(launch(), 0u);
    EXPECT_EQ(records(), Json::array());
    EXPECT_EQ(elevated_helpers_listed(), 0);
}

TEST_F(LauncherTest, ARefusedOrUnansweredPromptRunsNothing) {
    for (const char* answer : {"refuse", "unanswered"}) {
        prompt({{"consent", answer}});
        // `_launch` uses one sentence for both answers, and neither is uncertain, because no
        // helper ever ran.
        EXPECT_EQ(launch_failure(), (Failure{REFUSED, false})) << answer;
        EXPECT_FALSE(machine_changed()) << answer;
        EXPECT_FALSE(launcher_->has_running_helper());
    }
    // _elevated tells a cancelled prompt apart from one Windows did not run.
    prompt({{"consent", "refuse"}});
    EXPECT_EQ(failure_of([&] { launcher_->_elevated(powershell_, write_request()); }),
              (Failure{"Autorização cancelada. Operação não confirmada."}));
    prompt({{"consent", "unanswered"}});
    EXPECT_EQ(failure_of([&] { launcher_->_elevated(powershell_, write_request()); }),
              (Failure{"O Windows não iniciou a operação DNS."}));
    EXPECT_FALSE(machine_changed());
    EXPECT_EQ(records(), Json::array());
}

TEST_F(LauncherTest, NoProcessHandleIsUncertainBecauseTheHelperRan) {
    // The helper runs, but the launcher gets no handle to wait on or to read an exit code from.
    // The write has already happened, so `_launch` must mark the error uncertain.
    prompt({{"process_handle", false}});
    EXPECT_EQ(launch_failure(), (Failure{"Processo de preparação não confirmado.", true}));
    EXPECT_TRUE(machine_changed());
    // `_elevated` meets the same situation with its own sentence and without the uncertain mark.
    EXPECT_EQ(failure_of([&] { launcher_->_elevated(powershell_, write_request()); }),
              (Failure{"Processo de operação não confirmado."}));
}

TEST_F(LauncherTest, ARegistrationFailureEndsTheHelperAndPassesThrough) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* sentence;
    };
    // Both cases break the step after the start: the helper is already running when its record
    // cannot be written. One file is not valid JSON, the other already holds MAX_HELPER_RECORDS
    // entries, so one more does not fit.
    const std::vector<Case> cases = {
        {"damaged record file", [&] { storage::atomic_write_text(sim(), writers_file(), "{ quebrado"); },
         RECORDS_INVALID},
        {"full record file",
         [&] {
             Json many = Json::array();
             for (std::uint32_t i = 0; i < MAX_HELPER_RECORDS; ++i) {
                 many.push_back({{"pid", 100000 + i}, {"created", 1.5}, {"exe", "C:\\x.exe"}, {"user", "u"},
                                 {"command", "c"}});
             }
             storage::atomic_write_json(sim(), writers_file(), many);
         },
         RECORDS_FULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        // Read as raw text, because the damaged file could not go through records(), and so that
        // the later comparison covers every byte.
        const std::string before = sim().fs().read_file(writers_file(), 1 << 20);
        const int writes = writes_;
        // Ten seconds is long enough that the helper would still be listed if the launcher had
        // merely let go of it; a count of zero elevated processes therefore means it was ended.
        prompt({{"helper_seconds", 10.0}});
        // The tracking error comes through as it was raised, its sentence and its uncertain mark.
        EXPECT_EQ(launch_failure(), (Failure{c.sentence, false}));
        EXPECT_EQ(writes_, writes + 1) << "the helper ran";
        EXPECT_EQ(elevated_helpers_listed(), 0) << "and was ended";
        EXPECT_FALSE(launcher_->has_running_helper());
        EXPECT_EQ(sim().fs().read_file(writers_file(), 1 << 20), before) << "the record file is left as it was";
        // Clears the damage so that the next case, and the sound launch after the loop, start
        // without a record file.
        sim().fs().remove_nofollow(writers_file());
    }
    // With a sound record file the launcher works again at once.
    prompt({{"helper_seconds", 1.0}});
    EXPECT_EQ(launch(), 0u);
}

TEST_F(LauncherTest, AHelperThatEndsBeforeItIsRegisteredIsNotTrackedAndStillAnswers) {
    // With a run time of 0 the helper is over before it can be registered. That is not a failure:
    // its exit code 21 still comes back, and no record file is created at all.
    prompt({{"helper_seconds", 0.0}});
    exit_code_ = 21;
    EXPECT_EQ(launch(), 21u);
    EXPECT_FALSE(exists(writers_file()));
    EXPECT_TRUE(machine_changed());
}

TEST_F(LauncherTest, WaitFailuresAreUncertainAndKeepTheHelper) {
    prompt({{"helper_seconds", 2.0}});
    Fault f;
    f.kind = "fail_read";
    f.target = "elevation:wait";
    // The wait itself fails, so the launcher cannot know whether the helper ended. It keeps both
    // the helper and its record instead of forgetting a process that may still be running.
    sim().arm_fault(f);
    EXPECT_EQ(launch_failure(), (Failure{"Término da limpeza não confirmado. Aguarde antes de repetir.", true}));
    EXPECT_EQ(records().size(), 1u) << "still recorded: its end was not seen";
    sim().advance_clock(5.0);
    // has_running_helper() is more than a getter: it polls, and on finding the helper ended it
    // collects it and removes its record, which the next line checks.
    EXPECT_FALSE(launcher_->has_running_helper()) << "a later poll collects it";
    EXPECT_EQ(records(), Json::array());

    // The fault keeps its kind and only moves to the step after the wait: the end of the helper is
    // seen, but its exit code cannot be read.
    f.target = "elevation:exit_code";
    sim().arm_fault(f);
    EXPECT_EQ(launch_failure(), (Failure{"Resultado da limpeza não confirmado. Não repita imediatamente.", true}));
    EXPECT_EQ(launch(), 0u) << "the next poll reads the code and collects";
}

TEST_F(LauncherTest, TheDirectFlushNeedsNoElevatedHelper) {
    prompt({{"consent", "refuse"}});  // would fail if a prompt were shown
    const Json answer = launcher_->flush(true);
    EXPECT_EQ(answer, (Json{{"completed", true},
                            {"message", "Comando de limpeza do cache DNS concluído pelo Windows. Novas consultas "
                                        "reconstruirão o cache. DNS, IP e gateway foram preservados."}}));
    EXPECT_EQ(dns_flushes(), 1);
    // Without an elevated helper there is nothing to poll, so an empty list confirms that the
    // direct attempt was enough.
    EXPECT_TRUE(waits_.empty());
}

TEST_F(LauncherTest, AFailedDirectFlushIsRetriedElevated) {
    sim().set_elevated(false);  // the direct attempt has no rights
    prompt({{"helper_seconds", 1.0}});
    EXPECT_EQ(launcher_->flush(true)["completed"], true);
    // Exactly one: the direct attempt without rights cleared nothing, and the elevated retry did
    // the work.
    EXPECT_EQ(dns_flushes(), 1);
    EXPECT_FALSE(sim().processes().is_elevated()) << "the program itself stays as it was";
    EXPECT_FALSE(exists(writers_file())) << "the elevated retry is not recorded";

    // The flush above started the 30 s spacing, which has to pass before another one is allowed.
    sim().advance_clock(30.0);
    // 20 is what the flush script exits with from its catch block. Even though the helper ran to
    // its end, any such code must not be reported as completed.
    prompt({{"exit_code", 20}});
    EXPECT_EQ(failure_of([&] { launcher_->flush(true); }),
              (Failure{"O Windows não confirmou a operação DNS. Confira a conexão e tente atualizar o estado."}));
}

TEST_F(LauncherTest, FlushesAreSpaced30SecondsEvenAfterAFailure) {
    sim().set_elevated(false);
    // The refused attempt fails, yet it still starts the spacing. At 29.9 s a flush is turned
    // away, and after 0.1 s more, at exactly 30 s, it is allowed.
    prompt({{"consent", "refuse"}});
    EXPECT_EQ(failure_of([&] { launcher_->flush(true); }), (Failure{"Autorização cancelada. Operação não confirmada."}));
    prompt({{"consent", "accept"}});
    sim().advance_clock(29.9);
    EXPECT_EQ(failure_of([&] { launcher_->flush(true); }), (Failure{"Aguarde 30 segundos entre limpezas DNS."}));
    sim().advance_clock(0.1);
    EXPECT_EQ(launcher_->flush(true)["completed"], true);
    // A refusal for spacing does not move the spacing itself.
    sim().advance_clock(10.0);
    EXPECT_EQ(failure_of([&] { launcher_->flush(true); }), (Failure{"Aguarde 30 segundos entre limpezas DNS."}));
    // 10 + 20 = 30 s after the last successful flush. Had the refusal at 10 s restarted the
    // spacing, this call would come only 20 s later and be turned away.
    sim().advance_clock(20.0);
    EXPECT_EQ(launcher_->flush(true)["completed"], true);
}

TEST_F(LauncherTest, ASlowElevatedFlushKeepsTheLauncherBusyUntilItEnds) {
    sim().set_elevated(false);
    // The helper outlasts the wait, so flush() gives up while the helper goes on running. Although
    // it has no record on disk, the launcher still holds it and must not start a second one beside
    // it.
    prompt({{"helper_seconds", 45.0}});
    EXPECT_EQ(failure_of([&] { launcher_->flush(true); }),
              (Failure{"A operação está demorando. Aguarde terminar antes de repetir; o resultado ainda não foi "
                       "confirmado."}));
    sim().advance_clock(5.0);
    // The caller is told that the earlier flush is still running, not to observe the 30 s spacing.
    EXPECT_EQ(failure_of([&] { launcher_->flush(true); }),
              (Failure{"A limpeza anterior ainda está em execução. Aguarde."}));
    // By now the 45 s helper has ended, so the next flush collects it and starts its own.
    sim().advance_clock(15.0);
    prompt({{"helper_seconds", 1.0}});
    EXPECT_EQ(launcher_->flush(true)["completed"], true);
}

TEST_F(LauncherTest, FlushFailuresBeforeAnyHelper) {
    Fault f;
    f.kind = "time_out";
    f.target = "script:dns_cache.flush";
    sim().arm_fault(f);
    EXPECT_EQ(failure_of([&] { launcher_->flush(true); }), (Failure{"Não foi possível confirmar a limpeza DNS."}));

    // A failed attempt uses up the spacing too; without this step the next call would be refused
    // for that reason and never reach the missing PowerShell.
    sim().advance_clock(30.0);
    // Removes the executable from the simulated disk, so the launcher has to notice its absence
    // and say that the cache was left alone.
    sim().fs().remove_nofollow(powershell_);
    EXPECT_EQ(failure_of([&] { launcher_->flush(true); }),
              (Failure{"Windows PowerShell não encontrado. Cache preservado."}));
    EXPECT_EQ(dns_flushes(), 0);
}

// A machine that is not Windows: every facility of the simulated one, but the system says so.
class NotWindows : public platform::Platform {
public:
    // Only a reference is kept, so the wrapped machine must outlive this object. The overrides
    // below forward to it, so clock, files and processes are shared with the fixture, and changes
    // made through either are seen by both.
    explicit NotWindows(platform::Platform& inner) : inner_(inner) {}
    platform::Clock& clock() override { return inner_.clock(); }
    platform::Random& random() override { return inner_.random(); }
    platform::Environment& environment() override { return inner_.environment(); }
    platform::FileSystem& fs() override { return inner_.fs(); }
    platform::Registry& registry() override { return inner_.registry(); }
    platform::Processes& processes() override { return inner_.processes(); }
    platform::Mutexes& mutexes() override { return inner_.mutexes(); }
    platform::Scripts& scripts() override { return inner_.scripts(); }

private:
    platform::Platform& inner_;
};

TEST_F(LauncherTest, OffWindowsBothActionsSaySoAfterTheConsent) {
    NotWindows other(sim());
    CapturePermissions launcher(other, *elevated_, *tracking_);
    // Consent is checked before the system: without it the caller gets the consent sentence even
    // off Windows, and only then the one about Windows. The order is the same for prepare(),
    // though its sentences differ.
    EXPECT_EQ(failure_of([&] { launcher.flush(false); }), (Failure{"Autorize a limpeza do cache DNS antes de continuar."}));
    EXPECT_EQ(failure_of([&] { launcher.flush(true); }), (Failure{"Disponível somente no Windows."}));
    EXPECT_EQ(failure_of([&] { launcher.prepare(false); }),
              (Failure{"Marque a autorização para verificar a coleta de desempenho."}));
    EXPECT_EQ(failure_of([&] { launcher.prepare(true); }), (Failure{"A preparação requer Windows 10/11 x64."}));
    EXPECT_EQ(dns_flushes(), 0);
    // Nothing was spent of the 30 s spacing either: on the machine itself the flush runs at once.
    EXPECT_EQ(launcher_->flush(true)["completed"], true);
}

TEST_F(LauncherTest, EveryFailureOfTheDirectFlushToRunIsUnconfirmed) {
    struct Case {
        const char* name;
        std::function<void()> arm;
    };
    // In none of these did the direct flush run and answer. That is the difference from a script
    // that ran and reported failure, which is retried with elevation; here a retry could repeat
    // work whose state is unknown. The damaged record file also shows that the direct attempt,
    // unlike the elevated one, is recorded.
    const std::vector<Case> cases = {
        {"the helper times out",
         [&] {
             Fault f;
             f.kind = "time_out";
             f.target = "script:dns_cache.flush";
             sim().arm_fault(f);
         }},
        {"Windows PowerShell does not start",
         [&] {
             Fault f;
             f.kind = "time_out";
             f.target = "powershell.exe";
             sim().arm_fault(f);
         }},
        {"the helper cannot be recorded", [&] { storage::atomic_write_text(sim(), writers_file(), "{ quebrado"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round spends the 30 s spacing although it fails, so the clock has to move before
        // the next one.
        sim().advance_clock(30.0);
        c.arm();
        EXPECT_EQ(failure_of([&] { launcher_->flush(true); }), (Failure{"Não foi possível confirmar a limpeza DNS."}));
        EXPECT_EQ(dns_flushes(), 0);
        EXPECT_TRUE(waits_.empty()) << "no elevated retry after an attempt that did not run";
        // Removes the damaged file, or whatever an attempt left behind, so that one case cannot
        // influence another.
        if (exists(writers_file())) sim().fs().remove_nofollow(writers_file());
    }
}

TEST_F(LauncherTest, CapturePreparationOnlyConfirmsTheAdministratorSession) {
    // In an administrator session prepare() has nothing to do, and the flags say so: completed,
    // but nothing changed, and no sign-out or restart as administrator needed.
    EXPECT_EQ(launcher_->prepare(true),
              (Json{{"completed", true},
                    {"changed", false},
                    {"needs_signout", false},
                    {"needs_admin_launch", false},
                    {"message", "Sessão de administrador confirmada; tente Começar medição. Nenhuma permissão "
                                "permanente foi alterada."}}));
    // Without the rights it refuses and explains what to do instead of showing a prompt, so no
    // elevated helper may appear in the process list.
    sim().set_elevated(false);
    EXPECT_EQ(failure_of([&] { launcher_->prepare(true); }),
              (Failure{"Feche o Velqora e abra como administrador para medir. Nenhum grupo ou permissão permanente "
                       "será alterado."}));
    EXPECT_EQ(elevated_helpers_listed(), 0);
}

TEST(LauncherScripts, TheDnsFlushScriptIsPinned) {
    const auto r = dns_flush_request();
    EXPECT_EQ(r.name, "dns_cache.flush");
    // The text is compared in full, so any edit has to be made here as well. Setting PSModulePath
    // to the folder under $PSHOME makes PowerShell load DnsClient from its own installation and
    // not from a user's module folder. `-ErrorAction Stop` turns a failed clear into an exception,
    // which leads to exit 20 instead of a false exit 0.
    EXPECT_EQ(r.text,
              "$ErrorActionPreference = 'Stop'\n"
              "$ProgressPreference = 'SilentlyContinue'\n"
              "$env:PSModulePath = [IO.Path]::Combine($PSHOME, 'Modules')\n"
              "[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false)\n"
              "try {\n"
              "    DnsClient\\Clear-DnsClientCache -ErrorAction Stop\n"
              "    exit 0\n"
              "} catch {\n"
              "    exit 20\n"
              "}\n");
    EXPECT_EQ(r.timeout_seconds, 10.0);
    const auto args = platform::script_arguments(r);
    // The fourth argument is the encoded script itself, so only its presence is checked.
    // `-NoProfile` keeps a user's profile scripts from running first, and `-NonInteractive` keeps
    // a hidden process from waiting for input.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "-NoProfile");
    EXPECT_EQ(args[1], "-NonInteractive");
    EXPECT_EQ(args[2], "-EncodedCommand");
}

TEST(LauncherSid, OnlyLocalUserIdentifiersMatch) {
    // Four groups of 1 to 12 digits must follow the fixed prefix. Only the shape is checked, not
    // the range: 123456789012 does not fit in 32 bits and still matches.
    for (const char* good : {"S-1-5-21-3623811015-3361044348-30300820-1001", "S-1-5-21-1-2-3-4",
                             "S-1-5-21-123456789012-123456789012-123456789012-123456789012"}) {
        EXPECT_TRUE(is_local_user_sid(good)) << good;
    }
    // The whole string has to match, so a trailing space, newline or fifth group is refused, as
    // are a group of 13 digits and an empty one. The Arabic digit shows that only 0 to 9 count as
    // digits, and the short well-known identifiers of system accounts and groups lack the prefix.
    for (const char* bad : {"", "S-1-5-18", "S-1-5-21-1-2-3", "S-1-5-21-1-2-3-4-5", "S-1-5-21-1-2-3-",
                            "S-1-5-21--2-3-4", "S-1-5-21-1234567890123-2-3-4", "s-1-5-21-1-2-3-4", "S-1-5-21-1-2-3-4 ",
                            "S-1-5-21-1-2-3-4\n", "S-1-5-21-1-2-3-x", "S-1-5-21-١-2-3-4", "S-1-5-32-544"}) {
        EXPECT_FALSE(is_local_user_sid(bad)) << bad;
    }
    EXPECT_STREQ(SID_PATTERN, R"(S-1-5-21-[0-9]{1,12}-[0-9]{1,12}-[0-9]{1,12}-[0-9]{1,12})");
}

}  // namespace
}  // namespace velqora::services
