// What the user sees of an exchange: streamed answers on a screen, whole passages in a pipe,
// and the same bytes in the end as for a reply that came whole.

#include "app/exchange_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/colors.h"
#include "app/config.h"
#include "lib/markdown_stream.h"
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

// An answer with the constructs a stream holds back, and pieces that cut a ** in two, a code
// fence, a table row and a character.
const std::string markdown_answer =
    "## Check\n\nRun **this** now:\n\n```bash\nsystemctl status nginx\n```\n\n| unit | state "
    "|\n|---|---|\n| nginx | act\u00efve |\n\nDone.";
const std::vector<std::string> markdown_pieces = {"## Check\n\nRun *",
                                                  "*this** now:\n\n``",
                                                  "`bash\nsystemctl status nginx\n`",
                                                  "``\n\n| unit | st",
                                                  "ate |\n|---|---|\n| nginx | act\xc3",
                                                  "\xafve |\n\nDo",
                                                  "ne."};

class RenderedScreen : public Screen {
protected:
    // The bytes written for `pieces` streamed and then the passage `label`/`text` shown, on a
    // screen (or in a pipe) of 40 columns where answers are rendered.
    std::string rendered(const std::vector<std::string>& pieces, std::string_view label,
                         std::string_view text, bool screen = true) {
        FakeTerminal terminal;
        terminal.screen = screen;
        terminal.width = 40;
        ExchangeScreen exchange(terminal, colors, AnswerForm{.markdown = true, .unicode = true});
        for (const std::string& piece : pieces) exchange.on_answer_piece(piece);
        exchange.show_passage(label, text);
        return terminal.output;
    }

    const MarkdownLook look{.width = 40, .colour = true, .unicode = true};
};

TEST_F(RenderedScreen, AStreamedAnswerEndsAsTheWholeReplyRenderedWouldHaveIt) {
    const std::string whole = "<c>Conclusion:<s>\n" + render_markdown(markdown_answer, look);
    EXPECT_EQ(rendered({}, "Conclusion", markdown_answer), whole) << "a reply that came whole";
    EXPECT_EQ(rendered(markdown_pieces, "Conclusion", markdown_answer), whole)
        << "streamed, then the same text as the reply: nothing written twice";
    EXPECT_EQ(rendered({markdown_answer.substr(0, 30)}, "Conclusion", markdown_answer), whole)
        << "only the beginning streamed";
    EXPECT_THAT(whole, HasSubstr("\x1b[0;1mthis\x1b[0m")) << "rendered, not as written";
}

TEST_F(RenderedScreen, APipeGetsTheTextAsWrittenWhateverTheForm) {
    EXPECT_EQ(rendered(markdown_pieces, "Conclusion", markdown_answer, false),
              "<c>Conclusion:\n" + markdown_answer + "<s>\n");
    FakeTerminal terminal;
    terminal.screen = true;
    ExchangeScreen plain(terminal, colors);
    plain.show_passage("Summary", "**as written**");
    EXPECT_EQ(terminal.output, "<c>Summary:\n**as written**<s>\n") << "without Markdown";
}

TEST_F(RenderedScreen, PiecesShowLineByLineAndTheRestWhenThePassageEnds) {
    FakeTerminal terminal;
    terminal.screen = true;
    ExchangeScreen exchange(terminal, colors, AnswerForm{.markdown = true, .unicode = true});
    exchange.on_answer_piece("Half a ");
    EXPECT_EQ(terminal.output, "<c>Conclusion:<s>\n") << "the label at once, the line when done";
    exchange.on_answer_piece("line\nand the next");
    EXPECT_EQ(terminal.output, "<c>Conclusion:<s>\nHalf a line\n");
    // A failure after half an answer: what came stays, the failure follows rendered.
    exchange.show_passage("Conclusion", "Something *went* wrong.");
    EXPECT_EQ(terminal.output,
              "<c>Conclusion:<s>\nHalf a line\nand the next\n<c>Conclusion:<s>\nSomething "
              "\x1b[0;3mwent\x1b[0m wrong.\n");
}

TEST_F(RenderedScreen, ClosingOrInterruptingShowsWhatWasHeldBack) {
    for (const bool interrupt : {false, true}) {
        FakeTerminal terminal;
        terminal.screen = true;
        terminal.width = 40;
        ExchangeScreen exchange(terminal, colors, AnswerForm{.markdown = true, .unicode = false});
        exchange.on_answer_piece("```\nunfinished code\n");
        EXPECT_EQ(terminal.output, "<c>Conclusion:<s>\n");
        if (interrupt)
            exchange.interrupted();
        else
            exchange.close_passage();
        EXPECT_EQ(terminal.output,
                  "<c>Conclusion:<s>\n\x1b[0;2m-------------------\x1b[0m\n  unfinished "
                  "code\n\x1b[0;2m-------------------\x1b[0m\n")
            << (interrupt ? "interrupted" : "closed");
        exchange.close_passage();
        exchange.interrupted();
        EXPECT_THAT(terminal.output, ::testing::EndsWith("-\x1b[0m\n")) << "nothing more";
    }
}

TEST_F(RenderedScreen, NoColourLeavesTheStructure) {
    Colors plain{"", "", "", "", true};
    FakeTerminal terminal;
    terminal.screen = true;
    ExchangeScreen exchange(terminal, plain, AnswerForm{.markdown = true, .unicode = true});
    exchange.show_passage("Conclusion", "- **a**\n- `b`");
    EXPECT_EQ(terminal.output, "Conclusion:\n\u2022 a\n\u2022 `b`\n");
}

TEST(AnswerForm, MarkdownOnlyOnAScreenOfAKnownKindUnlessTurnedOff) {
    struct Case {
        bool screen;
        const char* term;
        bool render;
        bool markdown;
    };
    const Case cases[] = {
        {true, "xterm-256color", true, true},
        {true, "screen", true, true},
        {false, "xterm-256color", true, false},
        {true, "dumb", true, false},
        {true, "", true, false},
        {true, "xterm", false, false},
    };
    for (const Case& c : cases) {
        FakeTerminal terminal;
        terminal.screen = c.screen;
        Settings settings;
        settings.term = c.term;
        settings.render = c.render;
        EXPECT_EQ(answer_form(terminal, settings).markdown, c.markdown)
            << c.screen << " " << c.term << " " << c.render;
    }
}

}  // namespace
}  // namespace tarvok
