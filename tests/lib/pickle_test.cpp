/*
 * Checks the pickle reader and writer against a Python interpreter run as the reference, and the
 * reader's refusals against streams built by hand. Streams travel to and from Python as lines of
 * hexadecimal digits, and values are compared as dumped JSON text, which keeps member order and
 * tells 1 from 1.0. Hand-built streams meant to be readable put their value in a list, because
 * pickle_load refuses anything else at the top. Several reading tests also pass their streams to
 * expect_in_place_reading_agrees, so a change to what pickle_load accepts has to keep that check
 * in step.
 */
#include "lib/pickle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error.h"
#include "pickled_list_agreement.h"
#include "support/test_support.h"
#include "text_corpus.h"

namespace tarvok {
namespace {

using tarvok::testing::expect_in_place_reading_agrees;
using tarvok::testing::from_hex;
using tarvok::testing::run_python;
using tarvok::testing::to_hex;
using ::testing::HasSubstr;

// SHORT_BINUNICODE of `text`.
std::string short_text(std::string_view text) {
    // The opcode has a single length byte, so the text must be shorter than 256 bytes. The cast
    // below would keep only the low byte of a longer length, and the rest of the text would be
    // read as opcodes.
    std::string op(1, '\x8c');
    op += static_cast<char>(text.size());
    op += text;
    return op;
}

// getline drops the line feeds and gives no extra empty line after the last one, so the number of
// lines is the number of print calls in the script.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Our reading of `bytes` as JSON text, or "unreadable: <reason>".
std::string load_as_text(std::string_view bytes) {
    // Turning the refusal into text lets a comparison show its reason beside the expected value.
    // Other exceptions are not caught and fail the test.
    try {
        return pickle_load(bytes).dump();
    } catch (const UnreadableError& e) {
        return std::string("unreadable: ") + e.what();
    }
}

// A history-like value with everything the reader must handle: texts shared through the memo
// (the keys, the roles, a mapping and a list each referenced twice), non-ASCII texts, texts
// past 255 and 65535 bytes, whole numbers of every encoded size, decimal numbers, null, true,
// false, nesting, null content and members the program never writes, and groups of 1000.
constexpr const char* reference_value_script = R"(
import json, pickle, pickletools, sys
call = {"name": "serverexec", "arguments": "{\"command\": \"df -h\"}"}
tags = ["disk", "backup"]
numbers = [0, 1, 255, 256, 65535, 65536, -1, -128, -129, -32768, -65536, 2**31 - 1, -2**31,
           2**31, -2**31 - 1, 2**32, 2**40, -2**40, 2**56, 2**63 - 1, -2**63, 2**63, 2**64 - 1]
floats = [0.0, -0.0, 1.0, 1.5, -2.25, 0.1, 1e300, 5e-324]
value = [
    {"role": "topic", "content": "backup check"},
    {"role": "user", "content": "Grüße, мир, 世界 🙂"},
    {"role": "assistant", "content": "", "function_call": call},
    {"role": "function", "name": "serverexec", "content": "é" * 200},
    {"role": "assistant", "content": None, "extra": {"nested": [[], {}, [1, [2, [3]]]],
                                                    "flags": [True, False, None]}},
    {"role": "user", "content": "ü" * 40000},
    call, call, tags, tags, numbers, floats,
    {"k%d" % i: i for i in range(1000)}, list(range(1001)),
]
for protocol in (2, 3, 4):
    data = pickle.dumps(value, protocol=protocol)
    names = [op.name for op, arg, pos in pickletools.genops(data)]
    print(protocol, data.hex(), names.count("BINGET") + names.count("LONG_BINGET"),
          names.count("FRAME"))
print(json.dumps(value))
)";

TEST(PickleLoad, ReadsReferenceStreamsOfProtocols2To4) {
    auto lines = lines_of(run_python(reference_value_script));
    // One line for each of the three protocols, then the value itself as JSON.
    ASSERT_EQ(lines.size(), 4u);
    // Parsing and dumping again removes the differences in blanks and escapes between Python's
    // JSON text and ours.
    std::string expected = Json::parse(lines[3]).dump();
    for (int i = 0; i < 3; ++i) {
        std::istringstream fields(lines[static_cast<std::size_t>(i)]);
        int protocol = 0, references = 0, frames = 0;
        std::string hex;
        fields >> protocol >> hex >> references >> frames;
        SCOPED_TRACE("protocol " + std::to_string(protocol));
        EXPECT_GT(references, 10);  // the stream really shares through the memo
        if (protocol == 4) {
            // The value holds a text of 80000 bytes, more than the 64 KiB at which the protocol 4
            // writer closes a frame, so the stream must have several. With a single frame the step
            // from one to the next would go untested.
            EXPECT_GE(frames, 2);
        }
        // Dumped text shows types (1 vs 1.0) and member order.
        EXPECT_EQ(load_as_text(from_hex(hex)), expected);
        expect_in_place_reading_agrees(from_hex(hex));
    }
}

TEST(PickleLoad, KeepsEncodedSurrogatesAsTheyAre) {
    auto hex =
        run_python("import pickle; print(pickle.dumps(['a\\ud800b', {'\\udfff': 1}], 4).hex())");
    Json value = pickle_load(from_hex(lines_of(hex).at(0)));
    // U+D800 is encoded as ED A0 80. The literal is in two parts because b is a hexadecimal digit:
    // written together, \x80b would be read as one escape.
    EXPECT_EQ(value[0].get<std::string>(),
              "a\xED\xA0\x80"
              "b");
    EXPECT_EQ(value[1].begin().key(), "\xED\xBF\xBF");
}

// Every text of one or two bytes, and three- and four-byte texts around every lead byte, is
// readable exactly when the reference decodes it (UTF-8 with encoded surrogates).
TEST(PickleLoad, ChecksTextsAsTheReferenceDecodesThem) {
    std::vector<std::string> texts;
    for (int a = 0; a < 256; ++a) {
        texts.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            std::string two{static_cast<char>(a), static_cast<char>(b)};
            texts.push_back(two);
            // Three-byte texts are made only for bytes that could start a sequence, and four-byte
            // ones from F0 up, which keeps the table at 180480 texts instead of millions.
            if (a < 0xC0) continue;
            // 80 and BF are the ends of the range of continuation bytes, 41 is plain ASCII and C0
            // is the first value past the range.
            for (int c : {0x41, 0x80, 0xBF, 0xC0}) {
                texts.push_back(two + static_cast<char>(c));
                if (a >= 0xF0)
                    for (int d : {0x41, 0x80, 0xBF})
                        texts.push_back(two + static_cast<char>(c) + static_cast<char>(d));
            }
        }
    }
    std::string input;
    for (const std::string& text : texts) input += to_hex(text) + "\n";
    // Python decodes all the texts in one run and writes one digit for each, with nothing between
    // them, so digit i belongs to text i.
    std::string verdicts = run_python(R"(
import sys
def decodes(data):
    try:
        data.decode("utf-8", "surrogatepass")
        return "1"
    except UnicodeDecodeError:
        return "0"
sys.stdout.write("".join(decodes(bytes.fromhex(line.strip())) for line in sys.stdin))
)",
                                      input);
    // Must stop the test if it fails: the loop below reads verdicts by the index of the text.
    ASSERT_EQ(verdicts.size(), texts.size());
    int accepted = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The smallest stream around a text: PROTO 4, an empty list, the text, APPEND, STOP.
        std::string stream = from_hex("80 04 5d") + short_text(texts[i]) + from_hex("61 2e");
        bool readable = true;
        try {
            pickle_load(stream);
        } catch (const UnreadableError&) {
            readable = false;
        }
        expect_in_place_reading_agrees(stream);
        EXPECT_EQ(readable, verdicts[i] == '1') << "text " << to_hex(texts[i]);
        accepted += readable;
    }
    // The texts of one and two bytes alone give 128 + 128 * 128 + 30 * 64 = 18432 readable ones,
    // so the bound also needs some of the longer sequences to be accepted.
    EXPECT_GT(accepted, 20000);  // the table holds both kinds
}

// The reference interpreter runs out of memory on this one: it sizes its memo by the index.
TEST(PickleLoad, KeepsAFarMemoIndexCheap) {
    // Stores null at index 4294967295 with LONG_BINPUT and fetches it with LONG_BINGET. A memo
    // kept as a plain array would need 2^32 places for these 17 bytes.
    EXPECT_EQ(load_as_text(from_hex("80 04 5d 28 4e 72 ff ff ff ff 6a ff ff ff ff 65 2e")),
              "[null,null]");
}

// Streams the reference writer never makes but reads, as it reads them.
TEST(PickleLoad, ReadsUnusualStreamsAsTheReferenceDoes) {
    std::string big_mapping = from_hex("80 04 5d 7d 28");  // a mapping past the indexed size
    // The keys run from 0 to 34 and then 0 to 4 again, so five of them repeat once the mapping is
    // large: key "0" first gets 0 and ends with 35, still in first place. The value is a single
    // BININT1 byte.
    for (int i = 0; i < 40; ++i) {
        big_mapping += short_text(std::to_string(i % 35));
        big_mapping += from_hex("4b") + static_cast<char>(i);
    }
    big_mapping += from_hex("75 61 2e");

    // Some results worked out. MEMOIZE counts the entries already there: after BINPUT 5 there is
    // one, so "y" goes to index 1 and the list is x, y, y, x. The three LONG1 numbers are 5 with
    // eleven zero bytes of padding, -2 extended with ff bytes, and a length of zero, which means
    // 0. In the replaced container case the key ends as null, yet index 0 still gives the list
    // [7].
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"repeated key keeps its place, takes the last value",
         from_hex("80 04 5d 7d 28") + short_text("a") + from_hex("4b 01") + short_text("b") +
             from_hex("4b 02") + short_text("a") + from_hex("4b 03 75 61 2e")},
        {"repeated key in a big mapping", big_mapping},
        {"MEMOIZE after BINPUT takes the next free index",
         from_hex("80 02 5d 28") + short_text("x") + from_hex("71 05") + short_text("y") +
             from_hex("94 68 01 68 05 65 2e")},
        {"LONG1 longer than it needs to be",
         from_hex("80 04 5d 28 8a 0c 05 00 00 00 00 00 00 00 00 00 00 00"
                  "8a 0a fe ff ff ff ff ff ff ff ff ff 8a 00 65 2e")},
        {"bytes after STOP are ignored", from_hex("80 04 5d 2e 00 ff 52")},
        {"a second PROTO and an empty FRAME",
         from_hex("80 04 95 00 00 00 00 00 00 00 00 80 03 5d 4e 61 2e")},
        {"a scalar in the memo", from_hex("80 04 5d 28 4d 39 30 94 68 00 65 2e")},
        {"a container replaced by a repeated key stays referable",
         from_hex("80 04 5d 28 7d 28") + short_text("a") + from_hex("5d 94 4b 07 61") +
             short_text("a") + from_hex("4e 75 68 00 65 2e")},
        {"a finished mapping referenced while it is still on the stack",
         from_hex("80 04 5d 28 7d 94") + short_text("k") + from_hex("4e 73 68 00 65 2e")},
    };
    std::string input;
    for (const auto& [name, bytes] : cases) input += to_hex(bytes) + "\n";
    // The expected values come from the reference at run time and not from the table, one line of
    // JSON for each stream, in the same order.
    auto expected = lines_of(run_python(
        "import json, pickle, sys\n"
        "for line in sys.stdin: print(json.dumps(pickle.loads(bytes.fromhex(line.strip()))))",
        input));
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(load_as_text(cases[i].second), Json::parse(expected[i]).dump()) << cases[i].first;
        expect_in_place_reading_agrees(cases[i].second);
    }
}

// A stream of nested lists `depth` deep.
std::string nested_lists(std::size_t depth) {
    // A run of EMPTY_LIST followed by one APPEND fewer, each putting the top list into the one
    // below it: depth 3 gives ]]]aa, which is [[[]]]. The depth must be at least 1, or depth - 1
    // wraps around.
    std::string stream = from_hex("80 04") + std::string(depth, '\x5d') +
                         std::string(depth - 1, '\x61') + from_hex("2e");
    return stream;
}

TEST(PickleLoad, EveryTruncationIsUnreadable) {
    auto lines = lines_of(run_python(R"(
import pickle
value = [{"role": "topic", "content": "t"}, {"role": "user", "content": "Grüße " * 60},
         {"role": "assistant", "content": None, "function_call": {"name": "n", "arguments": "{}"}},
         [1, -1, 300, 70000, -2**40, 2**63, 1.5, True, False, None, [], {}]]
for protocol in (2, 4):
    print(pickle.dumps(value, protocol=protocol).hex())
big = [{"role": "user", "content": str(i) * 500} for i in range(150)] + ["x" * 70000, "y"]
data = pickle.dumps(big, protocol=4)
print(data.hex())
)"));
    ASSERT_EQ(lines.size(), 3u);
    std::string ours;
    // Our own writer's output is cut as well, since its stream may be laid out in another way than
    // the two from the reference.
    pickle_dump(pickle_load(from_hex(lines[0])), ours);
    // These streams are short enough to try every length, from nothing at all to one byte less
    // than the whole.
    for (const std::string& stream : {from_hex(lines[0]), from_hex(lines[1]), ours}) {
        // The whole stream has to be readable first, otherwise the refusals below would prove
        // nothing about the cut.
        ASSERT_NO_THROW(pickle_load(stream));
        expect_in_place_reading_agrees(stream);
        for (std::size_t length = 0; length < stream.size(); ++length) {
            EXPECT_THROW(pickle_load(std::string_view(stream).substr(0, length)), UnreadableError)
                << "length " << length;
            expect_in_place_reading_agrees(std::string_view(stream).substr(0, length));
        }
    }
    // A long stream with many frames: a spread of lengths, and every length near each frame.
    std::string framed = from_hex(lines[2]);
    ASSERT_NO_THROW(pickle_load(framed));
    for (std::size_t length = 0; length < framed.size(); ++length) {
        bool near_frame = false;
        // The FRAME opcode and its eight-byte size take 9 bytes, so looking back over 12 covers
        // each cut inside a frame header and a few just after it. The byte 95 may also occur in
        // other places; that only adds more lengths to try. The test on back keeps the index from
        // going below zero.
        for (std::size_t back = 0; back < 12 && back <= length; ++back)
            near_frame = near_frame || framed[length - back] == '\x95';
        // Each attempt reads the stream up to the cut, so trying all of the roughly 240000 lengths
        // would cost time that grows with the square of the size.
        if (near_frame || length % 1009 == 0) {
            EXPECT_THROW(pickle_load(std::string_view(framed).substr(0, length)), UnreadableError)
                << "length " << length;
            expect_in_place_reading_agrees(std::string_view(framed).substr(0, length));
        }
    }
}

// Lists that each refer twice to the one before, starting from a text of 1000 bytes at memo index
// 0. Level n stands for 2^n texts, so level 40 would unfold to about 10^15 bytes, while the stream
// itself has fewer than 1600.
std::string billion_laughs() {
    std::string stream = from_hex("80 04 58 e8 03 00 00") + std::string(1000, 'x') + from_hex("94");
    for (std::uint32_t level = 1; level <= 40; ++level) {
        stream += from_hex("5d 28");
        for (int twice = 0; twice < 2; ++twice) {
            stream += '\x6a';
            // The index of the level before, as the four little-endian bytes LONG_BINGET takes.
            // Each level ends with MEMOIZE, so level n is found at index n.
            for (int i = 0; i < 4; ++i) stream += static_cast<char>((level - 1) >> (8 * i));
        }
        stream += from_hex("65 94");
    }
    return stream + from_hex("2e");
}

std::string long_text_referenced_often() {
    std::string stream = from_hex("80 04 5d 58 00 00 10 00") + std::string(1 << 20, 'x') +
                         from_hex("94 28");  // a 1 MiB text, then MARK
    // Each two-byte BINGET asks for the 1 MiB text once more, so 200 bytes of stream stand for 100
    // MiB. No nesting is involved, which makes the size of the copies the thing to limit here, not
    // their number or depth.
    for (int i = 0; i < 100; ++i) stream += from_hex("68 00");
    return stream + from_hex("65 2e");
}

std::string nesting_deepened_through_a_copy() {
    // Builds a list exactly 1000 deep, which is allowed, stores it in the memo and puts a
    // reference to it into a new list. The result is 1001 deep although only one list is open at
    // the time, so the depth of what the memo gives back has to count.
    std::string stream = from_hex("80 04") + std::string(1000, '\x5d') + std::string(999, '\x61') +
                         from_hex("94 5d 68 00 61 2e");
    return stream;
}

std::string long_whole_number() {
    // LONG1 with 100 bytes, 99 zeros and then 01 at the most significant end, which makes 2^792.
    // Looking only at the low 64 bits would give 0.
    std::string stream = from_hex("80 04 5d 8a 64") + std::string(99, '\0') + from_hex("01 61 2e");
    return stream;
}

TEST(PickleLoad, RefusesHostileAndForeignStreams) {
    struct Case {
        const char* name;
        std::string bytes;
        // Matched as a substring. Where it names a byte, that is where the refused opcode starts:
        // after 80 04 5d the next opcode is at byte 3.
        const char* reason;  // part of the message
    };
    // Some of the numbers: a length of 2^64 - 1 added to the current position would wrap around to
    // a small number and look as if it fitted. The frame of size 2 covers bytes 11 and 12, but the
    // text opcode at 12 needs bytes up to 14. In the last bytes of the whole numbers, 01 after
    // eight zeros makes 2^64, and 7f ff makes -2^63 - 1, each one step outside 64 bits. Lists and
    // mappings that change after a reference are refused because Python would show the change in
    // both places, while a Json tree holds separate values.
    const std::vector<Case> cases = {
        {"nothing", "", "empty"},
        {"protocol 0 text pickle", "(lp0\n.", "not a pickle of protocol 2 to 4"},
        {"protocol 1 pickle", from_hex("5d 71 00 2e"), "not a pickle of protocol 2 to 4"},
        {"another format", "not a pickle", "not a pickle of protocol 2 to 4"},
        {"protocol 5", from_hex("80 05 5d 2e"), "unsupported protocol 5 at byte 0"},
        {"PROTO 1", from_hex("80 01 5d 2e"), "unsupported protocol 1 at byte 0"},
        {"REDUCE", from_hex("80 04 5d 52 2e"), "unsupported opcode 0x52 at byte 3"},
        {"GLOBAL", from_hex("80 04 63 6f 73 0a 73 79 73 74 65 6d 0a 2e"),
         "unsupported opcode 0x63 at byte 2"},
        {"a tuple", from_hex("80 04 29 2e"), "unsupported opcode 0x29"},
        {"bytes", from_hex("80 04 5d 43 01 61 61 2e"), "unsupported opcode 0x43"},
        {"no STOP", from_hex("80 04 5d"), "truncated at byte 3"},
        {"a mapping at the top", from_hex("80 04 7d 2e"),
         "the pickled object is a mapping, not a list at byte 3"},
        {"a text at the top", from_hex("80 04 8c 01 61 2e"), "a text, not a list"},
        {"null at the top", from_hex("80 04 4e 2e"), "null, not a list"},
        {"nothing at STOP", from_hex("80 04 2e"), "nothing to return at STOP"},
        {"items left at STOP", from_hex("80 04 5d 4e 2e"), "2 items left at STOP"},
        {"MARK open at STOP", from_hex("80 04 5d 28 2e"), "MARK left open at STOP"},
        {"APPENDS without MARK", from_hex("80 04 5d 4e 65 2e"), "no MARK for opcode 0x65"},
        {"SETITEMS without MARK", from_hex("80 04 5d 7d 8c 01 61 4e 75 61 2e"),
         "no MARK for opcode 0x75"},
        {"APPEND to a mapping", from_hex("80 04 7d 4e 61 2e"), "on a mapping, not a list"},
        {"APPENDS to a text", from_hex("80 04 8c 01 61 28 4e 65 2e"), "on a text, not a list"},
        {"SETITEM on a list", from_hex("80 04 5d 8c 01 61 4e 73 2e"), "on a list, not a mapping"},
        {"APPEND with nothing below", from_hex("80 04 4e 61 2e"), "stack underflow at byte 3"},
        {"APPEND to a list below the MARK", from_hex("80 04 5d 28 4e 61 2e"), "stack underflow"},
        {"APPENDS with nothing below the MARK", from_hex("80 04 28 4e 65 2e"), "stack underflow"},
        {"SETITEM short of a key", from_hex("80 04 7d 4e 73 2e"), "stack underflow"},
        {"odd number of items for SETITEMS", from_hex("80 04 5d 7d 28 8c 01 61 4e 8c 01 62 75 2e"),
         "odd number of items for SETITEMS"},
        {"whole number as key", from_hex("80 04 5d 7d 4b 01 4e 73 61 2e"),
         "mapping key is a number, not a text"},
        {"list as key", from_hex("80 04 5d 7d 5d 4e 73 61 2e"), "mapping key is a list"},
        {"BINPUT on an empty stack", from_hex("80 04 71 00 5d 2e"), "stack underflow"},
        {"undefined memo reference", from_hex("80 04 5d 68 05 61 2e"),
         "memo reference 5 undefined at byte 3"},
        {"far undefined memo reference", from_hex("80 04 5d 6a ff ff ff ff 61 2e"),
         "memo reference 4294967295 undefined"},
        {"a list holding itself (reference writer)",
         from_hex("80 04 95 06 00 00 00 00 00 00 00 5d 94 68 00 61 2e"),
         "list changed after a reference to it"},
        {"a mapping holding itself (reference writer)",
         from_hex("80 04 95 0d 00 00 00 00 00 00 00 5d 94 7d 94 8c 01 6b 94 68 01 73 61 2e"),
         "mapping changed after a reference to it"},
        {"a shared list changed after it was referenced",
         from_hex("80 04 5d 94 5d 94 61 68 01 4e 61 61 2e"), "list changed after a reference"},
        {"billion laughs", billion_laughs(), "memo references copy too much"},
        {"a long text referenced again and again", long_text_referenced_often(),
         "memo references copy too much"},
        {"SHORT_BINUNICODE past the end", from_hex("80 04 5d 8c c8 61 62 63"),
         "truncated at byte 3"},
        {"BINUNICODE of 4 GiB", from_hex("80 04 5d 58 ff ff ff ff 61 61 2e"),
         "truncated at byte 3"},
        {"BINUNICODE8 of 2^63 bytes", from_hex("80 04 5d 8d 00 00 00 00 00 00 00 80 61 61 2e"),
         "truncated at byte 3"},
        {"BINUNICODE8 of 2^64-1 bytes", from_hex("80 04 5d 8d ff ff ff ff ff ff ff ff 61 61 2e"),
         "truncated at byte 3"},
        {"LONG1 past the end", from_hex("80 04 5d 8a ff 01 02"), "truncated at byte 3"},
        {"FRAME past the end", from_hex("80 04 95 ff 00 00 00 00 00 00 00 5d 2e"),
         "truncated at byte 2"},
        {"FRAME of 2^64-1 bytes", from_hex("80 04 95 ff ff ff ff ff ff ff ff 5d 2e"),
         "truncated at byte 2"},
        {"FRAME shorter than its opcodes",
         from_hex("80 04 95 02 00 00 00 00 00 00 00 5d 8c 01 61 61 2e"),
         "opcode runs past the end of its frame at byte 12"},
        {"FRAME inside a frame",
         from_hex("80 04 95 0b 00 00 00 00 00 00 00 5d 95 01 00 00 00 00 00 00 00 4e 61 2e"),
         "frame starts before the previous one ends at byte 12"},
        {"2^64", from_hex("80 04 5d 8a 09 00 00 00 00 00 00 00 00 01 61 2e"),
         "whole number beyond 64 bits at byte 3"},
        {"-2^63 - 1", from_hex("80 04 5d 8a 09 ff ff ff ff ff ff ff 7f ff 61 2e"),
         "whole number beyond 64 bits"},
        {"a 100-byte whole number", long_whole_number(), "whole number beyond 64 bits"},
        {"lone continuation byte", from_hex("80 04 5d 8c 01 80 61 2e"),
         "text is not UTF-8 at byte 3"},
        {"overlong 2-byte form", from_hex("80 04 5d 8c 02 c0 80 61 2e"), "text is not UTF-8"},
        {"overlong 3-byte form", from_hex("80 04 5d 8c 03 e0 80 80 61 2e"), "text is not UTF-8"},
        {"overlong 4-byte form", from_hex("80 04 5d 8c 04 f0 80 80 80 61 2e"), "text is not UTF-8"},
        {"beyond U+10FFFF", from_hex("80 04 5d 8c 04 f4 90 80 80 61 2e"), "text is not UTF-8"},
        {"byte F5", from_hex("80 04 5d 8c 04 f5 80 80 80 61 2e"), "text is not UTF-8"},
        {"sequence cut by the end of the text", from_hex("80 04 5d 8c 03 61 e2 82 61 2e"),
         "text is not UTF-8"},
        {"sequence cut by ASCII", from_hex("80 04 5d 8c 0a 61 62 63 64 65 66 e2 41 82 61 61 2e"),
         "text is not UTF-8"},
        {"invalid key", from_hex("80 04 5d 7d 8c 01 ff 4e 73 61 2e"), "text is not UTF-8"},
        {"nesting 1001 deep", nested_lists(1001), "nesting deeper than 1000 levels"},
        {"nesting deepened through a memo copy", nesting_deepened_through_a_copy(),
         "nesting deeper than 1000 levels"},
    };
    for (const Case& c : cases) {
        expect_in_place_reading_agrees(c.bytes);
        try {
            pickle_load(c.bytes);
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test at the first one.
            ADD_FAILURE() << c.name << ": read";
        } catch (const UnreadableError& e) {
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.reason)) << c.name << ": " << e.what();
        }
    }
}

TEST(PickleLoad, ReadsNestingUpToTheLimit) {
    expect_in_place_reading_agrees(nested_lists(pickle_max_depth));
    Json value = pickle_load(nested_lists(pickle_max_depth));
    std::size_t depth = 0;
    // Goes down through the first item of each list and counts the lists. The innermost one is
    // empty: it is counted too, then ends the walk.
    for (const Json* level = &value; level->is_array();
         level = level->empty() ? nullptr : &(*level)[0]) {
        ++depth;
        if (level->empty()) break;
    }
    EXPECT_EQ(depth, pickle_max_depth);
}

// A mapping with a great many keys is read in about linear time (a search per key would make
// this test run for minutes), with a repeated key in its first place.
TEST(PickleLoad, ReadsAHugeMappingWithoutSearchingPerKey) {
    constexpr int count = 1000000;
    std::string stream = from_hex("80 04 5d 7d");
    // A thousand groups of MARK, 1000 pairs and SETITEMS, all filling the same mapping, so the
    // search for repeated keys has to work across groups.
    for (int from = 0; from < count; from += 1000) {
        stream += '\x28';
        for (int i = from; i < from + 1000; ++i) {
            stream += short_text(std::to_string(i));
            stream += from_hex("4a");
            // BININT takes its value as four little-endian bytes.
            for (int b = 0; b < 4; ++b) stream += static_cast<char>(i >> (8 * b));
        }
        stream += '\x75';
    }
    stream += short_text("5") + from_hex("4e 73 61 2e");  // "5" again, now null
    Json value = pickle_load(stream);
    const Json& mapping = value.at(0);
    // The repeated "5" must not add a member: it changes the value at its first place, which is
    // looked at below.
    ASSERT_EQ(mapping.size(), static_cast<std::size_t>(count));
    auto member = mapping.begin();
    EXPECT_EQ(member.key(), "0");
    std::advance(member, 5);
    EXPECT_EQ(member.key(), "5");
    EXPECT_TRUE(member.value().is_null());
    EXPECT_EQ((--mapping.end()).key(), std::to_string(count - 1));
    EXPECT_EQ((--mapping.end()).value(), count - 1);
}

// Values whose types are made explicit: what JSON text would parse as unsigned is built signed
// here and the other way round.
Json writer_sample() {
    // The loop variables are signed in the first list and unsigned in the second, and Json keeps
    // that difference. The same whole number has to be written alike from either kind. The values
    // stand on both sides of the limits where a wider encoding becomes necessary, such as 255 and
    // 256.
    Json numbers = Json::array();
    for (std::int64_t n : {std::int64_t{0},
                           std::int64_t{1},
                           std::int64_t{255},
                           std::int64_t{256},
                           std::int64_t{65535},
                           std::int64_t{65536},
                           std::int64_t{-1},
                           std::int64_t{-128},
                           std::int64_t{-129},
                           std::int64_t{-32768},
                           std::int64_t{-32769},
                           std::int64_t{2147483647},
                           std::int64_t{-2147483647 - 1},
                           std::int64_t{2147483648},
                           std::int64_t{-2147483649},
                           std::int64_t{1} << 32,
                           std::int64_t{1} << 40,
                           -(std::int64_t{1} << 40),
                           -(std::int64_t{1} << 39),
                           std::int64_t{1} << 55,
                           INT64_MAX,
                           INT64_MIN})
        numbers.push_back(n);
    for (std::uint64_t n :
         {std::uint64_t{7}, std::uint64_t{70000}, std::uint64_t{1} << 63, UINT64_MAX})
        numbers.push_back(n);
    Json floats = Json::array({0.0, -0.0, 1.0, 1.5, -2.25, 0.1, 1e300, 5e-324});

    Json texts =
        Json::array({"", "Grüße, мир, 世界 🙂", std::string(255, 'a'),
                     std::string(256, 'b'), std::string(65535, 'c'), std::string(65536, 'd')});
    // The repeated part is 2 + 4 + 1 = 7 bytes long. That does not divide a power of two, so block
    // borders in the text meet its characters at changing places.
    std::string long_text;
    while (long_text.size() < 100000) long_text += "é🙂x";
    texts.push_back(long_text);

    // Items are written in groups of 1000, so these sizes give a single item, exactly one group,
    // one item more, and 2500 = 1000 + 1000 + 500.
    Json batches = Json::array();
    for (std::size_t size :
         {std::size_t{1}, std::size_t{1000}, std::size_t{1001}, std::size_t{2500}}) {
        Json list = Json::array();
        for (std::size_t i = 0; i < size; ++i) list.push_back(static_cast<std::int64_t>(i));
        batches.push_back(list);
    }
    for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{1001}}) {
        Json::object_t members;  // keys in falling order: the order must be kept, not sorted
        for (std::size_t i = size; i-- > 0;) {
            std::string key = std::to_string(size);  // keys unique across the sample
            key += ':';
            key += std::to_string(i);
            // Appends straight to the vector under the ordered mapping and so passes by its search
            // for an equal key on each insertion. That is allowed only because the keys, such as
            // "1000:5", are known to differ.
            members.Json::object_t::Container::emplace_back(key, static_cast<std::int64_t>(i));
        }
        batches.push_back(Json(std::move(members)));
    }

    Json nested = Json::array();
    // Each round wraps the value in a mapping and a list, so 50 rounds around the first empty list
    // give 101 levels in which both kinds alternate. The round's number in the keys keeps them
    // from repeating.
    for (int i = 0; i < 50; ++i) {
        Json level = Json::object();
        level["level " + std::to_string(i)] = i;
        level["inner " + std::to_string(i)] = nested;
        nested = Json::array({level});
    }

    // The three records must stay at the front: the comparison of opcodes below removes them by
    // position, because their keys repeat.
    return Json::array({
        {{"role", "topic"}, {"content", "backup check"}},
        {{"role", "user"}, {"content", nullptr}, {"zeta", true}, {"alpha", false}},
        {{"role", "assistant"},
         {"content", ""},
         {"function_call", {{"name", "serverexec"}, {"arguments", "{\"command\": \"df\"}"}}}},
        numbers,
        floats,
        texts,
        batches,
        nested,
        Json::array(),
        Json::object(),
        nullptr,
    });
}

// Python's own == would let too much pass: 1 equals 1.0 and True, mappings are equal in any order,
// and 0.0 equals -0.0. The script therefore compares types, key order and the sign of floats
// itself, and prints either "same" or the path of the first difference.
constexpr const char* strict_compare_script = R"(
import json, math, pickle, sys
got = pickle.loads(bytes.fromhex(sys.stdin.readline().strip()))
want = json.loads(sys.stdin.readline())
def diff(a, b, path):
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, dict):
        if list(a) != list(b):
            return f"{path}: keys {list(a)[:5]} vs {list(b)[:5]}"
        return next((d for k in a if (d := diff(a[k], b[k], path + "." + k))), "")
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: {len(a)} vs {len(b)} items"
        return next((d for i, (x, y) in enumerate(zip(a, b)) if (d := diff(x, y, f"{path}[{i}]"))), "")
    if isinstance(a, float) and math.copysign(1, a) != math.copysign(1, b):
        return f"{path}: {a!r} vs {b!r}"
    return "" if a == b else f"{path}: {a!r:.60} vs {b!r:.60}"
print(diff(got, want, "") or "same")
)";

TEST(PickleDump, WritesWhatTheReferenceReadsBackEqual) {
    Json value = writer_sample();
    std::string bytes;
    pickle_dump(value, bytes);
    // Dumped without indentation, the JSON is a single line, since line feeds inside texts are
    // escaped. The script relies on this when it takes the stream and the value with one readline
    // each.
    EXPECT_EQ(run_python(strict_compare_script, to_hex(bytes) + "\n" + value.dump() + "\n"),
              "same\n");
    EXPECT_EQ(pickle_load(bytes).dump(), value.dump());
    expect_in_place_reading_agrees(bytes);
}

TEST(PickleDump, ChoosesTheSameOpcodesAsTheReference) {
    // Without repeated texts (the reference would refer back to them, so the records go) and
    // minus its FRAME and MEMOIZE, the reference writes the same opcodes with the same
    // arguments and sizes.
    Json value = writer_sample();
    // Removes the three records at the front of the sample, whose keys and roles repeat.
    value.erase(value.begin(), value.begin() + 3);
    std::string bytes;
    pickle_dump(value, bytes);
    // Compares name, argument and encoded size of each opcode. The size is the distance to the
    // next opcode, and the added entry at the end of the data gives STOP one too. The same filters
    // run over both streams, and on a difference the first unequal pair is printed with its index.
    auto result = run_python(R"(
import json, pickle, pickletools, sys
ours = bytes.fromhex(sys.stdin.readline().strip())
reference = pickle.dumps(json.loads(sys.stdin.readline()), protocol=4)
def ops(data):
    found = list(pickletools.genops(data)) + [(None, None, len(data))]
    named = [(op.name, arg, found[i + 1][2] - pos) for i, (op, arg, pos) in enumerate(found[:-1])
             if op.name not in ("FRAME", "MEMOIZE")]
    # The reference closes a mapping of 1000, 2000, ... members with an empty MARK SETITEMS.
    return [op for i, op in enumerate(named)
            if not (op[0] == "MARK" and named[i + 1][0] == "SETITEMS")
            and not (op[0] == "SETITEMS" and named[i - 1][0] == "MARK")]
a, b = ops(ours), ops(reference)
print("same" if a == b else
      next(f"{x} vs {y} at {i}" for i, (x, y) in enumerate(zip(a + [None], b + [None])) if x != y))
)",
                             to_hex(bytes) + "\n" + value.dump() + "\n");
    EXPECT_EQ(result, "same\n");
}

TEST(PickleDump, WritesEncodedSurrogatesTheReferenceReads) {
    std::string bytes;
    pickle_dump(Json::array({"a\xED\xA0\x80"
                             "b",
                             Json::object({{"\xED\xBF\xBF", 1}})}),
                bytes);
    EXPECT_EQ(run_python("import pickle, sys\n"
                         "print(pickle.loads(bytes.fromhex(sys.stdin.read())) == "
                         "['a\\ud800b', {'\\udfff': 1}])",
                         to_hex(bytes)),
              "True\n");
}

TEST(PickleDump, RefusesWhatCantBeReadBackAndLeavesTheOutputAlone) {
    Json too_deep = Json::array();
    // The empty list is already one level, so this loop, running pickle_max_depth times, ends one
    // level past the limit. The next one runs once less and ends exactly on it.
    for (std::size_t i = 1; i < pickle_max_depth + 1; ++i) too_deep = Json::array({too_deep});
    Json deepest = Json::array();
    for (std::size_t i = 1; i < pickle_max_depth; ++i) deepest = Json::array({deepest});

    const std::vector<std::pair<const char*, Json>> refused = {
        {"a mapping at the top", Json::object({{"role", "user"}})},
        {"a text at the top", "text"},
        {"binary", Json::array({Json::binary({1, 2, 3})})},
        {"discarded", Json::array({Json(Json::value_t::discarded)})},
        {"text that is not UTF-8", Json::array({"ok", "bad \xff"})},
        {"key that is not UTF-8", Json::array({Json::object({{"\xc0\x80", 1}})})},
        {"nesting 1001 deep", too_deep},
    };
    for (const auto& [name, value] : refused) {
        // The output starts with some text so that a partial write would show. In the UTF-8 case a
        // good text comes before the bad one, so a writer that appended while still checking would
        // have left bytes behind.
        std::string out = "kept";
        EXPECT_THROW(pickle_dump(value, out), Error) << name;
        EXPECT_EQ(out, "kept") << name;
    }

    std::string out = "kept";
    pickle_dump(deepest, out);
    EXPECT_EQ(out.substr(0, 4), "kept");
    // Writing adds to what the string already holds, so the stream begins after the 4 bytes of
    // "kept".
    EXPECT_EQ(pickle_load(std::string_view(out).substr(4)), deepest);
}

TEST(PickleDump, InPiecesWritesTheSameStreamWithoutHoldingItWhole) {
    Json value = writer_sample();
    // Three times the piece size, so this text cannot be gathered into an ordinary piece. The 2000
    // records in front of it supply the small writes that are.
    const std::string big(3 * pickle_piece_size, 'b');
    for (int i = 0; i < 2000; ++i)
        value.push_back(Json{{"role", "user"}, {"content", std::to_string(i)}});
    value.push_back(Json{{"role", "function"}, {"content", big}});
    value.push_back("after the big text");
    std::string whole;
    pickle_dump(value, whole);

    std::string joined;
    std::size_t pieces = 0, largest = 0;
    pickle_dump(value, [&](std::string_view piece) {
        ++pieces;
        // The big text is known by its size alone and left out of the maximum; the limit below is
        // for the pieces gathered from small writes.
        if (piece.size() != big.size()) largest = std::max(largest, piece.size());
        joined.append(piece);
    });
    EXPECT_EQ(joined, whole);
    EXPECT_GT(pieces, 3u);
    // A gathered piece may run somewhat past pickle_piece_size, so the limit allows 1024 bytes
    // more.
    EXPECT_LT(largest, pickle_piece_size + 1024) << "only a long text goes alone";

    int calls = 0;
    // The callback may pass its bytes on at once and can't take them back, so a value that has to
    // be refused must be found before the first call.
    EXPECT_THROW(pickle_dump(Json::array({"ok", "bad \xff"}), [&](std::string_view) { ++calls; }),
                 Error);
    EXPECT_EQ(calls, 0) << "nothing is handed over before everything is checked";
    // An exception from the callback reaches the caller with its own type, so a failed write is
    // still seen as a FileError.
    EXPECT_THROW(pickle_dump(value, [](std::string_view) { throw FileError("disk full"); }),
                 FileError);
}

}  // namespace
}  // namespace tarvok
