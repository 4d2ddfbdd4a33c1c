#include "protocol/budget.h"

#include "lib/utf8.h"
#include "protocol/plugin_declarations.h"

namespace tarvok {

std::int64_t estimate_tokens(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return estimate_text_tokens(static_cast<std::int64_t>(count_code_points(text)));
}

std::int64_t estimate_text_tokens(std::int64_t code_points) {
    return (code_points + characters_per_token - 1) / characters_per_token;
}

std::int64_t service_overhead_tokens() {
    // A service's own instructions are a few sentences; this is room for several times that.
    constexpr std::int64_t instructions = 256;
    std::int64_t tokens = instructions;
    for (const PluginDeclaration* plugin : plugin_declarations())
        tokens += estimate_tokens(function_declaration(*plugin));
    return tokens;
}

}  // namespace tarvok
