#pragma once
// The gateway's side of streamed answers: whether a client offers to take a stream, and the
// events of the stream it then gets (text/event-stream):
//
//   event: text                      one piece of the answer's content, as the model writes it
//   data: {"content": "Hel"}
//
//   event: reply                     the last event, exactly once: the object the JSON reply
//   data: {"time-stamp": ..., ...}   would have carried
//
// Each data line is JSON text in the program's convention (", " and ": ", non-ASCII as \u
// escapes), so it never holds a line break.

#include <string>
#include <string_view>

namespace tarvok {

// True when an Accept header's value offers text/event-stream (not with q=0).
bool offers_event_stream(std::string_view accept);

// The "text" event for one piece of the answer's content.
std::string text_event(std::string_view piece);

// The "reply" event for the reply object's JSON text.
std::string reply_event(std::string_view reply_json);

}  // namespace tarvok
