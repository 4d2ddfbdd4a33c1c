#include "lib/json.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/error.h"
#include "lib/json_text.h"

namespace tarvok {
namespace {

// Why the JSON text is beyond what we handle, or nullopt: nested deeper than max_json_depth
// (everything that walks values recurses), or an object with more than max_json_object_members
// members (members are found by a linear search, so a huge object would take hours to read).
// Scans bytes only, so it is safe on any input.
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
            if (members.size() == max_json_depth)
                return "it is nested more than " + std::to_string(max_json_depth) + " levels deep";
            members.push_back(1);
            is_object.push_back(c == '{');
        } else if ((c == ']' || c == '}') && !members.empty()) {
            members.pop_back();
            is_object.pop_back();
        } else if (c == ',' && !members.empty() && is_object.back() &&
                   ++members.back() > max_json_object_members) {
            return "it holds an object of more than " + std::to_string(max_json_object_members) +
                   " members";
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return false;
}

const Json* find_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::string member_text(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    return member && member->is_string() ? member->get<std::string>() : "";
}

std::size_t estimated_text_size(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        case Json::value_t::array: {
            std::size_t size = 2;
            for (const Json& item : value.get_ref<const Json::array_t&>())
                size += estimated_text_size(item) + 2;
            return size;
        }
        case Json::value_t::object: {
            std::size_t size = 2;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
                size += key.size() + 6 + estimated_text_size(member);
            return size;
        }
        default:
            return 8;
    }
}

namespace {

Json parse_object(std::string_view text, const Json::parser_callback_t& callback = nullptr) {
    if (auto reason = unmanageable_shape(text))
        throw Error("the JSON text can't be handled: " + *reason);
    Json object;
    try {
        object = Json::parse(text, callback);
    } catch (const Json::exception& e) {
        throw Error(std::string("the text is no JSON: ") + e.what());
    }
    if (!object.is_object()) throw Error("the text is no JSON object");
    return object;
}

}  // namespace

Json parse_json_object(std::string_view text) { return parse_object(text); }

Json parse_strict_json_object(std::string_view text) {
    // The keys of each object still open, innermost last. The parser reports every key as it
    // reads it, before it stores the value (where a second one would replace the first).
    std::vector<std::unordered_set<std::string>> open_objects;
    std::optional<std::string> repeated;
    Json object = parse_object(text, [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second && !repeated)
                    repeated = parsed.get<std::string>();
                break;
            default:
                break;
        }
        return true;
    });
    if (repeated) throw Error("the JSON text holds the key " + to_json_text(*repeated) + " twice");
    return object;
}

}  // namespace tarvok
