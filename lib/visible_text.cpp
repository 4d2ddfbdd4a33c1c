#include "lib/visible_text.h"

#include "lib/unicode_printable.h"
#include "lib/utf8.h"

namespace tarvok {

std::string make_visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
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
            out += "\\r";
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t code_point = decode_code_point(text, pos);
        if (code_point == ill_formed_code_point) {
            for (std::size_t i = start; i < pos; ++i)
                append_code_point_escape(static_cast<unsigned char>(data[i]), out);
        } else if (is_printable(code_point)) {
            out.append(data + start, pos - start);
        } else {
            append_code_point_escape(code_point, out);
        }
    }
    return out;
}

}  // namespace tarvok
