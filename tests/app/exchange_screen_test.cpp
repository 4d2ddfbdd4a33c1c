#include "app/exchange_screen.h"

#include <gtest/gtest.h>

#include "app/colors.h"
#include "support/fake_terminal.h"

namespace tarvok {
namespace {

TEST(ExchangeScreen, StreamedPiecesAreShownWithTheirControlsVisibleWhereverTheyAreCut) {
    testing::FakeTerminal terminal;
    terminal.screen = true;
    Colors colors{"<s>", "<r>", "<p>", "<c>"};
    ExchangeScreen screen(terminal, colors);
    // An escape sequence, a bidirectional override and a line end written CR LF, each cut in
    // two; the override's three bytes reach the screen only together.
    const std::string answer = "ok\x1b[?7l \xE2\x80\xAEtxt\r\nend";
    for (std::string_view piece : {"ok\x1b", "[?7l \xE2", "\x80", "\xAEtxt\r", "\nend"}) {
        screen.on_answer_piece(piece);
        EXPECT_EQ(terminal.output.find('\x1b'), std::string::npos) << terminal.output;
    }
    EXPECT_EQ(terminal.output, "<c>Conclusion:\nok\\x1b[?7l \\u202etxt\r\nend");
    // The whole reply then only finishes the passage.
    screen.show_passage("Conclusion", answer);
    EXPECT_EQ(terminal.output, "<c>Conclusion:\nok\\x1b[?7l \\u202etxt\r\nend<s>\n");
}

}  // namespace
}  // namespace tarvok
