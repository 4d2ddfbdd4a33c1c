/*
 * Turns a Markdown tree into the rows of text a terminal shows, fitted to a width, with or without
 * colour. Layout walks the blocks recursively and sends each finished row through row(), which
 * puts the margins of the open lists and quotes before it. Styled text goes through Wrapper, which
 * gathers words across runs and fills rows, and Row, which writes the SGR sequences and counts
 * columns apart from bytes. A separate scan at the end finds control characters other than line
 * feeds and SGR sequences in such text.
 */
#include "lib/markdown_layout.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <string_view>
#include <vector>

#include "lib/display_width.h"
#include "lib/utf8.h"

namespace tarvok {
namespace {

// SGR attributes, combined as bits.
enum Attribute : unsigned {
    // A bit's position is the index of its parameter in attribute_parameters, so the two must
    // change together: crossed_out is bit 4 and takes "9", the entry at index 4.
    plain = 0,
    bold = 1u << 0,
    faint = 1u << 1,
    italic = 1u << 2,
    underline = 1u << 3,
    crossed_out = 1u << 4,
    cyan = 1u << 5,
    magenta = 1u << 6,
};

// The SGR parameter of each attribute, in bit order.
constexpr std::string_view attribute_parameters[] = {"1", "2", "3", "4", "9", "36", "35"};

unsigned attributes_of(unsigned style) {
    unsigned attributes = plain;
    if (style & text_strong) attributes |= bold;
    if (style & text_emphasis) attributes |= italic;
    if (style & text_strikethrough) attributes |= crossed_out;
    if (style & text_code) attributes |= cyan;
    if (style & text_link) attributes |= underline;
    if (style & text_address) attributes |= faint;
    return attributes;
}

// The frame and rule glyphs must be one column wide, since the drawing code counts columns by
// glyph. Bullets and task boxes may be wider ("[ ]" takes three), because list() measures the
// marker.
struct Glyphs {
    std::string_view bullets[3];
    std::string_view light_rule;  // one column each
    std::string_view heavy_rule;
    std::string_view bar;
    std::string_view open_task;
    std::string_view done_task;
    // Table frame: corners, tees and crossing, top to bottom, left to right.
    std::string_view top_left, top_tee, top_right;
    std::string_view middle_left, cross, middle_right;
    std::string_view bottom_left, bottom_tee, bottom_right;
};

constexpr Glyphs unicode_glyphs{
    {"\u2022", "\u25e6", "\u25aa"},
    "\u2500",
    "\u2550",
    "\u2502",
    "\u2610",
    "\u2611",
    "\u250c",
    "\u252c",
    "\u2510",
    "\u251c",
    "\u253c",
    "\u2524",
    "\u2514",
    "\u2534",
    "\u2518",
};

constexpr Glyphs ascii_glyphs{
    {"*", "-", "+"}, "-", "=", "|", "[ ]", "[x]", "+", "+", "+", "+", "+", "+", "+", "+", "+",
};

std::string repeated(std::string_view glyph, std::size_t count) {
    std::string text;
    text.reserve(glyph.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += glyph;
    return text;
}

// A row being written: text with SGR attributes, and its width in columns.
class Row {
public:
    explicit Row(bool colour) : colour_(colour) {}

    // The caller vouches for columns, which must be the display width of text; wrapping and
    // alignment rest on it. Empty text returns before the switch, so it leaves no stray sequence.
    void add(std::string_view text, unsigned attributes, std::size_t columns) {
        if (text.empty()) return;
        switch_to(attributes);
        bytes_ += text;
        columns_ += columns;
    }
    void add(std::string_view text, unsigned attributes = plain) {
        add(text, attributes, display_width(text));
    }
    // Text written by another Row (it ends with its attributes reset).
    void add_row(std::string_view bytes, std::size_t columns) {
        switch_to(plain);
        bytes_ += bytes;
        columns_ += columns;
    }
    void pad(std::size_t columns) {
        if (columns == 0) return;
        // Padding is written plain, or an underline would run on through it.
        switch_to(plain);
        bytes_.append(columns, ' ');
        columns_ += columns;
    }

    std::size_t columns() const { return columns_; }
    bool empty() const { return columns_ == 0; }

    // The row's text, with its attributes reset at the end.
    std::string finish() {
        switch_to(plain);
        // The count starts again because Wrapper fills the same Row repeatedly; whoever needs the
        // width must read columns() before this call.
        columns_ = 0;
        return std::move(bytes_);
    }

private:
    // Writes a sequence only on a change. Without colour it writes nothing and current_ stays
    // plain.
    void switch_to(unsigned attributes) {
        if (attributes == current_ || !colour_) return;
        if (attributes == plain) {
            bytes_ += "\x1b[0m";
        } else {
            // Each sequence starts with 0, a reset, so attributes of the text before don't linger
            // and the whole new set is listed: bold | magenta becomes ESC[0;1;35m.
            bytes_ += "\x1b[0";
            for (unsigned bit = 0; bit < std::size(attribute_parameters); ++bit) {
                if (attributes & (1u << bit)) {
                    bytes_ += ';';
                    bytes_ += attribute_parameters[bit];
                }
            }
            bytes_ += 'm';
        }
        current_ = attributes;
    }

    bool colour_;
    std::string bytes_;
    unsigned current_ = plain;
    std::size_t columns_ = 0;
};

struct WrappedRow {
    std::string bytes;  // ends with the attributes reset
    std::size_t columns = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Fills rows of at most `width` columns with the words of `lines`, each line starting a row.
class Wrapper {
public:
    Wrapper(const MarkdownLook& look, std::size_t width, unsigned base)
        : look_(look), width_(std::max<std::size_t>(width, 1)), base_(base), row_(look.colour) {}

    // Good for one call, since the rows are moved out. A word is held back until a blank or the
    // line's end follows it, so one that changes style midway (**bo**ld) still counts as one word.
    // No lines at all give no rows.
    std::vector<WrappedRow> wrap(const StyledLines& lines) {
        for (const std::vector<StyledRun>& line : lines) {
            for (const StyledRun& run : line) {
                const unsigned attributes = base_ | attributes_of(run.style);
                if ((run.style & text_code) && !look_.colour) {
                    // Without colour, code keeps its backquotes.
                    decorated_.push_back("`" + run.text + "`");
                    add_text(decorated_.back(), attributes);
                } else {
                    add_text(run.text, attributes);
                }
            }
            end_line();
        }
        return std::move(rows_);
    }

private:
    struct Piece {
        std::string_view text;
        unsigned attributes;
        std::size_t columns;
    };

    void add_text(std::string_view text, unsigned attributes) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            if (is_blank(text[pos])) {
                // The waiting word is placed before space_ is set: place_word needs the value that
                // belongs to that word and then clears it for the next.
                place_word();
                space_ = true;
                space_attributes_ = attributes;
                while (pos < text.size() && is_blank(text[pos])) ++pos;
                continue;
            }
            std::size_t end = pos;
            while (end < text.size() && !is_blank(text[end])) ++end;
            const std::string_view part = text.substr(pos, end - pos);
            const std::size_t columns = display_width(part);
            word_.push_back({part, attributes, columns});
            word_columns_ += columns;
            pos = end;
        }
    }

    // The blank before a word is written only together with the word, so no row starts or ends
    // with one. With width 10 and 6 columns taken, a word of 3 fits (6 + 1 + 3 = 10), while one of
    // 4 makes 11 and goes to a new row without its blank.
    void place_word() {
        if (word_.empty()) return;
        const bool gap = space_ && !row_.empty();
        if (!row_.empty() && row_.columns() + (gap ? 1 : 0) + word_columns_ > width_) {
            break_row();
        } else if (gap) {
            row_.add(" ", space_attributes_, 1);
        }
        if (row_.columns() + word_columns_ <= width_) {
            for (const Piece& piece : word_) row_.add(piece.text, piece.attributes, piece.columns);
        } else {
            cut_word();
        }
        word_.clear();
        word_columns_ = 0;
        space_ = false;
    }

    // A word wider than a whole row: as much of it as fits on each row.
    void cut_word() {
        // With width 5 a word of 12 columns gives rows of 5, 5 and 2; the last stays open, so that
        // the next word can follow on it.
        for (const Piece& piece : word_) {
            std::string_view rest = piece.text;
            while (!rest.empty()) {
                const std::size_t room = width_ - std::min(width_, row_.columns());
                std::size_t length = fitting_prefix(rest, room);
                std::size_t columns = display_width(rest.substr(0, length));
                // A prefix wider than the room left waits for a fresh row. On an empty row it is
                // taken although it overshoots, since no later row offers more room. The loop
                // relies on fitting_prefix giving at least one byte for a non-empty rest, whatever
                // the room.
                if (columns > room && !row_.empty()) {
                    break_row();
                    continue;
                }
                row_.add(rest.substr(0, length), piece.attributes, columns);
                rest.remove_prefix(length);
                if (!rest.empty()) break_row();
            }
        }
    }

    void break_row() {
        const std::size_t columns = row_.columns();
        rows_.push_back({row_.finish(), columns});
    }

    // Breaks the row even when nothing is on it, which keeps an empty source line as an empty row.
    // Blanks at the line's end are dropped.
    void end_line() {
        place_word();
        space_ = false;
        break_row();
    }

    const MarkdownLook& look_;
    std::size_t width_;
    unsigned base_;
    Row row_;
    std::vector<WrappedRow> rows_;
    std::vector<Piece> word_;
    std::size_t word_columns_ = 0;
    bool space_ = false;  // a blank came before the word being gathered
    unsigned space_attributes_ = plain;
    // A deque, as push_back leaves its elements where they are; in a vector, growth could move
    // short strings and leave the pieces' views dangling.
    std::deque<std::string> decorated_;  // texts that pieces point into
};

std::vector<WrappedRow> wrap(const StyledLines& lines, std::size_t width, unsigned base,
                             const MarkdownLook& look) {
    return Wrapper(look, width, base).wrap(lines);
}

// Text expanded to tab stops every eight columns.
std::string expand_tabs(std::string_view line) {
    if (line.find('\t') == std::string_view::npos) return std::string(line);
    std::string expanded;
    std::size_t column = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (line[pos] == '\t') {
            // A tab at column 3 becomes 5 blanks and reaches column 8; one at column 8 becomes 8
            // and reaches 16.
            const std::size_t spaces = 8 - column % 8;
            expanded.append(spaces, ' ');
            column += spaces;
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t code_point = decode_code_point(line, pos);
        expanded.append(line, start, pos - start);
        column += code_point == ill_formed_code_point ? 1 : code_point_columns(code_point);
    }
    return expanded;
}

// Column widths of at most `room` in all: the natural ones when they fit, otherwise the widest
// columns narrowed to one common width, so that narrow columns keep theirs.
std::vector<std::size_t> fit_columns(const std::vector<std::size_t>& natural, std::size_t room) {
    std::size_t total = 0;
    for (std::size_t width : natural) total += width;
    if (total <= room) return natural;
    std::vector<std::size_t> sorted = natural;
    std::sort(sorted.begin(), sorted.end());
    std::size_t left = room;
    std::size_t cap = 0;
    std::size_t extra = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::size_t remaining = sorted.size() - i;
        // Asks whether all the columns left could be this wide. For natural widths 3, 10, 20 and
        // room 20: 3 * 3 = 9 fits and leaves 17, then 10 * 2 = 20 doesn't, so cap = 17 / 2 = 8 and
        // extra = 1; the widths become 3, 9, 8. As the total exceeds the room, some column always
        // fails the test and sets the cap.
        if (sorted[i] * remaining > left) {
            cap = left / remaining;
            extra = left % remaining;
            break;
        }
        left -= sorted[i];
    }
    std::vector<std::size_t> widths;
    for (std::size_t width : natural) {
        if (width <= cap) {
            widths.push_back(width);
        } else {
            widths.push_back(cap + (extra > 0 ? 1 : 0));
            if (extra > 0) --extra;
        }
    }
    return widths;
}

class Layout {
public:
    explicit Layout(const MarkdownLook& look)
        : look_(look), glyphs_(look.unicode ? unicode_glyphs : ascii_glyphs) {}

    MarkdownRows lay_out(const MarkdownDocument& document) {
        blocks(document.blocks, Container::document);
        return std::move(rows_);
    }

private:
    enum class Container { document, quote, item };

    // What stands before each row of a container's blocks: a list item's marker on its first
    // row, indentation on the others; a quote's bar.
    struct Margin {
        std::string first;
        std::string rest;
        std::size_t columns;
        // Set once first has been written; list() also reads it to find an item that wrote no row.
        bool used = false;
    };

    // Columns left for a block's text: never fewer than ten, however deep the nesting.
    std::size_t available() const {
        std::size_t margins = 0;
        for (const Margin& margin : margins_) margins += margin.columns;
        constexpr std::size_t least = 10;
        // Compared as a sum, so the unsigned subtraction can't wrap around. With width 40 and
        // margins of 6 this gives 34; with width 12 and margins of 4 it gives 10, and rows then
        // run to 14 columns.
        return look_.width > margins + least ? look_.width - margins : least;
    }

    // Margins go from the outermost in. Each shows its first form once, whichever block writes the
    // row, so a list that opens an item puts both markers on the same row.
    void row(std::string_view content) {
        std::string& out = rows_.text;
        for (Margin& margin : margins_) {
            out += margin.used ? margin.rest : margin.first;
            margin.used = true;
        }
        out += content;
        if (content.empty()) {
            // An empty row has no blanks at its end.
            while (!out.empty() && out.back() == ' ') out.pop_back();
        }
        out += '\n';
    }

    void blank_row() { row(""); }

    static bool textual(const MarkdownBlock& block) {
        return block.kind == BlockKind::paragraph || block.kind == BlockKind::heading ||
               block.kind == BlockKind::quote;
    }

    void blocks(const std::vector<MarkdownBlock>& list, Container container) {
        const MarkdownBlock* previous = nullptr;
        for (const MarkdownBlock& next : list) {
            // Blocks in the document or a quote are always a blank row apart. In an item only two
            // textual neighbours are: two paragraphs get one, a paragraph and the nested list
            // after it don't.
            if (previous && (container != Container::item || (textual(*previous) && textual(next))))
                blank_row();
            block(next);
            previous = &next;
        }
    }

    void block(const MarkdownBlock& block) {
        switch (block.kind) {
            case BlockKind::paragraph:
                // The offset is taken before anything is written, so last_leaf points at the start
                // of the leaf's first row, margins included. A quote sets no offset of its own;
                // the leaves in it do.
                rows_.last_leaf = rows_.text.size();
                for (const WrappedRow& wrapped : wrap(block.text, available(), plain, look_))
                    row(wrapped.bytes);
                return;
            case BlockKind::heading:
                rows_.last_leaf = rows_.text.size();
                heading(block);
                return;
            case BlockKind::code:
                rows_.last_leaf = rows_.text.size();
                code(block);
                return;
            case BlockKind::rule: {
                rows_.last_leaf = rows_.text.size();
                Row rule(look_.colour);
                rule.add(repeated(glyphs_.light_rule, available()), faint, available());
                row(rule.finish());
                return;
            }
            case BlockKind::table:
                rows_.last_leaf = rows_.text.size();
                table(block);
                return;
            case BlockKind::quote:
                quote(block);
                return;
            case BlockKind::list:
                list(block);
                return;
            case BlockKind::item:  // only inside a list
                return;
        }
    }

    // Levels 1 and 2 get a rule under them, heavy or light. Deeper ones have bold alone, which is
    // lost without colour, so they then get their # signs back: "### " for level 3.
    void heading(const MarkdownBlock& block) {
        const unsigned attributes = block.level <= 2 ? bold | magenta : bold;
        StyledLines text = block.text;
        if (block.level > 2 && !look_.colour && !text.empty())
            text.front().insert(
                text.front().begin(),
                StyledRun{std::string(static_cast<std::size_t>(block.level), '#') + " ",
                          text_plain});
        std::size_t widest = 0;
        for (const WrappedRow& wrapped : wrap(text, available(), attributes, look_)) {
            row(wrapped.bytes);
            widest = std::max(widest, wrapped.columns);
        }
        if (block.level <= 2) {
            Row rule(look_.colour);
            const std::size_t columns = std::min(std::max<std::size_t>(widest, 1), available());
            rule.add(repeated(block.level == 1 ? glyphs_.heavy_rule : glyphs_.light_rule, columns),
                     faint, columns);
            row(rule.finish());
        }
    }

    // Draws a rule that carries the language, the lines indented by two, and a closing rule. Code
    // is never wrapped: a line longer than the room runs past the frame.
    void code(const MarkdownBlock& block) {
        std::vector<std::string> lines;
        std::string_view text = block.code;
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            lines.push_back(expand_tabs(text.substr(0, end)));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos)
            lines.pop_back();
        std::size_t widest = 0;
        for (const std::string& line : lines) widest = std::max(widest, display_width(line));

        const std::size_t room = available();
        std::string language = block.language;
        std::size_t language_columns = display_width(language);
        // The 6 are two rule glyphs and a blank on either side of the name. A longer name is cut,
        // which also keeps the subtractions from frame below from wrapping around.
        if (language_columns + 6 > room) {
            language.resize(room > 6 ? fitting_prefix(language, room - 6) : 0);
            language_columns = display_width(language);
        }
        // Two columns to spare on each side of the code, at least 12 in all and at most the room.
        // Code 20 wide with the name "cpp" gives max(24, 9, 12) = 24, and the top rule is 2 + 1 +
        // 3 + 1 + 17 columns.
        const std::size_t frame = std::min(
            room,
            std::max({widest + 4, language.empty() ? 0 : language_columns + 6, std::size_t{12}}));

        Row top(look_.colour);
        if (language.empty()) {
            top.add(repeated(glyphs_.light_rule, frame), faint, frame);
        } else {
            std::string after = " ";
            after += repeated(glyphs_.light_rule, frame - 4 - language_columns);
            top.add(repeated(glyphs_.light_rule, 2) + " ", faint, 3);
            top.add(language, faint | bold, language_columns);
            top.add(after, faint, frame - 3 - language_columns);
        }
        row(top.finish());
        for (const std::string& line : lines) row(line.empty() ? std::string() : "  " + line);
        Row bottom(look_.colour);
        bottom.add(repeated(glyphs_.light_rule, frame), faint, frame);
        row(bottom.finish());
    }

    // The bar is the same on each row, hence one string for first and rest; finish() resets its
    // attributes so that the text after it isn't faint.
    void quote(const MarkdownBlock& block) {
        Row bar(look_.colour);
        bar.add(glyphs_.bar, faint, 1);
        std::string margin = bar.finish() + " ";
        margins_.push_back({margin, margin, 2});
        blocks(block.children, Container::quote);
        if (block.children.empty()) blank_row();
        margins_.pop_back();
    }

    void list(const MarkdownBlock& block) {
        // Taken before the increment, so the outermost bulleted list uses bullet 0; the fourth
        // level comes round to it again (3 % 3 = 0). Numbered lists in between don't count.
        const std::size_t depth = unordered_depth_;
        if (!block.ordered) ++unordered_depth_;
        std::uint64_t number = block.start;
        for (const MarkdownBlock& item : block.children) {
            std::string marker;
            if (block.ordered) {
                marker = std::to_string(number++) + block.delimiter;
                if (item.task != TaskState::none) marker += " ";
            }
            if (item.task == TaskState::open)
                marker += glyphs_.open_task;
            else if (item.task == TaskState::done)
                marker += glyphs_.done_task;
            else if (!block.ordered)
                marker += glyphs_.bullets[depth % std::size(glyphs_.bullets)];
            // Measured for each item, so the text after "10." starts one column further right than
            // after "9.".
            const std::size_t columns = display_width(marker) + 1;
            margins_.push_back({marker + " ", std::string(columns, ' '), columns});
            // Set here for an item that has no leaf; a leaf that opens the item sets the same
            // offset again.
            rows_.last_leaf = rows_.text.size();
            blocks(item.children, Container::item);
            // No block wrote a row, so the marker would be lost: this gives it one of its own.
            if (!margins_.back().used) blank_row();
            margins_.pop_back();
        }
        if (!block.ordered) --unordered_depth_;
    }

    void table(const MarkdownBlock& block) {
        // The alignments set the number of columns; inside the frame a row's missing cells are
        // drawn empty and surplus ones are left out.
        const std::size_t columns = block.alignment.size();
        if (columns == 0) return;
        const std::size_t room = available();
        // Each column costs a bar and two blanks, and one bar closes the row: 7 for two columns.
        // With 3 columns of text for each, two need a room of 13; below that the table is shown as
        // records.
        const std::size_t frame = 3 * columns + 1;
        if (room < frame + 3 * columns) {
            records(block);
            return;
        }
        std::vector<std::size_t> natural(columns, 1);
        for (const auto& cells : block.rows) {
            for (std::size_t c = 0; c < columns && c < cells.size(); ++c) {
                // Wrapping at a width no text reaches keeps each source line on one row, which
                // gives the natural width, with the backquotes that code gets without colour
                // counted in.
                for (const WrappedRow& wrapped :
                     wrap(cells[c], std::numeric_limits<std::size_t>::max() / 2, plain, look_))
                    natural[c] = std::max(natural[c], wrapped.columns);
            }
        }
        const std::vector<std::size_t> widths = fit_columns(natural, room - frame);

        // Each table row as the rows of its cells, side by side.
        std::vector<std::vector<std::vector<WrappedRow>>> laid;
        // Set when a body cell takes several rows. Rules then separate the body rows too, as it
        // would be unclear where each ends; otherwise only the header has a rule below it.
        bool tall = false;
        for (std::size_t r = 0; r < block.rows.size(); ++r) {
            const unsigned attributes = r < block.header_rows ? bold : plain;
            std::vector<std::vector<WrappedRow>> cells;
            for (std::size_t c = 0; c < columns; ++c) {
                cells.push_back(c < block.rows[r].size()
                                    ? wrap(block.rows[r][c], widths[c], attributes, look_)
                                    : std::vector<WrappedRow>{});
                if (r >= block.header_rows && cells.back().size() > 1) tall = true;
            }
            laid.push_back(std::move(cells));
        }

        border(widths, glyphs_.top_left, glyphs_.top_tee, glyphs_.top_right);
        for (std::size_t r = 0; r < laid.size(); ++r) {
            if (r > 0 && (r == block.header_rows || (tall && r > block.header_rows)))
                border(widths, glyphs_.middle_left, glyphs_.cross, glyphs_.middle_right);
            table_row(laid[r], widths, block.alignment);
        }
        border(widths, glyphs_.bottom_left, glyphs_.bottom_tee, glyphs_.bottom_right);
    }

    void border(const std::vector<std::size_t>& widths, std::string_view left, std::string_view tee,
                std::string_view right) {
        std::string line(left);
        for (std::size_t c = 0; c < widths.size(); ++c) {
            if (c > 0) line += tee;
            // The 2 are the blanks on either side of a cell, so the tees meet the bars of
            // table_row: widths 3 and 5 give 1 + 5 + 1 + 7 + 1 = 15.
            line += repeated(glyphs_.light_rule, widths[c] + 2);
        }
        line += right;
        Row border(look_.colour);
        border.add(line, faint);
        row(border.finish());
    }

    void table_row(const std::vector<std::vector<WrappedRow>>& cells,
                   const std::vector<std::size_t>& widths,
                   const std::vector<CellAlignment>& alignment) {
        // Starts at 1 so that a row of empty cells is still drawn.
        std::size_t height = 1;
        for (const auto& cell : cells) height = std::max(height, cell.size());
        for (std::size_t k = 0; k < height; ++k) {
            Row line(look_.colour);
            for (std::size_t c = 0; c < cells.size(); ++c) {
                line.add(glyphs_.bar, faint, 1);
                line.pad(1);
                const WrappedRow empty;
                const WrappedRow& part = k < cells[c].size() ? cells[c][k] : empty;
                const std::size_t spare = widths[c] - std::min(widths[c], part.columns);
                // An odd spare in a centred cell leaves the extra blank on the right: 5 gives 2
                // before and 3 after, besides the fixed blank on each side.
                const std::size_t before = alignment[c] == CellAlignment::right    ? spare
                                           : alignment[c] == CellAlignment::center ? spare / 2
                                                                                   : 0;
                line.pad(before);
                line.add_row(part.bytes, part.columns);
                line.pad(spare - before + 1);
            }
            line.add(glyphs_.bar, faint, 1);
            row(line.finish());
        }
    }

    // A table too wide for a frame: each row as "header: value" lines, rows apart.
    void records(const MarkdownBlock& block) {
        // A named object, since header is a reference and needs something that lives as long.
        const std::vector<StyledLines> none;
        const std::vector<StyledLines>& header = block.header_rows > 0 ? block.rows[0] : none;
        for (std::size_t r = block.header_rows; r < block.rows.size(); ++r) {
            if (r > block.header_rows) blank_row();
            for (std::size_t c = 0; c < block.rows[r].size(); ++c) {
                StyledLines line(1);
                // A cell past the header's last has no name and shows its value alone.
                if (c < header.size()) {
                    for (const auto& part : header[c])
                        for (const StyledRun& run : part)
                            line[0].push_back({run.text, run.style | text_strong});
                    line[0].push_back({": ", text_plain});
                }
                for (const auto& part : block.rows[r][c])
                    for (const StyledRun& run : part) line[0].push_back(run);
                for (const WrappedRow& wrapped : wrap(line, available(), plain, look_))
                    row(wrapped.bytes);
            }
        }
    }

    const MarkdownLook& look_;
    const Glyphs& glyphs_;
    MarkdownRows rows_;
    // Outermost first. list() and quote() pop what they push, so a block sees just the containers
    // around it.
    std::vector<Margin> margins_;
    std::size_t unordered_depth_ = 0;
};

}  // namespace

MarkdownRows lay_out_markdown(const MarkdownDocument& document, const MarkdownLook& look) {
    return Layout(look).lay_out(document);
}

// Gives the offset of the first control character that is neither a line feed nor part of a
// complete SGR sequence, or rows.size() when there is none. A tab counts as foreign too.
std::size_t first_foreign_control(std::string_view rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Unsigned, or where char is signed the bytes from 0x80 would be negative and pass for
        // controls below 0x20.
        const auto c = static_cast<unsigned char>(rows[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) continue;
        if (c == 0x1b) {
            // Accepts ESC [, digits and semicolons, then m. ESC[0;1m passes, while ESC[2J ends in
            // another letter and is reported at its ESC.
            std::size_t end = i + 1;
            if (end < rows.size() && rows[end] == '[') {
                ++end;
                while (end < rows.size() &&
                       ((rows[end] >= '0' && rows[end] <= '9') || rows[end] == ';'))
                    ++end;
                if (end < rows.size() && rows[end] == 'm') {
                    i = end;
                    continue;
                }
            }
            return i;
        }
        if (c < 0x20 || c == 0x7f) return i;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < rows.size() && static_cast<unsigned char>(rows[i + 1]) <= 0x9f)
            return i;
    }
    return rows.size();
}

}  // namespace tarvok
