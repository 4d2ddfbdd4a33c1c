#include "lib/glob_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvok {
namespace {

TEST(GlobPattern, MatchesTheWholeText) {
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "a", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"abc", "ab", false},
        {"*", "", true},
        {"*", "any/thing at all", true},
        {"a*", "a", true},
        {"a*", "ba", false},
        {"*.service", "postgresql.service", true},
        {"*.service", "postgresql.socket", false},
        {"postgresql*", "postgresql@15-main", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a*b", "abab", true},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"?", "x", true},
        {"?", "", false},
        {"??", "x", false},
        {"/dev/sd?", "/dev/sda", true},
        {"/dev/sd[a-c]", "/dev/sdb", true},
        {"/dev/sd[a-c]", "/dev/sdd", false},
        {"[!a-c]", "d", true},
        {"[^a-c]", "b", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[", "[", true},
        {"a[b", "a[b", true},
        {"a[b", "ab", false},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"\\[a]", "[a]", true},
        {"a\\", "a\\", true},
        {"[\\]]", "]", true},
        {"-*", "-rf", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
}

TEST(GlobPattern, TakesAtMostTheProductOfTheLengths) {
    // A pattern that makes a backtracking matcher try every split of the text.
    const std::string pattern = std::string(200, '*').insert(0, "a") + "b";
    const std::string text(20000, 'a');
    EXPECT_FALSE(glob_match(pattern, text));
}

TEST(GlobPattern, EscapesTextToMatchOnlyItself) {
    for (const char* text : {"plain", "a*b", "[x]", "back\\slash", "?"}) {
        EXPECT_TRUE(glob_match(glob_escape(text), text)) << text;
        EXPECT_FALSE(has_glob_characters(glob_escape(text))) << text;
    }
    EXPECT_FALSE(glob_match(glob_escape("a*"), "ab"));
    EXPECT_TRUE(has_glob_characters("a*"));
    EXPECT_TRUE(has_glob_characters("[ab]"));
    EXPECT_FALSE(has_glob_characters("a\\*"));
}

}  // namespace
}  // namespace tarvok
