#pragma once
// The program's dynamic JSON value: members keep the order in which they were added.

#include <nlohmann/json.hpp>

namespace tarvok {

using Json = nlohmann::ordered_json;

// Truth as the records are judged: null, false, 0, 0.0 and an empty text, list or mapping
// are empty; everything else is not.
bool is_truthy(const Json& value);

// The member `key` of a mapping, or nullptr when `value` is no mapping or lacks it.
const Json* find_member(const Json& value, std::string_view key);

// The member `key` of a mapping when it is a text; "" otherwise (no mapping, no such member,
// or a member of another type).
std::string member_text(const Json& value, std::string_view key);

// A quick estimate of the bytes that `value` takes as text (JSON text or the record
// notation): the bytes of its texts and keys plus a few for each value and member. Escapes
// make the real text longer; it serves to reserve the output before writing.
std::size_t estimated_text_size(const Json& value);

// JSON texts beyond these are refused before they are read: everything that walks values
// recurses, and members are found by a linear search, so that a huge object would take hours.
inline constexpr std::size_t max_json_depth = 500;
inline constexpr std::size_t max_json_object_members = 10000;

// A JSON text holding an object (a response body, a call's arguments). Throws Error when it is
// no JSON object, or is nested too deeply or holds an object too large to handle (every walk
// over values recurses, and members are found by a linear search).
Json parse_json_object(std::string_view text);

// As parse_json_object, and also throws Error when an object anywhere in the text holds a key
// twice (after its escapes are read, so "a" and "\u0061" are one key). Such a text means
// different things to different readers (the first value or the last), so what the user was
// shown could differ from what is done; text that decides an action is read with this.
Json parse_strict_json_object(std::string_view text);

}  // namespace tarvok
