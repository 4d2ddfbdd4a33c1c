#pragma once
// A Markdown document (markdown_document.h) laid out as rows for a terminal of a given width.
//
// - Paragraphs are wrapped at blanks to the width; each line of the source starts a row of its
//   own (a soft line break is kept), so that what is written line by line is never laid out
//   again. A word longer than the width is cut.
// - Headings are bold (and coloured); level 1 is underlined with a double rule, level 2 with a
//   single one; without colour, levels 3 to 6 keep their # marks.
// - Code blocks stand between two rules, the top one naming the language; their lines are
//   indented by two columns and never wrapped (the terminal wraps a long one, so that it is
//   copied whole); tabs stop every eight columns.
// - List items hang from their bullet (by depth: • ◦ ▪) or number (as written, counted up from
//   the list's first); task items show a box, ☐ or ☑. Quotes have a bar before each row.
// - Tables are framed, their columns fitted to the width (cells wrapped), the header bold; when
//   the width leaves too little for a frame, each row is shown as "header: value" lines.
// - A link shows its text and then its address in parentheses (once, when they are the same).
// - Blocks are separated by an empty row; inside a list item only paragraphs, headings and
//   quotes are.
//
// The only sequences written are SGR attributes (ESC [ ... m), and each row ends with them
// reset, so that a row stands on its own. Without colour no sequence at all is written.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/markdown_document.h"

namespace tarvok {

struct MarkdownLook {
    std::size_t width = 80;  // columns of the screen
    bool colour = true;      // SGR attributes; without them the structure stays
    bool unicode = true;     // box-drawing characters, bullets and boxes; ASCII otherwise
};

struct MarkdownRows {
    std::string text;           // the rows, each ended by a line feed
    std::size_t last_leaf = 0;  // where in `text` the rows of the last leaf block begin
};

// Lays out `document`; a document without blocks gives no rows.
MarkdownRows lay_out_markdown(const MarkdownDocument& document, const MarkdownLook& look);

// The offset of the first byte of `rows` that breaks the promise above: a control character
// other than the line feed, DEL, a C1 control (U+0080 to U+009F), or an escape that does not
// start an SGR sequence (ESC [ digits and semicolons m). The size of `rows` when there is none.
// For the tests and the fuzz target.
std::size_t first_foreign_control(std::string_view rows);

}  // namespace tarvok
