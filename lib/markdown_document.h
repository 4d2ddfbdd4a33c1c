#pragma once
// Markdown read into a small tree of blocks and styled text, for showing on a terminal.
//
// The grammar is CommonMark with three extensions of GitHub's dialect: tables, strikethrough
// (~~text~~) and task list items ("- [ ] ..."). The parsing is md4c's; this unit only turns
// its events into the tree below. Raw HTML is not interpreted: it stays text, as written. (md4c
// takes a table's delimiter row only with three characters to a column: |---| or | - |, not
// |-|.)
//
// Every text in the tree is safe to show: the reader expects text that has been made visible
// (visible_text.h), and what it decodes itself (character references such as &#27;) is made
// visible again. A named reference that the reader does not know stays as written (&foo;).
//
// Every input is Markdown of some kind (text that is no construct is a paragraph), so reading
// never fails on content. It fails when md4c (libmd4c.so.0, loaded at the first call) can't be
// loaded, or runs out of memory; read_markdown then throws Error, and the caller shows the text
// as it stands.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

// How a run of text is set off; a run may carry several.
enum TextStyle : unsigned {
    text_plain = 0,
    text_strong = 1u << 0,         // **strong**
    text_emphasis = 1u << 1,       // *emphasis*
    text_strikethrough = 1u << 2,  // ~~deleted~~
    text_code = 1u << 3,           // `code`
    text_link = 1u << 4,           // the text of a link or an image
    text_address = 1u << 5,        // " (URL)" written after a link's text
};

struct StyledRun {
    std::string text;  // never holds a line feed
    unsigned style = text_plain;
};

// Text as it is laid out: one entry per line of the source (soft and hard line breaks both
// end a line), each a list of runs.
using StyledLines = std::vector<std::vector<StyledRun>>;

enum class BlockKind { paragraph, heading, code, rule, quote, list, item, table };

enum class CellAlignment { left, center, right };

enum class TaskState { none, open, done };

struct MarkdownBlock {
    BlockKind kind = BlockKind::paragraph;
    StyledLines text;                  // paragraph, heading
    int level = 0;                     // heading: 1 to 6
    std::string language;              // code: the first word of the fence's info string, or empty
    std::string code;                  // code: the lines, each ended by a line feed
    bool fenced = false;               // code: fenced (``` or ~~~) rather than indented
    bool ordered = false;              // list: numbered
    unsigned start = 1;                // list: the number of its first item
    char delimiter = '.';              // list: '.' or ')' after each number
    TaskState task = TaskState::none;  // item: a task list item, open or done
    std::vector<MarkdownBlock> children;   // quote: its blocks; list: its items; item: its blocks
    std::vector<CellAlignment> alignment;  // table: one per column
    std::vector<std::vector<StyledLines>> rows;  // table: its rows (header first), cells
    std::size_t header_rows = 0;                 // table
};

struct MarkdownDocument {
    std::vector<MarkdownBlock> blocks;
};

// Reads `text` (made visible, see above). Throws Error when md4c can't be loaded or fails.
MarkdownDocument read_markdown(std::string_view text);

// The character that the reference `entity` (with its & and ;) stands for, made visible; a
// named reference that is not known stays as written. Exposed for the tests.
std::string decode_entity(std::string_view entity);

}  // namespace tarvok
