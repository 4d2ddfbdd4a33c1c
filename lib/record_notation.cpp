/*
 * Writes Json values in the record notation. The shared value-text writer goes through the value,
 * and record_spelling tells it how to spell constants, strings and numbers, with
 * append_record_string as the hook for strings. log_text bypasses that path for a value that is
 * itself a string.
 */
#include "lib/record_notation.h"

#include "lib/number_text.h"
#include "lib/unicode_printable.h"
#include "lib/utf8.h"
#include "lib/value_text.h"

namespace tarvok {

void append_record_string(std::string_view text, std::string& out) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    // Double quotes are used only where they save escaping: it's becomes "it's", but a text
    // holding both kinds stays in single quotes and gets \' inside.
    const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';

    out += quote;
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t run = printable_ascii_prefix_length(text.substr(pos), quote, '\\');
        out.append(data + pos, run);
        pos += run;
        // The run may have reached the end of the view, where data[pos] must not be read.
        if (pos == size) break;
        const auto c = static_cast<unsigned char>(data[pos]);
        if (c < 0x80) {
            ++pos;
            switch (c) {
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
                default:
                    // Only a single quote can match here, since double quotes are chosen for texts
                    // that hold none.
                    if (c == static_cast<unsigned char>(quote)) {
                        out += '\\';
                        out += quote;
                    } else {
                        append_code_point_escape(c, out);
                    }
                    break;
            }
            continue;
        }
        // Decoding moves pos, so start marks the bytes to copy unchanged when the character is
        // printable.
        const std::size_t start = pos;
        const char32_t code_point = decode_code_point(text, pos);
        if (code_point == ill_formed_code_point)
            append_utf8(replacement_character, out);
        else if (is_printable(code_point))
            out.append(data + start, pos - start);
        else
            append_code_point_escape(code_point, out);
    }
    out += quote;
}

constexpr TextSpelling record_spelling{
    "None", "True", "False", append_record_string, append_decimal, "record notation"};

void write_record_notation(const Json& value, std::string& out) {
    write_value_text(value, record_spelling, out);
}

std::string to_record_notation(const Json& value) { return to_value_text(value, record_spelling); }

std::string log_text(const Json& value) {
    // Only a top-level string goes out bare: "a" gives a, but ["a"] gives ['a'].
    if (value.is_string()) return value.get<std::string>();
    return to_record_notation(value);
}

}  // namespace tarvok
