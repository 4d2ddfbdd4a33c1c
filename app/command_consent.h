#pragma once
// The consent to a shell command: the command announced with its risk (command_risk.h) and
// asked for; a dangerous one wants "yes" in full; on a terminal "e" lets the user edit the
// command first, and the edited command is assessed, announced and asked for again. What runs
// is always the command last announced.

#include <string>
#include <string_view>

#include "app/command_risk.h"

namespace tarvok {

class CommandRiskCheck;
class Terminal;
struct Colors;

// The colours of the risk line on a screen: bold red for danger, bold yellow for caution.
inline constexpr const char* danger_colour = "\x1b[1;31m";
inline constexpr const char* caution_colour = "\x1b[1;33m";
inline constexpr const char* risk_colour_off = "\x1b[0m";

// Shown before the command on the line being edited.
inline constexpr const char* command_edit_prompt = "Edit: ";

// Prints the risk line of `risk` (nothing when its level is none): in its level's colour on a
// screen unless `colors.no_color`, plain on a pipe.
void print_risk_line(Terminal& terminal, const Colors& colors, const CommandRisk& risk);

// A command as the user last saw it, and the command the service proposed.
struct ShownCommand {
    std::string proposed;  // as the service asked
    std::string command;   // as last announced: `proposed`, or what the user made of it
    CommandRisk risk;      // the risk of `command`

    // The user changed the command (to a different text).
    bool edited() const { return command != proposed; }
};

class CommandConsent {
public:
    // Everything is borrowed. `danger_by_single_letter`: "y" alone runs a dangerous command too
    // (TARVOK_CONFIRM_DANGER=y).
    CommandConsent(Terminal& terminal, const Colors& colors, CommandRiskCheck& risk,
                   bool danger_by_single_letter);

    // Announces `proposed` ("I would like to execute this command:", see announce) with its
    // risk line below it.
    ShownCommand announce(std::string proposed);

    // Asks "Ok to proceed?" for `shown` (announced). "yes" consents; "y" too unless the
    // command is a danger; "n" or "no" refuses. "e", where the terminal can edit a line, puts
    // the command on an editable line: a text accepted (not empty) is assessed, announced and
    // asked for in its turn; Ctrl+C or an empty line asks again for the command as it was.
    // Returns true for consent, with `shown` the command to run. Throws InputEndedError when
    // the input ends, at the prompt or in the edit.
    bool ask(ShownCommand& shown);

private:
    void show(ShownCommand& shown);

    Terminal& terminal_;
    const Colors& colors_;
    CommandRiskCheck& risk_;
    bool danger_by_single_letter_;
};

}  // namespace tarvok
