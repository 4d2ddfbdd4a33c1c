#pragma once
// The dialects of the dialogue service. The client names its dialect with the exact text of
// TARVOK_DIALOGUE_API_VER, which is also the relative part of the service's URL.

#include <optional>
#include <string>

namespace tarvok {

enum class Dialect {
    v0_02,  // `messages` only: the records from index 2 on, no topic and no budget
    v0_03,  // `type`, `topic`, `messages`
    full,   // `type`, `os_type`, `max_request_tokens`, `topic`, `messages`
};

// The dialect a client setting names: "v0.02" and "v0.03" exactly; any other text, or none,
// is the full dialect.
Dialect dialect_named(const std::optional<std::string>& setting);

}  // namespace tarvok
