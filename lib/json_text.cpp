#include "lib/json_text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lib/error.h"
#include "lib/number_text.h"
#include "lib/utf8.h"
#include "lib/value_text.h"

namespace tarvok {
namespace {

// What a JSON string can't hold as it stands: bytes below 0x20, above 0x7E (DEL and
// everything outside ASCII), the quote and the backslash. They are found a chunk of bytes at
// a time: 16 with the SSE2 instructions that every x86-64 processor has, 8 otherwise.
#if defined(__SSE2__)
constexpr std::size_t chunk_size = 16;

// Bit i set for each byte i of the chunk at `p` that needs a second look.
inline std::uint32_t flagged_bytes(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: the bytes from 0x80 up are negative, so below 0x20 too.
    const __m128i control_or_high = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
    const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F));
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(control_or_high, del), _mm_or_si128(quote, backslash))));
}

inline std::size_t bytes_before(std::uint32_t flagged) {
    return static_cast<std::size_t>(std::countr_zero(flagged));
}
#else
constexpr std::size_t chunk_size = 8;

// The high bit of each byte of the 8 at `p` that needs a second look. The word tricks may
// also flag bytes after a flagged one, never before it, so the first flagged byte is exact.
inline std::uint64_t flagged_bytes(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = ones * 0x80;
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const auto has_zero_byte = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    const std::uint64_t below_blank = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t above_tilde = ((word + ones) | word) & highs;
    return below_blank | above_tilde | has_zero_byte(word ^ (ones * '"')) |
           has_zero_byte(word ^ (ones * '\\'));
}

inline std::size_t bytes_before(std::uint64_t flagged) {
    return static_cast<std::size_t>(std::endian::native == std::endian::little
                                        ? std::countr_zero(flagged)
                                        : std::countl_zero(flagged)) /
           8;
}
#endif

inline bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// What follows the backslash for an ASCII byte that a JSON string escapes: a letter or the
// byte itself, or 'u' for \u00XX.
constexpr std::array<char, 128> ascii_escapes = [] {
    std::array<char, 128> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table[0x7F] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['\b'] = 'b';
    table['\f'] = 'f';
    return table;
}();

// What each byte of a well-formed text adds to its length in a JSON string: 1 for an ASCII byte
// with a short escape, 5 for one written as \u00XX; a character outside ASCII becomes one
// \uXXXX escape of 6 bytes, or two for one beyond U+FFFF, which its first byte adds.
constexpr std::array<std::uint8_t, 256> escape_growth = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x80; ++c)
        if (ascii_escapes[c] != 0) table[c] = ascii_escapes[c] == 'u' ? 5 : 1;
    for (int c = 0xC0; c < 0xE0; ++c) table[c] = 6 - 2;
    for (int c = 0xE0; c < 0xF0; ++c) table[c] = 6 - 3;
    for (int c = 0xF0; c < 0x100; ++c) table[c] = 12 - 4;
    return table;
}();

// Each byte's two hexadecimal digits, so that a \uXXXX escape takes two copies.
constexpr std::array<char, 512> hex_pairs = [] {
    constexpr char hex[] = "0123456789abcdef";
    std::array<char, 512> table{};
    for (int byte = 0; byte < 256; ++byte) {
        table[2 * byte] = hex[byte >> 4];
        table[2 * byte + 1] = hex[byte & 0xF];
    }
    return table;
}();

char* write_u_escape(char32_t unit, char* out) {
    out[0] = '\\';
    out[1] = 'u';
    std::memcpy(out + 2, &hex_pairs[2 * ((unit >> 8) & 0xFF)], 2);
    std::memcpy(out + 4, &hex_pairs[2 * (unit & 0xFF)], 2);
    return out + 6;
}

// The walk over a text that writing and measuring share: runs that stand as they are (a whole
// chunk, or the part of one before a byte that needs a second look), ASCII bytes that take an
// escape, and code points outside ASCII (each ill-formed sequence, which should not occur, as
// U+FFFD).
template <typename Out>
void escape_json_string(std::string_view text, Out& out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (static_cast<std::size_t>(end - p) >= chunk_size) {
            const auto flagged = flagged_bytes(p);
            if (flagged == 0) {
                out.chunk(p, chunk_size);
                p += chunk_size;
                continue;
            }
            const std::size_t run = bytes_before(flagged);
            out.chunk(p, run);
            p += run;
        } else if (is_plain(static_cast<unsigned char>(*p))) {
            out.byte(*p);
            ++p;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            out.ascii(c);
            ++p;
            continue;
        }
        std::size_t length = 0;
        const char32_t code_point = decode_code_point(std::string_view(p, end - p), length);
        p += length;
        out.code_point(code_point == ill_formed_code_point ? replacement_character : code_point);
    }
}

class PointerOut {
public:
    explicit PointerOut(char* out) : out_(out) {}
    // The first `size` bytes of the chunk at `bytes`. The whole chunk is copied, which is
    // quicker than a copy of a varying length: there is room, as at least a chunk of the text
    // is left and what comes of it takes at least as many bytes.
    void chunk(const char* bytes, std::size_t size) {
        std::memcpy(out_, bytes, chunk_size);
        out_ += size;
    }
    void byte(char c) { *out_++ = c; }
    void ascii(unsigned char c) {
        const char escape = ascii_escapes[c];
        if (escape == 'u') {
            out_ = write_u_escape(c, out_);
        } else {
            out_[0] = '\\';
            out_[1] = escape;
            out_ += 2;
        }
    }
    void code_point(char32_t code_point) {
        if (code_point >= 0x10000) {
            const char32_t offset = code_point - 0x10000;
            out_ = write_u_escape(0xD800 | (offset >> 10), out_);
            out_ = write_u_escape(0xDC00 | (offset & 0x3FF), out_);
        } else {
            out_ = write_u_escape(code_point, out_);
        }
    }
    char* end() const { return out_; }

private:
    char* out_;
};

class SizeOut {
public:
    void chunk(const char*, std::size_t size) { size_ += size; }
    void byte(char) { ++size_; }
    void ascii(unsigned char c) { size_ += ascii_escapes[c] == 'u' ? 6 : 2; }
    void code_point(char32_t code_point) { size_ += code_point >= 0x10000 ? 12 : 6; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 2;  // the quotes
};

std::size_t whole_number_size(std::uint64_t magnitude) {
    std::size_t digits = 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

char* write_json_string(std::string_view text, char* out) {
    *out++ = '"';
    PointerOut pointer_out(out);
    escape_json_string(text, pointer_out);
    out = pointer_out.end();
    *out++ = '"';
    return out;
}

void append_json_string(std::string_view text, std::string& out) {
    // Measured first, so that the text is written in place with nothing to spare.
    const std::size_t start = out.size();
    out.resize(start + json_string_size(text));
    write_json_string(text, out.data() + start);
}

std::size_t json_string_size(std::string_view text) {
    if (!is_valid_utf8_with_surrogates(text)) {
        SizeOut size_out;
        escape_json_string(text, size_out);
        return size_out.size();
    }
    return well_formed_json_string_size(text);
}

namespace {

#if defined(__x86_64__)

// The sum of escape_growth over the `blocks` blocks of 32 bytes from `p` on, with AVX2.
__attribute__((target("avx2"))) std::size_t escape_growth_of_blocks(const char* p,
                                                                    std::size_t blocks) {
    // By the high half of a byte: what a first byte of a sequence outside ASCII adds.
    alignas(16) static constexpr std::uint8_t by_high_half[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 4, 4, 3, 8};
    // By the byte itself, for the bytes below 0x10: a short escape adds 1, \u00XX adds 5.
    alignas(16) static constexpr std::uint8_t by_low_control[16] = {5, 5, 5, 5, 5, 5, 5, 5,
                                                                    1, 1, 1, 5, 1, 1, 5, 5};
    const __m256i high_table =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(by_high_half)));
    const __m256i control_table = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(by_low_control)));
    const __m256i low_half = _mm256_set1_epi8(0x0F);
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i five = _mm256_set1_epi8(5);
    __m256i sums = _mm256_setzero_si256();
    for (std::size_t block = 0; block < blocks; ++block, p += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i outside_ascii = _mm256_shuffle_epi8(
            high_table, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_half));
        const __m256i below_10 = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, low_half), low_half);
        const __m256i below_20 = _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, _mm256_set1_epi8(0x1F)),
                                                   _mm256_set1_epi8(0x1F));
        const __m256i control = _mm256_blendv_epi8(
            _mm256_and_si256(below_20, five), _mm256_shuffle_epi8(control_table, bytes), below_10);
        const __m256i quote_or_backslash =
            _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')));
        const __m256i del = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(0x7F));
        const __m256i growth =
            _mm256_or_si256(_mm256_or_si256(outside_ascii, control),
                            _mm256_or_si256(_mm256_and_si256(quote_or_backslash, one),
                                            _mm256_and_si256(del, five)));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(growth, _mm256_setzero_si256()));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    return static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

#endif

}  // namespace

std::size_t well_formed_json_string_size(std::string_view text) {
    // Each byte that needs a second look adds a fixed number of bytes, found without decoding.
    std::size_t size = text.size() + 2;
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__x86_64__)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2 && text.size() >= 64) {
        const std::size_t blocks = text.size() / 32;
        size += escape_growth_of_blocks(p, blocks);
        p += blocks * 32;
    }
#endif
    for (; static_cast<std::size_t>(end - p) >= chunk_size; p += chunk_size)
        for (auto flagged = flagged_bytes(p); flagged != 0; flagged &= flagged - 1)
            size += escape_growth[static_cast<unsigned char>(p[bytes_before(flagged)])];
    for (; p < end; ++p) size += escape_growth[static_cast<unsigned char>(*p)];
    return size;
}

std::size_t json_text_size(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::boolean:
            return value.is_boolean() && !value.get<bool>() ? 5 : 4;
        case Json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            return number < 0 ? 1 + whole_number_size(0 - static_cast<std::uint64_t>(number))
                              : whole_number_size(static_cast<std::uint64_t>(number));
        }
        case Json::value_t::number_unsigned:
            return whole_number_size(value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            std::string text;
            append_json_decimal(value.get<double>(), text);
            return text.size();
        }
        case Json::value_t::string:
            return json_string_size(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            const auto& items = value.get_ref<const Json::array_t&>();
            std::size_t size = 2 + (items.empty() ? 0 : 2 * (items.size() - 1));
            for (const Json& item : items) size += json_text_size(item);
            return size;
        }
        case Json::value_t::object: {
            const auto& members = value.get_ref<const Json::object_t&>();
            std::size_t size = 2 + (members.empty() ? 0 : 2 * (members.size() - 1));
            for (const auto& [key, member] : members)
                size += json_string_size(key) + 2 + json_text_size(member);
            return size;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    throw Error("a binary or discarded value has no JSON text");
}

namespace {

constexpr TextSpelling json_spelling{
    "null", "true", "false", append_json_string, append_json_decimal, "JSON text"};

}  // namespace

void write_json_text(const Json& value, std::string& out) {
    write_value_text(value, json_spelling, out);
}

std::string to_json_text(const Json& value) { return to_value_text(value, json_spelling); }

}  // namespace tarvok
