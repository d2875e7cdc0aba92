#pragma once
// The Windows choices: a fixed table of optional system choices the user may pick one by one —
// registry preferences and policies of the user or the machine, the start type of a few optional
// services, four telemetry tasks, the SMB1 feature, and requests the program refuses with a
// reason. Every choice starts off, none is recommended or batched, none promises FPS. The page
// names a choice only by its key; paths, values and names come only from this table.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services::windows_choice_catalog {

inline constexpr const char* CURRENT_USER = "CurrentUser";
inline constexpr const char* LOCAL_MACHINE = "LocalMachine";

inline constexpr const char* SERVICES_ENDING =
    " Para e desativa somente os serviços presentes e sem dependentes ativos. Original de inicialização e execução "
    "salvo; não força a parada.";
inline constexpr const char* SPEC_ENDING = " Começa desligado. Não representa ganho de FPS medido.";
inline constexpr const char* RESTART_TIMING = "Após reiniciar o PC";
inline constexpr const char* RELOAD_TIMING = "Após reabrir o componente ou atualizar suas políticas";

enum class Kind { registry, services, tasks, feature, unsupported };

// One value of a registry row: its name, the target and the recognised states (null: absent).
struct Field {
    std::string name;
    std::int64_t target = 0;
    std::vector<Json> values;
};

struct Row {
    std::string title;
    std::string group;
    std::string description;
    Kind kind = Kind::registry;
    bool restart_required = false;
    // registry (disable_miracast, unsupported, keeps these too but never uses them)
    std::string hive;  // CURRENT_USER or LOCAL_MACHINE
    std::string path;
    std::vector<Field> fields;
    bool existing = false;             // a missing value means this Windows lacks the preference
    std::optional<std::string> only;   // "Windows 10" or "Windows 11"
    std::optional<std::int64_t> min_build;
    std::optional<std::string> admx;   // with `policies`, tried in order
    std::vector<std::string> policies;
    std::optional<std::string> app;    // "office365", "visualstudio" or "edge"
    bool policy = false;               // another administrator may own the value
    bool preserve_configured = false;  // a foreign value other than 0 or the target blocks the choice
    // services
    std::vector<std::string> names;
    // unsupported
    std::string reason;
};

// Values absent, 0 and 1.
std::vector<Json> on_off();
// Values absent and each of `numbers`.
std::vector<Json> absent_or(std::initializer_list<std::int64_t> numbers);

// The registry row constructor, with the members beyond its fixed ones set by `more`.
using Reg = std::function<void(std::string key, std::string title, std::string group, std::string description,
                               std::string hive, std::string path, std::vector<Field> fields,
                               const std::function<void(Row&)>& more)>;

// Every row in display order.
const std::vector<std::pair<std::string, Row>>& FIELDS();
const Row* find(std::string_view key);

// The session catalogue's row of each key, same order: title, description with its ending,
// timing, category, flags, requires_admin, restart_required and, on six rows, exclusive_with.
const std::vector<std::pair<std::string, Json>>& SPECS();
const Json* spec(std::string_view key);

// Rows that are refused with a reason (and never read or written) are left out.
std::size_t offered_count();

}  // namespace velqora::services::windows_choice_catalog
