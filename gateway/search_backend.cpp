#include "gateway/search_backend.h"

#include "gateway/gateway_error.h"
#include "lib/http_client.h"
#include "lib/json.h"

namespace tarvok {
namespace {

constexpr std::size_t max_answer_bytes = std::size_t{16} << 20;

std::string without_final_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string text_member(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    return member && member->is_string() ? member->get<std::string>() : "";
}

std::string fetch(HttpRequest request, long timeout_s) {
    CurlHttpClient client(HttpLimits{.connect_timeout_s = std::min(timeout_s, 30L),
                                     .timeout_s = timeout_s,
                                     .max_body_bytes = max_answer_bytes});
    request.headers.emplace_back("Accept", "application/json");
    HttpResponse response;
    try {
        response = client.send(request);
    } catch (const HttpTimeoutError&) {
        throw GatewayError(
            504, "The search service did not answer within " + std::to_string(timeout_s) + " s.");
    } catch (const HttpError& e) {
        throw GatewayError(502,
                           std::string("The search service could not be reached: ") + e.what());
    }
    if (response.status != 200)
        throw GatewayError(502, "The search service answered with status " +
                                    std::to_string(response.status) + ".");
    return std::move(response.body);
}

Json read_object(std::string_view body) {
    try {
        return parse_json_object(body);
    } catch (const Error& e) {
        throw GatewayError(
            502, std::string("The search service's answer could not be read: ") + e.what() + ".");
    }
}

// `hits` (any JSON value) as result records, the description taken from `description_key`.
Json results_from(const Json* hits, std::string_view description_key) {
    Json results = Json::array();
    if (!hits || !hits->is_array()) return results;
    for (const Json& hit : *hits) {
        if (results.size() == max_search_results) break;
        if (!hit.is_object()) continue;
        results.push_back({{"title", text_member(hit, "title")},
                           {"description", text_member(hit, description_key)},
                           {"url", text_member(hit, "url")}});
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
    return results_from(web ? find_member(*web, "results") : nullptr, "description");
}

SearxngSearch::SearxngSearch(std::string base_url, long timeout_s)
    : base_url_(without_final_slashes(std::move(base_url))), timeout_s_(timeout_s) {}

Json SearxngSearch::search(const std::string& query) {
    const std::string url = base_url_ + "/search?q=" + form_encode(query) + "&format=json";
    return searxng_results(fetch({"GET", url, {}, ""}, timeout_s_));
}

BraveSearch::BraveSearch(std::string base_url, std::string key, long timeout_s)
    : base_url_(without_final_slashes(std::move(base_url))),
      key_(std::move(key)),
      timeout_s_(timeout_s) {}

Json BraveSearch::search(const std::string& query) {
    const std::string url = base_url_ + "/res/v1/web/search?q=" + form_encode(query);
    return brave_results(fetch({"GET", url, {{"X-Subscription-Token", key_}}, ""}, timeout_s_));
}

}  // namespace tarvok
