#pragma once
// JSON text as the program writes it: ", " between members and items, ": " after keys,
// members in order, every character outside ASCII as a lowercase \u escape (a surrogate pair
// beyond the basic plane), decimal numbers in their shortest round-trip form, no final line feed.

#include <string>

#include "lib/json.h"

namespace tarvok {

void write_json_text(const Json& value, std::string& out);
std::string to_json_text(const Json& value);

}  // namespace tarvok
