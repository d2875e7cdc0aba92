#pragma once
// The page's start-up stages, which it reports through `frontend_event` for the log.
#include <string_view>
#include <vector>

namespace velqora {

const std::vector<std::string_view>& frontend_stages();
// How many stage events of one bridge reach the log.
inline constexpr int FRONTEND_EVENTS_LOGGED = 30;

}  // namespace velqora
