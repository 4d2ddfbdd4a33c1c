/*
 * Extends a copy of the built-in table with each file's rules in path order; a file that fails to
 * read or a line that fails to parse becomes a message, and the remaining rules still load.
 */
#include "app/risk_rules_files.h"

#include "app/paths.h"
#include "lib/error.h"
#include "lib/file_system.h"

namespace tarvok {

std::string user_risk_rules_path() { return tarvok_directory() + "/risk.rules"; }

RiskRulesLoad load_risk_rules() {
    return load_risk_rules({system_risk_rules_path, user_risk_rules_path()});
}

RiskRulesLoad load_risk_rules(const std::vector<std::string>& paths) {
    RiskRulesLoad load{RiskRules::built_in(), {}};
    for (const std::string& path : paths) {
        std::optional<std::string> bytes;
        try {
            bytes = read_small_file(path, risk_rules_size_limit);
        } catch (const FileError& e) {
            // "Cannot read PATH: why", with the home directory shown as ~.
            std::string why = e.what();
            const std::string prefix = "Cannot read " + path + ": ";
            // An error worded differently keeps its text, path included.
            if (why.starts_with(prefix)) why = "Cannot read " + shown_path(path) + ": " + why.substr(prefix.size());
            load.messages.push_back(why + "; its rules are not used.");
            continue;
        }
        // No bytes without an error means a missing file, which gives no message.
        if (!bytes) continue;
        RiskRulesFile file = parse_risk_rules(*bytes);
        for (const RiskRulesProblem& problem : file.problems)
            load.messages.push_back(shown_path(path) + ", line " + std::to_string(problem.line) +
                                    ": " + problem.reason + "; the line is skipped.");
        // Runs even when the file had problems, so its readable lines still count.
        load.rules.add(std::move(file.rules));
    }
    return load;
}

}  // namespace tarvok
