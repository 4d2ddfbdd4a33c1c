#include "lib/json_text.h"

#include "lib/error.h"
#include "lib/number_text.h"
#include "lib/utf8.h"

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

void write_json_text(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            append_integer(value.get<std::int64_t>(), out);
            return;
        case Json::value_t::number_unsigned:
            append_integer(value.get<std::uint64_t>(), out);
            return;
        case Json::value_t::number_float:
            append_json_decimal(value.get<double>(), out);
            return;
        case Json::value_t::string:
            append_json_string(value.get_ref<const std::string&>(), out);
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ", ";
                first = false;
                write_json_text(item, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ", ";
                first = false;
                append_json_string(key, out);
                out += ": ";
                write_json_text(member, out);
            }
            out += '}';
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    throw Error("a binary or discarded value has no JSON text");
}

std::string to_json_text(const Json& value) {
    std::string out;
    out.reserve(estimated_text_size(value));
    write_json_text(value, out);
    return out;
}

}  // namespace tarvok
