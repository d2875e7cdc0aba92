/*
 * Narrows a memory assistant's review of running programs to the browsers and sync clients of
 * APPS, and later passes the user's choice back to the same assistant as close requests. The ids
 * handed out by a scan are the assistant's own offers, and closing looks them up there again, so
 * an id counts only while the assistant still holds it. Nothing else is remembered between the two
 * calls.
 */
#include "velqora/services/tuning/network_assistance.hpp"

#include <set>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"

namespace velqora::services::network_assistance {

namespace {

constexpr const char* SCAN_MESSAGE =
    "O consumo de rede por app não foi medido. Salve seu trabalho: fechar navegadores interrompe abas e downloads; "
    "sincronizadores podem continuar na bandeja.";
constexpr const char* CLOSE_MESSAGE =
    "Pedidos enviados. Confirme no aplicativo se necessário; depois repita a análise de rede. Apps na bandeja podem "
    "continuar conectados.";
constexpr const char* BAD_SELECTION = "Selecione os apps e autorize o fechamento normal.";
constexpr const char* LIST_CHANGED = "A lista mudou. Revise os apps novamente.";

// Folding lets "Chrome.exe" match the key "chrome.exe"; null means the program is not in the
// table.
const std::string_view* title_of(std::string_view name) { return APPS.find(text::fold_case(name)); }

}  // namespace

NetworkAssistance::NetworkAssistance(platform::Platform& platform,
                                     std::unique_ptr<memory_assistance::MemoryAssistance> memory)
    : memory_(memory ? std::move(memory) : std::make_unique<memory_assistance::MemoryAssistance>(platform)) {}

Json NetworkAssistance::scan() {
    std::set<std::string> names;
    for (const auto& [name, title] : APPS) names.emplace(name);
    const Json report = memory_->scan(names);
    Json programs = Json::array();
    for (const char* list : {"programs", "other_programs"}) {
        for (const auto& row : report[list]) {
            const std::string name = row.value("name", "");
            const auto* title = title_of(name);
            if (!title) continue;
            const Json& id = row.contains("id") ? row["id"] : Json();
            // A row without a string id is still shown, but never as closable, because there would
            // be no offer to send back.
            programs.push_back(Json{{"id", id},
                                    {"name", name},
                                    {"title", *title},
                                    {"closable", id.is_string() && jsonutil::is_exactly_true(row.value("closable", Json()))}});
        }
    }
    return Json{{"programs", std::move(programs)}, {"message", SCAN_MESSAGE}};
}

Json NetworkAssistance::close(const Json& offers, const Json& consent) {
    if (!jsonutil::is_exactly_true(consent) || !offers.is_array() || offers.empty() || offers.size() > MAX_CLOSE_OFFERS) {
        throw RefusalError(BAD_SELECTION);
    }
    std::set<std::string> seen;
    // Proves every entry is a string before the next loop takes string references; a repeated id
    // fails at the insert.
    for (const auto& offer : offers) {
        if (!offer.is_string() || !seen.insert(offer.get<std::string>()).second) throw RefusalError(BAD_SELECTION);
    }
    std::vector<std::string> titles;
    // Resolves all offers before the first request, so one stale id stops the whole batch, and
    // keeps titles[i] in step with offers[i].
    for (const auto& offer : offers) {
        const auto* current = memory_->offer(offer.get_ref<const std::string&>());
        const auto* title = current ? title_of(current->identity.name) : nullptr;
        if (!title) throw RefusalError(LIST_CHANGED);
        titles.emplace_back(*title);
    }
    Json results = Json::array();
    for (std::size_t i = 0; i < offers.size(); ++i) {
        // From here a refusal costs only its own row: if the second of three is refused, the
        // results read requested, failed, requested. Exceptions other than UserError still leave
        // the method.
        try {
            const Json done = memory_->request_close(offers[i], true);
            results.push_back(Json{{"title", titles[i]}, {"status", "requested"}, {"message", done.value("message", "")}});
        } catch (const UserError& refused) {
            results.push_back(Json{{"title", titles[i]}, {"status", "failed"}, {"message", refused.what()}});
        }
    }
    return Json{{"results", std::move(results)}, {"message", CLOSE_MESSAGE}};
}

}  // namespace velqora::services::network_assistance
