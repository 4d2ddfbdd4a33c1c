#pragma once
// The risk of the shell commands of one run: the rules (the built-in table and the rules files)
// read once, when the first command is to be assessed, and every command assessed with them.

#include <functional>
#include <optional>
#include <string_view>

#include "app/command_risk.h"
#include "app/risk_rules_files.h"

namespace tarvok {

class Terminal;

class CommandRiskCheck {
public:
    using RulesLoader = std::function<RiskRulesLoad()>;
    using ContextMaker = std::function<RiskContext()>;

    // `terminal` is borrowed. By default the rules come from the built-in table and the files
    // /etc/tarvok/risk.rules and ~/.tarvok/risk.rules, and the context is this process's.
    explicit CommandRiskCheck(Terminal& terminal, RulesLoader load_rules = default_rules,
                              ContextMaker make_context = RiskContext::of_this_process);

    // The risk of `command`. The first call reads the rules, and prints each problem that the
    // files have (a broken line, a file that can't be read) on the terminal and writes it into
    // the diagnostic log as a warning: once in the run.
    CommandRisk assess(std::string_view command);

private:
    static RiskRulesLoad default_rules() { return load_risk_rules(); }

    Terminal& terminal_;
    RulesLoader load_rules_;
    ContextMaker make_context_;
    std::optional<CommandRiskAssessor> assessor_;
};

}  // namespace tarvok
