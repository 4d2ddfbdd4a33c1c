#pragma once
// The record notation used in the logs and on the terminal, byte for byte as the reference
// interpreter's repr() of the equivalent dict / list / str / int / float / bool / None:
// {key: value, ...}, [item, ...], texts quoted with single quotes (double quotes when they
// hold a single quote and no double quote), True / False / None, decimal numbers in their
// shortest round-trip form.

#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

// Appends `value` in the record notation. Texts are UTF-8 and may hold lone surrogates in
// their three-byte form (written \udxxx); each ill-formed sequence, which should not occur,
// is written as U+FFFD. Throws Error for a binary or discarded value.
void write_record_notation(const Json& value, std::string& out);
std::string to_record_notation(const Json& value);

// Appends `text` quoted as repr() quotes a str: backslash as \\, line feed, carriage return
// and tab as \n, \r and \t, the quote in use as \', other characters that are not printable
// as \xhh, \uhhhh or \Uhhhhhhhh, printable characters outside ASCII as they are.
void append_record_string(std::string_view text, std::string& out);

// How a value appears inside a log line or message: texts as they are, anything else in the
// record notation (so null is "None").
std::string log_text(const Json& value);

}  // namespace tarvok
