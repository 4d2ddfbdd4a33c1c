#pragma once
// JSON text as the program writes it, byte for byte as the reference interpreter's json.dumps
// with its default arguments: ", " between members and items, ": " after keys, members in
// order, every character outside printable ASCII as a lowercase \u escape (a surrogate pair
// beyond the basic plane, a lone surrogate as itself), decimal numbers in their shortest
// round-trip form (NaN, Infinity and -Infinity when not finite), no final line feed.

#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

// Appends `value` as JSON text. Texts are UTF-8 and may hold lone surrogates in their
// three-byte form; each ill-formed sequence, which should not occur, is written as \ufffd.
// Throws Error for a binary or discarded value, which has no JSON text.
void write_json_text(const Json& value, std::string& out);
std::string to_json_text(const Json& value);

// Appends `text` as a quoted JSON string, escaped as write_json_text escapes texts.
void append_json_string(std::string_view text, std::string& out);

// Writes `text` as append_json_string does at `out`, which has room for json_string_size(text)
// bytes, and returns the end of what it wrote.
char* write_json_string(std::string_view text, char* out);

// The number of bytes that append_json_string and write_json_text write, without writing.
std::size_t json_string_size(std::string_view text);
std::size_t json_text_size(const Json& value);
// json_string_size of a text already found well-formed UTF-8 (encoded surrogates allowed, as
// is_valid_utf8_with_surrogates judges), without checking it again.
std::size_t well_formed_json_string_size(std::string_view text);

}  // namespace tarvok
