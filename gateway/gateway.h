#pragma once
// The gateway's answer to one request: the dialogue service (translated to a model server's
// chat-completions API) and the search service. Knows nothing of HTTP servers: the server
// hands it the path, the Authorization header, whether the client takes a stream, and the
// body, and the answer goes to a ReplySink.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/access.h"
#include "gateway/event_loop.h"
#include "gateway/gateway_config.h"
#include "gateway/health.h"
#include "gateway/metrics.h"
#include "gateway/model_backend.h"
#include "gateway/search_backend.h"
#include "lib/json.h"

namespace tarvok {

struct GatewayRequest {
    std::string path;                          // without the query
    std::optional<std::string> authorization;  // the Authorization header, when sent
    std::string body;
    bool accepts_stream = false;  // the client's Accept offers text/event-stream
};

// A whole answer.
struct GatewayResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// What the request log and the metrics learn of one request.
struct ExchangeReport {
    std::string request_id;  // "" when the request was refused before it got one
    std::string dialect;     // "v0.02", "v0.03", "full", "search", or "unknown"
    // The reply's status; for a stream, the status its reply would have had as JSON.
    int status = 200;
    std::string failure;  // the error code of a failed request
    std::string detail;   // what the log adds to the code: the model server's own words, ...
};

// Where the answer to one request goes: either reply(), or begin_stream(), any number of
// stream_text() and end_stream(). After reply() or end_stream() nothing more comes.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void reply(const GatewayResponse& response, const ExchangeReport& report) = 0;
    // Status 200, text/event-stream.
    virtual void begin_stream() = 0;
    // One piece of the answer's content.
    virtual void stream_text(std::string_view piece) = 0;
    // The reply object, the stream's last event.
    virtual void end_stream(const Json& reply, const ExchangeReport& report) = 0;
};

class Gateway {
public:
    // `search` may be null: searches are then answered with status 503.
    Gateway(const GatewayConfig& config, KeyRing keys, std::unique_ptr<ModelBackend> model,
            std::unique_ptr<SearchBackend> search);
    ~Gateway();

    // Whether a POST on `path` with this Authorization header gets in: the server asks before
    // it reads the body.
    bool admits(std::string_view path, const std::optional<std::string>& authorization) const;

    // Answers one POST on `loop`: a search when the path's last segment is "search", a
    // dialogue request otherwise. A caller without access gets status 401 and the body
    // "Unauthorized"; every other failure an `error` with a `code`. A dialogue request whose
    // client takes a stream gets one once the model server's answer begins (failures before
    // that get the JSON reply). Returns what is under way, or null when the answer has gone
    // to `sink` already; destroying it abandons the request (the model server's request
    // ends, the sink hears nothing more). `sink` outlives it. Never throws but for lack of
    // memory. While a stream's client falls behind, the sink may pause() what is under way,
    // and resume() it once the client has caught up.
    //
    // Dialogue reply: `time-stamp`, `request-id`, `usage` (the model server's), `removed` (the
    // oldest records left out to fit the budget) and `message`, or `error` instead of
    // `message`. Search reply: `time-stamp`, `request-id` and `response` -> `web` ->
    // `results`.
    std::unique_ptr<Operation> start(const GatewayRequest& request, EventLoop& loop,
                                     ReplySink& sink);

    // Answers GET /healthz on `loop`, asking the model server itself when the news is stale
    // (gateway/health_check).
    std::unique_ptr<Operation> check_health(EventLoop& loop, ReplySink& sink);

    // Replaces the client keys; requests already admitted are not affected. Any thread.
    void replace_keys(KeyRing keys);
    std::size_t key_count() const;

    GatewayMetrics& metrics();

    // The parts of the gateway that its requests under way use.
    struct Shared;

private:
    std::shared_ptr<const KeyRing> keys() const;
    std::string next_request_id();

    std::unique_ptr<Shared> shared_;
    bool allow_bearer_;
    std::atomic<std::shared_ptr<const KeyRing>> keys_;
    std::string id_prefix_;
    std::atomic<unsigned long long> next_id_{1};
};

// The model backend the configuration names, and its search backend: SearXNG when
// TARVOK_GATEWAY_SEARXNG_URL is set, Brave when TARVOK_GATEWAY_BRAVE_KEY is, none otherwise.
std::unique_ptr<ModelBackend> make_model_backend(const GatewayConfig& config);
std::unique_ptr<SearchBackend> make_search_backend(const GatewayConfig& config);

// The current time as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string utc_time_stamp();

// The dialect a request on `path` speaks when its path tells it ("v0.02", "v0.03",
// "search"), or "" when its body decides.
std::string dialect_of_path(std::string_view path);

}  // namespace tarvok
