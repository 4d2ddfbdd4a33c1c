#pragma once
// A request of the dialogue service as the client sends it, in any of its three dialects.

#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

enum class Dialect {
    v0_02,  // `messages` only: the records from index 2 on, no topic and no budget
    v0_03,  // `type`, `topic`, `messages`
    full,   // `type`, `os_type`, `max_request_tokens`, `topic`, `messages`
};

// The budget of a request whose dialect carries none: the client's default.
inline constexpr long default_request_budget = 8000;

struct DialogueRequest {
    Dialect dialect = Dialect::full;
    std::string topic;    // empty when the dialect carries none
    std::string os_type;  // empty when the dialect carries none
    long max_request_tokens = default_request_budget;
    Json records = Json::array();  // the message records received, oldest first, all mappings
};

// Reads the body of a request on `path`. The dialect is the path's last segment when that is
// "v0.02" or "v0.03"; on any other path the members decide: no `type` means "v0.02", an
// `os_type` or a `max_request_tokens` the full dialect, otherwise "v0.03". Throws
// GatewayError (status 400) for a body that is no such request: no JSON object, `messages`
// missing or not a list of mappings, a `topic` or `os_type` that is no text, a
// `max_request_tokens` that is no positive whole number up to 10 million.
DialogueRequest read_dialogue_request(std::string_view path, std::string_view body);

}  // namespace tarvok
