// Markdown on a terminal: what the screen shows for each construct (through a terminal
// emulator), the same rows wherever the text is cut into pieces, and nothing of the text's own
// that could steer the terminal.

#include "lib/markdown_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "lib/display_width.h"
#include "lib/markdown_document.h"
#include "support/screen_text.h"
#include "support/terminal_screen.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::cat;
using testing::rule;

// A terminal turns each line feed into CR LF; the emulator, like a terminal, needs both.
std::string as_sent_to_terminal(std::string_view rows) {
    std::string bytes;
    for (char c : rows) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return bytes;
}

// The rows a terminal `width` columns wide shows after `rows`, without the empty ones at the end.
std::vector<std::string> screen_of(std::string_view rows, std::size_t width) {
    testing::Screen screen =
        testing::screen_after(as_sent_to_terminal(rows), static_cast<int>(width), 40);
    while (!screen.rows.empty() && screen.rows.back().empty()) screen.rows.pop_back();
    return screen.rows;
}

// Ends each row with a line feed, so {"a", ""} and {"a"} give different texts and an empty row too
// many or too few still shows in the comparison.
std::string joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& row : rows) text += row + "\n";
    return text;
}

// Rendered in pieces of `size` bytes.
std::string rendered_in_pieces(std::string_view text, const MarkdownLook& look, std::size_t size) {
    // One stream takes all the pieces, and feed appends to the same string, so the result can be
    // compared with a rendering in one go. The size must not be zero, or the loop would never move
    // on; substr shortens the last piece by itself.
    std::string out;
    MarkdownStream stream(look);
    for (std::size_t pos = 0; pos < text.size(); pos += size)
        stream.feed(text.substr(pos, size), out);
    stream.finish(out);
    return out;
}

::testing::AssertionResult only_our_sequences(std::string_view bytes) {
    // The end of the bytes stands for "nothing found". PrintToString escapes the eight bytes it
    // shows, so a failure message does not send the offending control to the terminal of whoever
    // runs the test.
    const std::size_t at = first_foreign_control(bytes);
    if (at == bytes.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a control of the text's own at byte " << at << ": "
                                         << ::testing::PrintToString(bytes.substr(at, 8));
}

// One construct and the rows it should show. The width is used twice, for laying out and for the
// emulated screen, so a row laid out one column too wide wraps there and appears as an extra row.
struct ScreenCase {
    const char* name;
    std::string markdown;
    std::size_t width;
    std::vector<std::string> screen;
};

// Where the numbers come from: a code block's rules are two columns longer than its widest row, up
// to the width. With the tab, "  a       b" takes 11 columns, so its rules take 13. The row "
// systemctl status nginx.servi" fills 30 columns and the emulator, not the renderer, breaks it
// there. The fitted table spends 3 bars and 4 padding blanks of its 20 columns, leaving 5 and 8
// for the cells. At width 12 a frame for three columns would need 10 columns before any content,
// so that table is shown as header and value pairs.
const ScreenCase screen_cases[] = {
    {"a paragraph wraps at blanks",
     "The quick brown fox jumps over the lazy dog and keeps running far away.",
     30,
     {"The quick brown fox jumps over", "the lazy dog and keeps running", "far away."}},
    {"each line of the source starts a row; blanks are collapsed",
     "one   two\nthree\\\nfour  \nfive",
     30,
     {"one two", "three", "four", "five"}},
    {"emphasis, strong, code and strikethrough show without their marks",
     "**bold** and *it* and `code` and ~~gone~~ and **un*closed",
     60,
     {"bold and it and code and gone and **un*closed"}},
    {"headings: levels 1 and 2 underlined",
     "# Title\n\n## Sub\n\n### Third\nText",
     40,
     {"Title", rule(5, "\u2550"), "", "Sub", rule(3), "", "Third", "", "Text"}},
    {"a fenced code block between rules, its language shown, never wrapped",
     "```bash\nls -l\nsystemctl status nginx.service --no-pager\n```\nafter",
     30,
     {cat(rule(2), " bash ", rule(22)), "  ls -l", "  systemctl status nginx.servi",
      "ce --no-pager", rule(30), "", "after"}},
    {"an indented code block, tabs to eight columns",
     "    make\n    a\tb\n",
     40,
     {rule(13), "  make", "  a       b", rule(13)}},
    {"bullets by depth, hanging indentation",
     "- first item wraps here nicely\n  - nested\n    - deeper\n- second",
     20,
     {"\u2022 first item wraps", "  here nicely", "  \u25e6 nested", "    \u25aa deeper",
      "\u2022 second"}},
    {"numbers as written, counted up, each hanging from its own",
     "9. nine\n1. ten wraps onto a second row\n\n3) three",
     20,
     {"9. nine", "10. ten wraps onto a", "    second row", "", "3) three"}},
    {"a code block in a list item hangs with it",
     "1. Check:\n   ```sh\n   nginx -t\n   ```\n2. Restart",
     40,
     {"1. Check:", cat("   ", rule(2), " sh ", rule(6)), "     nginx -t", cat("   ", rule(12)),
      "2. Restart"}},
    {"task items", "- [ ] open\n- [x] done", 40, {"\u2610 open", "\u2611 done"}},
    {"quotes, nested, with a bar on every row",
     "> quoted text that wraps\n>\n> > inner",
     20,
     {"\u2502 quoted text that", "\u2502 wraps", "\u2502", "\u2502 \u2502 inner"}},
    {"a table, aligned",
     "| a | b | c |\n|:--|--:|:-:|\n| long cell | 1 | x |\n| z |",
     40,
     {cat("\u250c", rule(11), "\u252c", rule(3), "\u252c", rule(3), "\u2510"),
      "\u2502 a         \u2502 b \u2502 c \u2502",
      cat("\u251c", rule(11), "\u253c", rule(3), "\u253c", rule(3), "\u2524"),
      "\u2502 long cell \u2502 1 \u2502 x \u2502", "\u2502 z         \u2502   \u2502   \u2502",
      cat("\u2514", rule(11), "\u2534", rule(3), "\u2534", rule(3), "\u2518")}},
    {"a table fitted to the width, its cells wrapped",
     "| name | description |\n|---|---|\n| nginx | a fast web server |",
     20,
     {cat("\u250c", rule(7), "\u252c", rule(10), "\u2510"), "\u2502 name  \u2502 descript \u2502",
      "\u2502       \u2502 ion      \u2502", cat("\u251c", rule(7), "\u253c", rule(10), "\u2524"),
      "\u2502 nginx \u2502 a fast   \u2502", "\u2502       \u2502 web      \u2502",
      "\u2502       \u2502 server   \u2502", cat("\u2514", rule(7), "\u2534", rule(10), "\u2518")}},
    {"a table too wide for a frame: header and value on a row",
     "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |\n| 4 | 5 | 6 |",
     12,
     {"a: 1", "b: 2", "c: 3", "", "a: 4", "b: 5", "c: 6"}},
    {"links show their address once",
     "[docs](https://example.org/a) and <https://example.org/b> and ![logo](l.png)",
     80,
     {"docs (https://example.org/a) and https://example.org/b and logo (l.png)"}},
    // (The emulator shows e and U+0301 as one precomposed character.)
    {"wide characters take two columns, marks none, and are never cut apart",
     "\u4e2d\u6587\u5b57\u4e2d\u6587\u5b57\u4e2d\u6587\u5b57 "
     "e\u0301e\u0301e\u0301e\u0301 e\u0301e\u0301e\u0301e\u0301 x "
     "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
     10,
     {"\u4e2d\u6587\u5b57\u4e2d\u6587", "\u5b57\u4e2d\u6587\u5b57",
      "\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9", "x",
      "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", "\U0001F600"}},
    {"a rule across the width, blocks one empty row apart",
     "a\n\n\n\n---\n\nb",
     10,
     {"a", "", rule(10), "", "b"}},
    {"the text's own escapes and controls are shown, not obeyed",
     "a\x1b[31mred\x1b[0m &#27;[2J &#x9b;1m \xe2\x80\xae"
     "txt\x07",
     60,
     {R"(a\x1b[31mred\x1b[0m \x1b[2J \x9b1m \u202etxt\x07)"}},
    {"references: known names decoded, others as written",
     "&amp; &lt;x&gt; &copy; &#x41; &#0; &bogus;",
     40,
     {"& <x> \u00a9 A \ufffd &bogus;"}},
};

TEST(MarkdownScreen, EachConstructShowsAsExpected) {
    for (const ScreenCase& c : screen_cases) {
        // Colour is on so that styled output is covered too: the emulator takes the sequences in
        // and leaves plain rows, while only_our_sequences looks at the raw bytes.
        const MarkdownLook look{.width = c.width, .colour = true, .unicode = true};
        const std::string rows = render_markdown(c.markdown, look);
        EXPECT_EQ(joined(screen_of(rows, c.width)), joined(c.screen)) << c.name;
        EXPECT_TRUE(only_our_sequences(rows)) << c.name;
    }
}

TEST(MarkdownScreen, WithoutColourNoSequenceAtAllAndTheStructureStays) {
    const MarkdownLook look{.width = 40, .colour = false, .unicode = true};
    const std::string rows =
        render_markdown("# Top\n\n### Third\n\nUse `nginx -t` **now**.\n\n- a\n  > b", look);
    // Without attributes some marks have to stay to carry the meaning: the third-level heading
    // keeps its ### and the code its backticks. The top heading needs none, having its rule, three
    // columns long like "Top".
    EXPECT_THAT(rows, Not(HasSubstr("\x1b")));
    EXPECT_EQ(rows, cat("Top\n", rule(3, "\u2550"),
                        "\n\n### Third\n\nUse `nginx -t` now.\n\n\u2022 a\n\n  \u2502 b\n"));
}

TEST(MarkdownScreen, StylesAreSgrAttributesEndedOnEveryRow) {
    const MarkdownLook look{.width = 12, .colour = true, .unicode = true};
    // "bold words" takes 10 of the 12 columns and " here" would make it 15, so the text breaks
    // there. The style is ended before the line feed and opened again on the next row, so each row
    // can stand alone. Each opening starts with 0, which clears whatever was set before.
    EXPECT_EQ(render_markdown("**bold words here**", look),
              "\x1b[0;1mbold words\x1b[0m\n\x1b[0;1mhere\x1b[0m\n");
    // The attributes are the standard SGR numbers: 36 for cyan, 3 for italic and 9 for crossed
    // out.
    EXPECT_EQ(render_markdown("`a` *b* ~~c~~", look),
              "\x1b[0;36ma\x1b[0m \x1b[0;3mb\x1b[0m \x1b[0;9mc\x1b[0m\n");
}

TEST(MarkdownScreen, AsciiFramesWhereTheScreenShowsNoMore) {
    const MarkdownLook look{.width = 40, .colour = false, .unicode = false};
    // The checkbox stays as typed and takes the place of the bullet, so the nested item starts
    // with [x] and has no star of its own. The quote bar and the table's bars are the same
    // character here.
    EXPECT_EQ(render_markdown("- a\n  - [x] b\n\n| h |\n|---|\n| v |\n\n> q", look),
              "* a\n  [x] b\n\n+---+\n| h |\n+---+\n| v |\n+---+\n\n| q\n");
}

// Answers as the service writes them, with every construct the stream holds back.
const char* const streamed_texts[] = {
    "## Check\n\nRun **this** now:\n\n```bash\nsystemctl status nginx\n```\n\n| unit | state "
    "|\n|---|---|\n| nginx | active |\n\nDone.",
    "Intro line\n| not | a table |\nnext\n\n| h1 | h2 |\n|---|---|\n| a | b |\nc\n\nend\n",
    "Title\n=====\n\ntext *across\nlines* here\n\n- a\n- b\n\n  more of b\n\n    code\n\n1. x\n",
    "> ```\n> quoted code\nlazy\n\n~~~~\n```\nstill code\n~~~~\n\n```\nnever closed\n",
    "\xe4\xb8\xad\xe6\x96\x87 **\xe5\xad\x97** \r\nCR LF\r\n\r\n\x1b[2J\xc2\x9b\xe2\x80\xae",
};

TEST(MarkdownScreen, TheRowsDoNotDependOnWhereThePiecesAreCut) {
    // The seed is fixed, and the standard lays down the numbers mt19937 gives, so a failing round
    // comes back on every run. Taking the remainder by hand keeps that true, since the library's
    // distributions may differ between implementations.
    std::mt19937 random(26);
    for (const char* text : streamed_texts) {
        for (const bool colour : {true, false}) {
            const MarkdownLook look{.width = 30, .colour = colour, .unicode = true};
            // The rendering in one go is what all the cut ones below are measured against.
            const std::string whole = render_markdown(text, look);
            EXPECT_TRUE(only_our_sequences(whole)) << text;
            // With pieces of one byte, every multi-byte character, CR LF, escape sequence and
            // fence is cut at each of its inner places; the longer sizes move the cuts along the
            // text.
            for (std::size_t size = 1; size <= 9; ++size)
                EXPECT_EQ(rendered_in_pieces(text, look, size), whole) << text << ", by " << size;
            // Random cuts, empty pieces included.
            for (int round = 0; round < 20; ++round) {
                std::string out;
                MarkdownStream stream(look);
                std::string_view rest = text;
                while (!rest.empty()) {
                    // Gives 0 to 7 bytes. A zero feeds an empty piece and removes nothing, so the
                    // loop just draws again; the minimum keeps remove_prefix within what is left.
                    const std::size_t size = std::min<std::size_t>(random() % 8, rest.size());
                    stream.feed(rest.substr(0, size), out);
                    rest.remove_prefix(size);
                }
                stream.finish(out);
                EXPECT_EQ(out, whole) << text << ", round " << round;
            }
        }
    }
}

TEST(MarkdownScreen, LinesAppearAsTheyCompleteAndBlocksWhenTheyEnd) {
    const MarkdownLook look{.width = 40, .colour = false, .unicode = true};
    MarkdownStream stream(look);
    std::string out;
    // Empties the output before each piece, so the result is only what this piece released. The
    // stream itself carries on from one call to the next, which makes the order of the checks
    // below matter.
    const auto fed = [&](std::string_view piece) {
        out.clear();
        stream.feed(piece, out);
        return out;
    };
    EXPECT_EQ(fed("Run **th"), "") << "a line shows when it is complete";
    EXPECT_EQ(fed("is** now:\n"), "Run this now:\n");
    EXPECT_EQ(fed("\n```bash\nsystemctl status nginx\n"), "")
        << "a code block waits for its closing fence";
    EXPECT_EQ(fed("``"), "");
    // The code row is 2 + 22 = 24 columns wide, so the closing rule takes 26, and the opening one
    // adds up to the same: 2 + 6 for " bash " + 18.
    EXPECT_EQ(fed("`\n"), cat("\n", rule(2), " bash ", rule(18), "\n  systemctl status nginx\n",
                              rule(26), "\n"))
        << "an empty row before it, as between any two blocks";
    EXPECT_EQ(fed("\n| a | b |\n"), "") << "a line with a bar may be a table's header";
    EXPECT_EQ(fed("|---|---|\n| 1 | 2 |\n"), "") << "a table waits for its end";
    const std::string table = fed("\n");
    EXPECT_THAT(table, HasSubstr("\u2502 1 \u2502 2 \u2502")) << "an empty line ends it";
    EXPECT_EQ(fed("last"), "");
    // finish appends like feed, so the output is emptied by hand here, as fed would do it.
    out.clear();
    stream.finish(out);
    // The empty row between two blocks is written with the second block. That is why it comes out
    // here, in front of "last", and not when the table ended.
    EXPECT_EQ(out, "\nlast\n") << "finish shows the line without its line feed";
}

TEST(MarkdownScreen, ALineThatChangesWhatIsShownStartsAfreshAndLosesNothing) {
    // The underline turns the line above into a heading: the line stays as it was written,
    // and the underline is shown (as a rule) instead of being taken back.
    const MarkdownLook look{.width = 20, .colour = true, .unicode = true};
    // Both constructs are completed by a later line: "Heading" and "text *across" are already out
    // when the underline and the closing star arrive, so they keep the look they had.
    const std::string rows = render_markdown("Heading\n---\ntext *across\nlines*", look);
    const std::vector<std::string> screen = screen_of(rows, 20);
    // The rule is 20 columns long, the full width. Had the line been taken as a heading, its
    // underline would have the 7 columns of "Heading".
    EXPECT_EQ(joined(screen), cat("Heading\n", rule(20), "\n\ntext *across\nlines*\n"));
}

TEST(MarkdownScreen, ALongAnswerIsTakenInBoundedChunks) {
    // A list of thousands of items with no empty line: each line is laid out with a bounded
    // part of what came before, and every item is shown once, in order.
    std::string text;
    // Each item is already in the form the renderer gives it, and the longest, "3000. item 3000",
    // fits in 40 columns. The source is therefore its own expected output, and a lost, repeated or
    // renumbered item breaks the comparison.
    for (int i = 1; i <= 3000; ++i)
        text += std::to_string(i) + ". item " + std::to_string(i) + "\n";
    const MarkdownLook look{.width = 40, .colour = false, .unicode = true};
    std::string out;
    MarkdownStream stream(look);
    for (std::size_t pos = 0; pos < text.size(); pos += 7) stream.feed(text.substr(pos, 7), out);
    stream.finish(out);
    EXPECT_EQ(out, text);
}

TEST(MarkdownScreen, AbsurdNestingIsShownFlatAndWhole) {
    const MarkdownLook look{.width = 200, .colour = false, .unicode = false};
    // Sixty quote marks on one line: sixteen nest, the rest are text.
    std::string quotes;
    for (int i = 0; i < 60; ++i) quotes += "> ";
    std::string expected;
    for (int i = 0; i < 16; ++i) expected += "| ";
    // 60 marks less the 16 that nest leave 44, shown as they were written.
    for (int i = 0; i < 44; ++i) expected += "> ";
    EXPECT_EQ(render_markdown(quotes + "deep", look), expected + "deep\n");
    // Lists nested by indentation, deeper than the tree holds: every item is shown, in order.
    std::string list;
    for (int i = 0; i < 60; ++i)
        list += std::string(2 * i, ' ') + "- item" + std::to_string(i) + "\n";
    const std::string rows = render_markdown(list, look);
    std::size_t at = 0;
    for (int i = 0; i < 60; ++i) {
        // The line feed belongs to the search text: without it "item1" would also be found in
        // "item10".
        const std::string item = "item" + std::to_string(i) + "\n";
        const std::size_t found = rows.find(item, at);
        ASSERT_NE(found, std::string::npos) << item << " in\n" << rows;
        EXPECT_EQ(rows.find(item, found + 1), std::string::npos) << item << " shown twice";
        // The next search starts behind this item, so an item shown out of order is not found.
        at = found + item.size();
    }
}

TEST(DisplayWidth, CountsColumnsAsTerminalsDo) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("\u4e2d\u6587"), 4u);
    EXPECT_EQ(display_width("e\u0301"), 1u);
    EXPECT_EQ(display_width("\U0001F600"), 2u);
    EXPECT_EQ(display_width("\uff21"), 2u) << "fullwidth";
    EXPECT_EQ(display_width("\u200d"), 0u);
    EXPECT_EQ(display_width("\xff\xfe"), 2u) << "ill-formed bytes, one column each";
    // The width goes in as columns and the result comes out as bytes. Here "ab" takes 2 columns
    // and the next character would make it 4, so the prefix ends after 2 bytes.
    EXPECT_EQ(fitting_prefix("ab\u4e2d", 3), 2u) << "a wide character is not cut in half";
    EXPECT_EQ(fitting_prefix("e\u0301x", 1), 3u) << "marks stay with their character";
    // The character needs 2 columns and only 1 is there. A result of 0 would leave a caller that
    // cuts a text row by row at the same place for ever.
    EXPECT_EQ(fitting_prefix("\u4e2d", 1), 3u) << "the first character is taken anyway";
    // The two pictures and the joiner between them are 4 + 3 + 4 = 11 bytes and are kept together
    // in 2 columns; the exclamation mark no longer fits.
    EXPECT_EQ(fitting_prefix("\U0001F468\u200d\U0001F4BB!", 2),
              std::string_view("\U0001F468\u200d\U0001F4BB").size())
        << "nor after a joiner";
}

TEST(DisplayWidth, TheTableIsWhatTheScriptMakesFromTheReferenceInterpreter) {
    testing::TempDir dir;
    // Runs the generator into a temporary directory with an environment of its own, then compares
    // the result byte for byte with the table in the source tree. A table edited by hand, or a
    // script changed without running it again, fails here.
    const testing::ProcessResult made = testing::run_process(
        {TARVOK_PYTHON, std::string(TARVOK_SOURCE_DIR) + "/scripts/gen-display-width.py",
         dir.file("table.inc")},
        {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    // Stops here if the script failed, with its error text, since comparing a missing or partial
    // table would only hide the cause.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(testing::read_file(dir.file("table.inc")),
              testing::read_file(std::string(TARVOK_SOURCE_DIR) + "/lib/display_width_table.inc"))
        << "run scripts/gen-display-width.py with the reference interpreter";
}

TEST(MarkdownDocument, ReferencesDecodeToVisibleText) {
    EXPECT_EQ(decode_entity("&amp;"), "&");
    EXPECT_EQ(decode_entity("&#x1F600;"), "\U0001F600");
    // The result is the four visible characters \x1b and not an ESC byte. A reference must not
    // bring in a control that would be made visible if it stood in the text directly.
    EXPECT_EQ(decode_entity("&#27;"), R"(\x1b)");
    EXPECT_EQ(decode_entity("&#xD800;"), "\ufffd");
    // A surrogate and a number too large for 32 bits both become U+FFFD, while an unknown name
    // comes back as it was written.
    EXPECT_EQ(decode_entity("&#99999999999;"), "\ufffd");
    EXPECT_EQ(decode_entity("&nosuch;"), "&nosuch;");
}

}  // namespace
}  // namespace tarvok
