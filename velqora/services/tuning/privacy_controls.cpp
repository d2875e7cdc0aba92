/*
 * Decides whether an AI privacy policy may be changed on this Windows, and throws AdjustmentError
 * with a sentence for the user when it may not. The gates combine the build from the caller's
 * context with an update revision read from the platform. Recall also needs a consent deadline,
 * one value for the whole process behind a mutex, so authorize_recall must run with true before
 * check can pass for applying it.
 */
#include "velqora/services/tuning/privacy_controls.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "velqora/base/errors.hpp"
#include "velqora/services/shell/windows_version.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::privacy_controls {

namespace {


constexpr const char* RECALL_UPDATE = "Recall exige Windows 11 24H2 atualizado e política local confirmada.";
constexpr const char* RECALL_CONSENT =
    "Confirme separadamente que desligar Recall apaga suas capturas anteriores. Elas não serão recuperadas na "
    "restauração.";
constexpr const char* PAINT_UPDATE = "Atualização do Windows necessária para controlar IA do Paint não confirmada.";
constexpr const char* COPILOT_UNAVAILABLE =
    "Controle do Copilot clássico indisponível. Não desativa o aplicativo Copilot moderno.";
constexpr const char* INVALID_CONSENT = "Confirmação de Recall inválida.";

// The moment (platform monotonic seconds) until which applying Recall is allowed; none: closed.
std::mutex consent_lock;
std::optional<double> recall_until;

// An unknown revision never satisfies a minimum.
bool at_least(const std::optional<std::int64_t>& ubr, std::int64_t minimum) { return ubr && *ubr >= minimum; }

bool consent_open(platform::Platform& platform) {
    const std::lock_guard<std::mutex> guard(consent_lock);
    // The comparison is strict, so the consent is already closed at the deadline itself. Reading
    // it does not use it up: several changes can pass in one window.
    return recall_until && platform.clock().monotonic() < *recall_until;
}

}  // namespace

void check(platform::Platform& platform, const std::string& name, const compatibility::WindowsContext& context,
           bool applying) {
    const bool recall = name == "recall_snapshots";
    const bool paint = std::find(PAINT.begin(), PAINT.end(), name) != PAINT.end();
    const bool copilot = name == "copilot_classic";
    if (!recall && !paint && !copilot) return;
    // An unknown build becomes 0, which fails each of the three gates below.
    const std::int64_t build = context.build.value_or(0);
    const std::optional<std::int64_t> ubr = windows_version::update_revision(platform);
    const bool windows_11 = context.family == compatibility::WINDOWS_11;
    if (recall) {
        // The revision matters only on build 26100 itself; a later build passes without one.
        if (!windows_11 || build < 26100 || (build == 26100 && !at_least(ubr, 3915))) {
            throw AdjustmentError(RECALL_UPDATE);
        }
        // Consent is asked for last, and only when applying, so a restore still works after the
        // window has closed.
        if (applying && !consent_open(platform)) throw AdjustmentError(RECALL_CONSENT);
        return;
    }
    if (paint) {
        bool ok = windows_11 && build >= 22621;
        if (build == 22621 || build == 22631) ok = ok && at_least(ubr, 4870);
        if (build == 26100) ok = ok && at_least(ubr, 3360);
        if (!ok) throw AdjustmentError(PAINT_UPDATE);
        return;
    }
    bool ok = false;
    // Windows 10 builds need revision 3758 and 22621 needs 2361, while 22631 passes at any
    // revision. Any other build is refused, later ones included.
    if (build == 19044 || build == 19045) {
        ok = at_least(ubr, 3758);
    } else {
        ok = build == 22631 || (build == 22621 && at_least(ubr, 2361));
    }
    if (!ok) throw AdjustmentError(COPILOT_UNAVAILABLE);
}

void authorize_recall(platform::Platform& platform, const Json& consent) {
    // Checked before the deadline is touched, so an invalid value leaves an open consent as it
    // was.
    if (!consent.is_boolean()) throw AdjustmentError(INVALID_CONSENT);
    const std::lock_guard<std::mutex> guard(consent_lock);
    if (consent.get<bool>()) {
        // Opened at 1000 s, the consent lasts until 1300 s. The monotonic clock keeps changes to
        // the system time from stretching or cutting it.
        recall_until = platform.clock().monotonic() + RECALL_CONSENT_SECONDS;
    } else {
        recall_until.reset();
    }
}

void clear() {
    const std::lock_guard<std::mutex> guard(consent_lock);
    recall_until.reset();
}

}  // namespace velqora::services::privacy_controls
