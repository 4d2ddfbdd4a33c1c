// Feeds arbitrary bytes to the risk assessment of a shell command, with the built-in rules and
// no file system, and checks the promises it makes: it never throws, the line is empty exactly
// when the level is none, it is one line, and it begins with its level.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/command_risk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvok;
    static const CommandRiskAssessor assessor(RiskRules::built_in(),
                                              RiskContext{false, "/home/user", nullptr});
    const CommandRisk risk =
        assessor.assess(std::string_view(reinterpret_cast<const char*>(data), size));
    if (risk.line.empty() != (risk.level == RiskLevel::none)) std::abort();
    if (risk.line.find_first_of("\n\r\x1b") != std::string::npos) std::abort();
    if (risk.level == RiskLevel::danger && risk.line.rfind("Danger: ", 0) != 0) std::abort();
    if (risk.level == RiskLevel::caution && risk.line.rfind("Caution: ", 0) != 0) std::abort();
    return 0;
}
