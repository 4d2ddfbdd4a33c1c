/*
 * Encodes whole numbers and text headers for the history stream, choosing the opcode by the size
 * of the value, and names kinds of value for messages. The functions keep no state and append to
 * the caller's string.
 */
#include "lib/pickle_format.h"

#include <limits>

namespace tarvok::pickle_format {

std::string kind_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::array:
            return "a list";
        case Json::value_t::object:
            return "a mapping";
        case Json::value_t::string:
            return "a text";
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a truth value";
        default:
            return "a number";
    }
}

// The ranges are tested from the narrowest up. The one-byte and two-byte forms are unsigned, so
// even -1 takes the four-byte form.
void append_whole_number(std::int64_t number, std::string& out) {
    if (number >= 0 && number <= 0xFF) {
        out += static_cast<char>(op::binint1);
        append_little_endian(static_cast<std::uint64_t>(number), 1, out);
    } else if (number >= 0 && number <= 0xFFFF) {
        out += static_cast<char>(op::binint2);
        append_little_endian(static_cast<std::uint64_t>(number), 2, out);
    } else if (number >= std::numeric_limits<std::int32_t>::min() &&
               number <= std::numeric_limits<std::int32_t>::max()) {
        out += static_cast<char>(op::binint);
        // Only the low four bytes are written; the reader restores the sign by casting them to a
        // 32-bit integer.
        append_little_endian(static_cast<std::uint64_t>(number), 4, out);
    } else {
        // Two's complement without the bytes that only repeat the sign of the one below.
        auto bits = static_cast<std::uint64_t>(number);
        std::size_t n = 8;
        // 2^31 stops at five bytes: the fifth is zero, but the bit below it is set, and dropping
        // that zero would make the number read as negative. At least one byte always stays.
        while (n > 1) {
            auto top = static_cast<unsigned char>(bits >> (8 * (n - 1)));
            bool below_negative = ((bits >> (8 * (n - 1) - 1)) & 1) != 0;
            if ((top == 0x00 && !below_negative) || (top == 0xFF && below_negative))
                --n;
            else
                break;
        }
        out += static_cast<char>(op::long1);
        out += static_cast<char>(n);
        append_little_endian(bits, n, out);
    }
}

void append_big_whole_number(std::uint64_t number, std::string& out) {
    out += static_cast<char>(op::long1);
    out += '\x09';
    append_little_endian(number, 8, out);
    out += '\0';
}

// The caller must append exactly this many bytes of text next, since the reader finds the
// following opcode by this length.
void append_text_header(std::size_t size, std::string& out) {
    if (size < 256) {
        out += static_cast<char>(op::short_binunicode);
        out += static_cast<char>(size);
    } else if (size <= 0xFFFFFFFFu) {
        out += static_cast<char>(op::binunicode);
        append_little_endian(size, 4, out);
    } else {
        out += static_cast<char>(op::binunicode8);
        append_little_endian(size, 8, out);
    }
}

}  // namespace tarvok::pickle_format
