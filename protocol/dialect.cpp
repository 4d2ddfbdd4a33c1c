#include "protocol/dialect.h"

namespace tarvok {

Dialect dialect_named(const std::optional<std::string>& setting) {
    if (setting == "v0.02") return Dialect::v0_02;
    if (setting == "v0.03") return Dialect::v0_03;
    return Dialect::full;
}

}  // namespace tarvok
