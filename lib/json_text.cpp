#include "lib/json_text.h"

#include "lib/number_text.h"
#include "lib/utf8.h"
#include "lib/value_text.h"

namespace tarvok {
namespace {

void append_u_escape(char32_t unit, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    char escape[6] = {'\\', 'u'};
    for (int i = 0; i < 4; ++i) escape[5 - i] = hex[(unit >> (4 * i)) & 0xF];
    out.append(escape, sizeof escape);
}

void append_ascii_escape(unsigned char c, std::string& out) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            append_u_escape(c, out);
            break;
    }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
    out += '"';
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        // Printable ASCII other than the quote and the backslash is written as it is; DEL is
        // escaped (\u007f), as the reference interpreter does.
        const std::size_t run = printable_ascii_prefix_length(text.substr(pos), '"', '\\');
        out.append(data + pos, run);
        pos += run;
        if (pos == size) break;
        const auto c = static_cast<unsigned char>(data[pos]);
        if (c < 0x80) {
            append_ascii_escape(c, out);
            ++pos;
            continue;
        }
        char32_t code_point = decode_code_point(text, pos);
        if (code_point == ill_formed_code_point) code_point = replacement_character;
        if (code_point >= 0x10000) {
            const char32_t offset = code_point - 0x10000;
            append_u_escape(0xD800 | (offset >> 10), out);
            append_u_escape(0xDC00 | (offset & 0x3FF), out);
        } else {
            append_u_escape(code_point, out);
        }
    }
    out += '"';
}

constexpr TextSpelling json_spelling{
    "null", "true", "false", append_json_string, append_json_decimal, "JSON text"};

void write_json_text(const Json& value, std::string& out) {
    write_value_text(value, json_spelling, out);
}

std::string to_json_text(const Json& value) { return to_value_text(value, json_spelling); }

}  // namespace tarvok
