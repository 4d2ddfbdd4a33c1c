#include "gateway/model_backend.h"

#include "gateway/gateway_error.h"
#include "lib/json_text.h"

namespace tarvok {
namespace {

// A chat-completions answer is text; nothing sensible comes near this.
constexpr std::size_t max_answer_bytes = std::size_t{64} << 20;

}  // namespace

ChatCompletionsBackend::ChatCompletionsBackend(std::string base_url, long timeout_s)
    : timeout_s_(timeout_s) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    url_ = base_url + "/chat/completions";
}

HttpResponse ChatCompletionsBackend::complete(const Json& request, const std::string& api_key) {
    HttpRequest post{"POST", url_, {{"Content-Type", "application/json"}}, to_json_text(request)};
    if (!api_key.empty()) post.headers.emplace_back("Authorization", "Bearer " + api_key);
    // One client per call: a CurlHttpClient serves one thread at a time.
    CurlHttpClient client(HttpLimits{.connect_timeout_s = std::min(timeout_s_, 30L),
                                     .timeout_s = timeout_s_,
                                     .max_body_bytes = max_answer_bytes});
    try {
        return client.send(post);
    } catch (const HttpTimeoutError&) {
        throw GatewayError(
            504, "The model server did not answer within " + std::to_string(timeout_s_) + " s.");
    } catch (const HttpError& e) {
        throw GatewayError(502, std::string("The model server could not be reached: ") + e.what());
    }
}

}  // namespace tarvok
