#pragma once
// Twelve further catalogue policies: eight app-privacy permissions, Click to Do, the Settings
// agent, Notepad's AI features and Find my device. They join the policy catalogue through its
// own row constructor, after its other rows.
#include <string>

#include "velqora/services/tuning/policy_catalog.hpp"

namespace velqora::services::release290_policies {

// Adds the twelve rows, in their order, through `add`; `app` is the app-privacy key path.
void install(const policy_catalog::Add& add, const std::string& app);

}  // namespace velqora::services::release290_policies
