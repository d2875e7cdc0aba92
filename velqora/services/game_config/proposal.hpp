#pragma once
// What every game settings format proposes: target values for keys present in the file, and the
// titles (or notes) of what it could not judge.
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services::game_proposal {

// Whether the record (a preference record, a plan, a row) is a mapping whose member `key` is
// exactly true.
inline bool member_true(const Json& record, const char* key) {
    if (!record.is_object()) return false;
    const auto at = record.find(key);
    return at != record.end() && jsonutil::is_exactly_true(*at);
}

struct Targets {
    Json targets = Json::object();     // key → proposed value, in file or table order
    std::vector<std::string> skipped;  // titles of recognised keys whose value is not allowed
};

}  // namespace velqora::services::game_proposal
