// The simulated machine's open-file dialog. What the user picks is scripted in the state's
// "file_dialog_answers", a list taken from the front one dialog at a time: a list of Windows
// paths (one, or several for a dialog that allows several) or null (the user cancels). With no
// answer left the user cancels. Every dialog shown is recorded in the state's list
// "file_dialogs" ({"filter", "patterns", "multiple", "folder", "answer"}). The paths are handed over as
// written, as Windows hands over what the user typed: the caller checks them.
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/sim/facilities.hpp"

namespace velqora::platform::sim {

namespace {

constexpr std::size_t MAX_RECORDED = 200;

class SimFileDialogs final : public FileDialogs {
public:
    explicit SimFileDialogs(SimPlatform& machine) : machine_(machine) {}

    bool available() override { return true; }

    std::vector<std::string> open_files(const OpenFileRequest& request) override {
        std::vector<std::string> chosen;
        bool malformed = false;
        machine_.update_state([&](Json& state) {
            Json answer;  // cancelled
            if (auto it = state.find("file_dialog_answers"); it != state.end() && it->is_array() && !it->empty()) {
                answer = (*it)[0];
                it->erase(0);
            }
            if (answer.is_array()) {
                for (const Json& p : answer) {
                    if (!p.is_string()) malformed = true;
                    else chosen.push_back(p.get<std::string>());
                }
            } else if (!answer.is_null()) {
                malformed = true;
            }
            Json& list = state["file_dialogs"];
            if (!list.is_array()) list = Json::array();
            if (list.size() >= MAX_RECORDED) list.erase(0);
            list.push_back(Json{{"filter", request.filter_label},
                                {"patterns", request.patterns},
                                {"multiple", request.multiple},
                                {"folder", request.folder},
                                {"answer", answer}});
            return true;
        });
        if (malformed) throw std::runtime_error("a scripted dialog answer is a list of paths or null");
        return chosen;
    }

private:
    SimPlatform& machine_;
};

}  // namespace

std::unique_ptr<FileDialogs> new_sim_file_dialogs(SimPlatform& machine) {
    return std::make_unique<SimFileDialogs>(machine);
}

}  // namespace velqora::platform::sim
