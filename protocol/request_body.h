#pragma once
// The body of a dialogue request, in the service's three dialects:
//
//   v0.02   {"messages": [records from index 2 on]}
//   v0.03   {"type": "answer", "topic": T, "messages": [records from index 1 on]}
//   full    {"type": "answer", "os_type": O, "max_request_tokens": N, "topic": T,
//            "messages": [records from index 1 on]}
//
// where entry 0 of the client's history is the topic record, whose `content` is T. Records are
// sent exactly as stored. The body is JSON text in the convention of lib/json_text.

#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json.h"
#include "protocol/budget.h"
#include "protocol/dialect.h"

namespace tarvok {

// Appends the body of a request in `dialect` for `messages` (the client's whole history, entry
// 0 the topic record). Throws Error when the history holds no topic record or a value that
// has no JSON text.
void write_dialogue_body(Dialect dialect, const std::string& os_type, long max_request_tokens,
                         const Json& messages, std::string& out);

// A dialogue request as the service receives it.
struct DialogueRequest {
    Dialect dialect = Dialect::full;
    std::string topic;    // empty when the dialect carries none
    std::string os_type;  // empty when the dialect carries none
    long max_request_tokens = default_max_request_tokens;
    Json records = Json::array();  // the message records received, oldest first, all mappings
};

// A body that is no dialogue request. what() is "The request could not be read: ...".
class UnreadableRequestError : public Error {
public:
    using Error::Error;
};

// Reads the body of a request on `path`. The dialect is the path's last segment when that is
// "v0.02" or "v0.03"; on any other path the members decide: no `type` means "v0.02", an
// `os_type` or a `max_request_tokens` the full dialect, otherwise "v0.03". Throws
// UnreadableRequestError for a body that is no such request: no JSON object, `messages`
// missing or not a list of mappings, a `topic` or `os_type` that is no text, a
// `max_request_tokens` that is no positive whole number up to 10 million.
DialogueRequest read_dialogue_request(std::string_view path, std::string_view body);

}  // namespace tarvok
