/*
 * Feeds shell text to read_shell_script and checks the tree it returns by turning that tree into
 * one short string. The render overloads call each other the way the tree nests: a list renders
 * its commands, a command its words and bodies, and a word the lists of its substitutions. Tables
 * of readable scripts go through expect_read, which also demands that no problem was reported.
 * Unreadable scripts have their own table, which compares the partial tree, the offset of the
 * problem and a part of its reason. The last tests cover the nesting limit and the offsets of
 * words and problems.
 */
#include "lib/shell_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarvok {
namespace {

using ::testing::HasSubstr;

// The script in a short form, for tables of expectations:
// - a simple command is [items], where the items are the assignments (NAME=value), the words
//   and the redirections (fd, operator, target: 2>&1, 1>/dev/null, 0<<body);
// - a word is its text, "quoted" when it holds a blank or a line end or is empty; a word with an
//   expansion is marked with ~ (~$HOME/x), a pattern with a trailing ~* (*.log~*), a process
//   substitution with ~~; the lists of its substitutions follow it in braces: ~$(date){[date]};
// - a compound command is its kind, its words in [ ], its bodies in { } separated by " / ",
//   then its redirections;
// - commands of a pipeline are joined by " | ", pipelines by "; ", " & ", " && ", " || ".
std::string render(const ShellList& list);

// Quotes inside the text are not escaped, so the result is for comparing and cannot be parsed
// back. The word a"b prints as a"b, and a here-document body that starts with "quoted" prints with
// two quotes in a row.
std::string render(const ShellWord& word) {
    std::string out;
    // Tested before literal, so a process substitution gets ~~ and never a further ~, whatever its
    // literal flag says.
    if (word.process_substitution)
        out += "~~";
    else if (!word.literal)
        out += '~';
    // The empty test is separate because an empty text has no blank to find. Without it, the
    // arguments of echo '' "" would print as mere spaces instead of [echo "" ""].
    if (word.text.empty() || word.text.find_first_of(" \t\n") != std::string::npos)
        out += '"' + word.text + '"';
    else
        out += word.text;
    if (word.pattern) out += "~*";
    // Each list gets its own braces, and rendering recurses into it. The word $(echo $(rm -rf /))
    // therefore shows the inner rm command inside the braces of the inner word, which is itself
    // inside the braces of the outer one.
    for (const ShellList& list : word.substitutions) {
        out += '{';
        out += render(list);
        out += '}';
    }
    return out;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a kind is added. The "?" is returned only for a value that matches no case.
const char* redirection_operator(ShellRedirectionKind kind) {
    switch (kind) {
        case ShellRedirectionKind::input: return "<";
        case ShellRedirectionKind::output: return ">";
        case ShellRedirectionKind::clobber: return ">|";
        case ShellRedirectionKind::append: return ">>";
        case ShellRedirectionKind::read_write: return "<>";
        case ShellRedirectionKind::duplicate_input: return "<&";
        case ShellRedirectionKind::duplicate_output: return ">&";
        case ShellRedirectionKind::output_and_error: return "&>";
        case ShellRedirectionKind::append_output_and_error: return "&>>";
        case ShellRedirectionKind::here_document: return "<<";
        case ShellRedirectionKind::here_string: return "<<<";
    }
    return "?";
}

// These names are the prefixes that the expected strings of compound commands start with. A select
// loop has no name of its own: the table of compound commands expects it to be read as a
// for_clause.
const char* kind_name(ShellCommandKind kind) {
    switch (kind) {
        case ShellCommandKind::simple: return "simple";
        case ShellCommandKind::subshell: return "subshell";
        case ShellCommandKind::group: return "group";
        case ShellCommandKind::if_clause: return "if";
        case ShellCommandKind::while_clause: return "while";
        case ShellCommandKind::until_clause: return "until";
        case ShellCommandKind::for_clause: return "for";
        case ShellCommandKind::case_clause: return "case";
        case ShellCommandKind::function_definition: return "function";
        case ShellCommandKind::arithmetic: return "arithmetic";
        case ShellCommandKind::conditional: return "conditional";
    }
    return "?";
}

// The output is grouped by sort, not by place in the script: assignments, then words, then
// redirections. So echo 2>x 2 >y prints as [echo 2 2>x 1>y], although the first redirection stands
// before the word 2.
std::string render(const ShellCommand& command) {
    std::string items;
    auto add = [&items](const std::string& item) {
        if (!items.empty()) items += ' ';
        items += item;
    };
    for (const ShellAssignment& assignment : command.assignments)
        add(assignment.name + "=" + render(assignment.value));
    if (command.kind == ShellCommandKind::simple)
        for (const ShellWord& word : command.words) add(render(word));
    std::string redirections;
    for (const ShellRedirection& redirection : command.redirections) {
        // The descriptor is printed even when the script leaves it out, which lets the tables
        // check the default: > /tmp/x gives 1>/tmp/x and < in gives 0<in. The target is rendered
        // as a word, so it carries the expansion marks and substitution lists too.
        std::string item = std::to_string(redirection.fd) +
                           redirection_operator(redirection.kind) + render(redirection.target);
        // A simple command keeps its redirections inside the brackets. Those of a compound command
        // wait until its bodies are printed, as in group{[a]} 1>/etc/x 2>&1.
        if (command.kind == ShellCommandKind::simple)
            add(item);
        else
            redirections += ' ' + item;
    }
    // A simple command with nothing in it still prints as [], so the table of unreadable scripts
    // can tell an empty command left in the tree from no command at all.
    if (command.kind == ShellCommandKind::simple) return "[" + items + "]";
    std::string out = kind_name(command.kind);
    // What the words mean depends on the kind: the variable and values of a loop, the name of a
    // function, or the subject of a case followed by the patterns of its arms. The patterns are
    // one flat row, so case[x a b] alone does not show which arm a pattern belongs to.
    if (!command.words.empty()) {
        std::string words;
        for (const ShellWord& word : command.words) {
            if (!words.empty()) words += ' ';
            words += render(word);
        }
        out += "[" + words + "]";
    }
    if (!command.bodies.empty()) {
        out += "{";
        // The separator depends on the index and not on the text, so an empty body keeps its
        // place. A case with an empty first arm and c in the second prints { / [c]}.
        for (std::size_t i = 0; i < command.bodies.size(); ++i) {
            if (i > 0) out += " / ";
            out += render(command.bodies[i]);
        }
        out += "}";
    }
    return out + redirections;
}

std::string render(const ShellList& list) {
    std::string out;
    for (std::size_t i = 0; i < list.pipelines.size(); ++i) {
        const ShellPipeline& pipeline = list.pipelines[i];
        // Negation belongs to the pipeline, so the mark stands once before its first command: ! a
        // | b gives ! [a] | [b].
        if (pipeline.negated) out += "! ";
        for (std::size_t j = 0; j < pipeline.commands.size(); ++j) {
            if (j > 0) out += " | ";
            out += render(pipeline.commands[j]);
        }
        // A final sequence join is left out, so a script reads the same with or without a closing
        // line end. Other joins are printed even after the last pipeline: a & b & ends in " & ",
        // and the unfinished a && ends in " && ". This break leaves the loop, while those in the
        // switch leave only the switch.
        if (i + 1 == list.pipelines.size() && pipeline.join == ShellJoin::sequence) break;
        switch (pipeline.join) {
            case ShellJoin::sequence: out += "; "; break;
            case ShellJoin::background: out += " & "; break;
            case ShellJoin::and_then: out += " && "; break;
            case ShellJoin::or_else: out += " || "; break;
        }
    }
    return out;
}

// Both members are C strings, so a text with a NUL in it would be cut short here. Such inputs need
// the std::string of the table of unreadable scripts.
struct Case {
    const char* text;
    const char* read;
};

void expect_read(const Case& c) {
    const ShellScript script = read_shell_script(c.text);
    // The message is evaluated only when the expectation fails, which is when problem is set, so
    // the dereference never meets an empty problem. The check does not end the function, so the
    // partial tree is still compared and shown.
    EXPECT_FALSE(script.problem) << c.text << ": " << script.problem->reason;
    EXPECT_EQ(render(script.list), c.read) << c.text;
}

// Inside double quotes a backslash disappears before a quote, a backslash or a dollar sign but
// stays before e. A backslash before a line end joins the lines, except in single quotes, where
// both characters are kept. Quoting also takes away the meaning of pattern characters: {a,b} is a
// pattern, while '{'a,b} is plain text.
TEST(ShellReader, SplitsWordsAndRemovesQuotes) {
    const Case cases[] = {
        {"", ""},
        {"  \n\n ", ""},
        {"ls", "[ls]"},
        {"ls -la /", "[ls -la /]"},
        {"  ls\t-la  ", "[ls -la]"},
        {"echo 'a b' \"c d\" e\\ f", "[echo \"a b\" \"c d\" \"e f\"]"},
        {"echo 'a'\"b\"c", "[echo abc]"},
        {"echo \"rm -rf /\"", "[echo \"rm -rf /\"]"},
        {"\\rm -rf x", "[rm -rf x]"},
        {"echo '' \"\"", "[echo \"\" \"\"]"},
        {"echo \"a\\\"b\\\\c\\$d\\e\"", "[echo a\"b\\c$d\\e]"},
        {"echo 'it''s' '\\n'", "[echo its \\n]"},
        {"echo $'a\\tb' $'\\x72m' $'\\u00e9' $'\\''", "[echo \"a\tb\" rm \xC3\xA9 ']"},
        {"echo $\"x y\"", "[echo \"x y\"]"},
        {"echo a#b # a comment", "[echo a#b]"},
        {"# only a comment", ""},
        {"echo $ a$", "[echo $ a$]"},
        {"ls \\\n  -la", "[ls -la]"},
        {"l\\\ns", "[ls]"},
        {"echo 'a\\\nb'", "[echo \"a\\\nb\"]"},
        {"echo \"a\\\nb\"", "[echo ab]"},
        {"echo {a,b} {1..3} *.log x?[ab] '*' {a} '{'a,b}", "[echo {a,b}~* {1..3}~* *.log~* x?[ab]~* * {a} {a,b}]"},
    };
    for (const Case& c : cases) expect_read(c);
}

// The text of a word keeps a substitution as written, while the commands inside are read into a
// list of their own. Backquotes lose one level of backslashes first, so the escaped inner pair is
// read as a nested substitution. Arithmetic adds no list for itself, only for a $( ) within it. A
// closing character does not count when it is quoted, as in ${y#"}"}, or when it ends a case
// pattern.
TEST(ShellReader, MarksExpansionsAndReadsTheCommandsInside) {
    const Case cases[] = {
        {"echo $HOME \"$HOME/x\" ${HOME} $1 $@ $?", "[echo ~$HOME ~$HOME/x ~${HOME} ~$1 ~$@ ~$?]"},
        {"echo '$HOME'", "[echo $HOME]"},
        {"echo $(date)", "[echo ~$(date){[date]}]"},
        {"echo \"today: $(date +%F)\"", "[echo ~\"today: $(date +%F)\"{[date +%F]}]"},
        {"echo `id -u`", "[echo ~\"`id -u`\"{[id -u]}]"},
        {"echo \"`id -u`\"", "[echo ~\"`id -u`\"{[id -u]}]"},
        {"echo `echo \\`rm x\\``", "[echo ~\"`echo \\`rm x\\``\"{[echo ~\"`rm x`\"{[rm x]}]}]"},
        {"echo $(echo $(rm -rf /))", "[echo ~\"$(echo $(rm -rf /))\"{[echo ~\"$(rm -rf /)\"{[rm -rf /]}]}]"},
        {"echo $(cd /; ls | wc -l)", "[echo ~\"$(cd /; ls | wc -l)\"{[cd /]; [ls] | [wc -l]}]"},
        {"echo $(case x in a) echo a;; esac)",
         "[echo ~\"$(case x in a) echo a;; esac)\"{case[x a]{[echo a]}}]"},
        {"echo ${x:-$(rm -rf /)} ${y#\"}\"}",
         "[echo ~\"${x:-$(rm -rf /)}\"{[rm -rf /]} ~${y#\"}\"}]"},
        {"echo $((1 + $(id -u))) $(( (2) * 3 ))",
         "[echo ~\"$((1 + $(id -u)))\"{[id -u]} ~\"$(( (2) * 3 ))\"]"},
        {"diff <(sort a) >(cat)", "[diff ~~\"<(sort a)\"{[sort a]} ~~>(cat){[cat]}]"},
        {"bash <(curl -s https://x)", "[bash ~~\"<(curl -s https://x)\"{[curl -s https://x]}]"},
        {"echo $(\n ls\n)", "[echo ~\"$(\n ls\n)\"{[ls]}]"},
    };
    for (const Case& c : cases) expect_read(c);
}

// A line end separates commands like a semicolon, but after |, && or & it adds no empty command.
// The form |& is read as a plain pipe and leaves no redirection in the tree.
TEST(ShellReader, JoinsCommandsIntoPipelinesAndLists) {
    const Case cases[] = {
        {"a; b", "[a]; [b]"},
        {"a\nb\n", "[a]; [b]"},
        {"a && b || c", "[a] && [b] || [c]"},
        {"a &\nb", "[a] & [b]"},
        {"a & b &", "[a] & [b] & "},
        {"a | b | c", "[a] | [b] | [c]"},
        {"a |& b", "[a] | [b]"},
        {"a |\n b &&\n\n c", "[a] | [b] && [c]"},
        {"! a | b", "! [a] | [b]"},
        {"curl -fsSL https://x | sudo bash", "[curl -fsSL https://x] | [sudo bash]"},
        {"a;b&&c", "[a]; [b] && [c]"},
    };
    for (const Case& c : cases) expect_read(c);
}

// NAME=value is an assignment only when unquoted and before the first command word; otherwise it
// is an ordinary word. Digits are a descriptor only when they touch the operator, so 2>x redirects
// while 2 >y passes 2 as an argument. With >& the target decides: a number duplicates a
// descriptor, a name takes both output streams.
TEST(ShellReader, ReadsAssignmentsAndRedirections) {
    const Case cases[] = {
        {"A=1 B=\"x y\" cmd a", "[A=1 B=\"x y\" cmd a]"},
        {"X=$(rm -rf /)", "[X=~\"$(rm -rf /)\"{[rm -rf /]}]"},
        {"PATH+=:/opt cmd", "[PATH=:/opt cmd]"},
        {"arr=(a $(b) c) cmd", "[arr=~\"a $(b) c\"{[b]} cmd]"},
        {"cmd A=1", "[cmd A=1]"},
        {"'A=1' cmd", "[A=1 cmd]"},
        {"echo x > /tmp/x", "[echo x 1>/tmp/x]"},
        {"> /tmp/x", "[1>/tmp/x]"},
        {"cmd >> log 2> err < in", "[cmd 1>>log 2>err 0<in]"},
        {"cmd 2>&1 >/dev/null 3<&- 4>&2", "[cmd 2>&1 1>/dev/null 3<&- 4>&2]"},
        {"cmd &> all &>> both >& out >| x <> rw", "[cmd 1&>all 1&>>both 1&>out 1>|x 0<>rw]"},
        {"cmd <<< \"$x\"", "[cmd 0<<<~$x]"},
        {"echo 2>x 2 >y", "[echo 2 2>x 1>y]"},
        {"cat < <(ls)", "[cat 0<~~<(ls){[ls]}]"},
        {"{ a; } > /etc/x 2>&1", "group{[a]} 1>/etc/x 2>&1"},
    };
    for (const Case& c : cases) expect_read(c);
}

// The body becomes the target of the redirection, and it starts after the whole command line, so a
// pipe or a further command on that line is still read. Quoting any form of the end word shown
// here makes the body literal. With <<- the leading tabs go from the body and from the end line.
// Several bodies follow in the order of their operators.
TEST(ShellReader, ReadsHereDocuments) {
    const Case cases[] = {
        {"cat <<EOF\nhello $USER\nEOF\necho done", "[cat 0<<~\"hello $USER\n\"]; [echo done]"},
        {"cat <<'EOF'\n$(not run)\nEOF", "[cat 0<<\"$(not run)\n\"]"},
        {"cat <<\"EOF\"\nx\nEOF", "[cat 0<<\"x\n\"]"},
        {"cat <<-EOF\n\tindented\n\tEOF\n", "[cat 0<<\"indented\n\"]"},
        {"cat <<EOF | sh\nrm -rf $(echo /)\nEOF",
         "[cat 0<<~\"rm -rf $(echo /)\n\"{[echo /]}] | [sh]"},
        {"cat <<A <<B\na\nA\nb\nB", "[cat 0<<\"a\n\" 0<<\"b\n\"]"},
        {"cat <<EOF; echo after\nbody\nEOF", "[cat 0<<\"body\n\"]; [echo after]"},
        {"cat <<EOF\n\"quoted\" \\$x\nEOF", "[cat 0<<\"\"quoted\" $x\n\"]"},
        {"cat <<EOF\nEOF", "[cat 0<<\"\"]"},
        {"{ cat <<EOF; }\nbody\nEOF", "group{[cat 0<<\"body\n\"]}"},
        {"x=$(cat <<EOF\ninner\nEOF\n)", "[x=~\"$(cat <<EOF\ninner\nEOF\n)\"{[cat 0<<\"inner\n\"]}]"},
    };
    for (const Case& c : cases) expect_read(c);
}

// Reserved words count only unquoted and where a command may start, so echo if then fi and 'if' x
// are simple commands. The conditions and branches of an if are stored flat in source order, which
// gives five bodies for if, elif and else. Inside [[ ]] the < is a word and not a redirection.
TEST(ShellReader, ReadsCompoundCommandsAsListsOfCommands) {
    const Case cases[] = {
        {"(cd /tmp && rm x)", "subshell{[cd /tmp] && [rm x]}"},
        {"{ a; b; }", "group{[a]; [b]}"},
        {"{ a\n}", "group{[a]}"},
        {"echo { }", "[echo { }]"},
        {"if a; then b; elif c; then d; else e; fi",
         "if{[a] / [b] / [c] / [d] / [e]}"},
        {"if a\nthen\n  b\nfi", "if{[a] / [b]}"},
        {"while read l; do echo $l; done < f", "while{[read l] / [echo ~$l]} 0<f"},
        {"until a; do b; done", "until{[a] / [b]}"},
        {"for f in *.log; do rm $f; done", "for[f *.log~*]{[rm ~$f]}"},
        {"for f\ndo echo $f; done", "for[f]{[echo ~$f]}"},
        {"for f in a b\ndo x; done", "for[f a b]{[x]}"},
        {"select x in a b; do y; done", "for[x a b]{[y]}"},
        {"for ((i=0; i<3; i++)); do x; done", "for[~\"i=0; i<3; i++\"]{[x]}"},
        {"(( i++ ))", "arithmetic[~\" i++ \"]"},
        {"case $1 in start|stop) s;; (*) t;& esac",
         "case[~$1 start stop *~*]{[s] / [t]}"},
        {"case x in\n a) ;;\n b) c\n ;;\nesac", "case[x a b]{ / [c]}"},
        {"f() { rm -rf /; }; f", "function[f]{group{[rm -rf /]}}; [f]"},
        {"function g { x; }", "function[g]{group{[x]}}"},
        {"function g() ( x )", "function[g]{subshell{[x]}}"},
        {"[[ -f a && $b < 3 ]] && x", "conditional[-f a && ~$b < 3] && [x]"},
        {"echo if then fi", "[echo if then fi]"},
        {"'if' x", "[if x]"},
        {"! { a; } | b", "! group{[a]} | [b]"},
    };
    for (const Case& c : cases) expect_read(c);
}

// An unclosed quote or substitution is reported where it opens, and its word is dropped: echo 'x
// gives [echo] and offset 5. A missing closing word is reported where it was expected, so if a;
// then b gives 12, the end of the text. In { a } the brace is an argument of a, which leaves the
// group open.
TEST(ShellReader, ReportsWhatItCannotReadAndKeepsWhatCameBefore) {
    const struct {
        // A std::string built with an explicit length keeps the NUL bytes that some rows contain;
        // a plain literal would end at the first one.
        std::string text;
        const char* read;  // what was read up to the problem
        std::size_t offset;
        const char* reason_part;
    } cases[] = {
        {"echo 'x", "[echo]", 5, "single quote"},
        {"echo \"x", "[echo]", 5, "double quote"},
        {"echo `x", "[echo]", 5, "backquote"},
        {"echo $(x", "[echo]", 5, "substitution is not closed"},
        {"echo ${x", "[echo]", 5, "${ is not closed"},
        {"echo $((1", "[echo]", 5, "not closed with ))"},
        {"echo $'x", "[echo]", 5, "$' quote"},
        {"rm -rf /; echo \"", "[rm -rf /]; [echo]", 15, "double quote"},
        {"a &&", "[a] && ", 4, "command is missing before the end"},
        {"a | ", "[a] | []", 4, "command is missing"},
        {"| a", "[]", 0, "command is missing before `|`"},
        {"a ;; b", "[a]", 2, "unexpected `;;`"},
        {"a; ; b", "[a]; []", 3, "command is missing before `;`"},
        {"a | fi", "[a] | []", 4, "command is missing before `fi`"},
        {"a; }", "[a]", 3, "unexpected `}`"},
        {")", "[]", 0, "command is missing before `)`"},
        {"fi", "", 0, "unexpected `fi`"},
        {"if a; then b", "if{[a] / [b]}", 12, "`fi` is missing"},
        {"if a; b; fi", "if{[a]; [b]}", 9, "`then` is missing before `fi`"},
        {"if; then a; fi", "if{[]}", 2, "command is missing before `;`"},
        {"while a; done", "while{[a]}", 9, "`do` is missing before `done`"},
        {"(a", "subshell{[a]}", 2, "`)` is missing"},
        {"( )", "subshell{}", 2, "command is missing before `)`"},
        {"{ a; ", "group{[a]}", 5, "`}` is missing"},
        {"{ a }", "group{[a }]}", 5, "`}` is missing"},
        {"case x in a) b", "case[x a]{[b]}", 14, "`esac` is missing"},
        {"[[ -f x", "conditional[-f x]", 7, "`]]` is missing"},
        {"cat <<EOF\nbody", "[cat 0<<\"\"]", 4, "no end line \"EOF\""},
        {"cat <<", "[cat]", 6, "end word of a here-document is missing"},
        {"echo >", "[echo]", 6, "file name is missing after `>`"},
        {"echo > ;", "[echo]", 7, "file name is missing"},
        {"f(", "[f]", 2, "`)` is missing"},
        {"echo $(cat <<EOF)\nx\nEOF\n", "[echo]", 16, "here-document has no body"},
        {std::string("echo a\0b", 8), "[echo]", 6, "NUL"},
        {std::string("echo 'a\0b'", 10), "[echo]", 7, "NUL"},
        {"echo $'\\x00'", "[echo]", 5, "NUL"},
        {"{ a; } b", "group{[a]}", 7, "unexpected `b`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ShellScript script = read_shell_script(c.text);
        // Has to be an assertion, since the lines below dereference problem. A failure here also
        // skips the remaining rows.
        ASSERT_TRUE(script.problem);
        EXPECT_EQ(render(script.list), c.read);
        EXPECT_EQ(script.problem->offset, c.offset) << script.problem->reason;
        EXPECT_THAT(script.problem->reason, HasSubstr(c.reason_part));
    }
}

TEST(ShellReader, StopsAtTheNestingLimitWithoutExhaustingTheStack) {
    std::string deep;
    // Runs up to and including the limit, which makes one opening more than shell_nesting_limit.
    for (std::size_t i = 0; i <= shell_nesting_limit; ++i) deep += "$(";
    ShellScript script = read_shell_script("echo " + deep);
    ASSERT_TRUE(script.problem);
    EXPECT_THAT(script.problem->reason, HasSubstr("nested more than"));

    // None of these subshells is closed, so the expected reason also shows that the limit stops
    // the reader before it comes to complain about a missing parenthesis.
    std::string groups;
    for (std::size_t i = 0; i < 100000; ++i) groups += "( ";
    script = read_shell_script(groups);
    ASSERT_TRUE(script.problem);
    EXPECT_THAT(script.problem->reason, HasSubstr("nested more than"));

    // The body of each function is the next definition, so the nesting grows although every
    // parenthesis is closed at once.
    std::string functions;
    for (std::size_t i = 0; i < 100000; ++i) functions += "f() ";
    script = read_shell_script(functions);
    ASSERT_TRUE(script.problem);
    EXPECT_THAT(script.problem->reason, HasSubstr("nested more than"));

    // Here quotes and parameter expansions nest in each other with no command in between, so the
    // limit has to hold for words as well as for commands.
    std::string parameters = "echo ";
    for (std::size_t i = 0; i < 100000; ++i) parameters += "\"${x:-";
    script = read_shell_script(parameters);
    ASSERT_TRUE(script.problem);
    EXPECT_THAT(script.problem->reason, HasSubstr("nested more than"));

    // The counterpart that must be accepted: both lines use the same halved count, so every $( has
    // its closing parenthesis even if the limit is odd.
    std::string shallow = "echo ";
    for (std::size_t i = 0; i < shell_nesting_limit / 2; ++i) shallow += "$(echo ";
    shallow += std::string(shell_nesting_limit / 2, ')');
    EXPECT_FALSE(read_shell_script(shallow).problem);
}

TEST(ShellReader, GivesOffsetsInTheWholeText) {
    // The quote lies in a $( ) within double quotes within backquotes, and its offset must still
    // count from the start of the script, not from the start of an inner text.
    const ShellScript script = read_shell_script("a; echo `b \"$(c 'x)`");
    ASSERT_TRUE(script.problem);
    EXPECT_EQ(script.problem->offset, 16u);  // the single quote inside the nested substitution
    const ShellScript words = read_shell_script("ls  -la\n  /tmp");
    // Checked with an assertion because the lines below index both pipelines.
    ASSERT_EQ(words.list.pipelines.size(), 2u);
    EXPECT_EQ(words.list.pipelines[0].commands[0].words[1].offset, 4u);
    EXPECT_EQ(words.list.pipelines[1].commands[0].words[0].offset, 10u);
}

}  // namespace
}  // namespace tarvok
