/*
 * Tests the rule language that grades commands as caution or danger, from text to verdict. Parsing
 * turns each line into programs, patterns, a level and a reason, or into a numbered problem;
 * matching then holds a rule against a program name and its arguments. The later tests cover the
 * collection, which starts from a built-in table and takes in further rules, and the loader, which
 * adds rules from files and returns messages about what it could not use.
 */
#include "app/risk_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/risk_rules_files.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::write_file;

// The rule of one line, which must read without problems.
RiskRule rule(const std::string& line) {
    RiskRulesFile file = parse_risk_rules(line);
    // The streamed operands are evaluated only when the expectation fails, so front() is not
    // called on an empty list of problems.
    EXPECT_TRUE(file.problems.empty()) << line << ": " << file.problems.front().reason;
    EXPECT_EQ(file.rules.size(), 1u) << line;
    // A line that gave no rule has already failed above; the empty rule lets the calling test go
    // on without touching an empty vector.
    return file.rules.empty() ? RiskRule{} : file.rules.front();
}

TEST(RiskRules, ReadsProgramPatternsLevelAndReason) {
    // The first bare level word ends the patterns, and the rest of the line is the reason, with
    // the blanks around it trimmed. A semicolon has no special meaning there.
    const RiskRule r = rule("systemctl restart postgresql*   danger  restarts the database; clients see errors  ");
    EXPECT_THAT(r.programs, ElementsAre("systemctl"));
    ASSERT_EQ(r.patterns.size(), 2u);
    EXPECT_EQ(r.level, RiskLevel::danger);
    EXPECT_EQ(r.reason, "restarts the database; clients see errors");

    // Quoting makes 'danger' an ordinary pattern, so the level is the later, bare caution. The
    // three patterns are "a b", "danger" and "x y", the last joined by its escaped blank. After
    // the level, quotes are plain text, so the apostrophe in "it's" opens nothing.
    const RiskRule quoted = rule("'my tool' \"a b\" 'danger' x\\ y caution it's \"quoted\" here");
    EXPECT_THAT(quoted.programs, ElementsAre("my tool"));
    EXPECT_EQ(quoted.patterns.size(), 3u);
    EXPECT_EQ(quoted.level, RiskLevel::caution);
    EXPECT_EQ(quoted.reason, "it's \"quoted\" here");

    const RiskRule alternatives = rule("mkfs|mkfs.* * danger makes a file system");
    EXPECT_THAT(alternatives.programs, ElementsAre("mkfs", "mkfs.*"));
}

TEST(RiskRules, SkipsBlankLinesCommentsAndCarriageReturns) {
    // Covers blanks before a comment sign, lines ending in CR LF, whose CR must not end up in the
    // reason, and a last line without a newline.
    const RiskRulesFile file = parse_risk_rules(
        "# a comment\n\n   \n\t# indented comment\r\nreboot danger restarts it\r\n"
        "halt danger halts it");
    EXPECT_TRUE(file.problems.empty());
    ASSERT_EQ(file.rules.size(), 2u);
    EXPECT_EQ(file.rules[0].reason, "restarts it");
    EXPECT_EQ(file.rules[1].reason, "halts it");
}

TEST(RiskRules, ReportsEachBrokenLineWithItsNumberAndReadsOn) {
    const struct {
        // A std::string, because one case contains a NUL byte: a C string would end there and the
        // broken part would never reach the parser.
        std::string line;
        const char* reason_part;
    } cases[] = {
        {"systemctl restart nginx", "level is missing"},
        {"systemctl restart nginx danger", "reason is missing"},
        {"systemctl restart nginx danger   \t", "reason is missing"},
        {"danger restarts things", "program is missing"},
        {"caution x", "program is missing"},
        {"/usr/bin/rm -rf danger deletes", "named with its directory"},
        {"rm 'unclosed danger deletes", "quote (') is not closed"},
        {"rm \"unclosed danger deletes", "quote (\") is not closed"},
        {"rm -r||-f danger deletes", "alternative is empty"},
        {"rm| -r danger deletes", "alternative is empty"},
        {"rm ! danger deletes", "! stands alone"},
        {"rm " + std::string(risk_rules_line_limit, 'x') + " danger deletes", "longer than 4096"},
        {std::string("rm \0 danger deletes", 18), "NUL"},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters, since one case is longer than the line limit and would flood a
        // failure message.
        SCOPED_TRACE(c.line.substr(0, 60));
        const RiskRulesFile file =
            parse_risk_rules("reboot danger restarts\n" + c.line + "\nhalt danger halts\n");
        ASSERT_EQ(file.problems.size(), 1u);
        EXPECT_EQ(file.problems[0].line, 2u);
        EXPECT_THAT(file.problems[0].reason, HasSubstr(c.reason_part));
        ASSERT_EQ(file.rules.size(), 2u);
        EXPECT_EQ(file.rules[1].reason, "halts");
    }
}

// Operand patterns must be met in the order written, though other arguments may stand between
// them; options may come in any order and combined, so -rf meets both -r and -f. After "--" an
// argument no longer counts as an option. Short and long forms are not equated: -r doesn't match
// --recursive unless the rule lists both as alternatives.
TEST(RiskRules, MatchesOptionsInAnyFormAndOperandsInOrder) {
    const struct {
        const char* rule;
        std::vector<std::string> command;  // the program's name, then its arguments
        // Negated patterns hold when none of their alternatives occurs, so crontab without
        // arguments matches !-l|--list. A bare * still needs an operand: mkfs.ext4 alone doesn't
        // match "mkfs* *".
        bool match;
    } cases[] = {
        // Operands in order, others between them.
        {"systemctl restart postgresql* danger x", {"systemctl", "restart", "postgresql"}, true},
        {"systemctl restart postgresql* danger x",
         {"systemctl", "--no-block", "restart", "nginx", "postgresql@15-main.service"}, true},
        {"systemctl restart postgresql* danger x", {"systemctl", "postgresql", "restart"}, false},
        {"systemctl restart postgresql* danger x", {"systemctl", "status", "postgresql"}, false},
        {"systemctl restart postgresql* danger x", {"systemctl", "restart"}, false},
        {"systemctl restart postgresql* danger x", {"service", "restart", "postgresql"}, false},
        // Short options alone or combined, long options with or without a value.
        {"rm -r -f danger x", {"rm", "-rf", "a"}, true},
        {"rm -r -f danger x", {"rm", "-f", "-v", "-r", "a"}, true},
        {"rm -r -f danger x", {"rm", "-r", "a"}, false},
        {"rm -r|--recursive danger x", {"rm", "--recursive", "a"}, true},
        {"rm --recursive danger x", {"rm", "--recursive=yes", "a"}, true},
        {"rm --recursive danger x", {"rm", "--", "--recursive"}, false},
        {"rm -r danger x", {"rm", "--", "-r"}, false},
        {"rm -r danger x", {"rm", "--recursive"}, false},
        {"firewall-cmd --add-* caution x", {"firewall-cmd", "--add-port=80/tcp"}, true},
        // A dash and more: one argument, whole.
        {"find -delete danger x", {"find", "/", "-name", "x", "-delete"}, true},
        {"find -delete danger x", {"find", "/", "-deleted"}, false},
        {"kill -9 danger x", {"kill", "-9", "1"}, true},
        // Negation.
        {"shutdown !-c danger x", {"shutdown", "-h", "now"}, true},
        {"shutdown !-c danger x", {"shutdown", "-c"}, false},
        {"crontab !-l|--list caution x", {"crontab"}, true},
        {"crontab !-l|--list caution x", {"crontab", "--list"}, false},
        {"ip !show caution x", {"ip", "a", "show"}, false},
        // Globs in programs and operands; quoted characters only themselves.
        {"mkfs* * danger x", {"mkfs.ext4", "/dev/sdb1"}, true},
        {"mkfs* * danger x", {"mkfs.ext4"}, false},
        {"tool '*' danger x", {"tool", "*"}, true},
        {"tool '*' danger x", {"tool", "anything"}, false},
        {"tool a\\|b danger x", {"tool", "a|b"}, true},
        {"tool a\\|b danger x", {"tool", "a"}, false},
        {"'-x' '!y' danger x", {"-x", "!y"}, true},
        // No patterns: every invocation.
        {"shred danger x", {"shred"}, true},
    };
    for (const auto& c : cases) {
        const RiskRule r = rule(c.rule);
        // Skips the program's name, so each case needs at least that one element; begin() + 1 on
        // an empty vector would be undefined.
        const std::vector<std::string> arguments(c.command.begin() + 1, c.command.end());
        EXPECT_EQ(rule_matches(r, c.command.front(), arguments), c.match)
            << c.rule << " on " << ::testing::PrintToString(c.command);
    }
}

TEST(RiskRules, TheBuiltInTableReadsWithoutProblems) {
    const RiskRulesFile file = parse_risk_rules(RiskRules::built_in_text());
    // Lists each problem with its line, so that one run shows all the lines of the table that need
    // attention.
    for (const RiskRulesProblem& problem : file.problems)
        ADD_FAILURE() << "line " << problem.line << ": " << problem.reason;
    EXPECT_EQ(RiskRules::built_in().size(), file.rules.size());
    // Without this floor an empty table would pass, having no problems and equal counts of zero.
    EXPECT_GT(file.rules.size(), 50u);
}

TEST(RiskRules, AddedRulesAreFoundBesideTheBuiltInOnes) {
    RiskRules rules = RiskRules::built_in();
    // One built-in rule already covers this command, so a second match below must come from the
    // added rules.
    EXPECT_EQ(rules.matching("systemctl", {"restart", "postgresql"}).size(), 1u);
    rules.add(parse_risk_rules("systemctl restart postgresql* danger restarts the database\n"
                               "pg_* * caution touches the database")
                  .rules);
    const auto found = rules.matching("systemctl", {"restart", "postgresql"});
    ASSERT_EQ(found.size(), 2u);
    // The built-in rule comes first and keeps its milder level; the added danger rule follows it
    // and doesn't replace it.
    EXPECT_EQ(found[0]->level, RiskLevel::caution);
    EXPECT_EQ(found[1]->reason, "restarts the database");
    // The program name is matched as a glob, so pg_* finds pg_ctl. The * operand pattern then
    // needs an argument, which is why the call without any finds nothing.
    ASSERT_EQ(rules.matching("pg_ctl", {"stop"}).size(), 1u);
    EXPECT_TRUE(rules.matching("pg_ctl", {}).empty());
}

TEST(RiskRulesFiles, ReadsBothFilesInOrderAndReportsWhatItSkips) {
    TempDir dir;
    write_file(dir.file("system.rules"),
               "# the database host\nsystemctl restart postgresql* danger restarts the database\n"
               "systemctl reload nginx\n");
    write_file(dir.file("user.rules"), "backup-tool --prune caution prunes old backups\n");
    // The missing file in the middle must neither stop the loading nor produce a message: the
    // single message expected is about the broken line in the first file.
    const RiskRulesLoad load = load_risk_rules(
        {dir.file("system.rules"), dir.file("missing.rules"), dir.file("user.rules")});
    EXPECT_THAT(load.messages,
                ElementsAre(dir.file("system.rules") +
                            ", line 3: the level is missing (danger or caution, then the "
                            "reason); the line is skipped."));
    // One rule from each of the two files that exist; the broken third line of the first adds
    // none.
    EXPECT_EQ(load.rules.size(), RiskRules::built_in().size() + 2);
    ASSERT_EQ(load.rules.matching("backup-tool", {"--prune"}).size(), 1u);
}

TEST(RiskRulesFiles, AFileThatCantBeReadAddsNothingAndSaysWhy) {
    TempDir dir;
    // A directory stands in for an unreadable file: it exists, unlike the missing file above, but
    // reading it fails, and this must be reported. The built-in rules remain in force.
    const RiskRulesLoad load = load_risk_rules({dir.path()});
    ASSERT_EQ(load.messages.size(), 1u);
    EXPECT_EQ(load.messages[0], "Cannot read " + dir.path() + ": Is a directory; its rules are not used.");
    EXPECT_EQ(load.rules.size(), RiskRules::built_in().size());

    // One byte over the limit, the smallest size that must be refused.
    write_file(dir.file("huge.rules"), std::string(risk_rules_size_limit + 1, '#'));
    const RiskRulesLoad huge = load_risk_rules({dir.file("huge.rules")});
    ASSERT_EQ(huge.messages.size(), 1u);
    EXPECT_THAT(huge.messages[0], HasSubstr("larger than"));
}

}  // namespace
}  // namespace tarvok
