// What the user sees of an exchange: streamed answers on a screen, whole passages in a pipe,
// and the same bytes in the end as for a reply that came whole.

#include "app/exchange_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/colors.h"
#include "support/fake_terminal.h"

namespace tarvok {
namespace {

using testing::FakeTerminal;
using ::testing::HasSubstr;
using ::testing::Not;

class Screen : public ::testing::Test {
protected:
    // The bytes written for `pieces` streamed and then the passage `label`/`text` shown.
    std::string shown(const std::vector<std::string>& pieces, std::string_view label,
                      std::string_view text, bool screen = true) {
        FakeTerminal terminal;
        terminal.screen = screen;
        ExchangeScreen exchange(terminal, colors);
        exchange.thinking();
        for (const std::string& piece : pieces) exchange.on_answer_piece(piece);
        exchange.show_passage(label, text);
        return terminal.output;
    }

    Colors colors{"<s>", "<r>", "<p>", "<c>"};
};

TEST_F(Screen, AStreamedAnswerEndsAsTheWholeReplyWouldHaveIt) {
    const std::string whole = "Thinking...\n<c>Conclusion:\nAll is w\u00e9ll.<s>\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"no stream", {}},
        {"word by word", {"All ", "is ", "w\u00e9ll."}},
        {"a character split across pieces", {"All is w\xc3", "\xa9ll."}},
        {"only the beginning streamed", {"All is"}},
        {"empty pieces", {"", "All is w\u00e9ll.", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(c.pieces, "Conclusion", "All is w\u00e9ll."), whole) << c.name;
        EXPECT_EQ(shown(c.pieces, "Conclusion", "All is w\u00e9ll.", false), whole)
            << c.name << ", in a pipe";
    }
}

TEST_F(Screen, PiecesAppearAtOnceOnAScreenAndNotInAPipe) {
    FakeTerminal terminal;
    terminal.screen = true;
    ExchangeScreen exchange(terminal, colors);
    exchange.on_answer_piece("Hel");
    EXPECT_EQ(terminal.output, "<c>Conclusion:\nHel");
    exchange.on_answer_piece("lo \xe2\x80");
    EXPECT_EQ(terminal.output, "<c>Conclusion:\nHello ") << "half a character waits";

    FakeTerminal pipe;
    ExchangeScreen quiet(pipe, colors);
    quiet.on_answer_piece("Hello");
    EXPECT_EQ(pipe.output, "");
}

TEST_F(Screen, ControlsInPiecesAreMadeVisibleEvenWhenSplit) {
    // ESC [ 2 J, and the C1 control CSI (U+009B) split between its two bytes.
    EXPECT_EQ(shown({"a\x1b", "[2Jb\xc2",
                     "\x9b"
                     "31m"},
                    "Conclusion",
                    "a\x1b[2Jb\xc2\x9b"
                    "31m"),
              "Thinking...\n<c>Conclusion:\na\\x1b[2Jb\\x9b31m<s>\n");
}

TEST_F(Screen, AReplyThatIsNotTheStreamedTextEndsTheStreamFirst) {
    // A failure after half an answer: what was shown stays, the failure follows.
    EXPECT_EQ(shown({"Half an ans"}, "Conclusion", "Something went wrong."),
              "Thinking...\n<c>Conclusion:\nHalf an ans<s>\n<c>Conclusion:\nSomething went "
              "wrong.<s>\n");
    // A streamed text that turns out to be the thoughts beside a function call between
    // turns: finished where it stands, not shown twice.
    EXPECT_EQ(shown({"Let me look."}, "Summary", "Let me look."),
              "Thinking...\n<c>Conclusion:\nLet me look.<s>\n");
    EXPECT_EQ(shown({"Let me look."}, "Summary", "Let me look.", false),
              "Thinking...\n<c>Summary:\nLet me look.<s>\n")
        << "a pipe gets exactly what a whole reply gives";
}

TEST_F(Screen, ClosingAndInterruptingEndAnOpenPassageOnly) {
    FakeTerminal terminal;
    terminal.screen = true;
    ExchangeScreen exchange(terminal, colors);
    exchange.close_passage();
    exchange.interrupted();
    EXPECT_EQ(terminal.output, "") << "nothing open, nothing written";
    exchange.on_answer_piece("a");
    exchange.close_passage();
    EXPECT_EQ(terminal.output, "<c>Conclusion:\na<s>\n");
    exchange.on_answer_piece("b");
    exchange.interrupted();
    EXPECT_EQ(terminal.output, "<c>Conclusion:\na<s>\n<c>Conclusion:\nb<s>");
}

TEST_F(Screen, StreamedPiecesAreShownWithTheirControlsVisibleWhereverTheyAreCut) {
    FakeTerminal terminal;
    terminal.screen = true;
    ExchangeScreen screen(terminal, colors);
    // An escape sequence, a bidirectional override and a line end written CR LF, each cut in
    // two; the override's three bytes reach the screen only together.
    const std::string answer = "ok\x1b[?7l \xE2\x80\xAEtxt\r\nend";
    for (std::string_view piece : {"ok\x1b", "[?7l \xE2", "\x80", "\xAEtxt\r", "\nend"}) {
        screen.on_answer_piece(piece);
        EXPECT_THAT(terminal.output, Not(HasSubstr("\x1b")));
    }
    EXPECT_EQ(terminal.output, "<c>Conclusion:\nok\\x1b[?7l \\u202etxt\r\nend");
    // The whole reply then only finishes the passage.
    screen.show_passage("Conclusion", answer);
    EXPECT_EQ(terminal.output, "<c>Conclusion:\nok\\x1b[?7l \\u202etxt\r\nend<s>\n");
}

}  // namespace
}  // namespace tarvok
