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

// The answers to the consent of a shell command.
enum class Consent { yes, no, edit };

// What a command's consent accepts besides the answers of get_user_decision.
struct ConsentAnswers {
    // "y" alone doesn't consent: it prints full_yes_required and asks again; "yes" does.
    bool full_yes = false;
    // "e" asks to edit the command (only where a line can be edited: otherwise it is invalid
    // input like any other word).
    bool edit = false;
};

// Printed when "y" alone answers a question that wants "yes" in full.
inline constexpr const char* full_yes_required =
    "This command is dangerous: type 'yes' in full to run it.";

// get_user_decision for a shell command, with `answers` deciding what "y" and "e" do. Throws
// InputEndedError when standard input ends.
Consent get_command_consent(Terminal& terminal, std::string_view prompt, ConsentAnswers answers);

// When nobody can be asked (standard input held an attachment and there is no terminal to ask
// instead), prints why and returns the plugin result that tells the service its step was
// declined; nullopt when the terminal can ask.
std::optional<Json> consent_unavailable(Terminal& terminal);

}  // namespace tarvok
