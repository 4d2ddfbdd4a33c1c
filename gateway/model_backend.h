#pragma once
// Where the gateway's chat-completions requests go: a model server over HTTP, or the demo
// assistant in the process.

#include <string>

#include "lib/http_client.h"
#include "lib/json.h"

namespace tarvok {

class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    // Sends one chat-completions request (a mapping with `model`, `messages` and `tools`) and
    // returns the status and body of the answer, whatever the status. `api_key` is the key for
    // the model server ("" for none). Throws GatewayError when no answer arrives.
    virtual HttpResponse complete(const Json& request, const std::string& api_key) = 0;
};

// A model server's chat-completions endpoint, POST {base_url}/chat/completions, with the key
// as "Authorization: Bearer". Safe to call from several threads at once.
class ChatCompletionsBackend final : public ModelBackend {
public:
    ChatCompletionsBackend(std::string base_url, long timeout_s);

    // Throws GatewayError 504 when the time limit runs out, 502 for other transport failures.
    HttpResponse complete(const Json& request, const std::string& api_key) override;

    const std::string& url() const { return url_; }

private:
    std::string url_;
    long timeout_s_;
};

}  // namespace tarvok
