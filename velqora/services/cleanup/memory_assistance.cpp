/*
 * Reviews which of the user's programs hold memory and asks a chosen one to close its windows.
 * scan turns windows and processes into one row per executable and gives closable rows a token;
 * request_close takes that token, checks the process and its windows again, and only then posts
 * the requests. The two share offers_, which each scan rebuilds, and close_requests_, which keeps
 * a program just asked from being offered again. A token thus ends with the next scan, with its
 * age limit or with a successful request.
 */
#include "velqora/services/cleanup/memory_assistance.hpp"

#include <algorithm>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/top_windows.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/game_session/live_safety.hpp"

namespace velqora::services::memory_assistance {

namespace {

constexpr const char* ENUMERATION_FAILED = "Não foi possível conferir as janelas.";
constexpr const char* POST_REFUSED = "O Windows não autorizou o pedido de fechamento.";
constexpr const char* USAGE_NOTE =
    "O total inclui Windows, drivers e outros processos. A lista mostra apenas apps desta conta; valores de processos "
    "podem incluir memória compartilhada.";
constexpr const char* LOW_MEMORY = "Há pouca RAM disponível. Revise os programas abertos e salve seu trabalho.";
constexpr const char* BUSY_MEMORY = "A RAM está bastante ocupada. Fechar um app que você não usa pode ajudar.";
constexpr const char* READ_DONE = "Leitura atualizada.";
constexpr const char* CLOSE_CONSENT = "Salve seu trabalho e confirme o pedido de fechamento.";
constexpr const char* OFFER_EXPIRED = "A análise expirou. Analise a memória novamente.";
constexpr const char* CAPTURE_PROTECTED = "Programa de captura protegido. Nenhum pedido de fechamento foi enviado.";
constexpr const char* PROGRAM_CHANGED = "O programa mudou. Analise novamente.";
constexpr const char* PROGRAM_GONE = "O programa já fechou ou mudou. Analise novamente.";
constexpr const char* CLOSE_UNCONFIRMED = "Fechamento não confirmado. Você pode fechar o programa pelo Windows.";
constexpr const char* CLOSE_REQUESTED =
    "Pedido enviado. Se o app continuar aberto, confirme o fechamento nele. Não será oferecido de novo por 2 minutos; "
    "isso não confirma que sua RAM foi liberada.";

bool is_protected(std::string_view name) { return PROTECTED.contains(text::fold_case(name)); }

// A pid alone can be reused by Windows, so the creation time, name and path go with it; if one of
// these is missing there is no identity. The user may be empty here, and scan drops such a process
// later.
std::optional<Identity> identity_of(platform::Platform& platform, std::uint32_t pid) {
    const auto facts = process_identity(platform, pid);
    if (!facts || facts->created <= 0.0 || facts->exe.empty() || facts->name.empty()) return std::nullopt;
    return Identity{facts->created, facts->name, facts->exe, facts->user};
}

bool same_user(std::string_view a, std::string_view b) { return text::fold_case(a) == text::fold_case(b); }

}  // namespace

// Repeats the walk until a pass adds nothing, because a child may be listed before its parent.
// With own pid 10 and the entries 30 (parent 20) and 20 (parent 10), the first pass adds 20, the
// second adds 30 and the third ends the loop.
std::set<std::uint32_t> own_process_tree(platform::Platform& platform) {
    const std::uint32_t own = platform.processes().own_pid();
    std::set<std::uint32_t> tree{own};
    try {
        const auto listed = platform.metrics().processes(4096);
        bool grew = true;
        while (grew) {
            grew = false;
            for (const auto& entry : listed.entries) {
                if (entry.pid != entry.parent_pid && tree.contains(entry.parent_pid) && tree.insert(entry.pid).second) {
                    grew = true;
                }
            }
        }
    } catch (const std::exception&) {
        // A failed listing still leaves out the program's own process.
        return {own};
    }
    return tree;
}

namespace {

struct Row {
    Json id;  // the token, or null
    std::string name;
    std::uint64_t rss = 0;
    bool closable = false;
    std::size_t process_count = 1;
    // The case-folded executable path by which scan groups rows; to_json leaves it out of the
    // report.
    std::string key;

    Json to_json() const {
        return Json{{"id", id}, {"name", name}, {"rss", rss}, {"closable", closable}, {"process_count", process_count}};
    }
};

// Sorting largest first before the cut keeps the biggest users of memory; the stable sort leaves
// equal sizes in the order they came.
void sort_and_keep(std::vector<Row>& rows, std::size_t keep) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rss > b.rss; });
    if (rows.size() > keep) rows.resize(keep);
}

}  // namespace

bool WindowsApplications::available() { return platform_.top_windows().available(); }

std::vector<std::pair<std::uint64_t, std::uint32_t>> WindowsApplications::windows() {
    std::vector<platform::TopWindow> listed;
    try {
        listed = platform_.top_windows().list();
    } catch (const platform::TopWindowsError&) {
        // Raised instead of returning an empty list, which would read as no program having a
        // window.
        throw WindowsUnconfirmed(ENUMERATION_FAILED);
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    for (const auto& w : listed) {
        if (w.title.empty() && !options_.include_untitled) continue;
        // A hidden window is a review app's tray window (or a game's, when taken), or nothing to
        // list; a process whose name cannot be read only loses its hidden windows.
        if (!w.visible && !hidden_taken(w.pid, false)) continue;
        out.emplace_back(w.handle, w.pid);
    }
    return out;
}

// Listing and closing differ for hidden windows. Those of GAMING_REVIEW programs are taken for the
// list but never for closing, while those of GAME_BACKGROUND programs are taken for both once
// include_game_background is set.
bool WindowsApplications::hidden_taken(std::uint32_t pid, bool for_close) {
    if (for_close && !options_.include_game_background) return false;
    const auto facts = process_identity(platform_, pid);
    if (!facts) return false;
    const std::string name = text::fold_ascii(facts->name);
    if (options_.include_game_background && GAME_BACKGROUND.contains(name)) return true;
    return !for_close && GAMING_REVIEW.contains(name);
}

// Reads the window afresh. An untitled window is refused even when include_untitled lets windows()
// list it.
bool WindowsApplications::can_close(std::uint64_t window) {
    const auto w = platform_.top_windows().window(window);
    if (!w || w->title.empty()) return false;
    return w->visible || hidden_taken(w->pid, true);
}

std::string WindowsApplications::title(std::uint64_t window) {
    const auto w = platform_.top_windows().window(window);
    return w ? text::cut_characters(w->title, TITLE_CHARACTERS) : std::string();
}

// Handles can be reused, so the owner is compared again right before the post. Posting only asks;
// the program may still show a prompt or stay open.
void WindowsApplications::close(std::uint64_t window, std::uint32_t pid) {
    auto& top = platform_.top_windows();
    const auto w = top.window(window);
    if (!w || w->pid != pid || w->title.empty()) throw RefusalError(std::string(WINDOW_CHANGED));
    if (!top.post_close(window)) throw WindowsUnconfirmed(POST_REFUSED);
}

// The pointer leads into offers_, so it must not be kept across a scan or a successful
// request_close.
const Offer* MemoryAssistance::offer(std::string_view token) const {
    const auto it = offers_.find(token);
    return it == offers_.end() ? nullptr : &it->second;
}

// `allowed_names` must hold case-folded names, since the folded process name is looked up in it;
// without a set no name is filtered.
Json MemoryAssistance::scan(const std::optional<std::set<std::string>>& allowed_names) {
    // Cleared before anything that can throw, so tokens of an earlier scan are dead even when this
    // one fails.
    offers_.clear();
    const auto memory = platform_.metrics().memory();
    const std::set<std::uint32_t> excluded = own_process_tree(platform_);
    const std::string own_user = own_identity(platform_).user;
    const double now = platform_.clock().monotonic();

    std::erase_if(close_requests_, [&](const auto& request) { return now - request.second >= CLOSE_REMEMBERED_SECONDS; });

    // The windows each process may be asked to close, and the order the processes came in.
    std::vector<std::uint32_t> candidates;
    std::map<std::uint32_t, std::vector<std::uint64_t>> windows;
    for (const auto& [window, pid] : windows_.windows()) {
        // Skipped before the map is touched: a process with no closable window gets no entry and
        // can still come in through the process walk, listed without a token.
        if (!windows_.can_close(window)) continue;
        auto& list = windows[pid];
        // Only the first window adds the pid, so a process with several windows is reviewed once.
        if (list.empty()) candidates.push_back(pid);
        list.push_back(window);
    }
    // Apps without a window are listed too, so that the user sees what keeps running in the tray.
    try {
        const auto listed = platform_.metrics().processes(PROCESS_WALK);
        for (const auto& entry : listed.entries) {
            // Measured from the start of the scan, so reading the windows uses up part of the
            // time. Stopping keeps what was gathered so far.
            if (platform_.clock().monotonic() - now > PROCESS_WALK_SECONDS) break;
            if (windows.contains(entry.pid) || is_protected(entry.name)) continue;
            if (std::find(candidates.begin(), candidates.end(), entry.pid) == candidates.end()) {
                candidates.push_back(entry.pid);
            }
        }
    } catch (const platform::MetricsError&) {
        // The windowed apps are still reviewed.
    }

    const auto lineage = live_safety::system_lineage(platform_);
    std::vector<Row> rows;
    std::set<std::pair<std::uint32_t, Identity>> still_alive;
    for (const std::uint32_t pid : candidates) {
        if (excluded.contains(pid)) continue;
        const auto identity = identity_of(platform_, pid);
        if (!identity) continue;
        if (allowed_names && !allowed_names->contains(text::fold_case(identity->name))) continue;
        // An unknown owner on either side is treated as another account; if the own user cannot be
        // read, no program is listed.
        if (own_user.empty() || identity->user.empty() || !same_user(identity->user, own_user)) continue;
        if (is_protected(identity->name) || live_safety::is_capture_process(lineage, pid)) continue;
        const auto counters = platform_.metrics().process_counters(pid);
        if (counters.status != platform::ProcessRead::ok) continue;

        std::vector<std::uint64_t> own_windows;
        if (const auto it = windows.find(pid); it != windows.end()) own_windows = it->second;
        // The identity is part of the key, so a new process that got the same pid is not held back
        // by the old request.
        const auto request = std::make_pair(pid, *identity);
        if (close_requests_.contains(request)) {
            // Asked to close a moment ago: not offered again while that request is remembered.
            still_alive.insert(request);
            // Without windows the row gets no token below, but its memory still shows.
            own_windows.clear();
        }
        Row row;
        row.name = identity->name;
        row.rss = counters.rss;
        row.key = text::fold_case(identity->exe);
        if (!own_windows.empty()) {
            const std::string token = platform_.random().token(TOKEN_BYTES);
            // The offer is dated from the start of the scan, so the scan's own duration counts
            // towards its age.
            offers_[token] = Offer{pid, *identity, std::move(own_windows), now};
            row.id = token;
            row.closable = true;
        }
        rows.push_back(std::move(row));
    }
    // Requests whose process was not met above are forgotten, which lets close_review_pending turn
    // false once none is left.
    std::erase_if(close_requests_, [&](const auto& request) { return !still_alive.contains(request.first); });

    // One row per executable: the memory of all its processes, offered through its first
    // closable process.
    std::vector<Row> groups;
    // Three processes of one executable with 300, 200 and 100 MB, of which only the second is
    // closable, become one row of 600 MB with a count of 3 and the second one's token.
    for (auto& row : rows) {
        const auto group = std::find_if(groups.begin(), groups.end(), [&](const Row& g) { return g.key == row.key; });
        if (group == groups.end()) {
            groups.push_back(std::move(row));
            continue;
        }
        group->rss += row.rss;
        ++group->process_count;
        if (row.closable && !group->closable) {
            group->id = row.id;
            group->name = row.name;
            group->closable = true;
        }
    }
    std::vector<Row> programs;
    std::vector<Row> others;
    for (auto& g : groups) (g.closable ? programs : others).push_back(std::move(g));
    sort_and_keep(programs, LISTED_PROGRAMS);
    sort_and_keep(others, LISTED_PROGRAMS);
    std::set<std::string> kept;
    for (const auto& p : programs) kept.insert(p.id.get<std::string>());
    // Drops the tokens of further closable processes in a group and of programs cut from the list,
    // so that only a token shown in the report can be used.
    std::erase_if(offers_, [&](const auto& o) { return !kept.contains(o.first); });

    const std::uint64_t total = memory ? memory->total : 0;
    // The bound keeps the unsigned `total - available` below from wrapping to a huge number when
    // more is reported available than exists.
    const std::uint64_t available = memory ? std::min(memory->available, memory->total) : 0;
    const double percent = memory ? memory->percent : 0.0;
    // A load of 85 percent gets the busy sentence; exactly 90 already gets the low-memory one.
    Json report{
        {"total", total},
        {"available", available},
        {"used", total - available},
        {"percent", percent},
        {"message", percent >= 90 ? LOW_MEMORY : percent >= 80 ? BUSY_MEMORY : READ_DONE},
        {"programs", Json::array()},
        {"other_programs", Json::array()},
        {"usage_note", USAGE_NOTE},
        {"close_review_pending", !close_requests_.empty()},
        {"close_available", windows_.available()},
    };
    for (const auto& p : programs) report["programs"].push_back(p.to_json());
    for (const auto& o : others) report["other_programs"].push_back(o.to_json());
    return report;
}

// All checks run before the first request is posted, so a refusal by any of them leaves the
// program untouched.
Json MemoryAssistance::request_close(const Json& token, const Json& consent) {
    if (!jsonutil::is_exactly_true(consent)) throw RefusalError(CLOSE_CONSENT);
    const double now = platform_.clock().monotonic();
    const auto it = token.is_string() ? offers_.find(token.get_ref<const std::string&>()) : offers_.end();
    // An offer exactly OFFER_SECONDS old still holds; one dated after the present reading is
    // refused like an expired one.
    if (it == offers_.end() || now - it->second.at > OFFER_SECONDS || now < it->second.at) {
        throw RefusalError(OFFER_EXPIRED);
    }
    // A copy, because the entry is erased below while the pid and identity are still needed to
    // record the request.
    const Offer offer = it->second;
    try {
        const auto identity = identity_of(platform_, offer.pid);
        if (!identity) throw RefusalError(CLOSE_UNCONFIRMED);
        // Tested before the identity comparison, so a protected program gets its own sentence even
        // if it also changed.
        if (is_protected(identity->name) ||
            live_safety::is_capture_process(live_safety::system_lineage(platform_), offer.pid)) {
            throw RefusalError(CAPTURE_PROTECTED);
        }
        if (!(*identity == offer.identity)) throw RefusalError(PROGRAM_CHANGED);
        // The stored handles are matched against a fresh list by both window and pid. If an offer
        // held windows 5 and 6 and 6 is gone, only 5 is asked; if none is left, the request is
        // refused.
        const auto fresh = windows_.windows();
        std::vector<std::uint64_t> kept;
        for (const std::uint64_t window : offer.windows) {
            const bool still_its = std::any_of(fresh.begin(), fresh.end(), [&](const auto& w) {
                return w.first == window && w.second == offer.pid;
            });
            if (still_its) kept.push_back(window);
        }
        if (kept.empty()) throw RefusalError(PROGRAM_GONE);
        for (const std::uint64_t window : kept) windows_.close(window, offer.pid);
    } catch (const UserError&) {
        throw;
    } catch (const std::exception&) {
        throw RefusalError(CLOSE_UNCONFIRMED);
    }
    offers_.erase(it);
    // Reached only after every kept window was asked; the next scan reads this time to hold the
    // program back.
    close_requests_[{offer.pid, offer.identity}] = now;
    return Json{{"requested", true}, {"message", CLOSE_REQUESTED}};
}

}  // namespace velqora::services::memory_assistance
