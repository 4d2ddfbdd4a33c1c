/*
 * Puts off loading the rules and building the context until a first command is assessed, then
 * keeps the assessor for later calls.
 */
#include "app/command_risk_check.h"

#include "app/log.h"
#include "lib/terminal.h"

namespace tarvok {

CommandRiskCheck::CommandRiskCheck(Terminal& terminal, RulesLoader load_rules,
                                   ContextMaker make_context)
    : terminal_(terminal),
      load_rules_(std::move(load_rules)),
      make_context_(std::move(make_context)) {}

CommandRisk CommandRiskCheck::assess(std::string_view command) {
    if (!assessor_) {
        RiskRulesLoad load = load_rules_();
        for (const std::string& message : load.messages) {
            logger().warning(message);
            terminal_.print(message);
        }
        // Filled in last, so a loader that throws leaves it empty and the next call tries again.
        assessor_.emplace(std::move(load.rules), make_context_());
    }
    return assessor_->assess(command);
}

}  // namespace tarvok
