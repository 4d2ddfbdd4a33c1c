/*
 * Looks code points up in constant tables, a two-level bitmap for printability and sorted
 * inclusive ranges for format characters, and writes escapes by arithmetic alone, without asking
 * whether one is needed.
 */
#include "lib/unicode_printable.h"

#include <algorithm>
#include <cstdint>

namespace tarvok {
namespace {

#include "lib/unicode_printable_table.inc"

}  // namespace

bool is_printable(char32_t code_point) {
    // Keeps the index look-up below within the Unicode range.
    if (code_point >= 0x110000) return false;
    const auto& block = printable_blocks[printable_block_index[code_point >> printable_block_bits]];
    // A block is a row of 64-bit words: the low six bits pick the bit, those above them the word.
    constexpr char32_t word_mask = (1u << (printable_block_bits - 6)) - 1;
    return (block[(code_point >> 6) & word_mask] >> (code_point & 63)) & 1;
}

bool is_format_character(char32_t code_point) {
    // The first range that ends at or after the code point.
    const auto* range =
        std::lower_bound(std::begin(format_ranges), std::end(format_ranges), code_point,
                         [](const char32_t(&r)[2], char32_t c) { return r[1] < c; });
    // The search compares range ends only, so a code point in the gap before this range is ruled
    // out here.
    return range != std::end(format_ranges) && (*range)[0] <= code_point;
}

const char* printable_unicode_version() { return printable_unicode_version_text; }

void append_code_point_escape(char32_t code_point, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    char buffer[10] = {'\\'};
    int digits;
    if (code_point < 0x100) {
        buffer[1] = 'x';
        digits = 2;
    } else if (code_point < 0x10000) {
        buffer[1] = 'u';
        digits = 4;
    } else {
        buffer[1] = 'U';
        digits = 8;
    }
    // Fills from the last digit back: U+00AD puts d at index 3, then a at 2, giving \xad.
    for (int i = 0; i < digits; ++i) buffer[1 + digits - i] = hex[(code_point >> (4 * i)) & 0xF];
    out.append(buffer, 2 + digits);
}

}  // namespace tarvok
