#pragma once
// Texts made safe to show on a terminal before the user consents to them.

#include <string>
#include <string_view>

namespace tarvok {

// `text` with every character that is not printable (see is_printable) written as an escape
// in the record notation's form (\r for the carriage return, otherwise \xhh, \uhhhh or
// \Uhhhhhhhh), except the line feed and the tab, which stay as they are. So control sequences,
// carriage returns, backspaces and bidirectional overrides can't hide or rewrite what the user is
// asked to approve. A backslash stays a single backslash; printable characters outside ASCII stay
// as they are. A lone surrogate in its three-byte form is shown as \udxxx, every byte of any other
// ill-formed sequence as \xhh.
std::string make_visible(std::string_view text);

}  // namespace tarvok
