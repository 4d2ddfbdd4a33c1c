/*
 * Builds the search requests for two services and reduces their differing JSON answers to one list
 * of title, description and url. Each class only fills in its address and headers; the parsing
 * lies in free functions that share results_from, which is told where the description is found.
 * Nothing here sends a request or keeps state between searches.
 */
#include "gateway/search_backend.h"

#include "gateway/gateway_error.h"
#include "lib/http_client.h"
#include "lib/json.h"

namespace tarvok {
namespace {

std::string without_final_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

Json read_object(std::string_view body) {
    try {
        return parse_json_object(body);
    } catch (const Error& e) {
        // The client's text stays general; the parser's message goes along as the separate detail.
        throw GatewayError(502, "The search service's answer could not be read.", e.what());
    }
}

// `hits` (any JSON value) as result records, the description taken from `description_key`.
Json results_from(const Json* hits, std::string_view description_key) {
    Json results = Json::array();
    // A missing or oddly typed list counts as no hits, not as a failure.
    if (!hits || !hits->is_array()) return results;
    for (const Json& hit : *hits) {
        // The limit counts records kept, not hits seen: with one non-object among eleven hits, ten
        // records still come back.
        if (results.size() == max_search_results) break;
        if (!hit.is_object()) continue;
        results.push_back({{"title", member_text(hit, "title")},
                           {"description", member_text(hit, description_key)},
                           {"url", member_text(hit, "url")}});
    }
    return results;
}

}  // namespace

Json searxng_results(std::string_view body) {
    const Json object = read_object(body);
    return results_from(find_member(object, "results"), "content");
}

Json brave_results(std::string_view body) {
    const Json object = read_object(body);
    const Json* web = find_member(object, "web");
    // An answer without "web" passes null on and so ends as an empty list.
    return results_from(web ? find_member(*web, "results") : nullptr, "description");
}

SearxngSearch::SearxngSearch(std::string base_url, long timeout_s)
    : base_url_(without_final_slashes(std::move(base_url))), timeout_s_(timeout_s) {}

HttpRequest SearxngSearch::request(const std::string& query) const {
    // The query is encoded because a raw "&" or "#" in it would end the q parameter early.
    return {"GET",
            base_url_ + "/search?q=" + form_encode(query) + "&format=json",
            {{"Accept", "application/json"}},
            ""};
}

Json SearxngSearch::results(std::string_view body) const { return searxng_results(body); }

BraveSearch::BraveSearch(std::string base_url, std::string key, long timeout_s)
    : base_url_(without_final_slashes(std::move(base_url))),
      key_(std::move(key)),
      timeout_s_(timeout_s) {}

HttpRequest BraveSearch::request(const std::string& query) const {
    return {"GET",
            base_url_ + "/res/v1/web/search?q=" + form_encode(query),
            {{"X-Subscription-Token", key_}, {"Accept", "application/json"}},
            ""};
}

Json BraveSearch::results(std::string_view body) const { return brave_results(body); }

}  // namespace tarvok
