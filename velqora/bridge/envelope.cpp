/*
 * Builds the JSON replies and recognises them again. Success carries `ok` true and `data`; the
 * failures carry `ok` false and a sentence in `error`, and the two busy ones add a `code`. The
 * predicates compare exact sentence and code, so a builder and its predicate must change together.
 * A value that is not an object matches no predicate.
 */
#include "velqora/bridge/envelope.hpp"

#include <string>
#include <utility>

namespace velqora::envelope {

namespace {

std::string text_of(const Json& reply, const char* key) {
    if (!reply.is_object()) return {};
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both parts must fit: the sentence, and whether `code` is "busy". closing() sets no code, so
// text_of gives "" and the comparison is false == false, a match; the same reply with code "busy"
// would not match.
bool failed_with(const Json& reply, std::string_view error, bool busy_code) {
    if (!reply.is_object() || is_ok(reply)) return false;
    if (text_of(reply, "error") != error) return false;
    return (text_of(reply, "code") == "busy") == busy_code;
}

}  // namespace

Json success(Json data) {
    Json out = Json::object();
    out["ok"] = true;
    out["data"] = std::move(data);
    return out;
}

Json refusal(std::string_view sentence) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(sentence);
    out["skip_restore_point_allowed"] = false;
    return out;
}

Json generic_failure() {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(GENERIC_FAILURE);
    return out;
}

Json busy() {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(BUSY);
    out["code"] = "busy";
    return out;
}

Json exit_restoration_busy() {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(EXIT_RESTORATION_BUSY);
    out["code"] = "busy";
    return out;
}

Json closing() {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(CLOSING);
    return out;
}

bool is_ok(const Json& reply) {
    if (!reply.is_object()) return false;
    const auto it = reply.find("ok");
    return it != reply.end() && jsonutil::is_exactly_true(*it);
}

bool is_busy(const Json& reply) { return failed_with(reply, BUSY, true); }
bool is_exit_restoration_busy(const Json& reply) { return failed_with(reply, EXIT_RESTORATION_BUSY, true); }
bool is_closing(const Json& reply) { return failed_with(reply, CLOSING, false); }

}  // namespace velqora::envelope
