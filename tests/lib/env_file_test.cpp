/*
 * Pins down the grammar of env files as parse_env_file reads it: names, quoting, comments,
 * references, odd bytes and size limits. Most tests are tables of Case values that go through
 * expect_parse, which compares entries and problems in order. A line that can't be read becomes a
 * problem with its line number, and reading goes on after it. The last test drops the tables and
 * checks general promises on random input.
 */
#include "lib/env_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tarvok {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Expected {
    std::string name;
    std::string value;
};

// Lines count from 1. The reason is matched as a substring, so a case names only the words that
// tell one problem from another.
struct Skipped {
    std::size_t line;
    std::string reason_part;  // a piece of the reason
};

struct Case {
    std::string text;
    std::vector<Expected> entries;
    // The default lets a case that expects no problems leave the field out; expect_parse then
    // requires that there are none.
    std::vector<Skipped> problems = {};
};

// Answers references from a fixed environment.
EnvLookup fake_environment(std::map<std::string, std::string> variables) {
    // The map is moved into the lambda, because the parameter is gone by the time the lookup is
    // called.
    return
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            auto it = variables.find(name);
            // An unset variable gives nullopt, while one set to nothing gives an empty string, so
            // a lookup can tell them apart.
            if (it == variables.end()) return std::nullopt;
            return it->second;
        };
}

void expect_parse(const Case& c, const EnvLookup& environment = {}) {
    SCOPED_TRACE("input: " + c.text);
    EnvFile file = parse_env_file(c.text, environment);
    // The sizes are asserted before the loops index both lists. A failing ASSERT leaves this
    // helper only, so the caller goes on with its next case, and the trace says which input
    // failed.
    ASSERT_EQ(file.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ(file.entries[i].name, c.entries[i].name);
        EXPECT_EQ(file.entries[i].value, c.entries[i].value);
    }
    ASSERT_EQ(file.problems.size(), c.problems.size());
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
        EXPECT_EQ(file.problems[i].line, c.problems[i].line);
        EXPECT_THAT(file.problems[i].reason, HasSubstr(c.problems[i].reason_part));
    }
}

TEST(EnvFile, ReadsEntriesBlanksCommentsAndExport) {
    // `export` is a prefix only when blanks and then a name follow it: "export A=1" sets A, while
    // "export = 1" sets a variable called export. A repeated name is not merged; both entries come
    // back in file order.
    const Case cases[] = {
        {"A=1", {{"A", "1"}}},
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        {"  A =  1  ", {{"A", "1"}}},
        {"\tA\t=\tv\t\n", {{"A", "v"}}},
        {"A=", {{"A", ""}}},
        {"A=x=y", {{"A", "x=y"}}},
        {"# comment\n\n   \n  # A=1\n", {}},
        {"export A=1", {{"A", "1"}}},
        {"export \t A=1", {{"A", "1"}}},
        {"export=1", {{"export", "1"}}},
        {"export = 1", {{"export", "1"}}},
        {"exportA=1", {{"exportA", "1"}}},
        {"_a_1=x", {{"_a_1", "x"}}},
        {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
    };
    for (const Case& c : cases) expect_parse(c);
}

TEST(EnvFile, UnquotedValuesEndAtAnInlineComment) {
    // A # opens a comment only after a blank: "a#b" stays whole and "A=#b" gives "#b", but "A= #b"
    // gives an empty value. Quotes and backslashes within an unquoted value are ordinary
    // characters.
    const Case cases[] = {
        {"A=a b c # comment", {{"A", "a b c"}}},
        {"A=a b c\t# comment", {{"A", "a b c"}}},
        {"A=a#b", {{"A", "a#b"}}},
        {"A=#b", {{"A", "#b"}}},
        {"A= #b", {{"A", ""}}},
        {"A=it's \"fine\"", {{"A", "it's \"fine\""}}},
        {"A=back\\slash\\n", {{"A", "back\\slash\\n"}}},
    };
    for (const Case& c : cases) expect_parse(c);
}

TEST(EnvFile, QuotedValues) {
    const Case cases[] = {
        {"A=\"x y\"", {{"A", "x y"}}},
        {"A=\"  padded  \"", {{"A", "  padded  "}}},
        {"A=\"a # not a comment\"", {{"A", "a # not a comment"}}},
        {"A=\"x\" # comment", {{"A", "x"}}},
        {"A=\"x\"#comment", {{"A", "x"}}},
        {R"(A="a\nb\tc\rd\\e\"f")", {{"A", "a\nb\tc\rd\\e\"f"}}},
        {R"(A="\q\$")", {{"A", "\\q\\$"}}},
        {"A=\"line1\nline2\"\nB=2", {{"A", "line1\nline2"}, {"B", "2"}}},
        {"A='x'", {{"A", "x"}}},
        {R"(A='it\'s \\ \n $HOME ${HOME} "q"')", {{"A", "it's \\ \\n $HOME ${HOME} \"q\""}}},
        {"A='two\nlines'", {{"A", "two\nlines"}}},
        {"A=\"\"", {{"A", ""}}},
        {"A=''", {{"A", ""}}},
    };
    for (const Case& c : cases) expect_parse(c);
}

TEST(EnvFile, SkipsLinesThatDoNotParseAndGoesOn) {
    const Case cases[] = {
        {"NOEQUALS\nA=1", {{"A", "1"}}, {{1, "no '='"}}},
        {"export\nA=1", {{"A", "1"}}, {{1, "no '='"}}},
        {"=x\nA=1", {{"A", "1"}}, {{1, "no name"}}},
        {"1A=x", {}, {{1, "not a valid variable name"}}},
        {"A-B=x", {}, {{1, "not a valid variable name"}}},
        {"A.B=x", {}, {{1, "not a valid variable name"}}},
        {"A B=1", {}, {{1, "other than '='"}}},
        {"A=\"x\" y\nB=2", {{"B", "2"}}, {{1, "after the closing quote"}}},
        {"A='x'y", {}, {{1, "after the closing quote"}}},
        // An unclosed quote loses its own line only.
        {"A=\"x\nB=2\nC=3", {{"B", "2"}, {"C", "3"}}, {{1, "unterminated double quote"}}},
        {"A='x\nB=2", {{"B", "2"}}, {{1, "unterminated single quote"}}},
        {"A=\"x\\\"", {}, {{1, "unterminated double quote"}}},
        // Line numbers count blank lines, comments and the lines of multi-line values.
        {"\n# c\nBAD\nA=\"1\n2\"\nBAD2\n", {{"A", "1\n2"}}, {{3, "no '='"}, {6, "no '='"}}},
    };
    for (const Case& c : cases) expect_parse(c);
}

TEST(EnvFile, OddBytes) {
    // Texts with a \0 in them need the s suffix, since a plain literal would be cut at the first
    // zero byte when converted to a string. A CR goes only when an LF follows it, inside quotes
    // too. Bytes that are not valid UTF-8 pass through unchanged.
    const Case cases[] = {
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"A=\"x\r\ny\"\r\n", {{"A", "x\ny"}}},
        {"A=1 # c\r\n", {{"A", "1"}}},
        {"A=x\ry", {{"A", "x\ry"}}},  // a lone CR inside a value stays
        {"A=\xff\xfe\nB=\"\xc3\"\n", {{"A", "\xff\xfe"}, {"B", "\xc3"}}},
        {"A=x\0y\nB=2"s, {{"B", "2"}}, {{1, "NUL"}}},
        {"A\0=1\nB=2"s, {{"B", "2"}}, {{1, "not a valid variable name"}}},
        {"# \0 in a comment\nB=2"s, {{"B", "2"}}},
        {"A=\"\0\""s, {}, {{1, "NUL"}}},
        {"", {}},
        {"\n\n\n", {}},
        {"A", {}, {{1, "no '='"}}},
    };
    for (const Case& c : cases) expect_parse(c);
}

TEST(EnvFile, ExpandsReferencesFromTheEnvironmentThenEarlierEntries) {
    // EMPTY is set but empty, and ":-" treats it like an unset variable. SHADOWED is also defined
    // in one of the files, to show which side wins.
    const EnvLookup environment =
        fake_environment({{"HOME_DIR", "/home/ann"}, {"EMPTY", ""}, {"SHADOWED", "env"}});
    // Among entries of the file the latest earlier one counts: after B=1 and B=2, ${B} gives 2.
    // The end of the value is found before references are expanded, so a closing brace that stands
    // in a comment does not complete one.
    const Case cases[] = {
        {"A=${HOME_DIR}/x", {{"A", "/home/ann/x"}}},
        {"A=\"${HOME_DIR} y\"", {{"A", "/home/ann y"}}},
        {"A='${HOME_DIR}'", {{"A", "${HOME_DIR}"}}},
        {"A=${UNSET}.", {{"A", "."}}},
        {"A=${UNSET:-fallback}", {{"A", "fallback"}}},
        {"A=${EMPTY:-fallback}", {{"A", "fallback"}}},
        {"A=${HOME_DIR:-fallback}", {{"A", "/home/ann"}}},
        {"A=${UNSET:-}", {{"A", ""}}},
        {"A=${UNSET:-${HOME_DIR}}", {{"A", "${HOME_DIR}"}}},  // the default is taken as it is
        {"B=b\nA=${B}x", {{"B", "b"}, {"A", "bx"}}},
        {"B=1\nB=2\nA=${B}", {{"B", "1"}, {"B", "2"}, {"A", "2"}}},
        {"A=${B}\nB=2", {{"A", ""}, {"B", "2"}}},  // later entries are not seen yet
        // The environment wins over the file, as it does when the file is loaded.
        {"SHADOWED=file\nA=${SHADOWED}", {{"SHADOWED", "file"}, {"A", "env"}}},
        // Not references: left as they are.
        {"A=$HOME_DIR", {{"A", "$HOME_DIR"}}},
        {"A=${HOME_DIR", {{"A", "${HOME_DIR"}}},
        {"A=${1X}", {{"A", "${1X}"}}},
        {"A=${}", {{"A", "${}"}}},
        {"A=\"${HOME_DIR\" # }", {{"A", "${HOME_DIR"}}},
        {"A=${HOME_DIR # }", {{"A", "${HOME_DIR"}}},
        {R"(A="\${HOME_DIR}")", {{"A", "\\${HOME_DIR}"}}},  // the escape holds it back
        // A value that comes from a reference is not scanned again.
        {"B=${X}\nA=${B}", {{"B", ""}, {"A", ""}}},
    };
    for (const Case& c : cases) expect_parse(c, environment);
}

TEST(EnvFile, ValuesThatGrowPastTheLimitAreSkipped) {
    std::string text = "A=" + std::string(env_value_limit, 'x') + "\n";
    text += "B=" + std::string(env_value_limit + 1, 'x') + "\n";
    // Every line doubles the one before: without a bound this would need 2^60 bytes.
    text += "L0=xxxxxxxxxxxxxxxx\n";
    for (int i = 1; i < 60; ++i) {
        // L1 is ${L0}${L0}, 32 bytes from the 16 of L0, L2 is 64, and so on. The lines themselves
        // stay short, so only a check on the expanded value can stop the growth.
        const std::string before = "${L" + std::to_string(i - 1) + "}";
        text += 'L';
        text += std::to_string(i);
        text += '=';
        text += before + before;
        text += '\n';
    }
    EnvFile file = parse_env_file(text);

    std::size_t total = 0;
    for (const EnvEntry& entry : file.entries) {
        EXPECT_LE(entry.value.size(), env_value_limit);
        total += entry.value.size();
    }
    // The sum has a bound of its own, because many values that each keep to the limit could still
    // add up to far too much.
    EXPECT_LE(total, env_file_values_limit);
    ASSERT_FALSE(file.entries.empty());
    EXPECT_EQ(file.entries[0].name, "A");
    ASSERT_FALSE(file.problems.empty());
    EXPECT_EQ(file.problems[0].line, 2u);
    EXPECT_THAT(file.problems[0].reason, HasSubstr("too long"));
}

TEST(EnvFile, LinesBeyondTheLimitAreSkippedUnread) {
    // At 1 MiB this is four times the 256 KiB that the problem's reason names.
    const std::string huge(1 << 20, 'x');
    // Exactly at the limit: the longest value, then a comment that fills the line.
    std::string longest = "A=" + std::string(env_value_limit, 'v') + " #";
    // Fills the line to the last permitted byte. The sizes are unsigned, so the line limit must be
    // at least four more than the value limit, for "A=" and " #"; otherwise the subtraction would
    // wrap round.
    longest += std::string(env_line_limit - longest.size(), 'c');
    const Case cases[] = {
        {"A=1\nB=" + huge + "\nC=3\n", {{"A", "1"}, {"C", "3"}}, {{2, "longer than 256 KiB"}}},
        {"A=1\n# " + huge + "\nC=3", {{"A", "1"}, {"C", "3"}}, {{2, "longer than"}}},
        {"B=\"" + huge + "\"\r\nC=3", {{"C", "3"}}, {{1, "longer than"}}},
        // The quoted value grows past its limit within the long second line: the entry's first
        // line is lost, the long line is skipped by itself, and the closing quote's line then
        // fails on its own.
        {"A=\"x\n" + huge + "\n\"\nC=3",
         {{"C", "3"}},
         {{1, "the value is too long"}, {2, "longer than"}, {3, "no '='"}}},
        {longest + "\nC=3", {{"A", std::string(env_value_limit, 'v')}, {"C", "3"}}},
    };
    for (const Case& c : cases) expect_parse(c);
}

TEST(EnvFile, EntriesKnowTheirLine) {
    EnvFile file = parse_env_file("# c\nA=\"1\n2\"\n\nB=3\n");
    ASSERT_EQ(file.entries.size(), 2u);
    EXPECT_EQ(file.entries[0].line, 2u);
    EXPECT_EQ(file.entries[1].line, 5u);
}

// Random files made of the characters that matter to the grammar: whatever they hold, the
// reader ends, keeps its promises about names and values, and numbers problems within the
// file (the sanitizer builds check the memory side).
TEST(EnvFile, SurvivesArbitraryBytes) {
    // The literal is split before "export" because the hex escape \xc3 would otherwise take the
    // following e as another digit. The s suffix applies to the joined literal and keeps the \0
    // and what comes after it.
    const std::string alphabet =
        "AB_=\"'\\${}:-# \t\r\n\0x\xff\xc3"
        "export"s;
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string text(random() % 120, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        // One more than the newlines, for a last line that has none; an empty text counts as one
        // line.
        const std::size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
        EnvFile file = parse_env_file(text, fake_environment({{"A", "value"}}));
        for (const EnvEntry& entry : file.entries) {
            EXPECT_TRUE(is_env_name(entry.name)) << entry.name;
            EXPECT_THAT(entry.value, Not(HasSubstr(std::string(1, '\0'))));
            EXPECT_GE(entry.line, 1u);
            EXPECT_LE(entry.line, lines);
        }
        for (const EnvFileProblem& problem : file.problems) {
            EXPECT_GE(problem.line, 1u);
            EXPECT_LE(problem.line, lines);
        }
        // Stops at the first bad round, so the log shows one input, printed with its unprintable
        // bytes escaped.
        if (HasFailure()) {
            ADD_FAILURE() << "input: " << ::testing::PrintToString(text);
            return;
        }
    }
}

}  // namespace
}  // namespace tarvok
