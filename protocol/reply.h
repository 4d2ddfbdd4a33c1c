#pragma once
// The reply of the dialogue service: a JSON object with
//
//   time-stamp   the service's time of the call (any value)
//   request-id   the service's identifier of the call (any value)
//   usage        what the call used (any value)
//   removed      how many of the oldest records after the topic the service left out: a
//                number, or a text holding a whole number; -1 orders the whole history cleared
//   message      the next message record: `role`, `content` and, for a plugin call,
//                `function_call` with `name` and `arguments` (JSON text)
//   error        instead of `message` on failures: a mapping with `code` (protocol/error_codes)
//
// or, whatever the status, the bare body "Unauthorized" for a key the service refuses. The
// client reads the body alone, never the status. Search replies carry `time-stamp`,
// `request-id` and `response` -> `web` -> `results`.
//
// A reply holds at most max_reply_bytes: its JSON text (the whole body, or the data of a
// stream's reply event) and, in a stream, the pieces of its text events together. The client
// refuses a larger one (error_code::reply_too_large) and keeps nothing of it.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

// The most one reply may hold (see above): 4 MiB, far beyond any answer of a model.
inline constexpr std::size_t max_reply_bytes = std::size_t{4} << 20;

// --- Reading (the client) ---

// True when the body is the bare refusal of the key.
bool is_unauthorized_body(std::string_view body);

// The reply's `error` when it is present and not empty (null, false, zero, and an empty text,
// list or mapping count as empty); nullptr otherwise.
const Json* reply_error(const Json& reply);

// The billing line of a reply: "DIALOGUE request|Server timestamp: ...|Request-Id: ...|..."
// with texts as they are and other values in the record notation. Throws Error when
// `time-stamp`, `request-id` or `usage` is missing.
std::string dialogue_billing_line(const Json& reply);

// The member `removed` as a whole number (numbers truncated toward zero, texts holding a
// decimal whole number). Throws Error when it is missing or neither.
std::int64_t removed_count(const Json& reply);

// The member `message`, or null when it is absent.
const Json& reply_message(const Json& reply);

// --- Writing (the service) ---

struct ReplyStamp {
    std::string time_stamp;
    std::string request_id;
};

// A reply that carries a message.
Json message_reply(const ReplyStamp& stamp, Json usage, std::int64_t removed, Json message);
// A reply that carries a failure: `usage` null, `removed` 0 and `error` {`code`: code}.
Json failure_reply(const ReplyStamp& stamp, std::string_view code);
// A search reply with its hits.
Json search_reply(const ReplyStamp& stamp, Json results);

}  // namespace tarvok
