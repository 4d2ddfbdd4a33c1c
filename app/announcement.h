#pragma once
// What a plugin shows before it asks for consent: what it would like to do and the detail (a
// command, a search query), shown so that every part of the detail is seen on any screen. What
// runs is always the detail as received; only its display changes.

#include <string>
#include <string_view>

namespace tarvok {

class Terminal;
struct Colors;

// Runs of more blanks than this inside a line are shown as a count.
inline constexpr std::size_t blanks_shown_as_they_are = 16;

// Characters outside ASCII named at most, in the line that names them.
inline constexpr std::size_t code_points_named = 24;

// `detail` as the consent announcement shows it: in its approval form (see make_visible),
// where
// - every run of blank lines (lines of nothing but blanks) is one line "[N blank lines]"
//   ("[1 blank line]"), the line after a final line feed included;
// - blanks at the end of a line, and runs of more than blanks_shown_as_they_are blanks inside
//   one, are "[N blanks]" ("[1 blank]");
// - when the detail holds characters outside ASCII, a last line "Characters outside ASCII:
//   U+0456, U+3164" names each once, in the order they first appear (at most
//   code_points_named, then ", and N more"; when not all are named, those that stand in a
//   word with ASCII letters or digits, such as a look-alike letter in a host name, come
//   first).
// Blanks are the space, the tab, and the characters that draw nothing but are printable: the
// Hangul fillers U+115F, U+1160, U+3164 and U+FFA0 and the blank Braille pattern U+2800. An
// ASCII line without blanks at its end or long runs of them shows exactly as it is.
std::string approval_text(std::string_view detail);

// Puts the screen back into a known state (Terminal::restore_screen) and, on a screen, leaves
// an empty line, which sets the announcement apart from the service's text above it (text that
// may mimic it); then prints "{request}I would like to {what}:\n{detail}{standard}" with the
// detail's approval_text. A pipe gets the announcement alone.
void announce(Terminal& terminal, const Colors& colors, std::string_view what,
              std::string_view detail);

}  // namespace tarvok
