#pragma once
// The processor power settings of the active power plan: five settings of Windows' processor
// power management subgroup, for mains power (AC) only, proposed with a single-use offer,
// applied with consent and restored per record.
//
// It never touches a battery (DC) value, never creates a plan and never writes a setting outside
// its fixed table. Every write is journalled in cpu_power.json before it happens and confirmed by
// reading it back; a setting that raises performance (more active cores, a higher maximum state,
// a lower energy-performance preference, boost switched on) is allowed only while a processor
// temperature reading confirms a margin below 80 °C.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/power_status.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::cpu_power {

inline constexpr const char* JOURNAL_FILE = "cpu_power.json";
// The processor power management subgroup.
inline constexpr std::string_view SUB = "54533251-82be-4824-96c1-47b60b740d00";

inline constexpr std::size_t MAX_RECORDS = 256;
inline constexpr std::size_t MAX_JOURNAL_BYTES = 131072;
inline constexpr double OFFER_SECONDS = 300.0;
inline constexpr std::size_t TOKEN_BYTES = 24;
// A raise needs a processor reading strictly between 0 and this.
inline constexpr double THERMAL_LIMIT_C = 80.0;

// One row of the table, in the order of the proposal's rows.
struct Setting {
    std::string_view key;
    std::string_view title;
    std::string_view guid;  // the Windows setting
    std::int64_t target;    // the default target
    std::int64_t maximum;
    std::string_view unit;
};

const std::array<Setting, 5>& settings();
// The row of `key`; nullptr for a key outside the table.
const Setting* setting_of(std::string_view key);

// The journal's description: a bare list of at most 256 records, states prepared, applied and
// restored, never trimmed; checkpoints "cpu_power.*".
const journal::Schema& journal_schema();

// powercfg's reading and writing of one AC value of a plan.
class Backend : public power_adjustment::WindowsPower {
public:
    using WindowsPower::WindowsPower;

    // The AC value of `key` in `plan` ("/qh <plan> <SUB> <setting>": the second-to-last of its
    // 0x-numbers). Fails with "Índices de energia não confirmados." when fewer than two are
    // printed, and with "Preferência de CPU desconhecida; preservada." for a value outside the
    // key's range.
    virtual std::int64_t read(const std::string& plan, const std::string& key);
    // Sets the AC value ("/setacvalueindex"), activates the plan again when it is the active one so
    // that the value takes effect, and reads it back. Refuses a key outside the table and a value
    // that is not a whole number of its range ("Valor de CPU inválido."); a read-back that
    // differs fails with "Alteração de CPU não confirmada; confira Restauração.".
    virtual void write(const std::string& plan, const std::string& key, const Json& value);
};

class CpuPower {
public:
    using PowerReading = std::function<power_status::PowerStatus()>;
    using TemperatureReading = std::function<std::optional<double>()>;
    // Called once per key after its record is saved and before Windows is touched; refuses by
    // throwing.
    using Authorize = std::function<void()>;

    // The only writer of `journal_path`. By default: a Backend on the platform's power source
    // recording its powercfg runs in the journal's folder, the platform's power status, and the
    // processor temperature of the extended diagnostics.
    CpuPower(platform::Platform& platform, std::string journal_path, std::shared_ptr<Backend> backend = nullptr,
             PowerReading power = {}, TemperatureReading temperature = {});

    const std::string& journal_path() const { return journal_path_; }

    // Every record not yet restored, each with "title" and "name" "cpu_power" added.
    Json pending();
    // The proposal for the active plan (and the offer it keeps), or on anything but confirmed
    // mains power no rows and no offer. `hardware` gives "tier"; `purpose` "efficiency" changes
    // the targets, any other is echoed.
    Json analyze(const Json& hardware = Json(), const std::string& purpose = "mixed");
    // {"offer", "rows" (the offer's available rows by key)} when `token` is the live offer's, the
    // plan and the power source are as analysed and each selected value still is the analysed one.
    Json preflight(const Json& token, const Json& selection);
    // Moves the live offer's time to `at` (a protected review renewing its lifetime); its plan,
    // rows and values stay, and every write still checks them. Nothing without an offer.
    void renew_offer(double at);
    // Applies each selected row in the order given; one result row per key.
    Json apply(const Json& token, const Json& selection, const Authorize& authorize);
    // Restores the selected records (all pending ones without `ids`), newest first; one result row
    // per record handled, failures included.
    Json restore(const std::optional<std::vector<std::string>>& ids = std::nullopt);

private:
    Json preflight_locked(const Json& token, const Json& selection);
    std::optional<double> temperature();
    bool thermal_margin();

    platform::Platform& platform_;
    std::string journal_path_;
    journal::Journal journal_;
    std::unique_ptr<WriterTracking> tracking_;
    std::shared_ptr<Backend> backend_;
    PowerReading power_;
    TemperatureReading temperature_;
    std::optional<Json> offer_;
    std::recursive_mutex mutex_;
};

}  // namespace velqora::services::cpu_power
