#include "app/dialogue_protocol.h"

#include <cmath>
#include <limits>
#include <vector>

#include "app/config.h"
#include "lib/error.h"
#include "lib/huge_pages.h"
#include "lib/json_text.h"
#include "lib/record_notation.h"

namespace tarvok {
namespace {

// JSON texts beyond these are refused before they are read (see unmanageable_shape).
constexpr std::size_t max_response_depth = 500;
constexpr std::size_t max_object_members = 10000;

void write_records(const Json& messages, std::size_t from, std::string& out) {
    out += '[';
    const auto& records = messages.get_ref<const Json::array_t&>();
    for (std::size_t i = from; i < records.size(); ++i) {
        if (i > from) out += ", ";
        write_json_text(records[i], out);
    }
    out += ']';
}

// Why the JSON text is beyond what we handle, or nullopt: nested deeper than
// max_response_depth (everything that walks values recurses), or an object with more than
// max_object_members members (members are found by a linear search, so a huge object would
// take hours to read). Scans bytes only, so it is safe on any input.
std::optional<std::string> unmanageable_shape(std::string_view text) {
    std::vector<std::size_t> members;  // per open object or list: members seen so far
    std::vector<bool> is_object;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (members.size() == max_response_depth)
                return "it is nested more than " + std::to_string(max_response_depth) +
                       " levels deep";
            members.push_back(1);
            is_object.push_back(c == '{');
        } else if ((c == ']' || c == '}') && !members.empty()) {
            members.pop_back();
            is_object.pop_back();
        } else if (c == ',' && !members.empty() && is_object.back() &&
                   ++members.back() > max_object_members) {
            return "it holds an object of more than " + std::to_string(max_object_members) +
                   " members";
        }
    }
    return std::nullopt;
}

std::int64_t truncate_toward_zero(double value) {
    if (std::isnan(value)) throw Error("the member 'removed' is not a number");
    constexpr double limit = 9.2e18;  // saturate: more than any history holds
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

const Json& required_member(const Json& response, std::string_view key) {
    const Json* value = find_member(response, key);
    if (!value) throw Error("the response lacks the member '" + std::string(key) + "'");
    return *value;
}

}  // namespace

Headers dialogue_headers(std::string_view key) {
    std::string authorization = key.starts_with("OAI_") ? "Bearer " + std::string(key.substr(4))
                                                        : "velmor-key " + std::string(key);
    return {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
}

void write_dialogue_body(const std::optional<std::string>& dialect, const std::string& os_type,
                         long max_request_tokens, const Json& messages, std::string& out) {
    if (!messages.is_array() || messages.empty() || !messages[0].is_object())
        throw Error("the history holds no topic record");
    // One allocation for a body that holds a big history, instead of a copy at every doubling.
    // Escapes make the text longer than the estimate, so twice the estimate is reserved: pages
    // reserved but never written cost address space, not memory.
    out.reserve(out.size() + 2 * estimated_text_size(messages) + 256);
    advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
    if (dialect == "v0.02") {
        out += "{\"messages\": ";
        write_records(messages, 2, out);
        out += '}';
        return;
    }
    const Json* topic = find_member(messages[0], "content");
    if (!topic) throw Error("the topic record has no content");
    out += "{\"type\": \"answer\", ";
    if (dialect != "v0.03") {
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

Json parse_json_object(std::string_view body) {
    if (auto reason = unmanageable_shape(body))
        throw Error("the JSON text can't be handled: " + *reason);
    Json response;
    try {
        response = Json::parse(body);
    } catch (const Json::exception& e) {
        throw Error(std::string("the text is no JSON: ") + e.what());
    }
    if (!response.is_object()) throw Error("the text is no JSON object");
    return response;
}

std::string dialogue_billing_line(const Json& response) {
    const Json& time_stamp = required_member(response, "time-stamp");
    const Json& request_id = required_member(response, "request-id");
    const Json& usage = required_member(response, "usage");
    return "DIALOGUE request|Server timestamp: " + log_text(time_stamp) +
           "|Request-Id: " + log_text(request_id) + "|" + log_text(usage);
}

std::int64_t removed_count(const Json& response) {
    const Json& removed = required_member(response, "removed");
    switch (removed.type()) {
        case Json::value_t::number_integer:
            return removed.get<std::int64_t>();
        case Json::value_t::number_unsigned:
            return truncate_toward_zero(static_cast<double>(removed.get<std::uint64_t>()));
        case Json::value_t::number_float:
            return truncate_toward_zero(removed.get<double>());
        case Json::value_t::boolean:
            return removed.get<bool>() ? 1 : 0;
        case Json::value_t::string:
            if (auto number = parse_whole_number(removed.get_ref<const std::string&>()))
                return *number;
            throw Error("the member 'removed' holds no whole number: " + log_text(removed));
        default:
            throw Error("the member 'removed' is neither a number nor a text: " +
                        log_text(removed));
    }
}

std::string log_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return to_record_notation(value);
}

}  // namespace tarvok
