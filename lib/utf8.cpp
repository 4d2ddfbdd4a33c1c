#include "lib/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tarvok {

std::size_t ascii_prefix_length(std::string_view text) {
    std::size_t pos = 0;
    // Eight bytes at a time: a word without any high bit holds only ASCII.
    while (text.size() - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        if (word & 0x8080808080808080ULL) break;
        pos += 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    return pos;
}

void append_utf8(char32_t code_point, std::string& out) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (code_point >> 6)),
                              static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 2);
    } else if (code_point < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (code_point >> 12)),
                              static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (code_point >> 18)),
                              static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (code_point & 0x3F))};
        out.append(bytes, 4);
    }
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = ascii_prefix_length(text.substr(pos));
        count += run;
        pos += run;
        if (pos == text.size()) break;
        const std::size_t start = pos;
        count += decode_code_point(text, pos) == ill_formed_code_point ? pos - start : 1;
    }
    return count;
}

std::size_t count_well_formed_code_points(std::string_view text) {
    // A continuation byte is 10xxxxxx: its high bit set and the bit below it clear.
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t continuations = 0;
    std::size_t pos = 0;
    while (text.size() - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        // One bit a byte, moved to the byte's low end; the multiplication sums the bytes into
        // the top byte. std::popcount would be a library call on CPUs without POPCNT, which
        // the baseline instruction set lacks, and this count runs over all command output.
        const std::uint64_t marks = (word & ~(word << 1) & highs) >> 7;
        continuations += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
        pos += 8;
    }
    for (; pos < text.size(); ++pos)
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++continuations;
    return text.size() - continuations;
}

namespace {

// Well-formed UTF-8, ASCII sixteen bytes at a time; with `surrogates`, encoded surrogates
// pass. The same judgement as decode_code_point, but fast enough for a whole history file.
template <bool surrogates>
bool is_well_formed_bytewise(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (p != end) {
        if (end - p >= 16) {
            std::uint64_t first, second;
            std::memcpy(&first, p, 8);
            std::memcpy(&second, p + 8, 8);
            if (((first | second) & high_bits) == 0) {
                p += 16;
                continue;
            }
            // On to the first byte that is not ASCII.
            const std::uint64_t chunk = first & high_bits ? first & high_bits : second & high_bits;
            const int skipped =
                (first & high_bits ? 0 : 8) + (std::endian::native == std::endian::little
                                                   ? std::countr_zero(chunk)
                                                   : std::countl_zero(chunk)) /
                                                  8;
            p += skipped;
        }
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
        } else if (c < 0xE0) {
            if (c < 0xC2 || end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
            p += 2;
        } else if (c < 0xF0) {
            if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (c == 0xE0 && p[1] < 0xA0) || (!surrogates && c == 0xED && p[1] >= 0xA0))
                return false;
            p += 3;
        } else {
            if (c > 0xF4 || end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
                (p[3] & 0xC0) != 0x80 || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
                return false;
            p += 4;
        }
    }
    return true;
}

#if defined(__x86_64__)

// The same judgement 32 bytes at a time with AVX2, after Keiser and Lemire ("Validating UTF-8
// in less than one instruction per byte"): each byte with the one before it is looked up in
// three tables of error classes (by the high and the low half of the first byte and by the
// high half of the second), whose common bits are the errors of that pair; the bytes that
// must continue a sequence of three or four bytes are found by saturating subtractions.
namespace utf8_classes {
constexpr std::uint8_t too_short = 1 << 0;       // a lead byte not followed by a continuation
constexpr std::uint8_t too_long = 1 << 1;        // ASCII followed by a continuation
constexpr std::uint8_t overlong_3 = 1 << 2;      // E0 80..9F
constexpr std::uint8_t too_large = 1 << 3;       // F4 90..BF, F5..FF
constexpr std::uint8_t surrogate = 1 << 4;       // ED A0..BF
constexpr std::uint8_t overlong_2 = 1 << 5;      // C0, C1
constexpr std::uint8_t too_large_1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t overlong_4 = 1 << 6;      // F0 80..8F
constexpr std::uint8_t two_continuations = 1 << 7;
constexpr std::uint8_t carry = too_short | too_long | two_continuations;
constexpr std::uint8_t large = carry | too_large | too_large_1000;
constexpr std::uint8_t continuation = too_long | overlong_2 | two_continuations;
}  // namespace utf8_classes

// True when the `blocks` blocks of 32 bytes from `p` on are well-formed, as far as they go: a
// sequence that the last block leaves open is left to the caller.
template <bool surrogates>
__attribute__((target("avx2"))) bool blocks_well_formed(const unsigned char* p,
                                                        std::size_t blocks) {
    using namespace utf8_classes;
    alignas(16) static constexpr std::uint8_t first_high[16] = {
        too_long,
        too_long,
        too_long,
        too_long,
        too_long,
        too_long,
        too_long,
        too_long,
        two_continuations,
        two_continuations,
        two_continuations,
        two_continuations,
        too_short | overlong_2,
        too_short,
        static_cast<std::uint8_t>(too_short | overlong_3 | (surrogates ? 0 : surrogate)),
        too_short | too_large | too_large_1000 | overlong_4};
    alignas(16) static constexpr std::uint8_t first_low[16] = {
        carry | overlong_3 | overlong_2 | overlong_4,
        carry | overlong_2,
        carry,
        carry,
        carry | too_large,
        large,
        large,
        large,
        large,
        large,
        large,
        large,
        large,
        large | surrogate,
        large,
        large};
    alignas(16) static constexpr std::uint8_t second_high[16] = {
        too_short,
        too_short,
        too_short,
        too_short,
        too_short,
        too_short,
        too_short,
        too_short,
        continuation | overlong_3 | too_large_1000 | overlong_4,
        continuation | overlong_3 | too_large,
        continuation | surrogate | too_large,
        continuation | surrogate | too_large,
        too_short,
        too_short,
        too_short,
        too_short};
    // Each table in both halves: the look-ups work within each half of 16 bytes.
    const __m256i by_first_high =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(first_high)));
    const __m256i by_first_low =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(first_low)));
    const __m256i by_second_high =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(second_high)));
    const __m256i low_half = _mm256_set1_epi8(0x0F);
    const __m256i third_byte_floor = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
    const __m256i fourth_byte_floor = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
    const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i previous = _mm256_setzero_si256();
    __m256i error = _mm256_setzero_si256();
    for (std::size_t block = 0; block < blocks; ++block, p += 32) {
        const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        // The block moved on by one, two and three bytes, the previous block's last ones first.
        const __m256i joined = _mm256_permute2x128_si256(previous, input, 0x21);
        const __m256i before_1 = _mm256_alignr_epi8(input, joined, 15);
        const __m256i before_2 = _mm256_alignr_epi8(input, joined, 14);
        const __m256i before_3 = _mm256_alignr_epi8(input, joined, 13);
        const __m256i pair_errors = _mm256_and_si256(
            _mm256_and_si256(
                _mm256_shuffle_epi8(by_first_high,
                                    _mm256_and_si256(_mm256_srli_epi16(before_1, 4), low_half)),
                _mm256_shuffle_epi8(by_first_low, _mm256_and_si256(before_1, low_half))),
            _mm256_shuffle_epi8(by_second_high,
                                _mm256_and_si256(_mm256_srli_epi16(input, 4), low_half)));
        const __m256i must_continue =
            _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(before_2, third_byte_floor),
                                             _mm256_subs_epu8(before_3, fourth_byte_floor)),
                             high_bit);
        error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, pair_errors));
        previous = input;
    }
    return _mm256_testz_si256(error, error) != 0;
}

#endif

template <bool surrogates>
bool is_well_formed(std::string_view text) {
#if defined(__x86_64__)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2 && text.size() >= 64) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t checked = text.size() / 32 * 32;
        if (!blocks_well_formed<surrogates>(p, checked / 32)) return false;
        // A sequence begun in the last three bytes checked may go on past them: it is checked
        // again whole, with the rest.
        std::size_t from = checked;
        for (std::size_t back = 1; back <= 3 && p[checked - back] >= 0x80; ++back) {
            if (p[checked - back] >= 0xC0) {
                from = checked - back;
                break;
            }
        }
        return is_well_formed_bytewise<surrogates>(text.substr(from));
    }
#endif
    return is_well_formed_bytewise<surrogates>(text);
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return is_well_formed<false>(text); }

bool is_valid_utf8_with_surrogates(std::string_view text) { return is_well_formed<true>(text); }

bool is_character_beginning(std::string_view tail, bool strict) {
    if (tail.empty()) return false;
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(tail[i]); };
    const unsigned lead = byte_at(0);
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead < 0xE0) {
        length = 2;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED && strict) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead < 0xF5) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return false;
    }
    if (tail.size() >= length) return false;
    if (tail.size() >= 2 && (byte_at(1) < low || byte_at(1) > high)) return false;
    for (std::size_t i = 2; i < tail.size(); ++i)
        if ((byte_at(i) & 0xC0) != 0x80) return false;
    return true;
}

namespace {

constexpr bool is_high_surrogate(char32_t code_point) {
    return code_point >= 0xD800 && code_point <= 0xDBFF;
}
constexpr bool is_low_surrogate(char32_t code_point) {
    return code_point >= 0xDC00 && code_point <= 0xDFFF;
}

}  // namespace

void CharacterJoiner::add(std::string_view piece, std::string& out) {
    // Nearly every piece: whole characters, nothing held.
    if (held_.empty() && is_valid_utf8(piece)) {
        out.append(piece);
        return;
    }
    std::string text = std::move(held_);
    held_.clear();
    text.append(piece);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = ascii_prefix_length(std::string_view(text).substr(pos));
        out.append(text, pos, run);
        pos += run;
        if (pos == text.size()) break;
        const std::size_t start = pos;
        const char32_t code_point = decode_code_point(text, pos);
        if (code_point == ill_formed_code_point) {
            if (is_character_beginning(std::string_view(text).substr(start), false)) {
                held_ = text.substr(start);
                return;
            }
            append_utf8(replacement_character, out);
        } else if (is_high_surrogate(code_point)) {
            if (pos == text.size() ||
                is_character_beginning(std::string_view(text).substr(pos), false)) {
                held_ = text.substr(start);  // the low half may come next
                return;
            }
            std::size_t after = pos;
            const char32_t low = decode_code_point(text, after);
            if (is_low_surrogate(low)) {
                append_utf8(0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00), out);
                pos = after;
            } else {
                append_utf8(replacement_character, out);
            }
        } else if (is_low_surrogate(code_point)) {
            append_utf8(replacement_character, out);
        } else {
            out.append(text, start, pos - start);
        }
    }
}

void CharacterJoiner::finish(std::string& out) {
    // What is held is a character's beginning, or a high half and perhaps the beginning of the
    // next character: each becomes one U+FFFD.
    std::size_t pos = 0;
    while (pos < held_.size()) {
        append_utf8(replacement_character, out);
        if (is_character_beginning(std::string_view(held_).substr(pos), false)) break;
        decode_code_point(held_, pos);
    }
    held_.clear();
}

std::string joined_characters(std::string_view text) {
    CharacterJoiner joiner;
    std::string out;
    joiner.add(text, out);
    joiner.finish(out);
    return out;
}

std::string repair_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = ascii_prefix_length(text.substr(pos));
        out.append(text.data() + pos, run);
        pos += run;
        if (pos == text.size()) break;
        const std::size_t start = pos;
        if (decode_code_point(text, pos, Surrogates::refused) == ill_formed_code_point)
            append_utf8(replacement_character, out);
        else
            out.append(text.data() + start, pos - start);
    }
    return out;
}

std::size_t code_point_offset(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    while (n > 0 && pos < text.size()) {
        const std::size_t run = std::min(ascii_prefix_length(text.substr(pos)), n);
        pos += run;
        n -= run;
        if (n == 0 || pos == text.size()) break;
        const std::size_t start = pos;
        if (decode_code_point(text, pos) != ill_formed_code_point) {
            --n;
        } else if (pos - start <= n) {
            n -= pos - start;
        } else {
            // Each byte of an ill-formed sequence counts as one code point.
            return start + n;
        }
    }
    return pos;
}

}  // namespace tarvok
