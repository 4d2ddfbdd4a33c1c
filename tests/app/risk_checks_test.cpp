/*
 * Pins two text helpers used by the risk checks: one turns a path and an optional working
 * directory into an absolute path, the other renders pieces of commands for display on one short
 * line.
 */
#include "app/risk_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvok {
namespace {

// A relative path without a working directory gives nothing, while an empty path gives the working
// directory itself. Climbing stops at the root: from /home/ada, "../../.." uses two steps to reach
// / and the third changes nothing.
TEST(RiskChecks, MakesPathsAbsoluteLexically) {
    const struct {
        const char* path;
        std::optional<std::string> working_directory;
        std::optional<std::string> absolute;
    } cases[] = {
        {"/etc/passwd", std::nullopt, "/etc/passwd"},
        {"/", std::nullopt, "/"},
        {"//etc///x/", std::nullopt, "/etc/x"},
        {"/tmp/../etc", std::nullopt, "/etc"},
        {"/../..", std::nullopt, "/"},
        {"/a/./b/.", std::nullopt, "/a/b"},
        {"build", "/home/ada", "/home/ada/build"},
        {"../../..", "/home/ada", "/"},
        {".", "/tmp", "/tmp"},
        {"build", std::nullopt, std::nullopt},
        {"", "/srv", "/srv"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(absolute_path(c.path, c.working_directory), c.absolute) << c.path;
}

TEST(RiskChecks, ShowsPiecesOfCommandsOnOneLineAndShort) {
    EXPECT_EQ(shown("plain /etc/x"), "plain /etc/x");
    EXPECT_EQ(shown("a\nb\tc"), "a\\nb\\tc");
    EXPECT_EQ(shown("\x1b[31mred\r"), "\\x1b[31mred\\r");
    // These three bytes are U+202E, the right-to-left override, which would reorder the text after
    // it on screen; the accented letter below is printable and stays as it is.
    EXPECT_EQ(shown("\xE2\x80\xAE" "x"), "\\u202ex");
    EXPECT_EQ(shown("caf\xC3\xA9"), "caf\xC3\xA9");
    // The limit includes the dots: five letters and three dots make 8, while exactly 8 letters fit
    // uncut.
    EXPECT_EQ(shown(std::string(10, 'a'), 8), "aaaaa...");
    EXPECT_EQ(shown(std::string(8, 'a'), 8), "aaaaaaaa");
    // The limit counts characters, not bytes: one two-byte letter and three dots make 4, and no
    // letter is split.
    EXPECT_EQ(shown("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
    CommandWord found = known_word("/srv/{}");
    // A word's own shown text wins over its literal value.
    found.shown = "what find finds under /srv";
    EXPECT_EQ(shown(found), "what find finds under /srv");
    EXPECT_EQ(shown(std::vector<CommandWord>{known_word("psql"), known_word("-c"),
                                             known_word("select 1"), known_word("")},
                    40),
              "psql -c 'select 1' ''");
}

}  // namespace
}  // namespace tarvok
