#pragma once
// Which characters can be shown as they are, and how the others are written instead.

#include <string>

namespace tarvok {

// True when the reference interpreter's str.isprintable() accepts the one-character text
// `code_point`: every character except those of the general categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp and Zs (the plain blank U+0020 excepted). The table is made from the interpreter's
// Unicode data by scripts/gen-unicode-printable.py.
bool is_printable(char32_t code_point);

// True for the format characters (general category Cf): the bidirectional controls, the
// zero-width space and joiners, the soft hyphen, the byte order mark, the tag characters, ...
// From the same Unicode data as is_printable.
bool is_format_character(char32_t code_point);

// The Unicode version that is_printable and is_format_character follow.
const char* printable_unicode_version();

// Appends `code_point` escaped as the reference interpreter's repr() escapes a character that
// is not printable: \xhh below U+0100, \uhhhh below U+10000, \Uhhhhhhhh above (lowercase).
void append_code_point_escape(char32_t code_point, std::string& out);

}  // namespace tarvok
