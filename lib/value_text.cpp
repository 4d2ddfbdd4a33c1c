/*
 * Turns a JSON value into text by a depth-first walk that appends to one string. Brackets,
 * separators and integers are written here, while the spelling supplies the constants and the
 * functions for texts and decimals. Containers recurse with the same spelling and output, so stack
 * use grows with nesting depth.
 */
#include "lib/value_text.h"

#include "lib/error.h"
#include "lib/number_text.h"

namespace tarvok {

void write_value_text(const Json& value, const TextSpelling& spelling, std::string& out) {
    switch (value.type()) {
        case Json::value_t::null:
            out += spelling.null_text;
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? spelling.true_text : spelling.false_text;
            return;
        case Json::value_t::number_integer:
            append_integer(value.get<std::int64_t>(), out);
            return;
        // Kept apart from the signed case because values above the int64_t maximum fit only here:
        // 18446744073709551615 read as signed would come out as -1.
        case Json::value_t::number_unsigned:
            append_integer(value.get<std::uint64_t>(), out);
            return;
        case Json::value_t::number_float:
            spelling.append_decimal(value.get<double>(), out);
            return;
        case Json::value_t::string:
            spelling.append_text(value.get_ref<const std::string&>(), out);
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ", ";
                first = false;
                write_value_text(item, spelling, out);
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
                spelling.append_text(key, out);
                out += ": ";
                write_value_text(member, spelling, out);
            }
            out += '}';
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    // Only the two cases that break get here. When such a value is nested, its container's opening
    // bracket is already in `out`, so a caller that catches the Error is left with partial text.
    throw Error(std::string("a binary or discarded value has no ") + spelling.form_name);
}

std::string to_value_text(const Json& value, const TextSpelling& spelling) {
    std::string out;
    out.reserve(estimated_text_size(value));
    write_value_text(value, spelling, out);
    return out;
}

}  // namespace tarvok
