#include "lib/display_width.h"

#include <algorithm>

#include "lib/utf8.h"

namespace tarvok {
namespace {

#include "lib/display_width_table.inc"

constexpr char32_t zero_width_joiner = 0x200D;

}  // namespace

int code_point_columns(char32_t code_point) {
    if (code_point < 0x300) return code_point == 0xAD ? 0 : 1;
    // The first range that ends at or after the code point.
    const WidthRange* range =
        std::lower_bound(std::begin(width_ranges), std::end(width_ranges), code_point,
                         [](const WidthRange& r, char32_t c) { return r.last < c; });
    if (range != std::end(width_ranges) && range->first <= code_point) return range->columns;
    return 1;
}

std::size_t display_width(std::string_view text) {
    std::size_t columns = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = ascii_prefix_length(text.substr(pos));
        columns += run;
        pos += run;
        if (pos == text.size()) break;
        const char32_t code_point = decode_code_point(text, pos);
        columns += code_point == ill_formed_code_point ? 1 : code_point_columns(code_point);
    }
    return columns;
}

std::size_t fitting_prefix(std::string_view text, std::size_t columns) {
    std::size_t taken = 0;  // columns of text[0, end)
    std::size_t end = 0;    // the cut so far: after a whole character and its marks
    bool joined = false;    // the character before `pos` was a zero-width joiner
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t code_point = decode_code_point(text, pos);
        const std::size_t width =
            code_point == ill_formed_code_point ? 1 : code_point_columns(code_point);
        const bool attached = width == 0 || joined;
        joined = code_point == zero_width_joiner;
        if (!attached) {
            if (taken + width > columns && end > 0) break;
            if (taken + width > columns) {
                // The first character alone is too wide: take it with what belongs to it.
                taken += width;
                end = pos;
                continue;
            }
            taken += width;
        }
        end = pos;
    }
    return end;
}

}  // namespace tarvok
