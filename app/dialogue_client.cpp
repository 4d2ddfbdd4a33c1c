#include "app/dialogue_client.h"

#include <optional>
#include <vector>

#include "app/config.h"
#include "lib/error.h"
#include "protocol/authorization.h"
#include "protocol/request_body.h"
#include "protocol/stream_events.h"

namespace tarvok {
namespace {

// A streamed reply as it arrives: text pieces go to the view at once, the reply event is kept.
class ReplyStream final : public BodySink {
public:
    explicit ReplyStream(AnswerView& view) : view_(view) {}

    bool take_body(long, std::string_view content_type) override {
        return is_event_stream_type(content_type);
    }

    void on_body(std::string_view piece) override {
        events_.clear();
        reader_.feed(piece, events_);
        for (const StreamEvent& event : events_) {
            if (reply_) break;  // nothing counts after the reply
            if (event.name == text_event_name)
                view_.on_answer_piece(read_text_event(event.data));
            else if (event.name == reply_event_name)
                reply_ = event.data;
        }
    }

    // The reply event's data. Throws Error when the stream ended without one.
    std::string reply() && {
        if (!reply_) throw Error("the service's stream ended without its reply");
        return std::move(*reply_);
    }

private:
    AnswerView& view_;
    EventStreamReader reader_;
    std::vector<StreamEvent> events_;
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
    ReplyStream stream(view);
    HttpResponse response = http_.send_streaming(request, stream);
    if (!is_event_stream_type(response.content_type)) return std::move(response.body);
    return std::move(stream).reply();
}

}  // namespace tarvok
