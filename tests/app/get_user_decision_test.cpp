/*
 * Puts a yes/no question to a scripted terminal and checks the answer that comes back, the exact
 * text written and the moments at which pending input is thrown away. Each test loads FakeTerminal
 * with lines, calls get_user_decision, then compares the result or the exception with what the
 * terminal recorded.
 */
#include "app/get_user_decision.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/error.h"
#include "support/fake_terminal.h"

namespace tarvok {
namespace {

using testing::FakeTerminal;

TEST(GetUserDecision, AcceptsAnswersInAnyCaseAndAsksAgainOtherwise) {
    struct Case {
        std::deque<std::string> lines;
        bool answer;
        int invalid_lines;
    };
    const Case cases[] = {
        {{"y"}, true, 0},
        {{"YES"}, true, 0},
        {{"n"}, false, 0},
        {{"No"}, false, 0},
        {{"maybe", "Y"}, true, 1},
        {{"", "nope", "N"}, false, 2},
        {{" y", "y ", "yes"}, true, 2},  // nothing is trimmed
    };
    for (const auto& c : cases) {
        FakeTerminal terminal(c.lines);
        EXPECT_EQ(get_user_decision(terminal, "Ok to proceed?"), c.answer);
        std::string expected;
        for (int i = 0; i < c.invalid_lines; ++i)
            expected += "Ok to proceed?Invalid input. Please enter 'y' or 'n'.\n";
        EXPECT_EQ(terminal.output, expected + "Ok to proceed?");
    }
}

TEST(GetUserDecision, OnlyWhatIsTypedAfterThePromptAnswersIt) {
    FakeTerminal terminal({"maybe", "n"});
    terminal.typed_ahead = {"y"};  // typed while something else was on the screen
    EXPECT_FALSE(get_user_decision(terminal, "Ok to proceed?"));
    // Each prompt, the second one after the invalid answer too, is written right after
    // a discard.
    const std::string first = "Ok to proceed?Invalid input. Please enter 'y' or 'n'.\n";
    EXPECT_EQ(terminal.output, first + "Ok to proceed?");
    // Offset 0 is the discard before the first prompt; first.size() is the one after that prompt
    // and its complaint, before the second. Were the first discard missing, the early "y" would
    // answer and the result would be true.
    EXPECT_EQ(terminal.discarded_at, (std::vector<std::size_t>{0, first.size()}));
}

TEST(GetUserDecision, EndOfInputIsAFailureNotALoop) {
    FakeTerminal terminal;
    EXPECT_THROW(get_user_decision(terminal), InputEndedError);
    EXPECT_EQ(terminal.output, "Do you want to proceed? [y/n]: ");
}

}  // namespace
}  // namespace tarvok
