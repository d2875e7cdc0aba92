/*
 * Looks up a guide id in the fixed table and returns a copy of its address; a non-text id is
 * refused before the lookup.
 */
#include "velqora/services/game_config/console_guides.hpp"

#include "velqora/base/errors.hpp"

namespace velqora::services::console_guides {

std::string documentation(const Json& identifier) {
    if (!identifier.is_string()) throw RefusalError(std::string(UNKNOWN_GUIDE));
    const auto* address = SOURCES.find(identifier.get_ref<const std::string&>());
    if (address == nullptr) throw RefusalError(std::string(UNKNOWN_GUIDE));
    return std::string(*address);
}

}  // namespace velqora::services::console_guides
