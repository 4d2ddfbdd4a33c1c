/*
 * Writes and reads both sides of a web search: the query as the member `q`, and the answer as a
 * list of results under `web`. Unreadable requests raise UnreadableRequestError, while a malformed
 * answer raises a plain Error.
 */
#include "protocol/search.h"

#include "lib/error.h"
#include "lib/json_text.h"
#include "protocol/dialogue_request.h"

namespace tarvok {
namespace {

const Json& required(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    if (!member)
        throw Error("the search answer lacks the member '" + std::string(key) + "'");
    return *member;
}

}  // namespace

std::string search_request_body(const std::string& query) {
    return to_json_text(Json{{"q", query}});
}

std::string read_search_request(std::string_view body) {
    Json object;
    try {
        object = parse_json_object(body);
    } catch (const Error&) {
        // Not the parser's words: they quote the body, which is the user's query.
        throw UnreadableRequestError("The request could not be read: the body is no JSON object.");
    }
    // An empty text passes as a query; only a missing `q` or one of another type is refused.
    const Json* query = find_member(object, "q");
    if (!query || !query->is_string())
        throw UnreadableRequestError("The request could not be read: 'q' is missing or no text.");
    return query->get<std::string>();
}

Json search_reply(const ReplyStamp& stamp, Json results) {
    Json reply = reply_head(stamp);
    reply["response"] = Json{{"web", {{"results", std::move(results)}}}};
    return reply;
}

const Json& search_hits(const Json& reply) {
    const Json* response = find_member(reply, "response");
    // The `response` wrapper that search_reply writes is optional here: an answer with `web` at
    // its top level is read too. The returned list is part of `reply`, which must outlive it.
    const Json& hits = required(required(response ? *response : reply, "web"), "results");
    if (!hits.is_array()) throw Error("the search answer's results are not a list");
    return hits;
}

}  // namespace tarvok
