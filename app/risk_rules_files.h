#pragma once
// The files that extend the built-in risk rules (risk_rules.h, which gives their format): the
// administrator's for every user of the machine, then each user's own. Read once, when zib
// starts to assess commands; a missing file adds nothing.

#include <cstddef>
#include <string>
#include <vector>

#include "app/risk_rules.h"

namespace tarvok {

inline constexpr const char* system_risk_rules_path = "/etc/tarvok/risk.rules";

// ~/.tarvok/risk.rules
std::string user_risk_rules_path();

// A larger rules file is not read.
inline constexpr std::size_t risk_rules_size_limit = 1024 * 1024;

struct RiskRulesLoad {
    RiskRules rules;  // the built-in table and every rule the files add
    // What the user should hear of, one line each, in file order:
    //   /etc/tarvok/risk.rules, line 3: the reason is missing after the level; the line is skipped.
    //   Cannot read ~/.tarvok/risk.rules: Permission denied; its rules are not used.
    std::vector<std::string> messages;
};

// The built-in rules extended by system_risk_rules_path and user_risk_rules_path().
RiskRulesLoad load_risk_rules();

// The built-in rules extended by the files at `paths`, in that order. Never throws for the
// files' sake.
RiskRulesLoad load_risk_rules(const std::vector<std::string>& paths);

}  // namespace tarvok
