#pragma once
// The consent prompt every plugin asks before it acts.

#include <string_view>

namespace tarvok {

class Terminal;

// Writes `prompt` (no line end) and reads a line until it is "y", "yes", "n" or "no" in any
// case; anything else prints "Invalid input. Please enter 'y' or 'n'." and asks again.
// Returns true for yes. Throws InputEndedError when standard input ends.
bool get_user_decision(Terminal& terminal,
                       std::string_view prompt = "Do you want to proceed? [y/n]: ");

}  // namespace tarvok
