#include "protocol/request_body.h"

#include <cmath>

#include "lib/huge_pages.h"
#include "lib/json_text.h"

namespace tarvok {
namespace {

constexpr long max_budget = 10'000'000;

void write_records(const Json& messages, std::size_t from, std::string& out) {
    out += '[';
    const auto& records = messages.get_ref<const Json::array_t&>();
    for (std::size_t i = from; i < records.size(); ++i) {
        if (i > from) out += ", ";
        write_json_text(records[i], out);
    }
    out += ']';
}

[[noreturn]] void unreadable(const std::string& why) {
    throw UnreadableRequestError("The request could not be read: " + why + ".");
}

std::string_view last_segment(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string text_member(const Json& body, std::string_view key) {
    const Json* value = find_member(body, key);
    if (!value) return "";
    if (!value->is_string()) unreadable("'" + std::string(key) + "' is no text");
    return value->get<std::string>();
}

long budget_member(const Json& body) {
    const Json* value = find_member(body, "max_request_tokens");
    if (!value) return default_max_request_tokens;
    const bool whole =
        value->is_number_integer() ||
        (value->is_number_float() && std::trunc(value->get<double>()) == value->get<double>());
    if (whole) {
        const double number = value->get<double>();
        if (number >= 1 && number <= max_budget) return static_cast<long>(number);
    }
    unreadable("'max_request_tokens' is no whole number from 1 to " + std::to_string(max_budget));
}

}  // namespace

void write_dialogue_body(Dialect dialect, const std::string& os_type, long max_request_tokens,
                         const Json& messages, std::string& out) {
    if (!messages.is_array() || messages.empty() || !messages[0].is_object())
        throw Error("the history holds no topic record");
    // One allocation for a body that holds a big history, instead of a copy at every doubling.
    // Escapes make the text longer than the estimate, so twice the estimate is reserved: pages
    // reserved but never written cost address space, not memory.
    out.reserve(out.size() + 2 * estimated_text_size(messages) + 256);
    advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
    if (dialect == Dialect::v0_02) {
        out += "{\"messages\": ";
        write_records(messages, 2, out);
        out += '}';
        return;
    }
    const Json* topic = find_member(messages[0], "content");
    if (!topic) throw Error("the topic record has no content");
    out += "{\"type\": \"answer\", ";
    if (dialect == Dialect::full) {
        out += "\"os_type\": ";
        write_json_text(os_type, out);
        out += ", \"max_request_tokens\": ";
        out += std::to_string(max_request_tokens);
        out += ", ";
    }
    out += "\"topic\": ";
    write_json_text(*topic, out);
    out += ", \"messages\": ";
    write_records(messages, 1, out);
    out += '}';
}

DialogueRequest read_dialogue_request(std::string_view path, std::string_view body) {
    Json object;
    try {
        object = parse_json_object(body);
    } catch (const Error&) {
        // Not the parser's words: they quote the body, which may be long and is the user's
        // conversation.
        unreadable("the body is no JSON object");
    }

    DialogueRequest request;
    const std::string_view segment = last_segment(path);
    if (segment == "v0.02") {
        request.dialect = Dialect::v0_02;
    } else if (segment == "v0.03") {
        request.dialect = Dialect::v0_03;
    } else if (!find_member(object, "type")) {
        request.dialect = Dialect::v0_02;
    } else if (find_member(object, "os_type") || find_member(object, "max_request_tokens")) {
        request.dialect = Dialect::full;
    } else {
        request.dialect = Dialect::v0_03;
    }

    const Json* messages = find_member(object, "messages");
    if (!messages || !messages->is_array()) unreadable("'messages' is missing or no list");
    for (const Json& record : *messages)
        if (!record.is_object()) unreadable("a record of 'messages' is no mapping");
    request.records = *messages;

    if (request.dialect != Dialect::v0_02) request.topic = text_member(object, "topic");
    if (request.dialect == Dialect::full) {
        request.os_type = text_member(object, "os_type");
        request.max_request_tokens = budget_member(object);
    }
    return request;
}

}  // namespace tarvok
