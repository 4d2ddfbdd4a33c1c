#include "lib/utf8.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tarvok {

std::size_t ascii_prefix_length(std::string_view text) {
    std::size_t pos = 0;
    // Eight bytes at a time: a word without any high bit holds only ASCII.
    while (text.size() - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        if (word & 0x8080808080808080ULL) break;
        pos += 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    return pos;
}

std::size_t printable_ascii_prefix_length(std::string_view text, char stop, char other_stop) {
    // Eight bytes at a time with the usual word tricks: a word is passed over whole only when
    // no byte is below 0x20, above 0x7E, or equal to either stop.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = ones * 0x80;
    const auto has_zero_byte = [](std::uint64_t word) { return (word - ones) & ~word & highs; };
    const std::uint64_t stops = ones * static_cast<unsigned char>(stop);
    const std::uint64_t other_stops = ones * static_cast<unsigned char>(other_stop);
    std::size_t pos = 0;
    while (text.size() - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        const std::uint64_t below_blank = (word - ones * 0x20) & ~word & highs;
        const std::uint64_t above_tilde = ((word + ones * (0x7F - 0x7E)) | word) & highs;
        if (below_blank | above_tilde | has_zero_byte(word ^ stops) |
            has_zero_byte(word ^ other_stops))
            break;
        pos += 8;
    }
    while (pos < text.size()) {
        const char c = text[pos];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == stop || c == other_stop) break;
        ++pos;
    }
    return pos;
}

void append_utf8(char32_t code_point, std::string& out) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (code_point >> 6)),
                              static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 2);
    } else if (code_point < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (code_point >> 12)),
                              static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (code_point >> 18)),
                              static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 4);
    }
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = ascii_prefix_length(text.substr(pos));
        count += run;
        pos += run;
        if (pos == text.size()) break;
        const std::size_t start = pos;
        count += decode_code_point(text, pos) == ill_formed_code_point ? pos - start : 1;
    }
    return count;
}

std::size_t count_well_formed_code_points(std::string_view text) {
    // A continuation byte is 10xxxxxx: its high bit set and the bit below it clear.
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t continuations = 0;
    std::size_t pos = 0;
    while (text.size() - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        continuations += static_cast<std::size_t>(std::popcount(word & ~(word << 1) & highs));
        pos += 8;
    }
    for (; pos < text.size(); ++pos)
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++continuations;
    return text.size() - continuations;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos += ascii_prefix_length(text.substr(pos));
        if (pos == text.size()) break;
        if (decode_code_point(text, pos, true) == ill_formed_code_point) return false;
    }
    return true;
}

std::string repair_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = ascii_prefix_length(text.substr(pos));
        out.append(text.data() + pos, run);
        pos += run;
        if (pos == text.size()) break;
        const std::size_t start = pos;
        if (decode_code_point(text, pos, true) == ill_formed_code_point)
            append_utf8(replacement_character, out);
        else
            out.append(text.data() + start, pos - start);
    }
    return out;
}

std::size_t code_point_offset(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    while (n > 0 && pos < text.size()) {
        const std::size_t run = std::min(ascii_prefix_length(text.substr(pos)), n);
        pos += run;
        n -= run;
        if (n == 0 || pos == text.size()) break;
        const std::size_t start = pos;
        if (decode_code_point(text, pos) != ill_formed_code_point) {
            --n;
        } else if (pos - start <= n) {
            n -= pos - start;
        } else {
            // Each byte of an ill-formed sequence counts as one code point.
            return start + n;
        }
    }
    return pos;
}

}  // namespace tarvok
