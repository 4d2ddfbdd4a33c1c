#pragma once
// The one walk over a value that both text forms share (JSON text and the record notation):
// lists as [item, item], mappings as {key: value}, members in order. What differs between the
// forms is how texts, decimal numbers and the three constants are spelled.

#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

struct TextSpelling {
    std::string_view null_text;
    std::string_view true_text;
    std::string_view false_text;
    void (*append_text)(std::string_view text, std::string& out);
    void (*append_decimal)(double value, std::string& out);
    const char* form_name;  // for the failure on values no text form holds
};

// Appends `value` spelled as `spelling` says. Throws Error for binary and discarded values.
void write_value_text(const Json& value, const TextSpelling& spelling, std::string& out);
// The same into a new string reserved to about the size it will take.
std::string to_value_text(const Json& value, const TextSpelling& spelling);

}  // namespace tarvok
