#pragma once
// The refresh-rate trial: a higher rate on the one primary display at the same resolution,
// colour depth and scan type, proposed from a fresh inventory, tested by the driver first,
// recorded in display_adjustment.json before anything changes, guarded by a watcher process
// (Velqora-Recovery --display-watch) that puts the old rate back when the main process dies or
// the trial is not confirmed within 15 s, and kept only when the user confirms it. The change is
// dynamic, never stored in the registry.
//
// Every read and write of the record, in either process, holds the record lock: the platform's
// guarded named mutex "Local\Velqora.Display.<sha256 of the record's path>", waited for up to 3 s.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/displays.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/processes.hpp"

namespace velqora::services::display_adjustment {

inline constexpr const char* RECORD_FILE = "display_adjustment.json";
inline constexpr std::size_t RECORD_MAX_BYTES = 8192;
inline constexpr double OFFER_SECONDS = 60.0;
inline constexpr double TRIAL_SECONDS = 15.0;
inline constexpr double READY_WAIT_SECONDS = 4.0;
inline constexpr double READY_POLL_SECONDS = 0.05;
inline constexpr double WATCH_CUTOFF_SECONDS = 20.0;
inline constexpr double WATCH_POLL_SECONDS = 0.25;
inline constexpr std::uint32_t LOCK_WAIT_MS = 3000;
inline constexpr const char* TITLE = "Frequência do monitor";

inline constexpr const char* LOCK_UNAVAILABLE = "Proteção do registro do monitor indisponível.";
inline constexpr const char* LOCK_BUSY = "Outra operação do monitor ainda está em andamento.";
inline constexpr const char* UNREADABLE = "Registro do monitor ilegível; preserve para revisão.";
inline constexpr const char* INVALID = "Registro do monitor inválido; nenhuma troca será feita.";
inline constexpr const char* UNWRITABLE = "Não foi possível registrar o modo original.";
inline constexpr const char* NOT_ELIGIBLE =
    "Teste disponível somente para uma tela primária local confirmada, com análise completa.";
inline constexpr const char* CHANGED_SINCE_SCAN = "Monitor ou modos mudaram depois da análise. Analise novamente.";
inline constexpr const char* RECORD_PENDING = "Há um modo registrado. Confira Restauração antes de outro teste.";
inline constexpr const char* NO_HIGHER_RATE = "Nenhuma frequência maior foi confirmada nesta resolução.";
inline constexpr const char* PROPOSAL_UNKNOWN = "Modo proposto não reconhecido.";
inline constexpr const char* ONLY_WINDOWS = "Recuperação independente disponível somente no Windows.";
inline constexpr const char* HELPER_MISSING =
    "Auxiliar de recuperação ausente. Reinstale a versão completa antes de testar.";
inline constexpr const char* APPLY_CONSENT = "Autorize o teste da frequência do monitor.";
inline constexpr const char* OFFER_EXPIRED = "Proposta vencida. Analise novamente.";
inline constexpr const char* PREVIOUS_RECORDED = "Modo anterior ainda registrado.";
inline constexpr const char* MONITOR_CHANGED = "Monitor mudou depois da análise.";
inline constexpr const char* IDENTITY_UNCONFIRMED =
    "Identidade do processo não confirmada para recuperação independente.";
inline constexpr const char* WATCHER_DID_NOT_START = "Recuperação independente não iniciou. Modo preservado.";
inline constexpr const char* WATCHER_NOT_READY = "Recuperação independente não confirmou prontidão. Modo preservado.";
inline constexpr const char* TRIAL_CANCELLED = "Teste do monitor foi cancelado.";
inline constexpr const char* CONFIRM_CONSENT = "Confirme que a imagem está normal.";
inline constexpr const char* CONFIRM_LATE = "Prazo de confirmação encerrado. Confira o modo atual.";
inline constexpr const char* CONFIRM_CHANGED = "O modo mudou; não foi confirmado.";
inline constexpr const char* RESTORE_CONFLICT = "Modo mudou fora do Velqora. Preservado para revisão.";
inline constexpr const char* RESTORED = "Frequência original restaurada e verificada.";
inline constexpr const char* CLIENT_UNCONFIRMED = "Windows cliente compatível não confirmado.";
inline constexpr const char* UNKNOWN_DEVICE = "Tela não reconhecida.";
inline constexpr const char* CURRENT_UNCONFIRMED = "Modo atual do monitor não confirmado.";
inline constexpr const char* DRIVER_PRIVATE = "Dados privados do driver não suportados. Modo preservado.";
inline constexpr const char* ONLY_FREQUENCY = "Somente frequência na mesma resolução pode ser alterada.";
inline constexpr const char* CHANGED_OUTSIDE = "O modo mudou fora do Velqora. Preservado.";
inline constexpr const char* DRIVER_REFUSED = "O driver não confirmou este modo. Nenhuma reinicialização será forçada.";
inline constexpr const char* CHANGE_UNCONFIRMED = "Frequência aplicada não confirmada. Confira restauração.";

// {width, height, bpp, hz, interlaced} with exactly these members: whole numbers (never
// booleans), 200 to 16384 pixels each way, 32 bits per pixel, 2 to 1000 Hz, not interlaced.
bool valid_mode(const Json& mode);
// Both valid and alike in everything but the rate.
bool same_frame(const Json& before, const Json& after);
// The five members equal, whatever their order.
bool same_mode(const Json& a, const Json& b);
// A record as display_adjustment.json holds it (`ready` is not examined).
bool valid_record(const Json& record);
// `\\.\DISPLAY` followed by one or two digits.
bool valid_device(const std::string& device);
// The record lock's name: "Local\Velqora.Display." and the SHA-256 of the record's resolved path.
std::string record_lock_name(const std::string& path);

// What the trial needs of the displays; tests inject their own.
class DisplayBackend {
public:
    virtual ~DisplayBackend() = default;
    // A fresh inventory report.
    virtual Json scan() = 0;
    // The current mode of `device`.
    virtual Json current(const std::string& device) = 0;
    // Changes only the refresh rate of `device` from `before` to `after`; `test` asks the driver
    // without changing anything. Raises AdjustmentError with the sentence of what failed.
    virtual void change(const std::string& device, const Json& before, const Json& after, bool test) = 0;
};

// The platform's displays (user32 on Windows).
class WindowsDisplay final : public DisplayBackend {
public:
    explicit WindowsDisplay(platform::Platform& platform) : platform_(platform) {}
    Json scan() override;
    Json current(const std::string& device) override;
    void change(const std::string& device, const Json& before, const Json& after, bool test) override;

private:
    platform::Displays& api();
    // The current mode as the driver filled it in; refuses driver-private data.
    platform::DisplayMode native(const std::string& device);

    platform::Platform& platform_;
};

struct Options {
    // Default: WindowsDisplay on the platform.
    std::shared_ptr<DisplayBackend> backend;
    // Seconds since the epoch; default the platform's wall clock.
    std::function<double()> wall;
    // Seconds; default the platform's monotonic clock.
    std::function<double()> monotonic;
    // Waits so many seconds between two polls; default real sleep.
    std::function<void(double seconds)> pause;
    // Starts the watcher for an id; default launch_guard.
    std::function<std::unique_ptr<platform::Launched>(const std::string& id)> launch;
    // The running executable (the watcher is Velqora-Recovery beside it) and the installation
    // root it starts in; default the platform's own executable and its folder.
    std::string executable;
    std::string program_dir;
    // Waits for the main-side expiry: true when the wait ran out, false when cancelled. Default
    // a real wait of `seconds` that shutdown cuts short.
    std::function<bool(double seconds, const std::function<bool()>& cancelled)> expiry_wait;
};

class DisplayAdjustment {
public:
    DisplayAdjustment(platform::Platform& platform, std::string path, Options options = {});
    ~DisplayAdjustment();
    DisplayAdjustment(const DisplayAdjustment&) = delete;
    DisplayAdjustment& operator=(const DisplayAdjustment&) = delete;

    const std::string& path() const { return path_; }
    DisplayBackend& backend() { return *backend_; }

    // The record lock held for a scope.
    class Lock {
    public:
        ~Lock();
        Lock(Lock&&) noexcept;
        Lock& operator=(Lock&&) = delete;

    private:
        friend class DisplayAdjustment;
        explicit Lock(std::unique_ptr<platform::NamedMutex> held);
        std::unique_ptr<platform::NamedMutex> held_;
    };
    // Raises AdjustmentError when the lock is unavailable or stays busy for 3 s.
    Lock lock();
    // As lock(), but nothing when it could not be had (the watcher tries again next round).
    std::optional<Lock> try_lock();

    // Under the caller's lock: the record, or nothing when there is no file.
    std::optional<Json> read();
    void write(const Json& record);

    // Callers take the lock themselves below, except restore_locked.
    Json pending();
    Json eligible(const Json& report);
    void revalidate(const Json& offer_or_record);
    // `report` null: a fresh scan.
    Json preview(const Json& report = nullptr);
    std::unique_ptr<platform::Launched> launch_guard(const std::string& id);
    Json apply(const Json& id, const Json& consent, const std::function<void()>& authorize);
    Json confirm(const Json& id, const Json& consent, const std::function<void()>& authorize);
    Json restore_locked(Json& record);
    Json restore();
    void expire();
    Json state();
    Json recover_previous();
    // Whether the record's owner is the process it names (same id, same creation time).
    bool owner_alive(const Json& record);
    // Whether a record in state "prepared" is on file (a failed read counts as no).
    bool has_prepared();

    // Cancels and joins the expiry timer.
    void shutdown();

    double wall_now() const { return wall_(); }
    double monotonic_now() const { return monotonic_(); }
    void pause(double seconds) const { pause_(seconds); }

private:
    Json state_of(const std::optional<Json>& record);
    void trial_start(const std::string& id, const std::function<void()>& authorize);
    void start_expiry();

    platform::Platform& platform_;
    std::string path_;
    std::string lock_name_;
    std::shared_ptr<DisplayBackend> backend_;
    std::function<double()> wall_;
    std::function<double()> monotonic_;
    std::function<void(double)> pause_;
    std::function<std::unique_ptr<platform::Launched>(const std::string&)> launch_;
    std::function<bool(double, const std::function<bool()>&)> expiry_wait_;
    // As given; empty: the own executable and its folder, looked up at each launch.
    std::string executable_;
    std::string program_dir_;

    // The one offer, in this process only.
    std::optional<Json> offer_;

    std::mutex timer_lock_;
    std::condition_variable timer_cv_;
    bool timer_cancelled_ = false;
    std::vector<std::thread> timers_;  // one per trial started; shutdown joins them
};

// The watcher role: guards the trial of `id` until it leaves "prepared"/"trial" or is restored.
// A round whose lock could not be had is tried again; an unreadable or invalid record ends it
// with the record's sentence.
void watch(DisplayAdjustment& service, const std::string& id);

}  // namespace velqora::services::display_adjustment
