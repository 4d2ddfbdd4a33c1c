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
        // One bit a byte, moved to the byte's low end; the multiplication sums the bytes into
        // the top byte. std::popcount would be a library call on CPUs without POPCNT, which
        // the baseline instruction set lacks, and this count runs over all command output.
        const std::uint64_t marks = (word & ~(word << 1) & highs) >> 7;
        continuations += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
        pos += 8;
    }
    for (; pos < text.size(); ++pos)
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++continuations;
    return text.size() - continuations;
}

namespace {

// Well-formed UTF-8, ASCII sixteen bytes at a time; with `surrogates`, encoded surrogates
// pass. The same judgement as decode_code_point, but fast enough for a whole history file.
template <bool surrogates>
bool is_well_formed(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (p != end) {
        if (end - p >= 16) {
            std::uint64_t first, second;
            std::memcpy(&first, p, 8);
            std::memcpy(&second, p + 8, 8);
            if (((first | second) & high_bits) == 0) {
                p += 16;
                continue;
            }
            // On to the first byte that is not ASCII.
            const std::uint64_t chunk = first & high_bits ? first & high_bits : second & high_bits;
            const int skipped =
                (first & high_bits ? 0 : 8) + (std::endian::native == std::endian::little
                                                   ? std::countr_zero(chunk)
                                                   : std::countl_zero(chunk)) /
                                                  8;
            p += skipped;
        }
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
        } else if (c < 0xE0) {
            if (c < 0xC2 || end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
            p += 2;
        } else if (c < 0xF0) {
            if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (c == 0xE0 && p[1] < 0xA0) || (!surrogates && c == 0xED && p[1] >= 0xA0))
                return false;
            p += 3;
        } else {
            if (c > 0xF4 || end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (p[3] & 0xC0) != 0x80 || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
                return false;
            p += 4;
        }
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return is_well_formed<false>(text); }

bool is_valid_utf8_with_surrogates(std::string_view text) { return is_well_formed<true>(text); }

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
