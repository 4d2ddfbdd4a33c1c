#pragma once
// A dialogue request as the service reads it: the body of protocol/request_body.h in any of
// the three dialects, the dialect told by the path or, failing that, by the members.

#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json.h"
#include "protocol/budget.h"
#include "protocol/dialect.h"

namespace tarvok {

// A dialogue request as the service receives it.
struct DialogueRequest {
    Dialect dialect = Dialect::full;
    std::string topic;    // empty when the dialect carries none
    std::string os_type;  // empty when the dialect carries none
    long max_request_tokens = default_max_request_tokens;
    Json records = Json::array();  // the message records received, oldest first, all mappings
};

// A body that is no request of the service (a dialogue request, a search request). what() is
// "The request could not be read: ...".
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
