#pragma once
// Reads a model server's chat-completions answer while it arrives: a stream of
// `chat.completion.chunk` events (text/event-stream), or the whole JSON answer of a server
// that does not stream (gateway/completion). The answer's text is handed on the moment it has
// been read.
//
// The stream, as the chat-completions API documents it and the common servers write it:
//   stream   = *( event )        ; the event-stream format (protocol/stream_events): comments
//                                ; (keep-alives), event names and ids are ignored
//   data     = "[DONE]" | chunk | failure
//   chunk    = { choices?: [ choice ] | [] | null, usage?: {...} | null, ... }
//   choice   = { index?, delta?: delta, finish_reason?: text | null, ... }
//   delta    = { role?, content?: text | null, refusal?: text | null, reasoning_content?,
//                tool_calls?: [ call-piece ], function_call?: function }
//   call-piece = { index?, id?, type?, function?: function }
//   function = { name?, arguments?: text | object }
//   failure  = { error: {message?, type?, code?} | text, ... } | { object: "error", ... }
//
// Only the first choice is read (the one with index 0, or the first). Its content and refusal
// pieces are the answer's text in the order they come; reasoning text is not part of it. Texts
// come as the servers write them, a character perhaps split between two pieces (as UTF-8
// bytes, or as the halves of a UTF-16 surrogate pair: "\ud83d" in one chunk, "\ude00" in the
// next): the halves are joined, a half that stays alone becomes U+FFFD (lib/json_reader,
// CharacterJoiner).
//
// Tool calls come in pieces. A piece with `index` belongs to the call of that index; without
// one, to the call its `id` names (or a new one); without either, a piece that names a function
// begins a new call and any other belongs to the latest call. A call's arguments are the texts
// of its pieces joined, or one object sent whole. The older `function_call` is the call of
// index 0. Pieces that contradict each other (another function's name for a call, an object
// where arguments are under way or already came) are a failure, never glued.
//
// What it can't read: a data line that is no JSON object (apart from "[DONE]") ends the answer
// with "The model server's stream could not be read."; a stream that ends before any
// finish_reason and [DONE], with "The model server's answer broke off."; a failure event is the
// failure it reports (throw_model_failure).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/completion.h"
#include "lib/json.h"
#include "lib/utf8.h"
#include "protocol/stream_events.h"

namespace tarvok {

class ModelAnswerReader {
public:
    // `on_text` gets every non-empty piece of the text of a streamed answer, in order, as
    // well-formed UTF-8; joined, the pieces are the answer's text.
    explicit ModelAnswerReader(std::function<void(std::string_view)> on_text);

    // The answer's status and Content-Type, before any of its body.
    void head(long status, std::string_view content_type);
    // A piece of the body. False when the rest need not be read: the model server reported a
    // failure or wrote something that is no stream event (finish() then says which).
    bool body(std::string_view bytes);
    // The answer, once the body has ended. Throws ModelFailure for every failure: those that
    // read_completion reports for a whole answer, and for a stream those above.
    ModelAnswer finish();

    // Whether the answer is a stream (its text went to on_text) rather than whole JSON.
    bool streamed() const { return streaming_; }

private:
    struct CallUnderWay {
        ToolCall call;
        CharacterJoiner arguments;     // the text pieces, a character perhaps split between two
        bool whole_arguments = false;  // the arguments came as one object
    };

    bool read_events(std::string_view bytes);
    bool dispatch(const std::string& data);
    bool read_chunk(const Json& chunk);
    void read_text(const Json* piece);
    bool read_tool_call_pieces(const Json& pieces);
    bool contradiction(std::size_t slot, const std::string& what);

    std::function<void(std::string_view)> on_text_;
    long status_ = 0;
    bool decided_ = false;  // streaming_ is known
    bool streaming_ = false;
    std::string whole_;  // the body of a JSON answer
    EventStreamReader events_;
    bool done_ = false;  // "[DONE]" came
    CharacterJoiner text_joiner_;
    std::string piece_;  // scratch for what the joiner gives on
    ModelAnswer answer_;
    std::vector<CallUnderWay> calls_;
    std::optional<ModelFailure> failure_;
};

}  // namespace tarvok
