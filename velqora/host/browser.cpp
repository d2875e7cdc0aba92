#include "velqora/host/browser.hpp"

#include <cctype>

namespace velqora::browser {

std::string program_stem(std::string_view program) {
    const auto slash = program.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
    return name;
}

}  // namespace velqora::browser
