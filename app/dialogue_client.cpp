#include "app/dialogue_client.h"

#include <optional>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "lib/error.h"
#include "protocol/authorization.h"
#include "protocol/error_codes.h"
#include "protocol/reply.h"
#include "protocol/request_body.h"
#include "protocol/stream_events.h"

namespace tarvok {
namespace {

// The reply as it arrives, of which no more than max_reply_bytes is ever held: a body that is
// the reply object is kept; an event stream's text pieces go to the view at once, and its reply
// event is kept.
class ReplyReader final : public BodySink {
public:
    explicit ReplyReader(AnswerView& view) : view_(view) {}

    bool take_body(long, std::string_view content_type) override {
        taken_ = true;
        streamed_ = is_event_stream_type(content_type);
        return true;  // a whole reply too, so that it is refused once it grows too large
    }

    void on_body(std::string_view piece) override {
        if (!streamed_) {
            if (piece.size() > max_reply_bytes - whole_.size()) throw too_large("reply");
            whole_.append(piece);
            return;
        }
        events_.clear();
        reader_.feed(piece, events_);
        for (const StreamEvent& event : events_) {
            if (reply_) break;  // nothing counts after the reply
            if (event.name == text_event_name) {
                const std::string text = read_text_event(event.data);
                if (text.size() > max_reply_bytes - shown_bytes_) throw too_large("streamed text");
                shown_bytes_ += text.size();
                view_.on_answer_piece(text);
            } else if (event.name == reply_event_name) {
                if (event.data.size() > max_reply_bytes) throw too_large("reply");
                reply_ = event.data;
            }
        }
    }

    // The reply object's text from `response` once it has ended: what was kept, or the body
    // when none was offered to the reader (it was empty, or the client collected it itself).
    // Throws Error when a stream ended without its reply, TooLargeError when a collected body
    // is too large.
    std::string reply(HttpResponse response) && {
        if (!taken_) streamed_ = is_event_stream_type(response.content_type);
        if (streamed_) {
            if (!reply_) throw Error("the service's stream ended without its reply");
            return std::move(*reply_);
        }
        if (!taken_) {
            if (response.body.size() > max_reply_bytes) throw too_large("reply");
            return std::move(response.body);
        }
        return std::move(whole_);
    }

private:
    static TooLargeError too_large(const char* what) {
        return TooLargeError(std::string("the service's ") + what + " is larger than " +
                             std::to_string(max_reply_bytes) + " bytes");
    }

    AnswerView& view_;
    bool taken_ = false;
    bool streamed_ = false;
    std::string whole_;
    // Room for a reply event's data line: its field name before the reply's text.
    EventStreamReader reader_{max_reply_bytes + std::string_view("data: ").size()};
    std::vector<StreamEvent> events_;
    std::size_t shown_bytes_ = 0;
    std::optional<std::string> reply_;
};

}  // namespace

DialogueClient::DialogueClient(const Settings& settings, HttpClient& http)
    : settings_(settings), http_(http) {}

HttpRequest DialogueClient::request(const PickledList& messages, long max_request_tokens) const {
    HttpRequest request;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", dialogue_authorization(settings_.tarvok_key.value_or(""))},
                       {"Accept", std::string(stream_or_json)}};
    request.body_source = std::make_shared<DialogueBody>(
        dialect_named(settings_.dialogue_api_ver), settings_.os_type, max_request_tokens, messages);
    return request;
}

std::string DialogueClient::send(HttpRequest request, AnswerView& view) {
    if (!settings_.dialogue_api) throw Error("TARVOK_DIALOGUE_API is not set");
    request.url = resolve_url(*settings_.dialogue_api, settings_.dialogue_api_ver.value_or(""));
    ReplyReader reader(view);
    try {
        return std::move(reader).reply(http_.send_streaming(request, reader));
    } catch (const TooLargeError& e) {
        logger().exception("The service's reply is refused", e);
        throw ReplyTooLargeError();
    }
}

}  // namespace tarvok
