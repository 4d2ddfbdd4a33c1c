#pragma once
// Markdown shown on a terminal as it arrives, piece by piece, rendered line by line.
//
// The service's text is made visible first (visible_text.h: no escape sequence or control
// character of the text's own reaches the terminal); the only sequences written are the
// layout's SGR attributes (markdown_layout.h). Pieces may be cut anywhere, inside a marker or
// a character: what is written depends only on the text, never on where it was cut.
//
// How it keeps up: the text is taken in chunks, each a run of lines that starts after an
// empty line with a line that is not indented (outside a fenced code block), so that what
// came before cannot change what it means. When a line is complete, its chunk alone is read
// and laid out again, and the rows that were not written yet are written, except the rows
// of a block that may still change:
//   - a fenced code block, until its closing fence (an indented one, until a line ends it);
//   - a table, until an empty line or a line that ends it;
//   - a paragraph of a single line holding a |, until the next line (it may be a table's
//     header); one whose last line ends with a backslash, until the next line (a line break
//     if the paragraph goes on, a backslash if not).
// When a line changes rows already written (a setext heading's underline, emphasis across
// lines), the rows stand as written and the line starts a chunk of its own. A chunk that grows
// past a bound is cut at its next line that is not indented (and at any line past a far
// larger one), so that no line costs more than reading a bounded text; and past the sixteenth
// container mark (">", a bullet, a number) that opens a line, the marks are text.
//
// Where md4c can't be loaded, each chunk is shown as its lines stand (made visible).

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/markdown_layout.h"
#include "lib/visible_text.h"

namespace tarvok {

class MarkdownStream {
public:
    explicit MarkdownStream(const MarkdownLook& look);

    // Takes the next piece of the text and appends to `out` the rows that are ready.
    void feed(std::string_view piece, std::string& out);

    // The text has ended: appends every row still held back (a last line without a line
    // feed too) and starts afresh.
    void finish(std::string& out);

private:
    void take_text(std::string_view text, std::string& out);
    void take_line(std::string_view line, std::string& out);
    void render(bool last, std::string& out);
    void write(std::string_view rows, std::string& out);
    void end_chunk(std::string& out);
    bool held_back() const { return committed_ < rendered_.size(); }

    MarkdownLook look_;
    VisibleText filter_;
    std::string visible_;        // the visible form of the piece being taken
    std::string line_;           // the visible text of the line being written
    std::string chunk_;          // the chunk's complete lines, each ended by a line feed
    std::size_t last_line_ = 0;  // where the chunk's last line begins
    std::string rendered_;       // the chunk's rows as last laid out
    std::size_t committed_ = 0;  // how many bytes of rendered_ are on the screen
    enum class Held { nothing, table, other } held_ = Held::nothing;  // what waits
    bool stale_ = false;        // lines came since the chunk was last laid out
    bool after_blank_ = false;  // the last line was empty
    bool gap_pending_ = false;  // an empty row is owed before the chunk's first row
    bool written_ = false;      // rows have been written since the start
    // The fenced code block that is open, as far as the lines show it.
    struct Fence {
        char marker = 0;  // '`' or '~'; 0 when no fence is open
        std::size_t length = 0;
        std::size_t quotes = 0;  // the > marks before it
    } fence_;
};

// The whole `text` rendered at once: the same rows as for the text fed in pieces.
std::string render_markdown(std::string_view text, const MarkdownLook& look);

}  // namespace tarvok
