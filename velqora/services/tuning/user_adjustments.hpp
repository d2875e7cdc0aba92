#pragma once
// The merged catalogue of user adjustments (in the order the window shows it), its value rules,
// the labels of recorded originals, and WindowsUserSettings: the backend through which the
// user-adjustment journal reads and writes every row. Each backend block of the catalogue is
// filled by its own module (browser and input preferences, machine policies, gaming registry,
// Explorer preferences, account preferences) and the dispatcher sends each name to its module.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::user_adjustments {

// One catalogue row: its name and its fields ("title", "description", "target", optional
// "values", "minimum"/"maximum", and the flags it carries; flags it does not carry are absent).
struct Spec {
    std::string name;
    Json row;
};

// Every row of the merged catalogue, in front-end order. Built once, never changed.
const std::vector<Spec>& SPECS();
// The row of `name`, or nullptr when the name is not in the catalogue.
const Json* spec(std::string_view name);
bool is_catalogue_name(std::string_view name);

// The withdrawn row: kept so that its old records can still be restored.
inline constexpr std::string_view WITHDRAWN = "disable_overlapped_content";

// The twelve on/off visual effects set through SystemParametersInfo.
extern const std::array<std::string_view, 12> SPI_BOOLEAN_NAMES;
// SPI_BOOLEAN_NAMES plus window_animation, drag_full_windows and menu_show_delay.
bool is_spi_row(std::string_view name);
// Whether the row belongs to the gaming registry experiments block.
bool is_gaming_registry(std::string_view name);

// Whether `value` (a JSON integer, or null where the row lists null) is allowed for the row.
// A boolean is never an integer here; an unknown name allows nothing.
bool valid_value(std::string_view name, const Json& value);

// The Portuguese label of a recorded original.
std::string original_label(std::string_view name, const Json& value);

// What the user-adjustment journal needs of a backend. Values are JSON integers or null (a policy
// value that is not configured).
class Backend {
public:
    virtual ~Backend() = default;
    // Fails with AdjustmentError when the row cannot be offered on this machine.
    virtual void check_support(const std::string& name) { (void)name; }
    virtual Json read(const std::string& name) = 0;
    // Fails unless Windows accepted the value; the caller reads back.
    virtual void write(const std::string& name, const Json& value) = 0;
    // The registry backup's description ({"file", "sha256", "key_existed"}) or nothing.
    virtual std::optional<Json> export_backup(const std::string& name, const std::string& record_id,
                                              const std::string& folder) {
        (void)name;
        (void)record_id;
        (void)folder;
        return std::nullopt;
    }
};

class WindowsUserSettings : public Backend {
public:
    explicit WindowsUserSettings(platform::Platform& platform);
    ~WindowsUserSettings() override;

    void check_support(const std::string& name) override;
    Json read(const std::string& name) override;
    void write(const std::string& name, const Json& value) override;
    std::optional<Json> export_backup(const std::string& name, const std::string& record_id,
                                      const std::string& folder) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velqora::services::user_adjustments
