#pragma once
// The search service: a POST whose body is {"q": "the query"}, answered with
//
//   {"time-stamp": ..., "request-id": ..., "response": {"web": {"results": [hit, ...]}}}
//
// where each hit is {"title", "description", "url"}. A client that asks the Brave Search API
// itself reads its answer ({"web": {"results": ...}}) the same way.

#include <string>
#include <string_view>

#include "lib/json.h"
#include "protocol/reply.h"

namespace tarvok {

// --- The request ---

// The body of a search for `query`.
std::string search_request_body(const std::string& query);

// The query of a search request's body. Throws UnreadableRequestError (see
// protocol/dialogue_request.h) when the body is no JSON object or its `q` is missing or no
// text.
std::string read_search_request(std::string_view body);

// --- The reply ---

// A search reply with its hits.
Json search_reply(const ReplyStamp& stamp, Json results);

// The hits of a search reply: `response` -> `web` -> `results`, or `web` -> `results` at the
// top. Throws Error when they are missing or no list.
const Json& search_hits(const Json& reply);

}  // namespace tarvok
