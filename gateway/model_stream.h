#pragma once
// Reads a model server's chat-completions answer while it arrives: a stream of
// `chat.completion.chunk` events (text/event-stream), or the whole JSON answer of a server
// that does not stream. Text pieces are handed on the moment they have been read.
//
// The stream, as the chat-completions servers write it:
//   stream  = *( event )                       ; the event-stream format (protocol/stream_events)
//   data    = "[DONE]" | chunk | failure
//   chunk   = { choices: [ { index, delta: { role?, content?, reasoning_content?,
//                                            tool_calls?: [ tool-call-piece ] },
//                            finish_reason? } ] | [] | null,
//               usage?: {...} }
//   tool-call-piece = { index?, id?, type?, function?: { name?, arguments? } }
//   failure = { error: {message, type, code} } | { object: "error", message, ... }
// Only the first choice is read. Content pieces may be empty or null; reasoning text is not
// part of the answer. A tool call comes in pieces joined by `index` (arguments appended in
// order), or whole in one piece; a piece without `index` belongs to the call its `id` names,
// or to a new one. Event names, comments and other fields are ignored.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/completion.h"
#include "gateway/gateway_error.h"
#include "lib/json.h"
#include "protocol/stream_events.h"

namespace tarvok {

class ModelAnswerReader {
public:
    // `on_text` gets every non-empty piece of the answer's content of a stream, in order.
    explicit ModelAnswerReader(std::function<void(std::string_view)> on_text);

    // The answer's status and Content-Type, before any of its body.
    void head(long status, std::string_view content_type);
    // A piece of the body. False when the rest need not be read: the model server reported a
    // failure or wrote something that is no stream event (finish() then says which).
    bool body(std::string_view bytes);
    // The answer, once the body has ended: the record and the usage. Throws GatewayError for
    // every failure, as read_completion does, and for a stream that ends before its end.
    Completion finish();

    // Whether the answer is a stream (its text went to on_text) rather than whole JSON.
    bool streamed() const { return streaming_; }

private:
    struct ToolCall {
        std::string id;
        std::string name;
        std::string arguments;
    };

    bool read_events(std::string_view bytes);
    bool dispatch(const std::string& data);
    bool read_chunk(const Json& chunk);
    void read_tool_call_pieces(const Json& pieces);

    std::function<void(std::string_view)> on_text_;
    long status_ = 0;
    bool decided_ = false;  // streaming_ is known
    bool streaming_ = false;
    std::string whole_;  // the body of a JSON answer
    EventStreamReader events_;
    bool done_ = false;  // "[DONE]" came
    std::string finish_reason_;
    std::string content_;
    std::vector<ToolCall> calls_;
    Json usage_;
    std::optional<GatewayError> failure_;
};

}  // namespace tarvok
