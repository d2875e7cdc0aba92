#pragma once
// The fixed table of optional Windows policies that the machine policies add to their own rows,
// and `confirm`: a row may be written only when the local administrative template (the .admx
// file in the Windows folder's PolicyDefinitions) declares exactly this policy, for this class,
// key and value, with the row's target among its values. The module holds no state beyond its
// tables and never writes a file or the registry.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::policy_catalog {

inline constexpr const char* APP = "Software\\Policies\\Microsoft\\Windows\\AppPrivacy";
inline constexpr const char* SEARCH = "Software\\Policies\\Microsoft\\Windows\\Windows Search";
inline constexpr const char* START = "Software\\Policies\\Microsoft\\Windows\\Explorer";

inline constexpr std::uint64_t MAX_TEMPLATE_BYTES = 2097152;
inline constexpr std::size_t MAX_TEMPLATE_ELEMENTS = 20000;
inline constexpr std::size_t MAX_TEMPLATE_DEPTH = 32;
// Templates kept per analysis.
inline constexpr std::size_t MAX_KEPT_TEMPLATES = 32;

inline constexpr const char* NOT_CONFIRMED =
    "Contrato desta política não confirmado na instalação do Windows. Configuração preservada.";

struct Field {
    std::string name;
    std::string path;   // key path under HKLM
    std::string value;  // the DWORD value name
    std::int64_t target = 0;
    std::int64_t build = 0;  // minimum Windows build
    std::optional<std::string> only;  // "Windows 10", "Windows 11" or both
    std::string admx;    // template file name
    std::string policy;  // the template's policy name
    std::string title;
    std::string description;
    Json values;  // recognised stored values; null stands for absent
    bool enterprise = false;
    std::optional<std::int64_t> maximum;  // highest build the row applies on
};

// Values absent, 0 and 1.
Json on_off_values();
// Values absent and 0 to `high`.
Json range_values(std::int64_t high);

// What `add` takes beyond the nine fixed members, in this order, each with its default.
struct Extra {
    Extra(std::optional<std::string> only_family = std::nullopt, Json recognised = on_off_values(),
          bool needs_enterprise = false, std::optional<std::int64_t> highest_build = std::nullopt)
        : only(std::move(only_family)),
          values(std::move(recognised)),
          enterprise(needs_enterprise),
          maximum(highest_build) {}

    std::optional<std::string> only;
    Json values;
    bool enterprise;
    std::optional<std::int64_t> maximum;
};

using Add = std::function<void(std::string name, std::string path, std::string value, std::int64_t target,
                               std::int64_t build, std::string admx, std::string policy, std::string title,
                               std::string description, Extra extra)>;

// Every row in display order: twenty app-privacy rows, thirty-four single rows, then the
// extension's twelve.
const std::vector<Field>& FIELDS();
const Field* field(std::string_view name);

// The derived tables, same names and order.
struct Policy {
    std::string name;
    std::string path;
    std::string value;
    std::int64_t target = 0;
    std::int64_t build = 0;
    std::optional<std::string> only;
};
const std::vector<Policy>& POLICIES();

struct Spec {
    std::string name;
    Json row;  // title, description, target, optional, manual_only, policy, requires_admin, values, category
};
const std::vector<Spec>& SPECS();

// What `confirm` checks: "admx", "policy", "path", "value", optionally "target" (an integer) and
// "hive" (the policy class, "Machine" when missing).
struct Metadata {
    std::string admx;
    std::string policy;
    std::string path;
    std::string value;
    std::optional<std::int64_t> target;
    std::string hive = "Machine";
};

// Returns when the template confirms the policy; AdjustmentError(NOT_CONFIRMED) otherwise.
// Without metadata the catalogue row `name` is checked; without a root folder the Windows folder
// the system names is used. Inside an analysis scope a parsed template is reused while its path,
// modification time and size stay the same.
void confirm(platform::Platform& platform, const std::string& name, const std::optional<Metadata>& metadata = std::nullopt,
             const std::optional<std::string>& root = std::nullopt);

}  // namespace velqora::services::policy_catalog
