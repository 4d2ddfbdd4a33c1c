/*
 * Checks TextDecoder against Python's own decoding of the same bytes, and checks that the result
 * does not depend on how the input is cut into chunks. reference_decode gets the expected texts
 * from one Python run per encoding, and decode_pieces drives a decoder through a list of chunks up
 * to finish. The remaining tests use literal expectations for when output appears, which codeset
 * names count as UTF-8, and what a move carries along.
 */
#include "lib/text_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/utf8.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

// Feeds `pieces` one after the other and ends the stream.
std::string decode_pieces(TextDecoder& decoder, const std::vector<std::string_view>& pieces) {
    std::string out;
    for (auto piece : pieces) decoder.decode(piece, out);
    // Without this call a sequence still incomplete at the end of the input, as in "ends inside
    // \xe2", would never reach the output as a replacement character.
    decoder.finish(out);
    return out;
}

// What the reference interpreter reads from each byte string in `encoding` with its "replace"
// handler and universal newlines.
std::vector<std::string> reference_decode(const std::vector<std::string>& inputs,
                                          const std::string& encoding) {
    // Hexadecimal literals keep quotes, NULs and line ends out of the program text. An empty first
    // input still adds '' to the list, so the test for the comma works after it.
    std::string list;
    for (const auto& input : inputs)
        list += (list.empty() ? "'" : ", '") + testing::to_hex(input) + "'";
    // CR LF must be replaced before the lone CR, or each CR LF would become two line feeds.
    // json.dumps writes ASCII only, so the output does not hang on Python's output encoding.
    const std::string result = testing::run_python(
        "import json, sys\n"
        "out = [bytes.fromhex(h).decode('" +
        encoding +
        "', 'replace')"
        ".replace('\\r\\n', '\\n').replace('\\r', '\\n') for h in [" +
        list +
        "]]\n"
        "sys.stdout.write(json.dumps(out))");
    return Json::parse(result).get<std::vector<std::string>>();
}

// "\r\r\n\n\r" should come out as four line feeds, since only the second CR pairs with a line
// feed. The last entry gives its length because the plain constructor would stop at the NUL.
const std::vector<std::string> utf8_cases = {
    "",
    "plain ascii\n",
    "crlf\r\nlone\rcr at end\r",
    "\r\r\n\n\r",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    "\xff\xfe bad lead",
    "\xc0\xaf overlong, \xe0\x80\xaf too",
    "\xe2\x82 cut, \xf0\x9f\x98 cut, \xf4\x90\x80\x80 too big",
    "\xed\xa0\x80 surrogate \xed\xbf\xbf",
    "\x80\x80 stray continuations",
    "ends inside \xf0\x9f",
    "ends inside \xe2",
    "mixed\r\xc3\xa9\r\n\xe2\x82\r\n",
    std::string("nul \0 inside", 12),
};

TEST(TextDecoder, Utf8MatchesTheReferenceAtEverySplit) {
    const auto expected = reference_decode(utf8_cases, "utf-8");
    for (std::size_t i = 0; i < utf8_cases.size(); ++i) {
        const std::string_view input = utf8_cases[i];
        {
            TextDecoder decoder("UTF-8");
            EXPECT_EQ(decode_pieces(decoder, {input}), expected[i]) << testing::to_hex(input);
        }
        // Both ends are included, so an empty first chunk and an empty second chunk are tried as
        // well.
        for (std::size_t split = 0; split <= input.size(); ++split) {
            TextDecoder decoder("UTF-8");
            EXPECT_EQ(decode_pieces(decoder, {input.substr(0, split), input.substr(split)}),
                      expected[i])
                << testing::to_hex(input) << " split at " << split;
        }
        TextDecoder decoder("utf8");
        std::vector<std::string_view> bytes;
        for (std::size_t k = 0; k < input.size(); ++k) bytes.push_back(input.substr(k, 1));
        const std::string one_by_one = decode_pieces(decoder, bytes);
        EXPECT_EQ(one_by_one, expected[i]) << testing::to_hex(input) << " byte by byte";
        // Holds for the malformed inputs too, as their bad bytes come out as U+FFFD.
        EXPECT_TRUE(is_valid_utf8(one_by_one));
    }
}

TEST(TextDecoder, HeldCharacterAndCarriageReturnWaitOnlyForWhatNeedsTheNextChunk) {
    TextDecoder decoder("UTF-8");
    std::string out;
    decoder.decode("a\r", out);
    EXPECT_EQ(out, "a\n") << "a carriage return is shown at once";
    decoder.decode("\nb\xe2\x82", out);
    EXPECT_EQ(out, "a\nb") << "the line feed after it is dropped, the split character held";
    decoder.decode("\xac", out);
    EXPECT_EQ(out, "a\nb\xe2\x82\xac");
    decoder.finish(out);
    EXPECT_EQ(out, "a\nb\xe2\x82\xac");
}

TEST(TextDecoder, CLocaleCodesetIsReadAsUtf8) {
    // ANSI_X3.4-1968 is the name glibc gives the codeset of the C locale, which is plain ASCII.
    for (const char* codeset : {"UTF-8", "utf-8", "UTF8", "ANSI_X3.4-1968"})
        EXPECT_TRUE(TextDecoder(codeset).is_utf8()) << codeset;
    EXPECT_FALSE(TextDecoder("ISO-8859-1").is_utf8());
    // The tests run in the C locale.
    EXPECT_TRUE(TextDecoder::for_current_locale().is_utf8());
}

TEST(TextDecoder, OtherEncodingsAreConvertedAtEverySplit) {
    struct Case {
        const char* codeset;
        const char* reference_name;
        std::vector<std::string> inputs;
    };
    const Case cases[] = {
        {"ISO-8859-1", "latin-1", {"caf\xe9\r\n\xb5\xff\r", "\x80\x9f\r\r\n"}},
        {"EUC-JP", "euc-jp", {"\xa4\xa2\xa4\xa4 ok\r\n", "bad \xff\xfe here", "cut at end \xa4"}},
    };
    for (const auto& c : cases) {
        const auto expected = reference_decode(c.inputs, c.reference_name);
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            const std::string_view input = c.inputs[i];
            // For EUC-JP this also cuts between the two bytes of a character, such as \xa4 and
            // \xa2, so the decoder has to carry the first byte over to the next chunk.
            for (std::size_t split = 0; split <= input.size(); ++split) {
                TextDecoder decoder(c.codeset);
                const std::string text =
                    decode_pieces(decoder, {input.substr(0, split), input.substr(split)});
                EXPECT_EQ(text, expected[i])
                    << c.codeset << " " << testing::to_hex(input) << " at " << split;
                EXPECT_TRUE(is_valid_utf8(text));
            }
        }
    }
}

TEST(TextDecoder, UnknownCodesetIsAFailure) {
    EXPECT_THROW(TextDecoder("NO-SUCH-CODESET-42"), Error);
}

// Each move happens in the middle of the stream. The CR seen by the first decoder must make the
// second drop the line feed, or the text would hold "x\n\n". The assignment must also replace the
// UTF-8 codeset of the third.
TEST(TextDecoder, MovedDecoderKeepsItsState) {
    TextDecoder first("ISO-8859-1");
    std::string out;
    first.decode("x\r", out);
    TextDecoder second(std::move(first));
    second.decode("\n\xe9", out);
    TextDecoder third("UTF-8");
    third = std::move(second);
    third.decode("\r", out);
    third.finish(out);
    EXPECT_EQ(out, "x\n\xc3\xa9\n");
    EXPECT_FALSE(third.is_utf8());
}

}  // namespace
}  // namespace tarvok
