/*
 * Builds the page script as one comma expression, so the answer is true whatever the dispatch
 * returns.
 */
#include "velqora/bridge/exit_texts.hpp"

#include "velqora/bridge/window_event.hpp"

namespace velqora::exit_texts {

std::string exit_request_script(const Json& payload) {
    return std::string("(window.") + PAGE_READY_FLAG + " ? (" + window_event::statement(EXIT_EVENT, payload) +
           ", true) : false)";
}

}  // namespace velqora::exit_texts
