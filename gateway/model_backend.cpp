/*
 * Builds the two HTTP requests the gateway sends to a model server and hands each to the event
 * loop's upstream client, with limits on time and size. The client reports to the receiver the
 * caller passed in, so answers do not come back through here. Both requests share the base URL set
 * at construction and the step that adds the key.
 */
#include "gateway/model_backend.h"

#include "lib/json_text.h"

namespace tarvok {
namespace {

// A chat-completions answer is text; nothing sensible comes near this.
constexpr std::size_t max_answer_bytes = std::size_t{64} << 20;
// The probe's answer is a short list of models.
constexpr std::size_t max_probe_bytes = std::size_t{1} << 20;
constexpr long probe_timeout_s = 5;

void authorize(HttpRequest& request, const std::string& api_key) {
    if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key);
}

}  // namespace

// Trailing slashes are dropped so that the paths added later bring the only one: a base ending in
// "/v1//" gives "/v1/chat/completions".
ChatCompletionsBackend::ChatCompletionsBackend(std::string base_url, long timeout_s)
    : timeout_s_(timeout_s) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    base_url_ = base_url;
    url_ = base_url + "/chat/completions";
}

std::unique_ptr<Operation> ChatCompletionsBackend::start(EventLoop& loop, const Json& request,
                                                         const std::string& api_key,
                                                         UpstreamReceiver& receiver) {
    HttpRequest post{"POST", url_, {{"Content-Type", "application/json"}}, to_json_text(request)};
    authorize(post, api_key);
    // The flag is read from the request itself, absent counting as false. It sets both the Accept
    // header and silence_only, so that a long stream is not cut off while it still sends.
    const bool stream = is_truthy(request.value("stream", Json(false)));
    if (stream) post.headers.emplace_back("Accept", "text/event-stream");
    // Connecting gets at most 30 s, and no more than the exchange: a limit of 120 gives 30, a
    // limit of 10 gives 10.
    return loop.upstream().start(post,
                                 UpstreamLimits{.connect_timeout_s = std::min(timeout_s_, 30L),
                                                .timeout_s = timeout_s_,
                                                .silence_only = stream,
                                                .max_body_bytes = max_answer_bytes},
                                 receiver);
}

std::unique_ptr<Operation> ChatCompletionsBackend::probe(EventLoop& loop,
                                                         const std::string& api_key,
                                                         UpstreamReceiver& receiver) {
    HttpRequest get{"GET", base_url_ + "/models", {}, ""};
    authorize(get, api_key);
    return loop.upstream().start(get,
                                 UpstreamLimits{.connect_timeout_s = probe_timeout_s,
                                                .timeout_s = probe_timeout_s,
                                                .max_body_bytes = max_probe_bytes},
                                 receiver);
}

}  // namespace tarvok
