#pragma once
// The model server's part of one dialogue request: a chat-completions request and its answer,
// or a few of them when an answer can't be passed on as it is:
//  - a streamed request with tools that the model server fails with status 500, or whose
//    streamed answer ends for tool calls without holding any or holds nothing at all (servers
//    that can't stream tool calls), is asked again without a stream, and later requests go
//    without one (ModelStreaming);
//  - an answer that calls only tools that were not offered is not passed on: the model is told
//    so in a tool result for each call and asked again, and the max_unknown_tool_answers-th
//    such answer in a row ends the request with a failure.
// Of several calls in one answer, the first call of an offered tool is passed on, alone: the
// client stores that call alone, so the transcript it later sends back holds a result for
// every call it holds.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/completion.h"
#include "gateway/event_loop.h"
#include "gateway/gateway_config.h"
#include "gateway/health.h"
#include "gateway/metrics.h"
#include "gateway/model_backend.h"
#include "gateway/model_stream.h"
#include "lib/json.h"

namespace tarvok {

inline constexpr int max_unknown_tool_answers = 3;

// Whether requests ask the model server for a stream: the setting, and what the gateway
// learnt of its model server. One for the gateway; any thread.
class ModelStreaming {
public:
    explicit ModelStreaming(ModelStreamMode mode) : mode_(mode) {}

    // Whether a request whose client takes a stream (or not) asks for one.
    bool asks_stream(bool client_streams) const;
    // Whether a streamed request that failed with tools is asked again without a stream.
    bool falls_back() const;
    // The model server answered without a stream where it failed with one: from now on
    // requests go without one.
    void learn_streams_fail() { streams_fail_ = true; }

private:
    ModelStreamMode mode_;
    std::atomic<bool> streams_fail_{false};
};

// What a ModelExchange needs of the gateway; everything outlives the exchange.
struct ModelServices {
    ModelBackend& backend;
    ModelStreaming& streaming;
    GatewayMetrics& metrics;
    ModelHealth& health;
};

// Where a ModelExchange reports. answer_begins comes at most once, before any answer_text;
// then exactly one of answered and failed, after which nothing more comes.
class ModelListener {
public:
    virtual ~ModelListener() = default;
    // The model server has begun an answer with status 200: a stream to the client may begin.
    virtual void answer_begins() = 0;
    // A piece of the answer's text, to be shown at once. Joined, the pieces are the beginning of
    // the content of the message that answered() gives (normally all of it).
    virtual void answer_text(std::string_view piece) = 0;
    virtual void answered(Completion completion) = 0;
    virtual void failed(const ModelFailure& failure) = 0;
};

class ModelExchange final : public Operation, private UpstreamReceiver {
public:
    ModelExchange(ModelServices services, ModelListener& listener);
    ~ModelExchange() override;

    // Sends the first request on `loop`: `chat` holds `model`, `messages`, `tools` and
    // `parallel_tool_calls` (the members of a stream are added here). `client_streams`: the
    // client takes a stream. Throws HttpError when the request can't be made at all; every
    // later failure goes to the listener. Destroying the exchange abandons it.
    void start(EventLoop& loop, Json chat, std::string api_key, bool client_streams);

    // What the request log should know beyond the outcome: "" when one request answered, or
    // why more were made.
    std::string note() const;

    // The client falls behind, or has caught up: the request under way, and any made while
    // paused, hold back the model server's answer.
    void pause() override;
    void resume() override;

private:
    void ask();
    // ask(), with a request that can't be made at all a failure.
    void ask_again();
    void on_head(long status, std::string_view content_type) override;
    bool on_body(std::string_view bytes) override;
    void on_end(const UpstreamFailure* failure) override;
    void use(ModelAnswer answer);
    void fall_back(const std::string& why);
    void tell_unknown_tools(const ModelAnswer& answer);
    void show(std::string_view piece);
    void fail(const ModelFailure& failure);
    ModelFailure transport_failure(const UpstreamFailure& failure) const;

    ModelServices services_;
    ModelListener& listener_;
    EventLoop* loop_ = nullptr;
    Json chat_;
    std::string api_key_;
    bool client_streams_ = false;
    bool offers_tools_ = false;

    // The request under way.
    bool streamed_ = false;   // asked for a stream
    bool fell_back_ = false;  // asked again without a stream after a failed one
    std::optional<ModelAnswerReader> reader_;
    std::chrono::steady_clock::time_point started_{};
    long status_ = 0;
    bool answered_ = false;  // its head came
    std::unique_ptr<Operation> call_;
    bool paused_ = false;

    int unknown_tool_answers_ = 0;  // answers in a row that called only tools not offered
    int told_ = 0;                  // how often the model was told so
    bool begun_ = false;
    std::string shown_;            // the text handed to answer_text in the rounds before
    std::size_t shown_bytes_ = 0;  // the length of all handed to answer_text so far
    std::string round_base_;       // what a streamed answer's text follows in shown_
    bool round_shown_ = false;     // the answer under way has shown text
    std::string fallback_reason_;  // why a request was asked again without a stream
};

}  // namespace tarvok
