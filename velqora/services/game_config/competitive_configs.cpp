#include "velqora/services/game_config/competitive_configs.hpp"

#include <algorithm>

#include "velqora/base/decimal.hpp"

namespace velqora::services::competitive_configs {

bool allowed(std::string_view game, std::string_view key, const Json& value) {
    const Field* f = field(game, key);
    if (f == nullptr || !value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (f->rule == Allowed::frame_limit) {
        const auto n = decimal::Plain::read(text, {.max_whole = 4, .max_fraction = 0});
        return n && *n <= decimal::Plain::whole(1000);
    }
    return std::find(f->values.begin(), f->values.end(), text) != f->values.end();
}

}  // namespace velqora::services::competitive_configs
