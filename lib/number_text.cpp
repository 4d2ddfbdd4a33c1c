/*
 * Turns numbers into decimal text and reads whole numbers back. A finite double is split into
 * sign, digits and exponent, and the exponent decides between positional and exponential layout;
 * both decimal writers share that path and differ only in their words for not-a-number and the
 * infinities. Reading makes one pass over the trimmed text and clamps what does not fit a long.
 * The writers append to what the string already holds.
 */
#include "lib/number_text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

namespace tarvok {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename Integer>
void append_decimal_integer(Integer value, std::string& out) {
    // Holds the longest 64-bit results, 20 digits or a sign and 19 digits, so the conversion's
    // error code needs no check.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Writes a finite value. std::to_chars gives the shortest round-trip digits in scientific
// form ("-1.2345e+16"); they are laid out again the way the reference interpreter does.
void append_finite(double value, std::string& out) {
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* p = buffer;
    const char* const end = result.ptr;
    // The sign is taken from the text, not from a comparison with zero, so negative zero keeps it
    // and comes out as "-0.0".
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int count = 0;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    // std::from_chars accepts a minus but no plus, so a plus after the e has to be stepped over.
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);

    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, count - 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        append_decimal_integer(magnitude, out);
    } else if (exponent < 0) {
        out += "0.";
        // 0.00012 arrives as digits 12 and exponent -4, so three zeros go between the point and
        // the digits.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
    } else if (count <= exponent + 1) {
        out.append(digits, count);
        // 1500 arrives as digits 15 and exponent 3: two zeros fill the places up to the point.
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
        out += ".0";
    } else {
        // 1234.5 has digits 12345 and exponent 3, so four digits stand before the point and one
        // after it.
        out.append(digits, exponent + 1);
        out += '.';
        out.append(digits + exponent + 1, count - exponent - 1);
    }
}

}  // namespace

void append_integer(std::int64_t value, std::string& out) { append_decimal_integer(value, out); }

void append_integer(std::uint64_t value, std::string& out) { append_decimal_integer(value, out); }

void append_decimal(double value, std::string& out) {
    if (std::isnan(value))
        out += "nan";
    else if (std::isinf(value))
        out += value < 0 ? "-inf" : "inf";
    else
        append_finite(value, out);
}

void append_json_decimal(double value, std::string& out) {
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value < 0 ? "-Infinity" : "Infinity";
    else
        append_finite(value, out);
}

std::optional<long> parse_whole_number(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;

    // Accumulated as a negative number, whose range includes LONG_MIN.
    long value = 0;
    bool saturated = false;
    bool after_digit = false;
    for (char c : text) {
        if (c == '_') {
            if (!after_digit) return std::nullopt;  // leading or doubled underscore
            after_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        after_digit = true;
        const int digit = c - '0';
        // Division truncates towards zero, so this bound is the lowest value that can still take
        // the digit. With a 64-bit long, -922337203685477580 accepts an 8 and reaches LONG_MIN
        // exactly, while a 9 saturates.
        if (saturated || value < (LONG_MIN + digit) / 10) {
            saturated = true;
            // The loop goes on after saturation because a bad character further along must still
            // give nullopt.
            continue;
        }
        value = value * 10 - digit;
    }
    if (!after_digit) return std::nullopt;  // trailing underscore
    if (saturated) return negative ? LONG_MIN : LONG_MAX;
    if (negative) return value;
    // LONG_MIN has no positive counterpart in long, so negating it would overflow.
    return value == LONG_MIN ? LONG_MAX : -value;
}

}  // namespace tarvok
