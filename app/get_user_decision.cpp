#include "app/get_user_decision.h"

#include <string>

#include "lib/error.h"
#include "lib/terminal.h"

namespace tarvok {
namespace {

// Lower case as the answers are judged; only ASCII letters can make "y", "yes", "n" or "no".
std::string to_lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::optional<Json> consent_unavailable(Terminal& terminal) {
    if (terminal.can_read()) return std::nullopt;
    terminal.print(
        "Declined: there is no terminal to ask for your consent (standard input held the "
        "attachment).");
    return Json{{"error",
                 "Declined: the user could not be asked for consent (no terminal), so nothing "
                 "was done."}};
}

bool get_user_decision(Terminal& terminal, std::string_view prompt) {
    return get_command_consent(terminal, prompt, ConsentAnswers{}) == Consent::yes;
}

Consent get_command_consent(Terminal& terminal, std::string_view prompt, ConsentAnswers answers) {
    for (;;) {
        // Only a key pressed once the question is on the screen answers it, not one typed
        // ahead (while the service's text, which can mimic our prompts, was showing).
        terminal.discard_typed_ahead();
        terminal.write(prompt);
        std::string line;
        if (!terminal.read_line(line)) throw InputEndedError();
        std::string answer = to_lower_ascii(std::move(line));
        if (answer == "yes") return Consent::yes;
        if (answer == "y") {
            if (!answers.full_yes) return Consent::yes;
            terminal.print(full_yes_required);
            continue;
        }
        if (answer == "no" || answer == "n") return Consent::no;
        if (answer == "e" && answers.edit) return Consent::edit;
        terminal.print("Invalid input. Please enter 'y' or 'n'.");
    }
}

}  // namespace tarvok
