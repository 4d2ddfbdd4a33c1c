#pragma once
// WebSearchPlugin, registered as "websearch": a web search through the operator's search
// service when one is configured, through the Brave Search API otherwise, after the user's
// consent. Each answered search adds a line to the billing log.

#include "app/plugins/plugin.h"
#include "lib/http_client.h"

namespace tarvok {

class Terminal;
struct Colors;
struct Settings;

class WebSearchPlugin final : public PluginInterface {
public:
    WebSearchPlugin(const Settings& settings, const Colors& colors, Terminal& terminal,
                    HttpClient& http);

    std::string get_name() const override;
    std::string get_description() const override;
    Json get_parameters() const override;
    // Asks for consent, searches for the argument `q` and returns `web_search_results` (title,
    // description and url of each hit), `error` for a status other than 200, or a stop when
    // the user refuses. `max_output_size` is not used: the whole list goes back. Throws Error
    // when the answer can't be read (no JSON, a hit without one of its members).
    PluginResult execute(long max_output_size, const Json& arguments) override;

private:
    // The search request: to the search service when TARVOK_SEARCH_API is set, else to Brave.
    HttpRequest search_request(const std::string& query) const;

    const Settings& settings_;
    const Colors& colors_;
    Terminal& terminal_;
    HttpClient& http_;
};

}  // namespace tarvok
