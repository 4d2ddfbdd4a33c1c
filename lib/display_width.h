#pragma once
// How many columns of a terminal a text takes: a combining mark, a format character (the
// zero-width joiner) or a Hangul medial vowel none, an East Asian wide or fullwidth character
// (ideographs, most emoji) two, every other character one. Measured one code point at a time,
// as terminals and their emulators measure; a sequence that a terminal may draw as one glyph
// (an emoji joined with U+200D, a flag) counts as the sum of its parts.

#include <cstddef>
#include <string_view>

namespace tarvok {

// Columns of one code point: 0, 1 or 2. Control characters count as one: they never reach
// a screen unescaped (see visible_text.h).
int code_point_columns(char32_t code_point);

// Columns of `text`, UTF-8. Each byte of an ill-formed sequence counts as one column.
std::size_t display_width(std::string_view text);

// The longest start of `text` that takes at most `columns` columns, as a byte length. It never
// ends between a character and the marks that follow it (characters of no width), nor right
// after a zero-width joiner; at least one character is taken when `text` is not empty and the
// first character does not fit in `columns` alone, so that a cut always advances.
std::size_t fitting_prefix(std::string_view text, std::size_t columns);

}  // namespace tarvok
