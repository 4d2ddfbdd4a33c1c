// Feeds arbitrary bytes to the risk rules reader and matches what it reads against a few
// commands, checking the promises the reader makes: it never throws, every problem names a line
// of the text, every rule has a program, a level and a reason, and matching ends.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/risk_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvok;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const RiskRulesFile file = parse_risk_rules(bytes);
    const std::size_t lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    for (const RiskRulesProblem& problem : file.problems)
        if (problem.line == 0 || problem.line > lines || problem.reason.empty()) std::abort();
    static const std::vector<std::vector<std::string>> commands = {
        {"systemctl", "restart", "postgresql"},
        {"rm", "-rf", "--", "/srv"},
        {"find", "/", "-name", "*", "-delete"},
        {"a", "b", "-c", "--d=e", "[", "*"},
    };
    for (const RiskRule& rule : file.rules) {
        if (rule.programs.empty() || rule.reason.empty() || rule.level == RiskLevel::none)
            std::abort();
        for (const auto& command : commands)
            rule_matches(rule, command.front(), {command.begin() + 1, command.end()});
    }
    return 0;
}
