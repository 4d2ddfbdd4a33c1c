// The consent to a shell command: its risk line, "yes" in full for a danger, and the edit.

#include "app/command_consent.h"

#include <gtest/gtest.h>

#include "app/colors.h"
#include "app/command_risk_check.h"
#include "app/get_user_decision.h"
#include "lib/error.h"
#include "support/fake_terminal.h"

namespace tarvok {
namespace {

using testing::FakeTerminal;

const std::string prompt = "Ok to proceed?";
const std::string invalid = "Invalid input. Please enter 'y' or 'n'.\n";
const std::string full_yes = std::string(full_yes_required) + "\n";

const std::string safe_command = "ls -la /srv";
const std::string caution_command = "systemctl restart nginx";
const std::string danger_command = "rm -rf /srv/data";

// The risk judged by the built-in rules alone, nothing known of the machine.
CommandRiskCheck built_in_check(Terminal& terminal) {
    return CommandRiskCheck(
        terminal, [] { return load_risk_rules(std::vector<std::string>{}); },
        [] { return RiskContext{}; });
}

// What the announcement of `command` shows on a pipe, its risk line included.
std::string announcement(const std::string& command, const std::string& risk_line = "") {
    // The terminal is a pipe here, so the risk line follows without colour, while the command
    // still stands between the request and standard markers of the fixture.
    std::string shown = "<r>I would like to execute this command:\n" + command + "<s>\n";
    if (!risk_line.empty()) shown += risk_line + "\n";
    return shown;
}

// Holds what one consent leaves behind, so that a test can look at the announcement, the rest of
// the dialogue and the final ShownCommand separately. Each call of consent() starts with a new
// terminal and overwrites these fields. If ask() throws, shown and announced belong to the new
// call, but asked is still that of the call before.
class CommandConsentTest : public ::testing::Test {
protected:
    // Announces `command` and asks, with `answers` typed; the output after the announcement
    // goes to `asked`.
    bool consent(const std::string& command, std::deque<std::string> answers,
                 bool danger_by_single_letter = false) {
        terminal = FakeTerminal(std::move(answers));
        // The assignment above replaces the whole terminal, its editor with it, so the editor has
        // to be handed over afterwards.
        terminal.editor = editor;
        CommandRiskCheck check = built_in_check(terminal);
        CommandConsent consent(terminal, colors, check, danger_by_single_letter);
        // ask() takes the ShownCommand that announce() returned and updates it in place when the
        // command is edited, which is why the tests read shown after the call.
        shown = consent.announce(command);
        announced = terminal.output;
        const bool yes = consent.ask(shown);
        // The output begins with the announcement, so cutting it at that length leaves the
        // questions, the messages and any later announcement.
        asked = terminal.output.substr(announced.size());
        return yes;
    }

    // Short markers instead of escape sequences, so that an expected text shows where each colour
    // begins.
    Colors colors{"<s>", "<r>", "<p>", "<c>"};
    FakeTerminal terminal;
    // Empty unless a test sets it, and then "e" is no valid answer. Once set, it serves each later
    // consent() of the same test until it is replaced.
    std::function<LineEditResult(const LineEdit&)> editor;
    ShownCommand shown;
    std::string announced, asked;
};

TEST_F(CommandConsentTest, TheRiskLineStandsBetweenTheCommandAndTheQuestion) {
    EXPECT_TRUE(consent(danger_command, {"yes"}));
    EXPECT_EQ(announced,
              announcement(danger_command,
                           "Danger: deletes /srv/data and everything under it (rm -rf); this "
                           "cannot be undone."));
    EXPECT_EQ(shown.risk.level, RiskLevel::danger);

    EXPECT_TRUE(consent(caution_command, {"y"}));
    EXPECT_EQ(shown.risk.level, RiskLevel::caution);
    EXPECT_EQ(announced, announcement(caution_command, shown.risk.line));
    // rfind() with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(shown.risk.line.rfind("Caution: ", 0), 0u) << shown.risk.line;

    // A command of no risk is announced as it always was.
    EXPECT_TRUE(consent(safe_command, {"y"}));
    EXPECT_EQ(announced, announcement(safe_command));
    EXPECT_EQ(asked, prompt);
}

// Runs each row at all three levels. Answers are taken in order and the rest stay unread: with "y"
// then "n", a command of no risk or caution is agreed to at "y", while a danger prints the demand
// for "yes", asks again and is declined by "n". Upper or lower case doesn't matter, but a leading
// blank does: " yes" is invalid.
TEST_F(CommandConsentTest, AnswersForEachLevel) {
    struct Expect {
        bool consent;
        std::string asked;
    };
    struct Case {
        std::deque<std::string> answers;
        bool danger_by_single_letter;
        Expect none, caution, danger;
    };
    const std::string again = prompt + invalid + prompt;
    const Case cases[] = {
        // "y" alone doesn't run a danger: it asks for "yes" in full, and a "n" then declines.
        {{"y", "n"}, false, {true, prompt}, {true, prompt}, {false, prompt + full_yes + prompt}},
        {{"Y", "yes"}, false, {true, prompt}, {true, prompt}, {true, prompt + full_yes + prompt}},
        {{"yes"}, false, {true, prompt}, {true, prompt}, {true, prompt}},
        {{"YES"}, false, {true, prompt}, {true, prompt}, {true, prompt}},
        {{"n"}, false, {false, prompt}, {false, prompt}, {false, prompt}},
        {{"no"}, false, {false, prompt}, {false, prompt}, {false, prompt}},
        // Without a line to edit on, "e" is invalid like any other word.
        {{"e", "n"}, false, {false, again}, {false, again}, {false, again}},
        {{"maybe", "yes"}, false, {true, again}, {true, again}, {true, again}},
        {{" yes", "n"}, false, {false, again}, {false, again}, {false, again}},
        // TARVOK_CONFIRM_DANGER=y: the single letter runs a danger too.
        {{"y"}, true, {true, prompt}, {true, prompt}, {true, prompt}},
        {{"yes"}, true, {true, prompt}, {true, prompt}, {true, prompt}},
        {{"n"}, true, {false, prompt}, {false, prompt}, {false, prompt}},
        {{"e", "y"}, true, {true, again}, {true, again}, {true, again}},
    };
    for (const Case& c : cases) {
        const std::pair<const std::string&, const Expect&> levels[] = {
            {safe_command, c.none}, {caution_command, c.caution}, {danger_command, c.danger}};
        for (const auto& [command, expect] : levels) {
            const std::string label = command + " / " + c.answers.front() +
                                      (c.danger_by_single_letter ? " / single letter" : "");
            EXPECT_EQ(consent(command, c.answers, c.danger_by_single_letter), expect.consent)
                << label;
            EXPECT_EQ(asked, expect.asked) << label;
            EXPECT_EQ(shown.command, command) << label;
            EXPECT_FALSE(shown.edited()) << label;
        }
    }
}

// Without answers the first question already fails. With a lone "y" the danger asks a second time,
// and that question finds the input at its end: an exception, not a quiet no.
TEST_F(CommandConsentTest, EndOfInputIsAFailureAtEveryLevel) {
    EXPECT_THROW(consent(safe_command, {}), InputEndedError);
    EXPECT_THROW(consent(danger_command, {"y"}), InputEndedError);
}

LineEditResult accepted(std::string text) {
    return {LineEditResult::End::accepted, std::move(text)};
}

// Each edited text goes through the whole round again, with a new risk, a new announcement and a
// new question.
TEST_F(CommandConsentTest, AnEditedCommandIsAssessedAnnouncedAndAskedForAgain) {
    // Safe made dangerous: the edit is judged anew, and now wants "yes".
    editor = [](const LineEdit& edit) {
        EXPECT_EQ(edit.prompt, command_edit_prompt);
        EXPECT_EQ(edit.history, nullptr) << "what is typed at a consent joins no history";
        return accepted("rm -rf /srv/data");
    };
    EXPECT_TRUE(consent(safe_command, {"E", "y", "yes"}));
    EXPECT_EQ(terminal.edits, std::vector<std::string>{safe_command});
    EXPECT_EQ(asked, prompt + "[edit Edit: " + safe_command + "]" +
                         announcement(danger_command, shown.risk.line) + prompt + full_yes +
                         prompt);
    EXPECT_EQ(shown.command, danger_command);
    EXPECT_EQ(shown.proposed, safe_command);
    EXPECT_EQ(shown.risk.level, RiskLevel::danger);
    EXPECT_TRUE(shown.edited());

    // Dangerous made safe: "y" is enough for what is shown now; an edit of the edit starts
    // from the text last shown.
    int edits = 0;
    // The first edit gives /srv/data/cache and the second /srv/data/cache/old. Both commands are
    // still rm -rf outside a temporary directory, so the "y" that follows only brings the demand
    // for "yes".
    editor = [&](const LineEdit& edit) {
        return accepted(edit.text + (++edits == 1 ? "/cache" : "/old"));
    };
    EXPECT_TRUE(consent(danger_command, {"e", "e", "y", "yes"}));
    EXPECT_EQ(terminal.edits,
              (std::vector<std::string>{danger_command, danger_command + "/cache"}));
    EXPECT_EQ(shown.command, danger_command + "/cache/old");
    EXPECT_EQ(shown.risk.level, RiskLevel::danger);
    EXPECT_EQ(asked.substr(asked.size() - prompt.size() - full_yes.size() - prompt.size()),
              prompt + full_yes + prompt);

    editor = [](const LineEdit&) { return accepted("ls /srv/data"); };
    EXPECT_TRUE(consent(danger_command, {"e", "y"}));
    EXPECT_EQ(asked, prompt + "[edit Edit: " + danger_command + "]" +
                         announcement("ls /srv/data") + prompt);
    EXPECT_EQ(shown.risk.level, RiskLevel::none);
}

// A cancelled edit, an empty text and one of blanks alone are treated alike: the question comes
// back without a new announcement, and the command proposed at first still stands.
TEST_F(CommandConsentTest, AnEditCancelledOrEmptiedGoesBackToTheQuestion) {
    const LineEditResult ends[] = {
        {LineEditResult::End::cancelled, ""},
        accepted(""),
        accepted("  \n "),
    };
    for (const LineEditResult& end : ends) {
        editor = [&](const LineEdit&) { return end; };
        EXPECT_FALSE(consent(danger_command, {"e", "n"}));
        EXPECT_EQ(asked, prompt + "[edit Edit: " + danger_command + "]" + prompt);
        EXPECT_EQ(shown.command, danger_command);
        EXPECT_FALSE(shown.edited());
    }
    editor = [](const LineEdit&) { return LineEditResult{LineEditResult::End::input_ended, ""}; };
    // The end of the input inside the editor ends the consent, although a "y" is still waiting
    // among the answers.
    EXPECT_THROW(consent(danger_command, {"e", "y"}), InputEndedError);
}

// Using the editor isn't what counts as an edit. Here it hands back the text it was given, so
// edited() stays false.
TEST_F(CommandConsentTest, AnEditBackToTheProposedCommandIsNoEdit) {
    editor = [](const LineEdit& edit) { return accepted(edit.text); };
    EXPECT_TRUE(consent(caution_command, {"e", "y"}));
    EXPECT_FALSE(shown.edited());
}

// The colour depends on the level and appears only if the terminal is a screen and no_color is
// off. A command without risk prints nothing at all, not even an empty line.
TEST(RiskLine, ColouredOnAScreenOnly) {
    CommandRisk danger{.level = RiskLevel::danger, .findings = {}, .line = "Danger: d."};
    CommandRisk caution{.level = RiskLevel::caution, .findings = {}, .line = "Caution: c."};
    CommandRisk none;
    struct Case {
        bool screen;
        bool no_color;
        const CommandRisk& risk;
        std::string printed;
    };
    const Case cases[] = {
        {true, false, danger, "\x1b[1;31mDanger: d.\x1b[0m\n"},
        {true, false, caution, "\x1b[1;33mCaution: c.\x1b[0m\n"},
        {true, true, danger, "Danger: d.\n"},     // NO_COLOR
        {false, false, danger, "Danger: d.\n"},   // a pipe
        {false, false, caution, "Caution: c.\n"},
        {true, false, none, ""},                 // no risk, no line
    };
    for (const Case& c : cases) {
        FakeTerminal terminal;
        terminal.screen = c.screen;
        Colors colors;
        colors.no_color = c.no_color;
        print_risk_line(terminal, colors, c.risk);
        EXPECT_EQ(terminal.output, c.printed) << c.risk.line;
    }
}

}  // namespace
}  // namespace tarvok
