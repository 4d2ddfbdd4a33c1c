/*
 * Reads an Accept header's value and frames server-sent events. offers_event_stream cuts the value
 * at commas, and the first range that names the type decides, with weighs_nothing judging its
 * parameters. text_event wraps its piece in a JSON object, reply_event takes finished JSON, and
 * both frame it through event, which escapes nothing.
 */
#include "gateway/stream_events.h"

#include "lib/json_text.h"

namespace tarvok {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// True when the parameters of a media range (";q=0.5;x=y") give it a weight of zero.
bool weighs_nothing(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t end = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, end));
        // Without the npos case, end + 1 would wrap to 0, nothing would be removed and the loop
        // would never end.
        parameters.remove_prefix(end == std::string_view::npos ? parameters.size() : end + 1);
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
            parameter[1] != '=')
            continue;
        const std::string_view weight = trimmed(parameter.substr(2));
        // "0" and "0.000" count as zero; "0.5" does not, because of its 5, nor does an empty
        // weight.
        return !weight.empty() && weight.find_first_not_of("0.") == std::string_view::npos;
    }
    return false;
}

std::string event(std::string_view name, std::string_view data) {
    std::string text;
    // 16 is the fixed text: 7 for "event: ", 7 for "\ndata: " and 2 for the final line breaks.
    text.reserve(name.size() + data.size() + 16);
    text.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return text;
}

}  // namespace

bool offers_event_stream(std::string_view accept) {
    while (!accept.empty()) {
        const std::size_t end = accept.find(',');
        const std::string_view range = accept.substr(0, end);
        accept.remove_prefix(end == std::string_view::npos ? accept.size() : end + 1);
        const std::size_t semicolon = range.find(';');
        if (!equal_ignoring_case(trimmed(range.substr(0, semicolon)), "text/event-stream"))
            continue;
        return semicolon == std::string_view::npos || !weighs_nothing(range.substr(semicolon + 1));
    }
    return false;
}

std::string text_event(std::string_view piece) {
    std::string data = "{\"content\": ";
    append_json_string(piece, data);
    data += '}';
    return event("text", data);
}

// The JSON must be on one line: a line break would cut the data field short.
std::string reply_event(std::string_view reply_json) { return event("reply", reply_json); }

}  // namespace tarvok
