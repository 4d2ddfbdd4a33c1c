/*
 * Turns a query into one HTTP request, once the user agrees, and the answer into a short list of
 * hits. execute() shows the query and asks first; search_request() then picks the service from the
 * settings, and an error it throws surfaces before anything is sent. The answer is reduced to
 * three members per hit, logged for billing, printed for the user and handed back.
 */
#include "app/plugins/websearch.h"

#include "app/announcement.h"
#include "app/colors.h"
#include "app/config.h"
#include "app/get_user_decision.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/record_notation.h"
#include "lib/terminal.h"
#include "lib/visible_text.h"
#include "protocol/authorization.h"
#include "protocol/plugin_declarations.h"
#include "protocol/search.h"

namespace tarvok {
namespace {

constexpr const char* brave_search_path = "/res/v1/web/search";

const Json& required(const Json& record, std::string_view key, std::string_view what) {
    const Json* value = find_member(record, key);
    // Throws rather than skipping, so one incomplete hit fails the whole search with a message
    // naming the member.
    if (!value) throw Error(std::string(what) + " lacks the member '" + std::string(key) + "'");
    return *value;
}

}  // namespace

WebSearchPlugin::WebSearchPlugin(const Settings& settings, const Colors& colors, Terminal& terminal,
                                 HttpClient& http)
    : settings_(settings), colors_(colors), terminal_(terminal), http_(http) {}

std::string WebSearchPlugin::get_name() const { return web_search_declaration().name; }

std::string WebSearchPlugin::get_description() const {
    return web_search_declaration().description;
}

Json WebSearchPlugin::get_parameters() const { return web_search_declaration().parameters; }

HttpRequest WebSearchPlugin::search_request(const std::string& query) const {
    HttpRequest request;
    if (settings_.search_api) {
        if (!settings_.tarvok_key) throw Error("TARVOK_KEY is not set for the search service");
        request.method = "POST";
        request.url = resolve_url(*settings_.search_api, settings_.search_api_ver.value_or(""));
        request.headers = {{"Content-Type", "application/json"},
                           {"Authorization", search_authorization(*settings_.tarvok_key)}};
        request.body = search_request_body(query);
        return request;
    }
    // Trailing slashes go first, because the path added below begins with one.
    std::string base = settings_.brave_search_api;
    while (base.ends_with('/')) base.pop_back();
    request.method = "GET";
    // Form encoding keeps a space, & or # in the query inside the value of q instead of ending it.
    request.url = base + brave_search_path + "?q=" + form_encode(query);
    request.headers = {{"Accept", "application/json"}};
    // Here a missing key is no error, unlike above: the request goes out without the header.
    if (settings_.brave_api_key)
        request.headers.emplace_back("X-Subscription-Token", *settings_.brave_api_key);
    return request;
}

PluginResult WebSearchPlugin::execute(long, const Json& arguments) {
    const std::string& query = text_argument(arguments, "q");
    logger().debug("Execute Web Search");
    announce(terminal_, colors_, "execute this WEB SEARCH", query);
    if (auto declined = consent_unavailable(terminal_))
        return PluginResult::without_user(std::move(*declined));
    // A refusal ends the exchange at once; there is no second question about trying something
    // else, as there is for a shell command.
    if (!get_user_decision(terminal_, "Ok to proceed?")) return PluginResult::stop();

    HttpResponse response = http_.send(search_request(query));
    // Any other status becomes an ordinary result that the service can read, not an exception, and
    // no billing line is written.
    if (response.status != 200)
        return Json{
            {"error", "Request failed with status code: " + std::to_string(response.status)}};

    Json answer = parse_json_object(response.body);
    Json results = Json::array();
    for (const Json& hit : search_hits(answer)) {
        results.push_back({{"title", required(hit, "title", "a search hit")},
                           {"description", required(hit, "description", "a search hit")},
                           {"url", required(hit, "url", "a search hit")}});
    }
    // Looked up once all hits have been read; either member may be absent from the answer and then
    // shows as None.
    const Json* time_stamp = find_member(answer, "time-stamp");
    const Json* request_id = find_member(answer, "request-id");
    charger().info(
        "  SEARCH request|Server timestamp: " + (time_stamp ? log_text(*time_stamp) : "None") +
        "|Request-Id: " + (request_id ? log_text(*request_id) : "None"));
    // The user sees a filtered copy; the results themselves go back as they were read, so they are
    // moved only after this.
    terminal_.print(colors_.plugin_output + "{WEB SEARCH RESULTS}\n" +
                    make_visible(to_record_notation(results), Visibility::reading) +
                    colors_.standard);
    return Json{{"web_search_results", std::move(results)}};
}

}  // namespace tarvok
