#include "lib/markdown_stream.h"

#include "lib/error.h"
#include "lib/markdown_document.h"

namespace tarvok {
namespace {

// Past this size a chunk is cut at its next line that is not indented; past the second, at
// its next line outside a fenced code block. Reading and laying out 2 KiB takes some tens of
// microseconds.
constexpr std::size_t chunk_bound = 2 * 1024;
constexpr std::size_t far_chunk_bound = 32 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_blank_line(std::string_view line) {
    for (char c : line)
        if (!is_blank(c)) return false;
    return true;
}

bool is_indented(std::string_view line) { return !line.empty() && is_blank(line.front()); }

// A table row: a | after at most three blanks.
bool starts_with_bar(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() && pos < 3 && line[pos] == ' ') ++pos;
    return pos < line.size() && line[pos] == '|';
}

// How many container marks (">", a bullet, a number) a line may open with. The parser takes time
// that grows with the square of the marks on a line, and no screen shows such depth anyway.
constexpr std::size_t max_line_marks = 16;

// The length of the container mark (">", "-", "+", "*", up to nine digits and "." or ")") at
// the start of `rest`, or 0. A bullet or a number needs a blank or the line's end after it.
std::size_t mark_length(std::string_view rest) {
    if (rest.empty()) return 0;
    if (rest[0] == '>') return 1;
    std::size_t length = 0;
    if (rest[0] == '-' || rest[0] == '+' || rest[0] == '*') {
        length = 1;
    } else {
        while (length < rest.size() && length < 9 && rest[length] >= '0' && rest[length] <= '9')
            ++length;
        if (length == 0 || length == rest.size() || (rest[length] != '.' && rest[length] != ')'))
            return 0;
        ++length;
    }
    return length == rest.size() || is_blank(rest[length]) ? length : 0;
}

// `line` with a backslash before the mark past the allowed number, which then shows as text.
std::string_view defused(std::string_view line, std::string& storage) {
    std::size_t pos = 0;
    for (std::size_t marks = 0;; ++marks) {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        const std::size_t length = mark_length(line.substr(pos));
        if (length == 0) return line;
        if (marks == max_line_marks) {
            // Before the mark's last character: ">", the bullet, or the "." after the digits.
            storage.assign(line.substr(0, pos + length - 1));
            storage += '\\';
            storage.append(line.substr(pos + length - 1));
            return storage;
        }
        pos += length;
    }
}

// A line that ends with a backslash of its own (not one escaped by another): a hard line break
// when a line of the same paragraph follows, a backslash when none does.
bool ends_with_backslash(std::string_view line) {
    std::size_t count = 0;
    while (count < line.size() && line[line.size() - 1 - count] == '\\') ++count;
    return count % 2 == 1;
}

// What a line shows of a code fence: the > marks of quotes before it (and blanks, and one list
// item's marker), then a run of at least three ` or ~.
struct FenceLine {
    std::size_t quotes = 0;
    char marker = 0;  // 0: no fence
    std::size_t length = 0;
    bool bare = false;             // nothing but blanks after the run: it may close a fence
    bool backquote_after = false;  // a ` after a run of them: no fence (an inline code span)
};

FenceLine read_fence_line(std::string_view line) {
    FenceLine fence;
    std::size_t pos = 0;
    for (;;) {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        if (pos < line.size() && line[pos] == '>') {
            ++fence.quotes;
            ++pos;
            continue;
        }
        break;
    }
    // A list item's marker: "-", "*" or "+", or up to nine digits and "." or ")"; a blank after.
    std::size_t marker_end = pos;
    if (marker_end < line.size() &&
        (line[marker_end] == '-' || line[marker_end] == '*' || line[marker_end] == '+')) {
        ++marker_end;
    } else {
        while (marker_end < line.size() && marker_end - pos < 9 && line[marker_end] >= '0' &&
               line[marker_end] <= '9')
            ++marker_end;
        if (marker_end > pos && marker_end < line.size() &&
            (line[marker_end] == '.' || line[marker_end] == ')'))
            ++marker_end;
        else
            marker_end = pos;
    }
    if (marker_end > pos && marker_end < line.size() && is_blank(line[marker_end])) {
        pos = marker_end;
        while (pos < line.size() && is_blank(line[pos])) ++pos;
    }
    if (pos >= line.size() || (line[pos] != '`' && line[pos] != '~')) return fence;
    const char marker = line[pos];
    std::size_t end = pos;
    while (end < line.size() && line[end] == marker) ++end;
    if (end - pos < 3) return fence;
    fence.marker = marker;
    fence.length = end - pos;
    const std::string_view rest = line.substr(end);
    fence.bare = is_blank_line(rest);
    fence.backquote_after = marker == '`' && rest.find('`') != std::string_view::npos;
    return fence;
}

// The block whose rows come last: the last block, inside the last item of a list or the end
// of a quote. None when the document, or the innermost container, is empty.
const MarkdownBlock* last_leaf(const MarkdownDocument& document) {
    const std::vector<MarkdownBlock>* blocks = &document.blocks;
    while (!blocks->empty()) {
        const MarkdownBlock& block = blocks->back();
        if (block.kind != BlockKind::quote && block.kind != BlockKind::list &&
            block.kind != BlockKind::item)
            return &block;
        blocks = &block.children;
    }
    return nullptr;
}

}  // namespace

MarkdownStream::MarkdownStream(const MarkdownLook& look)
    : look_(look), filter_(Visibility::reading) {}

void MarkdownStream::feed(std::string_view piece, std::string& out) {
    visible_.clear();
    filter_.feed(piece, visible_);
    take_text(visible_, out);
}

void MarkdownStream::finish(std::string& out) {
    visible_.clear();
    filter_.finish(visible_);
    take_text(visible_, out);
    if (!line_.empty()) {
        const std::string line = std::move(line_);
        line_.clear();
        take_line(line, out);
    }
    end_chunk(out);
    *this = MarkdownStream(look_);
}

void MarkdownStream::take_text(std::string_view text, std::string& out) {
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos;
         start = end + 1) {
        if (line_.empty()) {
            take_line(text.substr(start, end - start), out);
        } else {
            line_.append(text, start, end - start);
            const std::string line = std::move(line_);
            line_.clear();
            take_line(line, out);
        }
    }
    line_.append(text.substr(start));
}

void MarkdownStream::take_line(std::string_view line, std::string& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a line end written CR LF
    const bool blank = is_blank_line(line);
    const bool in_fence = fence_.marker != 0;
    if (!in_fence && !blank && !chunk_.empty()) {
        const bool fresh = after_blank_ && !is_indented(line);
        if (fresh || (chunk_.size() > chunk_bound && !is_indented(line) && held_ != Held::table) ||
            chunk_.size() > far_chunk_bound) {
            end_chunk(out);
            gap_pending_ = fresh;
        }
    }
    after_blank_ = blank;
    if (chunk_.empty() && blank) return;  // empty lines before a chunk show nothing

    const FenceLine fence = read_fence_line(line);
    if (in_fence) {
        if (fence.quotes < fence_.quotes)
            fence_ = Fence{};  // the quote around it ended, and with it the code block
        else if (fence.marker == fence_.marker && fence.length >= fence_.length && fence.bare)
            fence_ = Fence{};
    } else if (fence.marker && !fence.backquote_after) {
        fence_ = Fence{fence.marker, fence.length, fence.quotes};
    }

    std::string storage;
    if (!in_fence) line = defused(line, storage);
    last_line_ = chunk_.size();
    chunk_ += line;
    chunk_ += '\n';
    // Lines that can't change what may be written yet wait for the next line that can.
    if ((in_fence && fence_.marker) || (blank && !held_back()) ||
        (held_ == Held::table && starts_with_bar(line))) {
        stale_ = true;
        return;
    }
    render(false, out);
}

void MarkdownStream::render(bool last, std::string& out) {
    stale_ = false;
    MarkdownDocument document;
    MarkdownRows laid;
    try {
        document = read_markdown(chunk_);
        laid = lay_out_markdown(document, look_);
    } catch (const Error&) {
        // No parser (md4c missing), or it failed: the chunk's lines as they are (visible), less
        // the empty ones at its end, as a laid out chunk has none.
        document = MarkdownDocument{};
        laid = MarkdownRows{chunk_, 0};
        while (laid.text.size() > 1 && laid.text.ends_with("\n\n")) laid.text.pop_back();
    }

    std::size_t ready = laid.text.size();
    held_ = Held::nothing;
    if (!last) {
        if (const MarkdownBlock* leaf = last_leaf(document)) {
            std::string_view last_line = std::string_view(chunk_).substr(last_line_);
            last_line.remove_suffix(1);  // its line feed
            if (leaf->kind == BlockKind::code && (!leaf->fenced || fence_.marker != 0)) {
                held_ = Held::other;
            } else if (leaf->kind == BlockKind::table && !after_blank_) {
                held_ = Held::table;
            } else if (leaf->kind == BlockKind::paragraph && !after_blank_ &&
                       ((leaf->text.size() == 1 && last_line.find('|') != std::string_view::npos) ||
                        ends_with_backslash(last_line))) {
                held_ = Held::other;
            }
            if (held_ != Held::nothing) ready = laid.last_leaf;
        }
    }

    if (laid.text.compare(0, committed_, rendered_, 0, committed_) != 0) {
        // The last line changed rows that are on the screen. They stand as written, and so
        // does the rest of what came before the line, which begins a chunk of its own.
        write(std::string_view(rendered_).substr(committed_), out);
        chunk_.erase(0, last_line_);
        last_line_ = 0;
        rendered_.clear();
        committed_ = 0;
        render(last, out);
        return;
    }
    if (ready > committed_) {
        write(std::string_view(laid.text).substr(committed_, ready - committed_), out);
        committed_ = ready;
    }
    rendered_ = std::move(laid.text);
}

void MarkdownStream::write(std::string_view rows, std::string& out) {
    if (rows.empty()) return;
    if (gap_pending_ && written_) out += '\n';
    gap_pending_ = false;
    out += rows;
    written_ = true;
}

void MarkdownStream::end_chunk(std::string& out) {
    if (!chunk_.empty() && (stale_ || held_back())) render(true, out);
    chunk_.clear();
    last_line_ = 0;
    rendered_.clear();
    committed_ = 0;
    held_ = Held::nothing;
    stale_ = false;
}

std::string render_markdown(std::string_view text, const MarkdownLook& look) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    MarkdownStream stream(look);
    stream.feed(text, out);
    stream.finish(out);
    return out;
}

}  // namespace tarvok
