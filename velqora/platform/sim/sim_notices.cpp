// The simulated machine's notices. Every box shown is recorded in the state's list "notices"
// ({"caption", "text", "flags", "answer"}); the state's "notice_answer" says which button the
// user presses: "yes", "no" or "none" (the box closes without an answer, as when MessageBoxW
// fails). Unset, nobody answers ("none"). An OK box is answered "ok" unless the answer is "none".
#include <string>

#include "velqora/platform/notices.hpp"
#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"

namespace velqora::platform::sim {

namespace {

constexpr std::size_t MAX_RECORDED = 200;
constexpr std::uint32_t BUTTONS_MASK = 0x0F;
constexpr std::uint32_t YES_NO = 4;

const char* answer_name(NoticeAnswer answer) {
    switch (answer) {
        case NoticeAnswer::ok: return "ok";
        case NoticeAnswer::yes: return "yes";
        case NoticeAnswer::no: return "no";
        case NoticeAnswer::none: break;
    }
    return "none";
}

class SimNotices final : public Notices {
public:
    explicit SimNotices(SimPlatform& machine) : machine_(machine) {}

    bool available() override { return true; }

    NoticeAnswer show(const std::string& caption, const std::string& text, std::uint32_t flags) override {
        NoticeAnswer answer = NoticeAnswer::none;
        machine_.update_state([&](Json& state) {
            const auto it = state.find("notice_answer");
            const std::string wanted = it != state.end() && it->is_string() ? it->get<std::string>() : "none";
            if ((flags & BUTTONS_MASK) == YES_NO) {
                answer = wanted == "yes" ? NoticeAnswer::yes : wanted == "no" ? NoticeAnswer::no : NoticeAnswer::none;
            } else {
                answer = wanted == "none" ? NoticeAnswer::none : NoticeAnswer::ok;
            }
            Json& list = state["notices"];
            if (!list.is_array()) list = Json::array();
            if (list.size() >= MAX_RECORDED) list.erase(0);
            list.push_back(Json{{"caption", caption}, {"text", text}, {"flags", flags}, {"answer", answer_name(answer)}});
            return true;
        });
        return answer;
    }

private:
    SimPlatform& machine_;
};

}  // namespace

std::unique_ptr<Notices> new_sim_notices(SimPlatform& machine) { return std::make_unique<SimNotices>(machine); }

}  // namespace velqora::platform::sim
