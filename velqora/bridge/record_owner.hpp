#pragma once
// The restoration owner of a settings adapter that keeps one record per journal (Minecraft's
// options, Sodium's, Roblox's saved preferences): restored whole or key by key from the page.
#include <functional>
#include <optional>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/bridge/restore_owners.hpp"

namespace velqora {

// What the owner calls on its adapter.
struct RecordAdapter {
    std::function<std::optional<Json>()> read;      // the validated record, or nothing
    std::function<Json(const Json& keys)> restore;  // null: every remaining key
    std::function<Json()> pending;
    std::function<bool()> running;
    std::function<std::string(const std::string& key)> key_title;
};

// `name` is its title, waiting scope and route scope, `label` its owner label; while the record
// is not restored each remaining key is a choice "<name>:<record>:<key>" titled `choice_title`
// and the key's title.
RestoreOwner record_owner(RestoreOrder order, const std::string& name, std::string label, const std::string& choice_title,
                          RecordAdapter adapter);

}  // namespace velqora
