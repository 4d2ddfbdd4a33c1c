/*
 * Feeds argument lists to scan_arguments and compares a one-line rendering of the result with the
 * expected text. Tables of cases cover flags and values under syntaxes modelled on rm and sudo,
 * and a last test covers shortened long names and lookups on the result.
 */
#include "lib/argument_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok {
namespace {

// The scan in a short form: each option as -x or --name, with =value when it has one, then
// the operands, all separated by blanks.
std::string render(const std::vector<std::string>& arguments, const OptionSyntax& syntax) {
    const ScannedArguments scanned = scan_arguments(arguments, syntax);
    std::string out;
    auto add = [&out](const std::string& item) {
        if (!out.empty()) out += ' ';
        out += item;
    };
    // The letter is preferred to the long name, so --recursive and -r both come out as -r. An
    // option whose letter is 0 falls through to its long name, as --format does below.
    for (const ScannedOption& option : scanned.options)
        add((option.letter ? std::string("-") + option.letter : "--" + option.long_name) +
            (option.value ? "=" + *option.value : ""));
    // Operands are held as indexes into the input, so they are looked up in `arguments`.
    for (std::size_t index : scanned.operands) add(arguments[index]);
    return out;
}

TEST(ArgumentScan, CombinedSplitAndLongFlagsAreTheSame) {
    const OptionSyntax rm{"", {{"recursive", 'r'}, {"force", 'f'}, {"interactive", 'i', false}}};
    const struct {
        std::vector<std::string> arguments;
        const char* scanned;
    } cases[] = {
        {{"-rf", "/x"}, "-r -f /x"},
        {{"-r", "-f", "/x"}, "-r -f /x"},
        {{"--recursive", "--force", "/x"}, "-r -f /x"},
        {{"--recur", "--fo", "/x"}, "-r -f /x"},
        {{"/x", "-rf"}, "-r -f /x"},
        {{"--", "-rf"}, "-rf"},
        {{"-", "x"}, "- x"},
        {{"--no-preserve-root", "/"}, "--no-preserve-root /"},
        {{"--interactive=never", "a"}, "-i=never a"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.arguments, rm), c.scanned);
}

TEST(ArgumentScan, ValuesTakeTheRestOfTheWordOrTheNextArgument) {
    // The closing true makes the first operand end the options: "rm -rf /" stays in its order
    // here, while the rm syntax above turns "/x -rf" into "-r -f /x". In -Eu, E is not among the
    // value letters and stands alone, so u takes the next word.
    const OptionSyntax sudo{"ugCDhpt",
                            {{"user", 'u', true}, {"group", 'g', true}, {"login", 'i'}},
                            true};
    const struct {
        std::vector<std::string> arguments;
        const char* scanned;
    } cases[] = {
        {{"-u", "postgres", "psql", "-c", "x"}, "-u=postgres psql -c x"},
        {{"-upostgres", "psql"}, "-u=postgres psql"},
        {{"-Eu", "postgres", "psql"}, "-E -u=postgres psql"},
        {{"--user=postgres", "psql"}, "-u=postgres psql"},
        {{"--user", "postgres", "psql"}, "-u=postgres psql"},
        {{"--us", "postgres", "psql"}, "-u=postgres psql"},
        {{"-i"}, "-i"},
        {{"rm", "-rf", "/"}, "rm -rf /"},
        {{"-u"}, "-u"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.arguments, sudo), c.scanned);
}

TEST(ArgumentScan, AnAmbiguousBeginningIsNoKnownName) {
    const OptionSyntax syntax{"", {{"force", 'f'}, {"format", 0, true}}};
    // --fo and --for both begin force and format, so they stay as typed and take no value. --form
    // fits format alone, which takes x as its value.
    EXPECT_EQ(render({"--fo", "x"}, syntax), "--fo x");
    EXPECT_EQ(render({"--for", "x"}, syntax), "--for x");
    EXPECT_EQ(render({"--form", "x"}, syntax), "--format=x");
    EXPECT_EQ(render({"--force", "x"}, syntax), "-f x");
    const ScannedArguments scanned = scan_arguments({"--format", "a", "--format=b"}, syntax);
    ASSERT_NE(scanned.value("format"), nullptr);
    // Of two values for one option, the later one is returned.
    EXPECT_EQ(*scanned.value("format"), "b");
    EXPECT_TRUE(scanned.has("format"));
    EXPECT_FALSE(scanned.has('f'));
}

}  // namespace
}  // namespace tarvok
