/*
 * Turns a request's path and body into a DialogueRequest or throws UnreadableRequestError. The
 * dialect is settled first because it decides which optional members are read at all; those it
 * does not carry are ignored, even malformed ones, and the struct keeps its defaults. `messages`
 * is required in every dialect, though the list may be empty.
 */
#include "protocol/dialogue_request.h"

#include <cmath>
#include <optional>

namespace tarvok {
namespace {

constexpr long max_budget = 10'000'000;

[[noreturn]] void unreadable(const std::string& why) {
    throw UnreadableRequestError("The request could not be read: " + why + ".");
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
    // A float without a fraction, such as 4096.0, counts as whole, while 4096.5 does not.
    const bool whole =
        value->is_number_integer() ||
        (value->is_number_float() && std::trunc(value->get<double>()) == value->get<double>());
    if (whole) {
        const double number = value->get<double>();
        // The range is checked on the double, before the cast, because converting a double that
        // does not fit into a long is undefined.
        if (number >= 1 && number <= max_budget) return static_cast<long>(number);
    }
    unreadable("'max_request_tokens' is no whole number from 1 to " + std::to_string(max_budget));
}

}  // namespace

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
    // The path outranks the members: a body with `os_type` sent to a path ending in "/v0.03" is
    // read as v0.03 and its `os_type` is dropped.
    if (const std::optional<Dialect> named = path_dialect(path)) {
        request.dialect = *named;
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
