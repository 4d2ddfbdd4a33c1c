#pragma once
// Numbers as the program writes them in JSON text and in the record notation, and whole
// numbers as it reads them from settings and replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

// Appends `value` in decimal.
void append_integer(std::int64_t value, std::string& out);
void append_integer(std::uint64_t value, std::string& out);

// Appends `value` exactly as the reference interpreter's repr() of a float writes it: the
// shortest digits that read back to the same value, positional from 1e-04 up to below 1e+16
// ("0.0001", "1.0", "1234567890123456.0", "-0.0"), exponential otherwise with a sign and at
// least two exponent digits ("1e-05", "1.5e-07", "1e+16", "5e-324"). Not-a-number and the
// infinities as "nan", "inf" and "-inf".
void append_decimal(double value, std::string& out);

// As append_decimal, but not-a-number and the infinities as the reference interpreter's
// json.dumps writes them: "NaN", "Infinity" and "-Infinity".
void append_json_decimal(double value, std::string& out);

// A decimal whole number read the way the reference interpreter's int() reads a text:
// surrounding whitespace, an optional sign, digits with single underscores between them.
// Values beyond the range of long saturate at its ends. nullopt when the text is no whole
// number.
std::optional<long> parse_whole_number(std::string_view text);

}  // namespace tarvok
