#pragma once
// The one way an event reaches the page: a fixed statement that dispatches a `CustomEvent` on the
// page's `window`, whose name and detail are JSON literals. Nothing else is ever put into it, so
// no text of the program, the user or the machine can become script: the literals are ASCII only
// (every other character, U+2028 and U+2029 included, is a \u escape) and carry `<`, `>` and `&`
// escaped as well, so a literal stays inert even where a script's text is parsed as HTML.
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace velqora::window_event {

// "velqora-" followed by lower-case letters, digits and hyphens.
bool valid_name(std::string_view name);

// `value` as a JSON literal of the form above.
std::string literal(const Json& value);

// window.dispatchEvent(new CustomEvent(<name>, {detail: <detail>}))
// Raises std::invalid_argument for a name that is not valid_name.
std::string statement(std::string_view name, const Json& detail);

}  // namespace velqora::window_event
