/*
 * Shows a proposed shell command with its risk and repeats the consent question until it gets a
 * yes, a no or the end of the input. The first announcement and each accepted edit both go through
 * show, which sets the risk from the current command, so the text, the risk line and the kind of
 * yes that is wanted stay in step. The caller hands ask the ShownCommand it got from announce and
 * afterwards reads the command to run from it.
 */
#include "app/command_consent.h"

#include "app/announcement.h"
#include "app/colors.h"
#include "app/command_risk_check.h"
#include "app/get_user_decision.h"
#include "lib/error.h"
#include "lib/line_editor.h"
#include "lib/terminal.h"

namespace tarvok {

void print_risk_line(Terminal& terminal, const Colors& colors, const CommandRisk& risk) {
    if (risk.level == RiskLevel::none) return;
    if (!terminal.is_terminal() || colors.no_color) {
        terminal.print(risk.line);
        return;
    }
    std::string line = risk.level == RiskLevel::danger ? danger_colour : caution_colour;
    line += risk.line;
    line += risk_colour_off;
    terminal.print(line);
}

CommandConsent::CommandConsent(Terminal& terminal, const Colors& colors, CommandRiskCheck& risk,
                               bool danger_by_single_letter)
    : terminal_(terminal),
      colors_(colors),
      risk_(risk),
      danger_by_single_letter_(danger_by_single_letter) {}

ShownCommand CommandConsent::announce(std::string proposed) {
    ShownCommand shown;
    // Copied before the next line moves the parameter away; until an edit both fields are equal
    // and edited() is false.
    shown.command = proposed;
    shown.proposed = std::move(proposed);
    show(shown);
    return shown;
}

void CommandConsent::show(ShownCommand& shown) {
    // Assessed first: the rules files' problems are told before the command is shown.
    shown.risk = risk_.assess(shown.command);
    tarvok::announce(terminal_, colors_, "execute this command", shown.command);
    print_risk_line(terminal_, colors_, shown.risk);
}

bool CommandConsent::ask(ShownCommand& shown) {
    for (;;) {
        // Built anew on each round, because an edit can change the level and with it whether "yes"
        // in full is needed.
        const ConsentAnswers answers{
            .full_yes = shown.risk.level == RiskLevel::danger && !danger_by_single_letter_,
            .edit = terminal_.can_edit_line(),
        };
        switch (get_command_consent(terminal_, "Ok to proceed?", answers)) {
            case Consent::yes: return true;
            case Consent::no: return false;
            case Consent::edit: break;
        }
        LineEdit edit;
        edit.prompt = command_edit_prompt;
        edit.text = shown.command;
        // No history: what is typed here is no request, and is kept nowhere.
        const LineEditResult result = terminal_.edit_line(edit);
        if (result.end == LineEditResult::End::input_ended) throw InputEndedError();
        // Without an accepted text, shown stays untouched and the loop asks again without a new
        // announcement.
        if (auto text = edited_text(result)) {
            shown.command = std::move(*text);
            show(shown);
        }
    }
}

}  // namespace tarvok
