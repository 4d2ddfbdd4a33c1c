#pragma once
// What the history codec's units share about the stream (lib/pickle.h has the grammar): the
// opcodes, the size of each opcode's argument, and the encodings of numbers and text headers.
// Internal to lib/pickle_reader, lib/pickle_writer and lib/pickled_list.

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/stream_bytes.h"

namespace tarvok {
class PickleSink;
}

namespace tarvok::pickle_format {

using Members = Json::object_t;
using Items = Json::array_t;

// The members in order: ordered_map's operator[] looks a key up instead.
inline const Members::Container& by_position(const Members& members) { return members; }
inline Members::Container& by_position(Members& members) { return members; }

// "a list", "a mapping", "a text", "null", "a truth value" or "a number", for messages.
std::string kind_name(const Json& value);

namespace op {
constexpr unsigned char mark = 0x28;
constexpr unsigned char stop = 0x2e;
constexpr unsigned char binfloat = 0x47;
constexpr unsigned char binint = 0x4a;
constexpr unsigned char binint1 = 0x4b;
constexpr unsigned char binint2 = 0x4d;
constexpr unsigned char none = 0x4e;
constexpr unsigned char binunicode = 0x58;
constexpr unsigned char empty_list = 0x5d;
constexpr unsigned char append = 0x61;
constexpr unsigned char appends = 0x65;
constexpr unsigned char binget = 0x68;
constexpr unsigned char long_binget = 0x6a;
constexpr unsigned char binput = 0x71;
constexpr unsigned char long_binput = 0x72;
constexpr unsigned char setitem = 0x73;
constexpr unsigned char setitems = 0x75;
constexpr unsigned char empty_dict = 0x7d;
constexpr unsigned char proto = 0x80;
constexpr unsigned char newtrue = 0x88;
constexpr unsigned char newfalse = 0x89;
constexpr unsigned char long1 = 0x8a;
constexpr unsigned char short_binunicode = 0x8c;
constexpr unsigned char binunicode8 = 0x8d;
constexpr unsigned char memoize = 0x94;
constexpr unsigned char frame = 0x95;
}  // namespace op

// Items per MARK ... APPENDS or SETITEMS group, as the reference writer batches them.
constexpr std::size_t batch_size = 1000;

// The argument that follows an opcode: `fixed` bytes, or a little-endian length of
// `length_field` bytes followed by that many bytes.
struct OpcodeArgument {
    bool known = false;  // an opcode of the subset read
    std::uint8_t fixed = 0;
    std::uint8_t length_field = 0;
};

constexpr std::array<OpcodeArgument, 256> opcode_arguments = [] {
    std::array<OpcodeArgument, 256> table{};
    for (unsigned char code :
         {op::mark, op::stop, op::none, op::empty_list, op::append, op::appends, op::setitem,
          op::setitems, op::empty_dict, op::newtrue, op::newfalse, op::memoize})
        table[code] = {true, 0, 0};
    for (unsigned char code : {op::proto, op::binint1, op::binput, op::binget})
        table[code] = {true, 1, 0};
    table[op::binint2] = {true, 2, 0};
    for (unsigned char code : {op::binint, op::long_binput, op::long_binget})
        table[code] = {true, 4, 0};
    for (unsigned char code : {op::frame, op::binfloat}) table[code] = {true, 8, 0};
    for (unsigned char code : {op::long1, op::short_binunicode}) table[code] = {true, 0, 1};
    table[op::binunicode] = {true, 0, 4};
    table[op::binunicode8] = {true, 0, 8};
    return table;
}();

// The first `n` (at most 8) bytes at `p` as a little-endian number.
inline std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

// The bytes that the argument described by `argument` takes (its length field included), when
// it starts at `p` with `left` bytes left in the stream; false when it runs past them.
inline bool argument_size(const OpcodeArgument& argument, const unsigned char* p, std::size_t left,
                          std::size_t& size) {
    if (argument.length_field == 0) {
        size = argument.fixed;
        return size <= left;
    }
    if (argument.length_field > left) return false;
    const std::uint64_t length = little_endian(p, argument.length_field);
    if (length > left - argument.length_field) return false;
    size = argument.length_field + static_cast<std::size_t>(length);
    return true;
}

// The decimal number of a BINFLOAT argument (8 bytes, big-endian).
inline double binfloat_value(const unsigned char* p) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
    return std::bit_cast<double>(bits);
}

// A LONG1 argument: little-endian two's complement of any length.
struct WholeNumber {
    bool fits = false;         // within 64 bits: -2^63 .. 2^64-1
    bool is_unsigned = false;  // 2^63 .. 2^64-1, held in `bits`
    std::uint64_t bits = 0;    // the value (as std::int64_t unless is_unsigned)
};
inline WholeNumber long1_value(const unsigned char* p, std::size_t n) {
    if (n == 0) return {true, false, 0};
    const bool negative = (p[n - 1] & 0x80) != 0;
    const unsigned char sign_byte = negative ? 0xFF : 0x00;
    for (std::size_t i = 8; i < n; ++i)
        if (p[i] != sign_byte) return {};
    const std::size_t low = n < 8 ? n : 8;
    std::uint64_t bits = little_endian(p, low);
    if (negative && low < 8) bits |= ~std::uint64_t{0} << (8 * low);
    const bool top_bit = (bits >> 63) != 0;
    if (negative && !top_bit) return {};  // below -2^63
    return {true, !negative && top_bit, bits};
}

inline void append_little_endian(std::uint64_t value, std::size_t n, std::string& out) {
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(value >> (8 * i));
}

// Throws Error when `item`, an item of a list, holds something pickle_dump refuses.
void check_item(const Json& item);

// How many items a container written by pickle_dump holds, as far as its opcodes tell: exactly
// one is followed by APPEND or SETITEM, any other count goes in groups.
enum class ItemCount { exactly_one, any };
inline ItemCount item_count(std::size_t count) {
    return count == 1 ? ItemCount::exactly_one : ItemCount::any;
}

// Writes a list as pickle_dump does, one item at a time, into a PickleSink: values, and items
// in place in `source`, which are copied. Copies of neighbouring items, and the grouping
// opcodes between them where the source has the same, go to the sink as one copy.
class ListWriter {
public:
    // PROTO 4 and EMPTY_LIST, for a list that will hold `items`. `source` and `sink` are
    // borrowed.
    ListWriter(const StreamBytes& source, PickleSink& sink, ItemCount items);
    ~ListWriter();
    ListWriter(const ListWriter&) = delete;
    ListWriter& operator=(const ListWriter&) = delete;

    // Appends `item`, which check_item has passed.
    void add(const Json& item);
    // Appends the item whose bytes are source[offset, offset + size).
    void add_in_place(std::size_t offset, std::size_t size);
    // Hands everything written so far to the sink.
    void flush();
    // Closes the list (with the STOP) and hands everything left to the sink.
    void finish();

    std::size_t count() const { return count_; }

    class Output;  // the pieces on their way to the sink

private:
    void before_item();

    std::unique_ptr<Output> output_;
    ItemCount items_;
    std::size_t count_ = 0;
};

// A whole number in the shortest form, as the reference writer picks it.
void append_whole_number(std::int64_t number, std::string& out);
// A whole number from 2^63 to 2^64-1: LONG1 of nine bytes (the last keeps it positive).
void append_big_whole_number(std::uint64_t number, std::string& out);
// The opcode and length of a text of `size` bytes: SHORT_BINUNICODE, BINUNICODE or BINUNICODE8.
void append_text_header(std::size_t size, std::string& out);

}  // namespace tarvok::pickle_format
