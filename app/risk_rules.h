#pragma once
// Risk rules: which invocations of a program are risky, at which level, and why. The built-in
// table and the files /etc/tarvok/risk.rules and ~/.tarvok/risk.rules are written in the same
// line format:
//
//   file    = { line }
//   line    = blank | "#" comment | rule
//   rule    = program { pattern } level reason
//   level   = "danger" | "caution"     (the first unquoted word of these after the program)
//   reason  = the rest of the line, in plain words: what the command does. A consequence may
//             follow a semicolon: "deletes a user account; this cannot be undone".
//
// Words are separated by blanks and may be quoted as in the shell ('...', "...", \c); a quoted
// character stands for itself. Unquoted, in the program and in the patterns:
//   * ? [...]  match as in a file-name pattern (lib/glob_pattern.h)
//   a|b        alternatives: either one matches
//   !p         (at the start of a pattern) no argument may match p
//
// A command matches a rule when the name of its program (without its directory, seen through
// wrappers such as sudo) matches the program, and every pattern matches its arguments:
//   -c         (a dash and one character) the short option c is given, alone or with others
//              (-c, -xc); the arguments after "--" are no options
//   --name     the long option, alone or with a value (--name, --name=value)
//   -word      (a dash and more, -delete, -9) an argument, whole
//   word       an operand (an argument that isn't an option); the operand patterns match
//              operands in their order, and other arguments may stand between them
// So `systemctl restart postgresql*` matches `systemctl --no-block restart postgresql@15-main`,
// and `rm -r -f` matches `rm -fr x`. An argument whose value is known only when the command
// runs ($SERVICE) matches only patterns that match its text as written.
//
// Rules only add: a command that matches several is as risky as the riskiest of them, and
// nothing lowers what the built-in table or the checks of command_risk find.
//
// A line that can't be read (an unclosed quote, no level, no reason, a program named with its
// directory, an empty alternative, a NUL character, more than risk_rules_line_limit bytes) is
// skipped and reported; reading goes on at the next line.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/risk_finding.h"

namespace tarvok {

// One alternative of a pattern.
struct RuleAlternative {
    enum class Kind { short_option, long_option, whole_argument, operand };
    Kind kind = Kind::operand;
    std::string glob;  // for long_option, the name after "--"
    char letter = 0;   // for short_option
};

struct RulePattern {
    std::vector<RuleAlternative> alternatives;
    bool negated = false;
};

struct RiskRule {
    std::vector<std::string> programs;  // globs, alternatives
    std::vector<RulePattern> patterns;
    RiskLevel level = RiskLevel::caution;
    std::string reason;
};

struct RiskRulesProblem {
    std::size_t line = 0;  // the first line is 1
    std::string reason;
};

struct RiskRulesFile {
    std::vector<RiskRule> rules;
    std::vector<RiskRulesProblem> problems;
};

// Lines longer than this are not read.
inline constexpr std::size_t risk_rules_line_limit = 4096;

// Reads rules in the format above. Never throws on any input but allocation failure.
RiskRulesFile parse_risk_rules(std::string_view bytes);

// True when `program` (a name without its directory) with `arguments` matches `rule`.
bool rule_matches(const RiskRule& rule, std::string_view program,
                  const std::vector<std::string>& arguments);

// The rules in force: the built-in table and whatever was added to it.
class RiskRules {
public:
    // The built-in table.
    static const RiskRules& built_in();

    // The built-in table's text, in the format above.
    static std::string_view built_in_text();

    void add(std::vector<RiskRule> rules);

    // The rules that `program` with `arguments` matches, in the order they were added.
    std::vector<const RiskRule*> matching(std::string_view program,
                                          const std::vector<std::string>& arguments) const;

    std::size_t size() const { return rules_.size(); }

private:
    std::vector<RiskRule> rules_;
    // Rules whose programs are all plain names, by name; the others are tried for every
    // program. Indices into rules_.
    std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
    std::vector<std::size_t> by_pattern_;
};

}  // namespace tarvok
