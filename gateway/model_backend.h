#pragma once
// Where the gateway's chat-completions requests go: a model server over HTTP, or the demo
// assistant in the process.

#include <memory>
#include <string>

#include "gateway/event_loop.h"
#include "gateway/upstream_client.h"
#include "lib/json.h"

namespace tarvok {

class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    // Starts one chat-completions request on `loop`: `request` is a mapping with `model`,
    // `messages` and `tools`, and for a streamed answer `stream` and `stream_options`. The
    // answer's events go to `receiver` as the UpstreamClient reports them. `api_key` is the key
    // for the model server ("" for none). Destroying the result abandons the request. Throws
    // HttpError when the request can't be made at all.
    virtual std::unique_ptr<Operation> start(EventLoop& loop, const Json& request,
                                             const std::string& api_key,
                                             UpstreamReceiver& receiver) = 0;

    // Starts a cheap request that shows whether the model server is there, or gives null
    // when there is no server to ask.
    virtual std::unique_ptr<Operation> probe(EventLoop& loop, const std::string& api_key,
                                             UpstreamReceiver& receiver) = 0;

    // The time limit of an exchange, in seconds: the whole answer, or for a stream the longest
    // silence.
    virtual long timeout_s() const = 0;
};

// A model server's chat-completions endpoint, POST {base_url}/chat/completions, with the key
// as "Authorization: Bearer"; the probe is GET {base_url}/models.
class ChatCompletionsBackend final : public ModelBackend {
public:
    ChatCompletionsBackend(std::string base_url, long timeout_s);

    std::unique_ptr<Operation> start(EventLoop& loop, const Json& request,
                                     const std::string& api_key,
                                     UpstreamReceiver& receiver) override;
    std::unique_ptr<Operation> probe(EventLoop& loop, const std::string& api_key,
                                     UpstreamReceiver& receiver) override;
    long timeout_s() const override { return timeout_s_; }

    const std::string& url() const { return url_; }

private:
    std::string base_url_;
    std::string url_;
    long timeout_s_;
};

}  // namespace tarvok
