/*
 * Turns a JSON text into a Json value in one pass by recursive descent, with one parsing method
 * for each kind of value. They share a cursor that moves forward through the caller's bytes, and
 * each one starts on the first byte of its value and leaves the cursor just past the last.
 * Whatever breaks the grammar or a limit throws at once, so no partial value gets out. A repeated
 * key is only noted in a flag handed back with the value. A separate walk afterwards repairs the
 * texts and keys that the lenient string rules let through.
 */
#include "lib/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "lib/error.h"
#include "lib/utf8.h"

namespace tarvok {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number that std::from_chars found out of range for a double is too small rather
// than too large: the power of ten of its first significant digit is negative. `number` is
// well-formed and not zero (zero is never out of range).
bool is_underflow(std::string_view number) {
    // Worked through for "0.001e-400": the point is at 1 and the first significant digit at 4, so
    // the power starts at -3, and the exponent takes it to -403, an underflow. For "123e400" it
    // starts at 2 and ends at 402, an overflow.
    if (number.starts_with('-')) number.remove_prefix(1);
    const std::size_t exponent_at = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, exponent_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return true;
    // Digits before the point count down to 0 at the last of them; after it, from -1 on.
    long power =
        first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = number.substr(exponent_at + 1);
        const bool negative = digits.starts_with('-');
        // std::from_chars takes no plus sign, so the sign is cut off here and applied to the power
        // below.
        if (negative || digits.starts_with('+')) digits.remove_prefix(1);
        // An exponent this long outweighs any mantissa: its sign alone decides.
        if (digits.size() > 9) return negative;
        // Nine digits at most reach this point, which fit even a long of 32 bits.
        long value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        power += negative ? -value : value;
    }
    return power < 0;
}

// Holds pointers into the text without owning it, so the text must outlive the reader. The cursor
// is never set back to the start, so one reader serves for one read().
class Reader {
public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

    JsonReading read() {
        skip_space();
        JsonReading reading;
        reading.value = value(0);
        skip_space();
        if (at_ != end_) fail("something follows the value");
        reading.duplicate_keys = duplicate_keys_;
        return reading;
    }

private:
    // The position is the cursor's, counted in bytes from 0, so a caller that wants to name a
    // certain byte must have the cursor there first.
    [[noreturn]] void fail(const std::string& what) const {
        throw Error("the text is no JSON: " + what + " at byte " +
                    std::to_string(static_cast<std::size_t>(at_ - begin_)));
    }

    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    void expect(char c) {
        if (at_ == end_ || *at_ != c) fail(std::string("'") + c + "' expected");
        ++at_;
    }

    // `depth` counts the objects and arrays around this value. Their methods check it on entry,
    // before reading anything inside, which bounds the recursion: 500 nested arrays are read, the
    // 501st is refused.
    Json value(std::size_t depth) {
        if (at_ == end_) fail("a value expected");
        switch (*at_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"': {
                std::string text;
                string(text);
                return Json(std::move(text));
            }
            case 't':
                literal("true");
                return true;
            case 'f':
                literal("false");
                return false;
            case 'n':
                literal("null");
                return nullptr;
            default:
                return number();
        }
    }

    // Checks the remaining length before comparing. What follows the word is left to the caller:
    // in "truex" the word is taken, and read() then refuses the x.
    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word)
            fail("a value expected");
        at_ += word.size();
    }

    Json object(std::size_t depth) {
        if (depth > max_json_depth) fail("values nested too deeply");
        ++at_;
        Json object = Json::object();
        skip_space();
        // The empty object is settled here because the loop demands a key on each pass; that is
        // also how a comma before the closing brace gets refused.
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            return object;
        }
        for (;;) {
            if (at_ == end_ || *at_ != '"') fail("a key expected");
            std::string key;
            string(key);
            skip_space();
            expect(':');
            skip_space();
            Json member = value(depth);
            // A repeated key overwrites the value but keeps its first place: {"a":1,"b":2,"a":3}
            // becomes a = 3, then b = 2.
            if (const auto found = object.find(key); found != object.end()) {
                duplicate_keys_ = true;
                *found = std::move(member);
            } else {
                // Tested only for a new key, so repeated ones don't count towards the limit.
                if (object.size() == max_json_object_members) fail("an object too large");
                object.emplace(std::move(key), std::move(member));
            }
            skip_space();
            if (at_ != end_ && *at_ == ',') {
                ++at_;
                skip_space();
                continue;
            }
            expect('}');
            return object;
        }
    }

    Json array(std::size_t depth) {
        if (depth > max_json_depth) fail("values nested too deeply");
        ++at_;
        Json array = Json::array();
        skip_space();
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            return array;
        }
        for (;;) {
            // After a comma a value must follow: in "[1,]" the bracket falls through to number(),
            // which refuses it.
            array.push_back(value(depth));
            skip_space();
            if (at_ != end_ && *at_ == ',') {
                ++at_;
                skip_space();
                continue;
            }
            expect(']');
            return array;
        }
    }

    // The code unit of the \u escape whose four digits begin at `at`, or -1.
    long code_unit(const char* at) const {
        // Works on a position passed in and leaves the cursor alone, so that string() can look
        // ahead at a second escape without consuming it.
        if (end_ - at < 4) return -1;
        long unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(at[i]);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    // Appends to `out` the text between the quotes, copying runs of ordinary bytes whole and
    // stopping only at a quote, a backslash, a control character or the end. The cast to unsigned
    // char matters where char is signed: bytes from 0x80 up would otherwise pass for control
    // characters.
    void string(std::string& out) {
        ++at_;
        for (;;) {
            const char* run = at_;
            while (at_ != end_ && *at_ != '"' && *at_ != '\\' &&
                   static_cast<unsigned char>(*at_) >= 0x20)
                ++at_;
            out.append(run, at_);
            if (at_ == end_) fail("a text without its end");
            if (*at_ == '"') {
                ++at_;
                return;
            }
            if (*at_ != '\\') fail("a control character in a text");
            ++at_;
            if (at_ == end_) fail("a text without its end");
            switch (*at_++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    const long unit = code_unit(at_);
                    if (unit < 0) fail("a \\u escape without four hexadecimal digits");
                    at_ += 4;
                    char32_t code_point = static_cast<char32_t>(unit);
                    if (unit >= 0xD800 && unit <= 0xDBFF && end_ - at_ >= 6 && at_[0] == '\\' &&
                        at_[1] == 'u') {
                        const long low = code_unit(at_ + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                            at_ += 6;
                        }
                    }
                    append_utf8(code_point, out);
                    break;
                }
                default:
                    // Steps back so that the error names the byte after the backslash.
                    --at_;
                    fail("an unknown escape");
            }
        }
    }

    // Also receives every byte that can't begin a value, hence the general message when no digit
    // is found. The grammar is checked by hand first, and the conversion then runs over exactly
    // the bytes accepted.
    Json number() {
        const char* start = at_;
        if (at_ != end_ && *at_ == '-') ++at_;
        if (at_ == end_ || !is_digit(*at_)) fail("a value expected");
        // A leading zero stands alone: of "012" only the 0 is taken, and the caller refuses the 1.
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ != end_ && is_digit(*at_)) ++at_;
        }
        bool whole = true;
        if (at_ != end_ && *at_ == '.') {
            whole = false;
            ++at_;
            if (at_ == end_ || !is_digit(*at_)) fail("a digit expected");
            while (at_ != end_ && is_digit(*at_)) ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (at_ == end_ || !is_digit(*at_)) fail("a digit expected");
            while (at_ != end_ && is_digit(*at_)) ++at_;
        }
        // A whole number out of range for its integer type falls through to the double below, as
        // 18446744073709551616 does. "1.0" and "1e3" don't count as whole and become doubles.
        if (whole) {
            if (*start == '-') {
                std::int64_t value = 0;
                if (std::from_chars(start, at_, value).ec == std::errc()) return value;
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(start, at_, value).ec == std::errc()) return value;
            }
        }
        double value = 0;
        const auto [end, error] = std::from_chars(start, at_, value);
        if (error == std::errc::result_out_of_range) {
            // Too small a number becomes zero with its sign kept, so "-1e-400" gives -0.0, while
            // "1e400" is an error.
            if (!is_underflow(std::string_view(start, static_cast<std::size_t>(at_ - start))))
                fail("a number too large");
            return *start == '-' ? -0.0 : 0.0;
        }
        if (error != std::errc() || end != at_) fail("a number that can't be read");
        return value;
    }

    const char* begin_;
    const char* at_;
    const char* end_;
    // Set by an object at any depth and never cleared, so it speaks for the whole text.
    bool duplicate_keys_ = false;
};

}  // namespace

JsonReading read_json(std::string_view text) { return Reader(text).read(); }

// Recurses through arrays and objects, moving each part out and its repaired form back in;
// numbers, booleans and null come back unchanged. It checks no depth itself and relies on the
// value being nested within reason.
Json with_well_formed_texts(Json value) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        if (!is_valid_utf8(text)) text = joined_characters(text);
    } else if (value.is_array()) {
        for (Json& item : value) item = with_well_formed_texts(std::move(item));
    } else if (value.is_object()) {
        // Built anew, in the same order, because a key can't be changed in place. If two keys come
        // out alike after the repair, the later value takes the place of the earlier.
        Json object = Json::object();
        for (auto member = value.begin(); member != value.end(); ++member) {
            const std::string& key = member.key();
            object[is_valid_utf8(key) ? key : joined_characters(key)] =
                with_well_formed_texts(std::move(member.value()));
        }
        return object;
    }
    return value;
}

}  // namespace tarvok
