/*
 * Holds read_json to Json::parse on texts that both take, then pins where it goes its own way:
 * halves of surrogate pairs and ill-formed bytes stay in the value, a repeated key sets a flag,
 * and a refusal says what was expected. The larger sets of cases are tables run through a loop
 * that streams the text into the failure message. The last test hands a reading on to
 * with_well_formed_texts, which replaces the halves that read_json kept.
 */
#include "lib/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error.h"

namespace tarvok {
namespace {

using ::testing::HasSubstr;

// Well-formed texts read as the library reads them, value and type.
TEST(ReadJson, ReadsWhatTheLibraryReads) {
    const std::vector<std::string> texts = {
        "null",
        " true ",
        "false",
        "0",
        "-0",
        "42",
        "-42",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1.5",
        "-2.5e-3",
        "1E+2",
        "1e-400",
        "\"\"",
        R"("a\"b\\c\/d\b\f\n\r\t")",
        R"("caf\u00e9 \ud83d\ude00 \u20AC")",
        "\"caf\xc3\xa9\"",
        "[]",
        "[1, [2, [3]], {}]",
        R"({"b": 1, "a": [true, null], "c": {"d": "e"}})",
        "\t\r\n{ \"a\" :\n1 }\n",
    };
    for (const std::string& text : texts) {
        const JsonReading reading = read_json(text);
        const Json expected = Json::parse(text);
        // The library compares numbers across types, so 1 and 1.0 pass this check. The type check
        // tells them apart, and the dump shows what equality passes over, such as 0.0 against
        // -0.0.
        EXPECT_EQ(reading.value, expected) << text;
        EXPECT_EQ(reading.value.type(), expected.type()) << text;
        EXPECT_EQ(reading.value.dump(), expected.dump()) << text;
        EXPECT_FALSE(reading.duplicate_keys) << text;
    }
}

// What the library refuses and other programs write: halves of surrogate pairs alone, and bytes
// that are no UTF-8. Both are kept for the caller to join or repair.
TEST(ReadJson, KeepsLoneSurrogatesAndIllFormedBytes) {
    struct Case {
        std::string text;
        std::string value;
    };
    // A lone half is kept in the three-byte pattern of its code: d83d gives ed a0 bd. In the
    // fourth case the first half stays alone, while the second joins de00 into the four bytes of
    // U+1F600.
    const std::vector<Case> cases = {
        {R"("a\ud83d")", "a\xed\xa0\xbd"},
        {R"("\ude00b")",
         "\xed\xb8\x80"
         "b"},
        {R"("\ud83d\u0041")",
         "\xed\xa0\xbd"
         "A"},
        {R"("\ud83d\ud83d\ude00")", "\xed\xa0\xbd\xf0\x9f\x98\x80"},
        {"\"caf\xc3\"", "caf\xc3"},
        {"\"\xff\"", "\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_json(c.text).value, Json(c.value)) << c.text;
}

TEST(ReadJson, FlagsKeysNamedTwiceAndKeepsTheLaterValue) {
    const JsonReading reading = read_json(R"({"command": "uptime", "x": 1, "command": "rm"})");
    EXPECT_TRUE(reading.duplicate_keys);
    EXPECT_EQ(reading.value, Json::parse(R"({"command": "rm", "x": 1})"));
    // The flag covers objects at any depth shown here, but the same key in two sibling objects
    // does not set it.
    EXPECT_TRUE(read_json(R"([{"a": {"b": 1, "b": 2}}])").duplicate_keys);
    EXPECT_FALSE(read_json(R"([{"a": 1}, {"a": 2}])").duplicate_keys);
}

TEST(ReadJson, RefusesWhatIsNoJsonSayingWhere) {
    struct Case {
        std::string text;
        const char* says;
    };
    // Offsets count from zero: in "[1 2]" the 2 is byte 3, and in "01" the 0 is already a whole
    // number, so the 1 is what follows at byte 1.
    const std::vector<Case> cases = {
        {"", "a value expected at byte 0"},
        {"  ", "a value expected at byte 2"},
        {"nul", "a value expected"},
        {"[1,]", "a value expected at byte 3"},
        {"[1 2]", "']' expected at byte 3"},
        {"{\"a\" 1}", "':' expected"},
        {"{a: 1}", "a key expected at byte 1"},
        {"{\"a\": 1,}", "a key expected"},
        {"\"abc", "a text without its end"},
        {"\"a\nb\"", "a control character in a text"},
        {R"("\x")", "an unknown escape at byte 2"},
        {R"("\u12g4")", "four hexadecimal digits"},
        {"01", "something follows the value at byte 1"},
        {"1.", "a digit expected"},
        {"-", "a value expected"},
        {"1e+", "a digit expected"},
        {"1e400", "a number too large"},
        {"{} {}", "something follows the value"},
        {std::string(501, '[') + std::string(501, ']'), "values nested too deeply"},
    };
    for (const Case& c : cases) {
        try {
            read_json(c.text);
            // Records the failure without throwing, so the loop goes on with the next text.
            ADD_FAILURE() << c.text << " was read";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.text;
            EXPECT_THAT(e.what(), HasSubstr("the text is no JSON: ")) << c.text;
        }
    }
    // Pairs with the 501 brackets above: 500 levels are the deepest that is read.
    EXPECT_NO_THROW(read_json(std::string(500, '[') + std::string(500, ']')));
}

TEST(WithWellFormedTexts, RepairsEveryTextAndKey) {
    Json value = read_json(R"({"a\ud83d": ["x\ude00", {"k": "\ud83d\ude00"}], "n": 1})").value;
    // The two lone halves, one in a key and one in an array, become U+FFFD; the joined pair must
    // come through unchanged.
    EXPECT_EQ(with_well_formed_texts(std::move(value)),
              Json::parse(R"({"a\ufffd": ["x\ufffd", {"k": "\ud83d\ude00"}], "n": 1})"));
}

}  // namespace
}  // namespace tarvok
