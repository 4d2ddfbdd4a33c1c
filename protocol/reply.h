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
// client reads the body alone, never the status. Search replies: protocol/search.h.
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

// What a reply's `removed` orders done to the history: nothing, the oldest records after the
// topic dropped, or (-1) the whole history cleared down to the topic record.
class Removal {
public:
    // The order `removed` gives: more than 0 drops that many, -1 clears, anything else is none.
    static Removal ordered_by(std::int64_t removed) {
        if (removed > 0) return Removal(Kind::oldest, removed);
        return removed == -1 ? clearing() : none();
    }
    static Removal none() { return Removal(Kind::nothing, 0); }
    static Removal clearing() { return Removal(Kind::whole_history, 0); }

    // How many of the oldest records to drop; 0 for none and for a clearing.
    std::int64_t records() const { return records_; }
    bool clears_history() const { return kind_ == Kind::whole_history; }
    bool operator==(const Removal&) const = default;

private:
    enum class Kind { nothing, oldest, whole_history };
    Removal(Kind kind, std::int64_t records) : kind_(kind), records_(records) {}

    Kind kind_;
    std::int64_t records_;
};

// The member `message`, or null when it is absent.
const Json& reply_message(const Json& reply);

// --- Writing (the service) ---

struct ReplyStamp {
    std::string time_stamp;
    std::string request_id;
};

// The members every reply of the service begins with: `time-stamp` and `request-id`.
Json reply_head(const ReplyStamp& stamp);
// A reply that carries a message.
Json message_reply(const ReplyStamp& stamp, Json usage, std::int64_t removed, Json message);
// A reply that carries a failure: `usage` null, `removed` 0 and `error` {`code`: code}.
Json failure_reply(const ReplyStamp& stamp, std::string_view code);

}  // namespace tarvok
