#pragma once
// The forms of the dialogue service's protocol: request headers and bodies in its three
// dialects, and the reading of its response. Bytes and values only; the call itself is
// ChatSession::_chat_completion_request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json.h"

namespace tarvok {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "Content-Type" and "Authorization": "Bearer" with the rest of a key that begins with "OAI_",
// "velmor-key" with the whole key otherwise.
Headers dialogue_headers(std::string_view key);

// Appends the request body for `dialect` (the exact text of the dialect setting, or nullopt):
// "v0.02" sends the records from index 2 on; "v0.03" adds `type` and `topic`; any other
// dialect also `os_type` and `max_request_tokens`. Throws Error when a value can't be sent.
void write_dialogue_body(const std::optional<std::string>& dialect, const std::string& os_type,
                         long max_request_tokens, const Json& messages, std::string& out);

// A JSON text holding an object (a response body, a call's arguments). Throws Error when it is
// no JSON object or is nested too deeply to handle.
Json parse_json_object(std::string_view text);

// The billing line of a response: "DIALOGUE request|Server timestamp: ...|Request-Id: ...|..."
// Throws Error when `time-stamp`, `request-id` or `usage` is missing.
std::string dialogue_billing_line(const Json& response);

// The member `removed` as a whole number (numbers truncated toward zero, texts holding a
// decimal whole number). Throws Error when it is missing or neither.
std::int64_t removed_count(const Json& response);

// How a value appears inside a log line or message: texts as they are, anything else in the
// record notation (so null is "None").
std::string log_text(const Json& value);

}  // namespace tarvok
