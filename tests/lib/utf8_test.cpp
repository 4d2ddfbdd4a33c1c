/*
 * Tests the UTF-8 helpers in three ways: against Python's decoder, against literal expectations,
 * and against each other. Python's results come either from a short inline program or from the
 * generated "bytes" corpus, whose inputs also drive the offset and counting tests. The fast
 * validators are held to decode_code_point, which handles one code point at a time and serves as
 * the yardstick. The last test feeds CharacterJoiner the same text under every pair of cuts and
 * expects one result.
 */
#include "lib/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "text_corpus.h"

namespace tarvok {
namespace {

using testing::from_hex;

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // The cast matters where char is signed: \xC3 would otherwise be negative and index before
        // the table. As unsigned it gives 'c' and '3'.
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return hex;
}

// Decodes all of `text` as the program's tolerant reader does, writing each ill-formed
// sequence as U+FFFD.
std::string decode_leniently(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The loop ends only because each call moves pos forward, on ill-formed input too.
        // Surrogates are accepted by default, so ED A0 80 is copied through here while repair_utf8
        // replaces it.
        const char32_t code_point = decode_code_point(text, pos);
        append_utf8(code_point == ill_formed_code_point ? replacement_character : code_point, out);
    }
    return out;
}

TEST(RepairUtf8, IllFormedSequencesMatchTheReferenceReplaceHandler) {
    // Truncated, overlong, surrogates, beyond U+10FFFF, stray continuation bytes, bytes that
    // never occur, and well-formed neighbours.
    const std::vector<std::string> inputs = {
        "",
        "41",
        "c3a9",
        "e282ac",
        "f09f9880",
        "eda080",
        "edbfbf",
        "ed9fbf",
        "eda0bded b880",
        "e282",
        "e2",
        "f09f98",
        "f09f",
        "f0",
        "e28241",
        "f09f9841",
        "c0af",
        "c1bf",
        "e080af",
        "e09f bf",
        "f0808080",
        "f08fbfbf",
        "f4908080",
        "f48fbfbf",
        "f5808080",
        "f8888080 80",
        "fc8480808080",
        "fe",
        "ff",
        "80",
        "bf",
        "8080",
        "41 80 42",
        "c3",
        "c3c3a9",
        "e2e282ac",
        "c2 41",
        "e1 80 41",
        "f1 80 80 41",
        "f4 8f",
        "ed 80",
        "ed a0",
        "ef bf be",
        "ef bf bf",
        "f0 90 80 80",
        "f4 80 80 80 80",
    };
    std::string hex_lines;
    std::vector<std::string> bytes;
    for (std::string input : inputs) {
        std::erase(input, ' ');
        bytes.push_back(from_hex(input));
        hex_lines += input + "\n";
    }
    // The program prints one line per input: the repaired bytes in hexadecimal and a validity
    // flag. [:-1] drops the empty part after the last line feed, while the empty first input keeps
    // its own line and prints as " 1".
    const std::string expected = testing::run_python(
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    data = bytes.fromhex(line)\n"
        "    try:\n"
        "        data.decode('utf-8')\n"
        "        valid = 1\n"
        "    except UnicodeDecodeError:\n"
        "        valid = 0\n"
        "    print(data.decode('utf-8', 'replace').encode('utf-8').hex(), valid)\n",
        hex_lines);
    std::string actual;
    // Written in the same format as the Python output, so one comparison covers the whole list.
    // For e28241 the cut sequence becomes a single U+FFFD and the line reads "efbfbd41 0".
    for (const std::string& input : bytes)
        actual += hex_of(repair_utf8(input)) + " " + (is_valid_utf8(input) ? "1" : "0") + "\n";
    EXPECT_EQ(actual, expected);
}

// The five fields are the input, its repaired form, its form with surrogates let through, the
// number of code points and the validity flag. The first three are hexadecimal.
TEST(Utf8, GeneratedCorpusMatchesTheReferenceDecoder) {
    const auto cases = testing::reference_corpus("bytes");
    // A corpus that came out empty or cut short would otherwise pass with little or nothing
    // compared.
    ASSERT_GT(cases.size(), 1000u);
    for (const auto& fields : cases) {
        ASSERT_EQ(fields.size(), 5u);
        const std::string input = from_hex(fields[0]);
        SCOPED_TRACE(fields[0]);
        EXPECT_EQ(hex_of(repair_utf8(input)), fields[1]);
        EXPECT_EQ(hex_of(decode_leniently(input)), fields[2]);
        EXPECT_EQ(count_code_points(input), std::stoul(fields[3]));
        EXPECT_EQ(is_valid_utf8(input), fields[4] == "1");
    }
}

TEST(Utf8, LongTextsTakeTheAsciiFastPathsCorrectly) {
    // Runs of ASCII longer than a word around sequences that are not ASCII.
    const std::string ascii(37, 'a');
    const std::string text = ascii + "\xC3\xA9" + ascii + "\xFF" + ascii + "\xF0\x9F\x98\x80";
    // The three extra code points are the two-byte character, the stray \xFF, which counts as one,
    // and the four-byte character: 111 + 3 = 114.
    EXPECT_EQ(count_code_points(text), 3 * 37 + 3u);
    EXPECT_FALSE(is_valid_utf8(text));
    EXPECT_EQ(repair_utf8(text),
              ascii + "\xC3\xA9" + ascii + "\xEF\xBF\xBD" + ascii + "\xF0\x9F\x98\x80");
    EXPECT_EQ(ascii_prefix_length(text), 37u);
    EXPECT_EQ(ascii_prefix_length(ascii), 37u);
}

// Whether `text` is well-formed as decode_code_point judges it, one code point at a time.
bool decodes_whole(std::string_view text, Surrogates surrogates) {
    // The loop header has no step because decode_code_point advances pos. An empty text counts as
    // well-formed.
    for (std::size_t pos = 0; pos < text.size();)
        if (decode_code_point(text, pos, surrogates) == ill_formed_code_point) return false;
    return true;
}

// The two validators may differ only over surrogates: ED A0 80 has to fail the first and pass the
// second.
void expect_judged_as_decoded(const std::string& text) {
    SCOPED_TRACE(hex_of(text));
    EXPECT_EQ(is_valid_utf8(text), decodes_whole(text, Surrogates::refused));
    EXPECT_EQ(is_valid_utf8_with_surrogates(text), decodes_whole(text, Surrogates::accepted));
}

// Long texts are checked 32 bytes at a time where the processor can: every kind of sequence,
// whole or broken, at every place in a block, across the border of two blocks and at the end.
TEST(Utf8, LongTextsAreJudgedAsTheDecoderJudgesThemWhereverASequenceLies) {
    // The last entry is written as two literals because a hexadecimal escape takes in every hex
    // digit after it, so the letter a would become part of \xE6.
    const std::vector<std::string> sequences = {
        "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF",
        "\xED\xA0\x80", "\xED\xBF\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xE0\xA0\x80",
        "\xF0\x90\x80\x80", "\xC2\x80", "\xDF\xBF",
        // broken: overlong, too large, lone continuations, cut short, bytes never used
        "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xFF", "\xFE", "\x80", "\xBF\xBF", "\xC3", "\xE6\x97", "\xF0\x9F\x98",
        "\xC3\xA9\xA9", "\xE6\x97\xA5\x80", "\xF0\x9F\x98\x80\x80", "\xC3\xC3\xA9",
        "\xE6"
        "a\xA5"};
    for (const std::string& sequence : sequences) {
        // Offsets up to 70 reach past two blocks of 32 bytes. At 31, \xC3\xA9 has its lead in the
        // last byte of one block and its continuation in the first byte of the next.
        for (std::size_t at = 0; at <= 70; ++at) {
            expect_judged_as_decoded(std::string(at, 'a') + sequence + std::string(40, 'b'));
            // Here nothing follows the sequence, so one that is cut short has to be noticed at the
            // end of the text and not by the byte after it.
            expect_judged_as_decoded(std::string(64 + at, 'a') + sequence);
        }
    }
    // Random mixtures of whole and broken pieces.
    const std::vector<std::string> pieces = {"a",
                                             "0123456789abcdef",
                                             "\xC3\xA9",
                                             "\xE6\x97\xA5",
                                             "\xF0\x9F\x98\x80",
                                             "\xED\xA0\x80",
                                             "\xED\xB0\x80",
                                             "\x80",
                                             "\xE6\x97",
                                             "\xF4\x90\x80\x80",
                                             "\xC1\x81"};
    // The seed is fixed and the standard defines the engine's output, so a failing round comes
    // back on the next run.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t length = 64 + random() % 200;
        // Mostly whole pieces, so that a broken one is often the only one.
        while (text.size() < length) {
            // One draw in 40 chooses from all the pieces, the others from the first six. The sixth
            // is a surrogate, well-formed only for the validator that accepts them.
            const std::size_t piece = random() % 40 == 0 ? random() % pieces.size() : random() % 6;
            text += pieces[piece];
        }
        expect_judged_as_decoded(text);
    }
}

TEST(PrintableAsciiPrefixLength, StopsAtEveryByteThatNeedsALook) {
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        const bool passes = value >= 0x20 && value <= 0x7E && c != '"' && c != '\\';
        // 19 bytes make two 8-byte words and a tail of three, so the byte under test visits each
        // place in both words and in the tail.
        for (std::size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = c;
            // A byte that needs a look must end the prefix exactly at its own position; any other
            // lets the prefix run through all 19 bytes.
            ASSERT_EQ(printable_ascii_prefix_length(text, '"', '\\'), passes ? 19 : at)
                << value << " at " << at;
        }
        // Both stop characters are set to DEL, which is outside the printable range anyway. The
        // quote and the backslash therefore pass here, although they stopped the scan above.
        ASSERT_EQ(printable_ascii_prefix_length(std::string(1, c), '\x7f', '\x7f'),
                  value >= 0x20 && value <= 0x7E ? 1u : 0u);
    }
}

TEST(DecodeCodePoint, SurrogatesPassUnlessStrict) {
    const std::string text = "\xED\xA0\x80\xED\xBF\xBF";
    std::size_t pos = 0;
    EXPECT_EQ(decode_code_point(text, pos), 0xD800u);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(decode_code_point(text, pos), 0xDFFFu);
    EXPECT_EQ(pos, 6u);

    pos = 0;
    // A refused surrogate uses up one byte, not three. A0 and 80 are then judged as stray
    // continuation bytes, which fits the three U+FFFD that Python's replace handler writes for ED
    // A0 80.
    EXPECT_EQ(decode_code_point(text, pos, Surrogates::refused), ill_formed_code_point);
    EXPECT_EQ(pos, 1u);
}

TEST(DecodeCodePoint, RoundTripsEveryEncodedCodePoint) {
    for (char32_t code_point = 0; code_point < 0x110000; ++code_point) {
        std::string bytes;
        append_utf8(code_point, bytes);
        std::size_t pos = 0;
        ASSERT_EQ(decode_code_point(bytes, pos), code_point);
        ASSERT_EQ(pos, bytes.size());
        // append_utf8 also encodes surrogates, in three bytes, and the decoder reads them back by
        // default. Strict validity must fail for these code points and no others.
        ASSERT_EQ(is_valid_utf8(bytes), !is_surrogate(code_point)) << std::uint32_t{code_point};
    }
}

TEST(CodePointOffset, CountsCharactersNotBytes) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    // The characters take 1, 2, 3, 4 and 1 bytes, which puts their ends at 1, 3, 6, 10 and 11. An
    // n beyond the fifth character stays at the end of the text.
    const std::size_t expected[] = {0, 1, 3, 6, 10, 11, 11, 11};
    for (std::size_t n = 0; n < std::size(expected); ++n)
        EXPECT_EQ(code_point_offset(text, n), expected[n]) << n;
}

TEST(CodePointOffset, AgreesWithCountCodePointsOnTheCorpus) {
    for (const auto& fields : testing::reference_corpus("bytes")) {
        const std::string input = from_hex(fields[0]);
        const std::size_t count = count_code_points(input);
        std::size_t previous = 0;
        // The loop goes one past the count to check that the offset stops at the end. Offsets may
        // not go backwards, and the bytes before each must hold min(n, count) code points, for
        // ill-formed input as well.
        for (std::size_t n = 0; n <= count + 1; ++n) {
            const std::size_t offset = code_point_offset(input, n);
            ASSERT_GE(offset, previous) << fields[0];
            ASSERT_EQ(count_code_points(input.substr(0, offset)), std::min(n, count)) << fields[0];
            previous = offset;
        }
        ASSERT_EQ(previous, input.size()) << fields[0];
    }
}

TEST(CountWellFormedCodePoints, AgreesWithCountCodePointsOnWellFormedText) {
    for (const auto& fields : testing::reference_corpus("bytes")) {
        // The repaired text is well-formed; every alignment and tail length is met.
        const std::string text = from_hex(fields[1]);
        // Nine starting points move the text through each alignment within an 8-byte word and also
        // vary the length of the tail.
        for (std::size_t start = 0; start < std::min<std::size_t>(text.size(), 9); ++start) {
            const std::string_view part = std::string_view(text).substr(start);
            // A start inside a character leaves a stray continuation byte in front, and
            // count_well_formed_code_points is compared only on well-formed text.
            if (!is_valid_utf8(part)) continue;
            ASSERT_EQ(count_well_formed_code_points(part), count_code_points(part)) << fields[1];
        }
    }
    std::string long_text;
    // ASCII runs of 0 to 10 letters keep shifting where the longer characters fall within a word.
    // The text holds 235 letters and 150 other characters, 385 code points in all.
    for (int i = 0; i < 50; ++i)
        long_text += std::string(i % 11, 'a') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(count_well_formed_code_points(long_text), count_code_points(long_text));
}

// Texts whose characters may be split between pieces: as UTF-8 bytes, or as the halves of a
// surrogate pair in their three-byte form. Whole or cut anywhere, the joiner gives the same
// well-formed text.
TEST(CharacterJoiner, JoinsCharactersSplitBetweenPiecesWhereverTheyAreCut) {
    struct Case {
        const char* name;
        std::string text;      // hex
        std::string expected;  // hex
    };
    // In the pair case eda0bd is U+D83D and edb880 is U+DE00, which together make U+1F600, or
    // f09f9880. A half without its partner becomes one U+FFFD, and so does a sequence cut at the
    // end.
    const std::vector<Case> cases = {
        {"ASCII", "6f6b", "6f6b"},
        {"two, three and four bytes", "c3a9e282acf09f9880", "c3a9e282acf09f9880"},
        {"a pair's halves", "41eda0bdedb88042", "41f09f988042"},
        {"a high half alone, then text", "eda0bd41", "efbfbd41"},
        {"a low half alone", "41edb880", "41efbfbd"},
        {"a high half at the end", "41eda0bd", "41efbfbd"},
        {"two high halves, then the low one", "eda0bdeda0bdedb880", "efbfbdf09f9880"},
        {"a sequence cut at the end", "41f09f98", "41efbfbd"},
        {"a high half and a cut low one at the end", "eda0bdedb8", "efbfbdefbfbd"},
        {"stray and overlong bytes", "80c0af41", "efbfbdefbfbdefbfbd41"},
    };
    for (const Case& c : cases) {
        const std::string text = from_hex(c.text);
        EXPECT_EQ(hex_of(joined_characters(text)), c.expected) << c.name;
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // Starting at cut keeps the offsets in order, so the text falls into three pieces, any
            // of which may be empty.
            for (std::size_t second = cut; second <= text.size(); ++second) {
                CharacterJoiner joiner;
                std::string out;
                joiner.add(std::string_view(text).substr(0, cut), out);
                // Whatever the first cut splits has to be held back, not written in part, so the
                // output is already well-formed at this point.
                EXPECT_TRUE(is_valid_utf8(out));
                joiner.add(std::string_view(text).substr(cut, second - cut), out);
                joiner.add(std::string_view(text).substr(second), out);
                // Only now is it certain that a held half or cut sequence has no continuation, so
                // its replacement character is due here.
                joiner.finish(out);
                EXPECT_EQ(hex_of(out), c.expected)
                    << c.name << ", cut at " << cut << ", " << second;
            }
        }
    }
}

}  // namespace
}  // namespace tarvok
