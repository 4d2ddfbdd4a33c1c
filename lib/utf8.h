#pragma once
// UTF-8 helpers: decoding, validation, repair and counting in code points.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvok {

// What decode_code_point gives for an ill-formed sequence.
inline constexpr char32_t ill_formed_code_point = 0xFFFFFFFF;

inline constexpr char32_t replacement_character = 0xFFFD;

constexpr bool is_surrogate(char32_t code_point) {
    return code_point >= 0xD800 && code_point <= 0xDFFF;
}

// Whether a surrogate code point in its three-byte form counts as well-formed.
enum class Surrogates { accepted, refused };

// Decodes the code point that starts at byte `pos` of `text` (pos < text.size()) and moves
// `pos` past it. A surrogate code point in its three-byte form (ED A0 80 to ED BF BF) is
// accepted unless `surrogates` is refused: history texts may hold lone surrogates, which the reference
// interpreter writes with its "surrogatepass" handler. An ill-formed sequence gives
// ill_formed_code_point and moves `pos` past its maximal subpart (at least one byte): the
// unit that the reference interpreter's "replace" handler turns into one U+FFFD. (Decoding
// with "surrogatepass" and then "replace" gives the same code points.)
inline char32_t decode_code_point(std::string_view text, std::size_t& pos,
                                  Surrogates surrogates = Surrogates::accepted) {
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte_at(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    char32_t code_point;
    // The allowed range of the second byte excludes overlong forms, surrogates (when refused)
    // and code points beyond U+10FFFF, so that the maximal subpart ends where it should.
    unsigned low = 0x80, high = 0xBF;
    if (lead < 0xC2) {
        ++pos;
        return ill_formed_code_point;
    } else if (lead < 0xE0) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead < 0xF0) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED && surrogates == Surrogates::refused) high = 0x9F;
    } else if (lead < 0xF5) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++pos;
        return ill_formed_code_point;
    }
    const std::size_t available = text.size() - pos;
    if (available < 2 || byte_at(pos + 1) < low || byte_at(pos + 1) > high) {
        ++pos;
        return ill_formed_code_point;
    }
    code_point = (code_point << 6) | (byte_at(pos + 1) & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        if (i >= available || (byte_at(pos + i) & 0xC0) != 0x80) {
            // An incomplete surrogate is no maximal subpart of any well-formed sequence:
            // the reference interpreter replaces its lead byte alone.
            pos += lead == 0xED && byte_at(pos + 1) >= 0xA0 ? 1 : i;
            return ill_formed_code_point;
        }
        code_point = (code_point << 6) | (byte_at(pos + i) & 0x3F);
    }
    pos += length;
    return code_point;
}

// Appends `code_point` (at most U+10FFFF; surrogates are written in their three-byte form).
void append_utf8(char32_t code_point, std::string& out);

// Number of code points in `text`. A lone surrogate in its three-byte form counts as one; each
// byte of any other ill-formed sequence counts as one, as the reference interpreter counts
// bytes that it decodes with its "surrogateescape" handler.
std::size_t count_code_points(std::string_view text);

// Number of code points in `text`, which must be well-formed UTF-8: the bytes that start a
// character, counted eight at a time. Far faster than count_code_points on long texts.
std::size_t count_well_formed_code_points(std::string_view text);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// As is_valid_utf8, but surrogate code points in their three-byte form (ED A0 80 to ED BF BF)
// also pass: history texts may hold lone surrogates, which the reference interpreter writes
// and reads with its "surrogatepass" handler.
bool is_valid_utf8_with_surrogates(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (as the reference interpreter's "replace" error handler does). Surrogates are
// ill-formed here.
std::string repair_utf8(std::string_view text);

// True when `tail` is the beginning of a character whose other bytes are still to come: a
// proper prefix of a well-formed sequence (with `strict` false, of a surrogate's three-byte form
// too), such as the end of a piece of text cut inside a character.
bool is_character_beginning(std::string_view tail, bool strict);

// Text that arrives in pieces cut anywhere, even inside a character: the start of a UTF-8
// sequence whose other bytes come with the next piece, or the first half of a UTF-16 surrogate
// pair (in its three-byte form, as read_json keeps it) whose second half does. Gives on
// well-formed UTF-8 only: the halves of a pair are joined into their character, and a half
// that stays alone, like every other ill-formed sequence, becomes one U+FFFD.
class CharacterJoiner {
public:
    // Appends to `out` what `piece` completes: the text held back, then `piece`, up to the
    // bytes at its end that the next piece may complete, which are held back.
    void add(std::string_view piece, std::string& out);
    // The text has ended: appends what is held back, as U+FFFD.
    void finish(std::string& out);

private:
    std::string held_;
};

// `text` read as CharacterJoiner reads it in one piece: the halves of surrogate pairs in their
// three-byte form joined, everything ill-formed U+FFFD.
std::string joined_characters(std::string_view text);

// The byte offset just past the first `n` code points of `text`, counted as count_code_points
// counts them (its size when it holds fewer).
std::size_t code_point_offset(std::string_view text, std::size_t n);

// The length of the run of ASCII bytes at the start of `text`.
std::size_t ascii_prefix_length(std::string_view text);

// The length of the run of printable ASCII bytes (0x20 to 0x7E) at the start of `text` that
// holds neither `stop` nor `other_stop`: what the text writers copy without a second look.
// Pass '\x7f', which is never in the run, for no stop. Inline: the text writers call it for
// every run, and the constants below are then made once per text.
inline std::size_t printable_ascii_prefix_length(std::string_view text, char stop,
                                                 char other_stop) {
    // Eight bytes at a time with the usual word tricks: a word is passed over whole only when
    // no byte is below 0x20, above 0x7E, or equal to either stop.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = ones * 0x80;
    const auto has_zero_byte = [](std::uint64_t word) { return (word - ones) & ~word & highs; };
    const std::uint64_t stops = ones * static_cast<unsigned char>(stop);
    const std::uint64_t other_stops = ones * static_cast<unsigned char>(other_stop);
    std::size_t pos = 0;
    while (text.size() - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        const std::uint64_t below_blank = (word - ones * 0x20) & ~word & highs;
        const std::uint64_t above_tilde = ((word + ones * (0x7F - 0x7E)) | word) & highs;
        if (below_blank | above_tilde | has_zero_byte(word ^ stops) |
            has_zero_byte(word ^ other_stops))
            break;
        pos += 8;
    }
    while (pos < text.size()) {
        const char c = text[pos];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == stop || c == other_stop) break;
        ++pos;
    }
    return pos;
}

}  // namespace tarvok
