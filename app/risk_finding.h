#pragma once
// The levels of risk of a shell command, and what one part of a command was found to do.

#include <string>
#include <string_view>

namespace tarvok {

enum class RiskLevel {
    none,
    caution,  // changes the system in a way that can be undone
    danger,   // loses data or access for good
};

// "none", "caution", "danger": the level as the audit records and the logs name it.
constexpr std::string_view risk_level_name(RiskLevel level) {
    switch (level) {
        case RiskLevel::caution: return "caution";
        case RiskLevel::danger: return "danger";
        case RiskLevel::none: break;
    }
    return "none";
}

// One thing a command was found to do.
struct RiskFinding {
    RiskLevel level = RiskLevel::none;
    // What it does, the part of the command concerned in parentheses, and the consequence:
    // "deletes /var/lib/postgresql and everything under it (rm -rf); this cannot be undone".
    // Made safe to show (see command_risk.h).
    std::string text;
};

}  // namespace tarvok
