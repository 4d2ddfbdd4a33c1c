#include "lib/visible_text.h"

#include "lib/unicode_printable.h"
#include "lib/utf8.h"

namespace tarvok {
namespace {

// True when `code_point` (not ASCII) is shown as it is in text to read.
bool readable(char32_t code_point) {
    if (code_point <= 0x9F) return false;  // C1 controls
    if (code_point == 0x200C || code_point == 0x200D) return true;
    if (code_point == 0x2028 || code_point == 0x2029) return false;
    return !is_surrogate(code_point) && !is_format_character(code_point);
}

void append_visible(std::string_view text, Visibility visibility, std::string& out) {
    out.reserve(out.size() + text.size());
    const char* const data = text.data();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = printable_ascii_prefix_length(text.substr(pos), '\x7f', '\x7f');
        out.append(data + pos, run);
        pos += run;
        if (pos == text.size()) break;
        const auto c = static_cast<unsigned char>(data[pos]);
        if (c == '\n' || c == '\t') {
            out += static_cast<char>(c);
            ++pos;
            continue;
        }
        if (c == '\r') {
            // A line end written CR LF only moves the cursor where LF alone would.
            if (visibility == Visibility::reading && pos + 1 < text.size() &&
                data[pos + 1] == '\n') {
                out += "\r\n";
                pos += 2;
            } else {
                out += "\\r";
                ++pos;
            }
            continue;
        }
        const std::size_t start = pos;
        const char32_t code_point = decode_code_point(text, pos);
        if (code_point == ill_formed_code_point) {
            for (std::size_t i = start; i < pos; ++i)
                append_code_point_escape(static_cast<unsigned char>(data[i]), out);
        } else if (visibility == Visibility::reading ? readable(code_point)
                                                     : is_printable(code_point)) {
            out.append(data + start, pos - start);
        } else {
            append_code_point_escape(code_point, out);
        }
    }
}

// How many bytes at the end of `text` the next piece may complete: a multi-byte character that
// lacks its last bytes, or (when reading) a carriage return that a line feed may follow.
std::size_t open_end_length(std::string_view text, Visibility visibility) {
    if (text.empty()) return 0;
    if (visibility == Visibility::reading && text.back() == '\r') return 1;
    // The last byte that is no continuation byte, within the longest sequence's reach.
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Bytes that can never start a well-formed character are decoded at once, as in the
    // whole text; only a lead byte waits for its continuation.
    if (lead < 0xC2 || lead > 0xF4) return 0;
    return text.size() - start < length ? text.size() - start : 0;
}

}  // namespace

void VisibleText::feed(std::string_view piece, std::string& out) {
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_);
        joined.append(piece);
        held_.clear();
        piece = joined;
    }
    const std::size_t open = open_end_length(piece, visibility_);
    append_visible(piece.substr(0, piece.size() - open), visibility_, out);
    held_.assign(piece.substr(piece.size() - open));
}

void VisibleText::finish(std::string& out) {
    append_visible(held_, visibility_, out);
    held_.clear();
}

std::string make_visible(std::string_view text, Visibility visibility) {
    std::string out;
    append_visible(text, visibility, out);
    return out;
}

}  // namespace tarvok
