#pragma once
// The Windows services a game profile may pause while it is active, and what the gaming
// adjustments ask of the journal that pauses them. A pause stops a running service and never
// changes its start type; restoring starts it again while its start type is still the recorded
// one. The journal itself (GameServices on game_services.json, profile_services.json and
// automatic_services.json) comes with the game session; until then a composite has none.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_services {

inline constexpr const char* JOURNAL_INVALID = "Registro de serviços inválido; confira Restauração.";
inline constexpr const char* RECORD_INVALID = "Registro de serviços inválido.";
inline constexpr std::size_t MAX_RECORDS = 32;

struct Service {
    std::string_view name;
    std::string_view title;
};

// The services that may be paused, service name to title, in the order rows list them.
inline constexpr std::array<Service, 6> SERVICES = {{
    {"SysMain", "Pré-carregamento do Windows"},
    {"WSearch", "Indexação de pesquisas"},
    {"Spooler", "Impressão do Windows"},
    {"DiagTrack", "Experiências conectadas e diagnóstico"},
    {"dmwappushservice", "Roteamento WAP Push"},
    {"WerSvc", "Relatórios de erros do Windows"},
}};

inline const Service* find(std::string_view name) {
    for (const auto& s : SERVICES) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// The services' state, read in one Windows query.
class ServicesBackend {
public:
    virtual ~ServicesBackend() = default;
    // For a non-empty list of distinct names of SERVICES, an object from each name to its
    // snapshot: "name", "status" ("Running", "Stopped", "Missing" or another state), "start" (the
    // start type), "can_stop", "dependents" (dependent services not stopped), "dependencies"
    // (required services not running) and "jobs" (print jobs of a running Spooler, else 0).
    // AdjustmentError when Windows did not confirm the answer.
    virtual Json query_many(const std::vector<std::string>& names) = 0;
};

// The journal of service pauses, read strictly from `path`: {"version": 1, "records": [at most
// MAX_RECORDS records of exactly "id" (text), "name" (a service of SERVICES), "start"
// ("Automatic" or "Manual", the start type when paused) and "state" ("prepared", "stopped" or
// "restored"; any other than "restored" still holds the service)]}. A missing file has no
// records. The folder chain is checked against links first (that refusal passes through); a
// wrong version, list or count raises AdjustmentError(JOURNAL_INVALID), a wrong record
// AdjustmentError(RECORD_INVALID), and a file that cannot be read or parsed storage's
// StateFileError. The file is never changed.
Json read_journal(platform::Platform& platform, const std::string& path);

// The journal of service pauses: records {"id", "name", "start", "state"}, where a state other
// than "restored" means the service is still held.
class GameServices {
public:
    // Refuses a stop by throwing AdjustmentError.
    using Authorize = std::function<void()>;

    virtual ~GameServices() = default;
    // {"version": 1, "records": [...]}; an invalid journal raises AdjustmentError.
    virtual Json read() = 0;
    // One row {"id", "title"} per record not restored.
    virtual Json pending() = 0;
    // Pauses the services of `names` (distinct names of SERVICES); rows "title", "status",
    // "message".
    virtual Json apply(const std::vector<std::string>& names, const Authorize& authorize) = 0;
    // Starts again the services of the pending records with these ids (nothing: all of them).
    virtual Json restore(const std::optional<std::vector<std::string>>& ids) = 0;
    virtual ServicesBackend& backend() = 0;
};

}  // namespace velqora::services::game_services
