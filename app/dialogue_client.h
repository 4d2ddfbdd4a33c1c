#pragma once
// The dialogue service on the wire: the request for a history in the configured dialect, sent
// with the offer to take the reply as a stream (protocol/stream_events), and the reply object
// that comes back, whole or at the end of a stream.

#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/http_client.h"
#include "lib/json.h"
#include "lib/pickled_list.h"
#include "protocol/error_codes.h"

namespace tarvok {

struct Settings;

// Shows the pieces of an answer while the service streams it.
class AnswerView {
public:
    virtual ~AnswerView() = default;
    // One piece of the answer's text, as the model wrote it (valid UTF-8, from the service).
    virtual void on_answer_piece(std::string_view piece) = 0;
};

// The service's reply was refused for its size; nothing of it was kept.
class ReplyTooLargeError : public Error {
public:
    ReplyTooLargeError() : Error(error_code::reply_too_large) {}
};

class DialogueClient {
public:
    // Both are borrowed and must outlive the client.
    DialogueClient(const Settings& settings, HttpClient& http);

    // The request for `messages` (the whole history, entry 0 the topic record) with the budget:
    // the body in the dialect of TARVOK_DIALOGUE_API_VER (written while it is sent, so
    // `messages` must not change until send() returns), "Content-Type", "Authorization" for
    // TARVOK_KEY (which must be set) and "Accept" offering a stream. The URL is left to
    // send(). Throws Error when a record has no JSON text.
    HttpRequest request(const PickledList& messages, long max_request_tokens) const;

    // Sends `request` to the URL of TARVOK_DIALOGUE_API and TARVOK_DIALOGUE_API_VER and returns
    // the reply object's text as the service sent it: the body of a reply that came whole, or
    // the data of a stream's `reply` event, whose text pieces went to `view` as they arrived.
    // Throws Error when no reply came (no service configured, a transport failure, a stream
    // that breaks off, is malformed or ends without its reply), InterruptedError on Ctrl+C.
    // A reply larger than max_reply_bytes (protocol/reply.h) is refused as it arrives, with
    // no more than that held: ReplyTooLargeError.
    std::string send(HttpRequest request, AnswerView& view);

private:
    const Settings& settings_;
    HttpClient& http_;
};

}  // namespace tarvok
