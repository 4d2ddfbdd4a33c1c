#pragma once
// The history file codec: a subset of the pickle serialisation format, bytes in, bytes out.
//
// Subset read (protocols 2 to 4; byte values in hex, n-byte numbers little-endian):
//
//   stream := PROTO(80 v:1, v = 2..4) op* STOP(2e) byte*        -- bytes after STOP are ignored
//   op     := PROTO | FRAME(95 n:8) | MARK(28)
//           | EMPTY_LIST(5d) | APPEND(61) | APPENDS(65)
//           | EMPTY_DICT(7d) | SETITEM(73) | SETITEMS(75)
//           | SHORT_BINUNICODE(8c n:1 utf8) | BINUNICODE(58 n:4 utf8) | BINUNICODE8(8d n:8 utf8)
//           | NONE(4e) | NEWTRUE(88) | NEWFALSE(89)
//           | BININT1(4b u:1) | BININT2(4d u:2) | BININT(4a i:4) | LONG1(8a n:1 twos-complement)
//           | BINFLOAT(47 f:8 big-endian)
//           | MEMOIZE(94) | BINPUT(71 k:1) | LONG_BINPUT(72 k:4)
//           | BINGET(68 k:1) | LONG_BINGET(6a k:4)
//
// The ops run the usual stack machine, each seeing only the items above the innermost MARK;
// at STOP the stack must hold exactly one list and no open MARK. Anything else is unreadable:
//   - any other opcode, a first opcode other than PROTO 2..4, a truncated stream;
//   - a FRAME that starts before the previous one is used up or runs past the end of the
//     stream, an op that runs past the end of its frame;
//   - APPEND(S) on anything but a list, SETITEM(S) on anything but a mapping (even with no
//     items to add), a key that is no text, an odd number of items for SETITEMS, a missing
//     MARK or item;
//   - texts that are not UTF-8 (encoded surrogates ED A0 80..ED BF BF are allowed: the
//     reference writer emits lone surrogates that way; the bytes are kept as they are);
//   - whole numbers beyond 64 bits (LONG1 is read up to 255 bytes; 2^63..2^64-1 become
//     unsigned numbers);
//   - lists and mappings nested deeper than `pickle_max_depth`;
//   - a GET of an undefined memo entry. A GET of a list or mapping yields a copy of it, and a
//     list or mapping may not change once it has been referenced or when it is such a copy:
//     this rejects cycles such as `a = []; a.append(a)`. All copies together may cost a few
//     times the size of the stream, so a "billion laughs" stream is unreadable.
// A repeated key in a mapping keeps its first place and takes the last value.
//
// Subset written: PROTO 4, then the value, then STOP; no FRAME and no memo.
//   list      := EMPTY_LIST                          (no items)
//              | EMPTY_LIST value APPEND              (one item)
//              | EMPTY_LIST (MARK value{1..1000} APPENDS)+
//   mapping   := EMPTY_DICT | EMPTY_DICT text value SETITEM
//              | EMPTY_DICT (MARK (text value){1..1000} SETITEMS)+
//   text      := SHORT_BINUNICODE (< 256 bytes) | BINUNICODE (< 4 GiB) | BINUNICODE8
//   whole     := BININT1 (0..255) | BININT2 (256..65535) | BININT (32-bit) | LONG1 (shortest)
//   decimal   := BINFLOAT;   null := NONE;   true/false := NEWTRUE / NEWFALSE

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

// Deepest nesting of lists and mappings that is read and written (a list of texts is 1 deep),
// so that nothing recursive that later walks a loaded value can run out of stack.
inline constexpr std::size_t pickle_max_depth = 1000;

// Reads one pickled object, which must be a list. Throws UnreadableError for anything outside
// the subset, a truncated or hostile stream; never crashes, hangs or allocates beyond bounds.
// The message is a short reason such as "truncated at byte 17".
Json pickle_load(std::string_view bytes);

// Writes `list` as a protocol 4 stream (PROTO 4 ... STOP), appended to `out`. Throws Error,
// leaving `out` as it was, when `list` is no list or holds something the reader would not give
// back: a binary or discarded value, a text that is not UTF-8 (encoded surrogates pass),
// nesting deeper than `pickle_max_depth`.
void pickle_dump(const Json& list, std::string& out);

// Where a stream goes piece by piece: bytes, and ranges of the stream that a list was read
// from in place (lib/pickled_list), which hold exactly the bytes to be written there.
class PickleSink {
public:
    virtual ~PickleSink() = default;
    virtual void write(std::string_view bytes) = 0;
    // The bytes [offset, offset + size) of that stream.
    virtual void copy(std::size_t offset, std::size_t size) = 0;
};

// Writes the same stream as above, handed to `sink` in pieces of about `pickle_piece_size`
// bytes (a longer text goes alone, as it stands), so that a big history reaches a file without
// a copy of the whole stream in memory. Everything is checked first: when this throws Error,
// `sink` has not been called. What `sink` throws passes through.
inline constexpr std::size_t pickle_piece_size = std::size_t{1} << 18;
void pickle_dump(const Json& list, const std::function<void(std::string_view)>& sink);

}  // namespace tarvok
