/*
 * Pins the exact bytes that to_json_text produces: ASCII only, a space after each comma and colon,
 * members in the order they were added. Small tables cover escapes and scalars, and a generated
 * corpus compares whole values with stored dumps. The size functions are held to the writer
 * itself: whatever length they report must be that of the text to_json_text returns, so a change
 * to the escapes has to be made in both.
 */
#include "lib/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/error.h"
#include "text_corpus.h"

namespace tarvok {
namespace {

TEST(JsonText, EscapesTextsAsTheReferenceDoes) {
    const struct {
        // A std::string rather than a pointer, because one case holds a NUL byte and needs its
        // length given.
        std::string text;
        const char* json;
    } cases[] = {
        {"plain text", R"("plain text")"},
        {"", R"("")"},
        {"\"\\/", R"("\"\\/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"caf\xC3\xA9 \xE2\x82\xAC", R"("caf\u00e9 \u20ac")"},
        {"\xEF\xBF\xBF", R"("\uffff")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
        {"\xED\xA0\x80|\xED\xBF\xBF", R"("\ud800|\udfff")"},
        {"a\xFF"
         "b\xE2\x82"
         "c\xC0\xAF",
         R"("a\ufffdb\ufffdc\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.text), c.json) << c.json;
}

TEST(JsonText, WritesScalarsContainersAndMemberOrder) {
    Json value = Json::object();
    value["zeta"] = nullptr;
    value["alpha"] = Json::array({true, false, Json::array(), Json::object()});
    value["min"] = std::numeric_limits<std::int64_t>::min();
    value["max"] = std::numeric_limits<std::uint64_t>::max();
    // Whole floats keep ".0" so that they read back as floats, and the sign of -0.0 survives. NaN
    // and -Infinity are written as bare words, which strict JSON does not have.
    value["floats"] = Json::array({1.0, 1e16, 1e-05, -0.0, std::numeric_limits<double>::quiet_NaN(),
                                   -std::numeric_limits<double>::infinity()});
    // Braces holding only pairs that start with a string make an object in the library; the list
    // of numbers is spelled Json::array to leave no doubt.
    value["nested"] = {{"b", {{"c", Json::array({1, 2})}}}, {"a", "x"}};
    EXPECT_EQ(
        to_json_text(value),
        R"({"zeta": null, "alpha": [true, false, [], {}], "min": -9223372036854775808, )"
        R"("max": 18446744073709551615, "floats": [1.0, 1e+16, 1e-05, -0.0, NaN, -Infinity], )"
        R"("nested": {"b": {"c": [1, 2]}, "a": "x"}})");
}

TEST(JsonText, AppendsToWhatIsAlreadyThere) {
    std::string out = "body=";
    // Both calls must add to the end of the string and leave "body=" in place.
    write_json_text(Json::array({"a"}), out);
    append_json_string("\xC3\xA9", out);
    EXPECT_EQ(out, R"(body=["a"]"\u00e9")");
}

// Long texts are measured 32 bytes at a time where the processor can: every byte that takes
// an escape, at every place in a block and in the rest after the last block.
TEST(JsonText, TheSizeOfALongTextIsTheLengthOfItsText) {
    const std::vector<std::string> pieces = {"\n",
                                             "\r",
                                             "\t",
                                             "\b",
                                             "\f",
                                             std::string(1, '\0'),
                                             "\x01",
                                             "\x0b",
                                             "\x0e",
                                             "\x0f",
                                             "\x10",
                                             "\x1f",
                                             " ",
                                             "\"",
                                             "\\",
                                             "/",
                                             "~",
                                             "\x7f",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xED\xA0\x80"};
    for (const std::string& piece : pieces) {
        // Offsets 0 to 70 pass two block boundaries, at 32 and 64. With a three-byte piece at
        // offset 31, the first byte ends one block and the other two begin the next.
        for (std::size_t at = 0; at <= 70; ++at) {
            // The first text has 40 bytes after the piece, so a full block can follow it; the
            // second ends with the piece; the third puts three pieces side by side.
            for (const std::string& text :
                 {std::string(at, 'a') + piece + std::string(40, 'b'),
                  std::string(64 + at, 'a') + piece,
                  std::string(at, 'c') + piece + piece + piece + std::string(70, 'd')}) {
                const std::string json = to_json_text(text);
                // The length includes the two quotes, since to_json_text returns them too.
                EXPECT_EQ(json_string_size(text), json.size()) << json;
                EXPECT_EQ(well_formed_json_string_size(text), json.size()) << json;
            }
        }
    }
}

TEST(JsonText, BinaryValuesHaveNoText) {
    EXPECT_THROW(to_json_text(Json::binary({1, 2})), Error);
    // The discarded value sits inside an array, so the refusal has to come from the walk through
    // the members, not just from a look at the outermost value.
    EXPECT_THROW(to_json_text(Json::array({Json(Json::value_t::discarded)})), Error);
}

TEST(JsonText, GeneratedCorpusMatchesTheReferenceDumps) {
    const auto cases = testing::reference_corpus("values");
    // Without this, a corpus that came back empty would let the loop pass without comparing
    // anything.
    ASSERT_GT(cases.size(), 1000u);
    for (const auto& fields : cases) {
        ASSERT_EQ(fields.size(), 3u);
        const Json value = testing::transported_value(fields[0]);
        // Field 0 carries the value and field 1 the expected text in hex. ASSERT stops at the
        // first mismatch instead of reporting a long run of them.
        ASSERT_EQ(to_json_text(value), testing::from_hex(fields[1])) << fields[0];
    }
}

}  // namespace
}  // namespace tarvok
