/*
 * Builds a report of what a restore left unfinished, and writes it and reads it back as JSON.
 * build_report gathers failed result rows, backups still pending and doubts about the records in
 * an Issues list, which cleans the texts, fills gaps and drops duplicates. The stored array is
 * capped, while the issue count and the message are worked out from the whole list. read_report
 * returns a document only if valid_report accepts its shape and sizes. Nothing is kept in memory
 * between calls.
 */
#include "velqora/services/recovery/exit_restore_report.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "velqora/base/text.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::exit_restore_report {

namespace {

constexpr const char* UNNAMED_ISSUE = "Ajuste não identificado";
constexpr const char* UNEXPLAINED_ISSUE = "Confira este item em Restauração.";
constexpr const char* UNNAMED_PENDING = "Ajuste registrado";
constexpr const char* PENDING_MESSAGE =
    "Ainda há um backup pendente de restauração. Confira o item ao abrir o Velqora novamente.";
constexpr const char* POWER_TITLE = "Plano de energia";
constexpr const char* UNCERTAIN_TITLE = "Histórico de restauração";
constexpr const char* UNCERTAIN_MESSAGE =
    "Não foi possível conferir todos os registros. Os backups foram preservados.";
constexpr const char* UNRESOLVED_TITLE = "Restauração";
constexpr const char* UNRESOLVED_MESSAGE = "Uma etapa não confirmou a conclusão. Confira os registros de restauração.";
constexpr const char* CLOSING_MESSAGE = "Ajustes restaurados e conferidos. Encerrando o Velqora.";
constexpr const char* REVIEW_HEADING = "O Velqora será encerrado. Estes itens precisam de revisão:";
constexpr const char* REVIEW_FOOTER =
    "Os backups foram preservados. Confira Restauração na próxima abertura. Valores em conflito não foram sobrescritos.";

struct Issue {
    std::string title;
    std::string message;
    std::string status;
};

// Keeps issues in the order they were added, which decides which ones are shown and stored once
// the limits cut the list. Two issues are the same only when title, message and status all match,
// so one title may appear with different messages.
class Issues {
public:
    void add(const Json& title, const Json& message, const Json& status) {
        // Cleaned and cut before the comparison, so texts that differ only beyond their limit
        // count as duplicates.
        Issue issue{clean(title, MAX_TITLE_CHARACTERS), clean(message, MAX_ISSUE_FIELD_CHARACTERS),
                    clean(status, MAX_STATUS_CHARACTERS)};
        if (issue.title.empty()) issue.title = UNNAMED_ISSUE;
        if (issue.message.empty()) issue.message = UNEXPLAINED_ISSUE;
        if (issue.status.empty()) issue.status = "failed";
        const auto same = [&](const Issue& i) {
            return std::tie(i.title, i.message, i.status) == std::tie(issue.title, issue.message, issue.status);
        };
        if (std::none_of(list_.begin(), list_.end(), same)) list_.push_back(std::move(issue));
    }
    // Compares with titles as stored, so the argument must already be cleaned with
    // MAX_TITLE_CHARACTERS.
    bool has_title(const std::string& title) const {
        return std::any_of(list_.begin(), list_.end(), [&](const Issue& i) { return i.title == title; });
    }
    const std::vector<Issue>& list() const { return list_; }

private:
    std::vector<Issue> list_;
};

// A member of a row, or null when the row is not an object or lacks it.
Json member(const Json& row, const char* name) {
    if (!row.is_object()) return Json();
    const auto it = row.find(name);
    return it == row.end() ? Json() : *it;
}

// Decides whether a member counts as set. Null, false, zero and an empty array or object do not,
// so a "power" of {} yields no pending entry.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value != 0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// Without issues the text is the closing sentence alone, with no heading or footer. Otherwise the
// remainder line counts the whole list: if SHOWN_ISSUES were 5, seven issues would give five
// bullets and "Mais 2".
std::string message_of(const std::vector<Issue>& issues) {
    if (issues.empty()) return CLOSING_MESSAGE;
    std::string out = std::string(REVIEW_HEADING) + "\n";
    for (std::size_t i = 0; i < issues.size() && i < SHOWN_ISSUES; ++i) {
        out += "\n• " + issues[i].title + ": " + text::cut_characters(issues[i].message, SHOWN_MESSAGE_CHARACTERS);
    }
    if (issues.size() > SHOWN_ISSUES) {
        out += "\nMais " + std::to_string(issues.size() - SHOWN_ISSUES) + " item(ns) no relatório da última saída.";
    }
    out += "\n\n";
    out += REVIEW_FOOTER;
    return out;
}

bool bounded_text(const Json& value, std::size_t limit) {
    // The type test must come first, because get_ref throws on a value that is not a string. The
    // limit is inclusive and counts characters, not bytes.
    return value.is_string() && text::characters(value.get_ref<const std::string&>()) <= limit;
}

bool valid_issue(const Json& issue) {
    // Exactly three members, together with the three lookups below, rules out any extra member.
    if (!issue.is_object() || issue.size() != 3) return false;
    for (const char* name : {"title", "status", "message"}) {
        const auto it = issue.find(name);
        if (it == issue.end() || !bounded_text(*it, MAX_ISSUE_FIELD_CHARACTERS)) return false;
    }
    return true;
}

// Each lookup is tested against end() before it is dereferenced, so a missing member refuses the
// document. An empty issue list is valid. issue_count is not checked, so a reader cannot rely on
// it being there.
bool valid_report(const Json& doc) {
    if (!doc.is_object()) return false;
    const auto schema = doc.find("schema");
    if (schema == doc.end() || !jsonutil::is_whole(*schema) || *schema != 1) return false;
    const auto unresolved = doc.find("unresolved");
    if (unresolved == doc.end() || !unresolved->is_boolean()) return false;
    const auto at = doc.find("at");
    if (at == doc.end() || !at->is_string()) return false;
    const auto message = doc.find("message");
    if (message == doc.end() || !bounded_text(*message, MAX_MESSAGE_CHARACTERS)) return false;
    const auto issues = doc.find("issues");
    if (issues == doc.end() || !issues->is_array() || issues->size() > MAX_STORED_ISSUES) return false;
    return std::all_of(issues->begin(), issues->end(), valid_issue);
}

}  // namespace

// A missing or non-text status equals neither word, so such a row counts as not succeeded.
bool succeeded(const Json& status) { return status == "done" || status == "already"; }

// Null and false become empty text, which lets callers put in their fallback; other values that
// are not strings become compact JSON, so 0 gives "0" and true gives "true".
std::string clean(const Json& value, std::size_t limit) {
    std::string raw;
    if (value.is_string()) {
        raw = value.get<std::string>();
    } else if (!value.is_null() && !(value.is_boolean() && !value.get<bool>())) {
        // The replace handler substitutes invalid UTF-8 where the default one would throw.
        raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    raw.erase(std::remove(raw.begin(), raw.end(), '\0'), raw.end());
    // Whitespace is collapsed before the cut, so the limit applies to the text that remains.
    return text::cut_characters(text::collapse_whitespace(raw), limit);
}

// The order of the sources matters: result rows come first because they carry their own message,
// and a pending backup with the same title is then left out. A failed row "X" and a pending
// setting "X" give one issue.
Json build_report(const Json& results, const std::optional<Json>& snapshot, bool uncertain, bool unresolved,
                  const std::string& at) {
    Issues issues;
    if (results.is_array()) {
        for (const Json& row : results) {
            if (!succeeded(member(row, "status"))) {
                issues.add(member(row, "title"), member(row, "message"), member(row, "status"));
            }
        }
    }
    if (snapshot) {
        std::vector<Json> pending;
        // The power entry is made into a row of its own, so the loop below treats it like a
        // setting.
        if (truthy(member(*snapshot, "power"))) pending.push_back(Json{{"title", POWER_TITLE}});
        const Json settings = member(*snapshot, "settings");
        if (settings.is_array()) pending.insert(pending.end(), settings.begin(), settings.end());
        for (const Json& row : pending) {
            // Cut to the same limit as in add, so that has_title compares like with like. Rows
            // with neither title nor name share one fallback title and end up as a single issue.
            std::string title = clean(member(row, "title"), MAX_TITLE_CHARACTERS);
            if (title.empty()) title = clean(member(row, "name"), MAX_TITLE_CHARACTERS);
            if (title.empty()) title = UNNAMED_PENDING;
            if (!issues.has_title(title)) issues.add(title, PENDING_MESSAGE, "failed");
        }
    }
    // A missing snapshot is reported like uncertain records, since the pending backups could not
    // be listed.
    if (uncertain || !snapshot) issues.add(UNCERTAIN_TITLE, UNCERTAIN_MESSAGE, "failed");
    // Must stay last: it adds a general entry only when no other source has explained the
    // unresolved state.
    if (unresolved && issues.list().empty()) issues.add(UNRESOLVED_TITLE, UNRESOLVED_MESSAGE, "failed");

    const auto& list = issues.list();
    Json stored = Json::array();
    for (std::size_t i = 0; i < list.size() && i < MAX_STORED_ISSUES; ++i) {
        stored.push_back({{"title", list[i].title}, {"message", list[i].message}, {"status", list[i].status}});
    }
    // "unresolved" follows from the list, not from the parameter, so a failed row or uncertain
    // records alone make it true.
    return Json{{"schema", 1},          {"at", at},         {"unresolved", !list.empty()},
                {"issue_count", list.size()}, {"issues", stored}, {"message", message_of(list)}};
}

void save_report(platform::Platform& platform, const std::string& path, const Json& report) {
    storage::atomic_write_json(platform, path, report);
}

// A failed read, a document that valid_report refuses and any exception all give nothing, so the
// caller cannot tell them apart. The null default would be refused too, as it is not an object.
std::optional<Json> read_report(platform::Platform& platform, const std::string& path) {
    try {
        Json doc = storage::read_json_strict(platform, path, Json(), MAX_REPORT_BYTES);
        if (!valid_report(doc)) return std::nullopt;
        return doc;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velqora::services::exit_restore_report
