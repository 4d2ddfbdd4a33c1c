/*
 * Builds the server-sent events of a streamed reply and reads them back from arriving bytes. On
 * the sending side an event is a head, one line of JSON and the empty line that ends it. On the
 * receiving side feed cuts the bytes into lines, keeps an unfinished one between calls and hands
 * each complete line to take_line, which gathers fields until an empty line finishes the event.
 * That state belongs to one stream, so a reader needs its bytes in order.
 */
#include "protocol/stream_events.h"

#include "lib/error.h"
#include "lib/json_text.h"

namespace tarvok {
namespace {

// The media type of a header value: what comes before any ";" parameter, without blanks, in
// lower case.
std::string media_type(std::string_view value) {
    // Without a ";" find gives npos and substr keeps the whole value. " Text/Event-Stream ;
    // charset=utf-8" ends up as "text/event-stream".
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string type(value);
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return type;
}

// "event: NAME\ndata: ", the head of an event.
std::string event_head(std::string_view name) {
    std::string event = "event: ";
    event += name;
    event += "\ndata: ";
    return event;
}

}  // namespace

bool is_event_stream_type(std::string_view content_type) {
    return media_type(content_type) == event_stream_type;
}

bool accepts_event_stream(std::string_view accept) {
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        if (media_type(accept.substr(0, comma)) == event_stream_type) return true;
        // After the last entry the loop must stop here: npos + 1 wraps to 0, so remove_prefix
        // would remove nothing and the loop would never end.
        if (comma == std::string_view::npos) break;
        accept.remove_prefix(comma + 1);
    }
    return false;
}

std::string text_event(std::string_view piece) {
    std::string event = event_head(text_event_name);
    event += "{\"content\": ";
    append_json_string(piece, event);
    event += "}\n\n";
    return event;
}

std::string reply_event(const Json& reply) {
    std::string event = event_head(reply_event_name);
    write_json_text(reply, event);
    event += "\n\n";
    return event;
}

void EventStreamReader::feed(std::string_view bytes, std::vector<StreamEvent>& events) {
    while (!bytes.empty()) {
        // A CR has already ended the line. Its LF, which may arrive only with the next call, would
        // otherwise read as an empty line and end the event too early.
        if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);
        after_cr_ = false;
        const std::size_t end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            // line_ never grows past the limit, so this subtraction can't wrap below zero.
            if (bytes.size() > max_event_bytes_ - line_.size())
                throw TooLargeError("the event stream holds a line longer than " +
                            std::to_string(max_event_bytes_) + " bytes");
            line_.append(bytes);
            return;
        }
        after_cr_ = bytes[end] == '\r';
        // A line that lies whole in `bytes` is read in place; only one begun in an earlier call
        // goes through line_.
        if (line_.empty()) {
            take_line(bytes.substr(0, end), events);
        } else {
            if (end > max_event_bytes_ - line_.size())
                throw TooLargeError("the event stream holds a line longer than " +
                            std::to_string(max_event_bytes_) + " bytes");
            line_.append(bytes.substr(0, end));
            take_line(line_, events);
            // Cleared only now, because take_line was reading a view into line_.
            line_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

void EventStreamReader::take_line(std::string_view line, std::vector<StreamEvent>& events) {
    if (line.empty()) {
        if (has_data_) {
            if (event_.name.empty()) event_.name = "message";
            events.push_back(std::move(event_));
        }
        // Starts afresh after the move, and also drops the name of an event that had no data.
        event_ = StreamEvent{};
        has_data_ = false;
        return;
    }
    if (line.front() == ':') return;  // a comment
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    // A line without a colon is a field with an empty value, so a bare "data" still counts as a
    // data line.
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
        event_.name.assign(value);
    } else if (field == "data") {
        // The joining line feed counts too: "ab" then "cd" adds 2, then 3, for the five bytes of
        // "ab\ncd".
        const std::size_t added = value.size() + (has_data_ ? 1 : 0);
        if (added > max_event_bytes_ - event_.data.size())
            throw TooLargeError("the event stream holds an event longer than " +
                        std::to_string(max_event_bytes_) + " bytes");
        // Asks has_data_ and not whether data is empty, so that an empty first data line keeps its
        // line feed.
        if (has_data_) event_.data += '\n';
        event_.data.append(value);
        has_data_ = true;
    }
}

std::string read_text_event(std::string_view data) {
    const Json object = parse_json_object(data);
    const Json* content = find_member(object, "content");
    if (!content || !content->is_string()) throw Error("a text event carries no text");
    return content->get<std::string>();
}

}  // namespace tarvok
