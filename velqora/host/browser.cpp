/*
 * Reduces a program path to a bare lower-case name by cutting after the last slash of either kind,
 * folding ASCII case and dropping one trailing ".exe".
 */
#include "velqora/host/browser.hpp"

#include "velqora/base/text.hpp"

namespace velqora::browser {

std::string program_stem(std::string_view program) {
    const auto slash = program.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
    name = text::fold_ascii(name);
    // A name that is just ".exe" stays whole.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
    return name;
}

}  // namespace velqora::browser
