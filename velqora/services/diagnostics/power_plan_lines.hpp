#pragma once
// The plan lines of powercfg's output, read one way for the inventory and the power-plan switch:
// "/list" and "/getactivescheme" print each plan as its identity followed by its name in
// parentheses, in the interface language, for example
//   Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced) *
//   GUID do Esquema de Energia: 11111111-2222-3333-4444-555555555555  (Jogos (turbo))
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velqora::services::power_plan_lines {

// Every plan identity in `text` (8-4-4-4-12 hexadecimal digits of either case), optional white
// space, "(", the name, ")": (identity, name) as printed, in order. The name runs to the last ")"
// of its line, since a plan's name may hold parentheses of its own; "()" is a plan with an empty
// name. An identity without a parenthesised name on its line is no plan.
std::vector<std::pair<std::string, std::string>> parse(std::string_view text);

}  // namespace velqora::services::power_plan_lines
