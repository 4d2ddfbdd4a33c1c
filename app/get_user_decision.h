#pragma once
// The consent prompt every plugin asks before it acts.

#include <optional>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

class Terminal;

// Writes `prompt` (no line end) and reads a line until it is "y", "yes", "n" or "no" in any
// case; anything else prints "Invalid input. Please enter 'y' or 'n'." and asks again. What was
// typed on a terminal before each prompt is discarded first (Terminal::discard_typed_ahead).
// Returns true for yes. Throws InputEndedError when standard input ends.
bool get_user_decision(Terminal& terminal,
                       std::string_view prompt = "Do you want to proceed? [y/n]: ");

// When nobody can be asked (standard input held an attachment and there is no terminal to ask
// instead), prints why and returns the plugin result that tells the service its step was
// declined; nullopt when the terminal can ask.
std::optional<Json> consent_unavailable(Terminal& terminal);

}  // namespace tarvok
