#pragma once
// Streamed replies of the dialogue service. A client that can take a stream sends its dialogue
// requests with `Accept: text/event-stream, application/json`; a service that streams answers
// with the content type text/event-stream and a body of server-sent events:
//
//   event: text
//   data: {"content": "Hel"}
//
//   event: text
//   data: {"content": "lo"}
//
//   event: reply
//   data: {"time-stamp": ..., "request-id": ..., "usage": ..., "removed": 0, "message": ...}
//
// `text` events carry the pieces of the answer's `content` as the model writes them; joined,
// they are the beginning (normally the whole) of the final message's content, and they are only
// for showing. The one `reply` event ends the stream and carries exactly the object a JSON reply
// would have carried (protocol/reply.h), with `message` or `error`. Every data is one line of
// JSON text (lib/json_text). Comment lines (":" ...) may come as keep-alives; readers ignore
// them and events of other names. A stream that ends without its `reply` event has failed.
// A service that knows nothing of streams answers JSON as always, and the client takes that.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"

namespace tarvok {

inline constexpr std::string_view event_stream_type = "text/event-stream";
// The names of the two events.
inline constexpr std::string_view text_event_name = "text";
inline constexpr std::string_view reply_event_name = "reply";
// The Accept header of a client that takes a stream or a JSON reply.
inline constexpr std::string_view stream_or_json = "text/event-stream, application/json";

// True when a Content-Type value names an event stream (parameters ignored).
bool is_event_stream_type(std::string_view content_type);

// True when an Accept value offers to take an event stream.
bool accepts_event_stream(std::string_view accept);

// The `text` event for one piece of the answer (valid UTF-8).
std::string text_event(std::string_view piece);

// The `reply` event ending the stream; `reply` is the whole reply object.
std::string reply_event(const Json& reply);

// One event as received: its name ("message" when the stream named none) and its data lines
// joined with line feeds.
struct StreamEvent {
    std::string name;
    std::string data;
};

// Reads the event-stream format from bytes as they arrive, split anywhere: lines end with CR
// LF, LF or CR; "event" and "data" fields are kept, comments and other fields ignored; an empty
// line ends an event (one without data is dropped).
class EventStreamReader {
public:
    // A line or an event longer than `max_event_bytes` throws TooLargeError: the stream is
    // then unusable.
    explicit EventStreamReader(std::size_t max_event_bytes = std::size_t{256} << 20)
        : max_event_bytes_(max_event_bytes) {}

    // Reads `bytes` and appends every event they complete to `events`.
    void feed(std::string_view bytes, std::vector<StreamEvent>& events);

private:
    void take_line(std::string_view line, std::vector<StreamEvent>& events);

    std::size_t max_event_bytes_;
    std::string line_;       // the line begun and not yet ended
    bool after_cr_ = false;  // the last byte was a CR: a LF right after it ends nothing
    bool has_data_ = false;  // the event under way has a data line
    StreamEvent event_;      // the event under way
};

// The piece of a `text` event's data. Throws Error when the data is no object whose
// `content` is a text.
std::string read_text_event(std::string_view data);

}  // namespace tarvok
