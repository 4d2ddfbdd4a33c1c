#pragma once
// The gateway's answer to one request: the dialogue service (translated to a model server's
// chat-completions API) and the search service. Knows nothing of HTTP servers: the server
// hands it the path, the Authorization header and the body.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "gateway/access.h"
#include "gateway/gateway_config.h"
#include "gateway/model_backend.h"
#include "gateway/search_backend.h"
#include "lib/json.h"

namespace tarvok {

struct GatewayRequest {
    std::string path;                          // without the query
    std::optional<std::string> authorization;  // the Authorization header, when sent
    std::string body;
};

struct GatewayResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string request_id;  // "" when the request was refused before it got one
    std::string failure;     // the error code of a failed request, for the request log
};

class Gateway {
public:
    // `search` may be null: searches are then answered with status 503.
    Gateway(const GatewayConfig& config, KeyRing keys, std::unique_ptr<ModelBackend> model,
            std::unique_ptr<SearchBackend> search);

    // Answers one POST: a search when the path's last segment is "search", a dialogue request
    // otherwise. A caller without access gets status 401 and the body "Unauthorized"; every
    // other failure an `error` with a `code`. Safe to call from several threads at once; never
    // throws but for lack of memory.
    //
    // Dialogue reply: `time-stamp`, `request-id`, `usage` (the model server's), `removed` (the
    // oldest records left out to fit the budget) and `message`, or `error` instead of
    // `message`. Search reply: `time-stamp`, `request-id` and `response` -> `web` ->
    // `results`.
    GatewayResponse handle(const GatewayRequest& request);

private:
    GatewayResponse dialogue(const GatewayRequest& request, const std::string& request_id);
    GatewayResponse search(const GatewayRequest& request, const std::string& request_id);
    GatewayResponse failure(int status, std::string code, const std::string& request_id,
                            const std::string& caller_key) const;

    std::string model_name_;
    std::string model_key_;
    std::string search_key_;
    bool allow_bearer_;
    KeyRing keys_;
    std::unique_ptr<ModelBackend> model_;
    std::unique_ptr<SearchBackend> search_;
    Json tools_;
    std::string id_prefix_;
    std::atomic<unsigned long long> next_id_{1};
};

// The model backend the configuration names, and its search backend: SearXNG when
// TARVOK_GATEWAY_SEARXNG_URL is set, Brave when TARVOK_GATEWAY_BRAVE_KEY is, none otherwise.
std::unique_ptr<ModelBackend> make_model_backend(const GatewayConfig& config);
std::unique_ptr<SearchBackend> make_search_backend(const GatewayConfig& config);

// The current time as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string utc_time_stamp();

}  // namespace tarvok
