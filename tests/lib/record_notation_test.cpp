#include "lib/record_notation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "lib/error.h"
#include "text_corpus.h"

namespace tarvok {
namespace {

TEST(RecordNotation, QuotesTextsAsTheReferenceRepr) {
    const struct {
        std::string text;
        const char* notation;
    } cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"it's", R"("it's")"},
        {"say \"hi\"", R"('say "hi"')"},
        {"it's \"both\"", R"('it\'s "both"')"},
        {"back\\slash", R"('back\\slash')"},
        {"\n\r\t", R"('\n\r\t')"},
        {std::string("\0\x1b\x7f", 3), R"('\x00\x1b\x7f')"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "'caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80'"},
        {"\xC2\x85\xC2\xA0\xC2\xAD", R"('\x85\xa0\xad')"},
        {"\xE2\x80\xAE\xE2\x80\xA8\xE3\x80\x80", R"('\u202e\u2028\u3000')"},
        {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF", R"('\U000e0001\U0010ffff')"},
        {"\xED\xA0\x80", R"('\ud800')"},
        {"a\xFF"
         "b",
         "'a\xEF\xBF\xBD"
         "b'"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_record_notation(c.text), c.notation) << c.notation;
}

TEST(RecordNotation, WritesScalarsContainersAndMemberOrder) {
    Json value = Json::object();
    value["zeta"] = nullptr;
    value["alpha"] = Json::array({true, false, Json::array(), Json::object()});
    value["min"] = std::numeric_limits<std::int64_t>::min();
    value["max"] = std::numeric_limits<std::uint64_t>::max();
    value["floats"] = Json::array({0.5, 1e16, 1e-05, std::numeric_limits<double>::quiet_NaN(),
                                   -std::numeric_limits<double>::infinity()});
    value["it's"] = {{"b", {{"c", Json::array({1, 2})}}}, {"a", "x"}};
    EXPECT_EQ(to_record_notation(value),
              "{'zeta': None, 'alpha': [True, False, [], {}], 'min': -9223372036854775808, "
              "'max': 18446744073709551615, 'floats': [0.5, 1e+16, 1e-05, nan, -inf], "
              "\"it's\": {'b': {'c': [1, 2]}, 'a': 'x'}}");
}

TEST(RecordNotation, BinaryValuesHaveNoNotation) {
    EXPECT_THROW(to_record_notation(Json::binary({1, 2})), Error);
}

TEST(RecordNotation, GeneratedCorpusMatchesTheReferenceRepr) {
    const auto cases = testing::reference_corpus("values");
    ASSERT_GT(cases.size(), 1000u);
    for (const auto& fields : cases) {
        ASSERT_EQ(fields.size(), 3u);
        const Json value = testing::transported_value(fields[0]);
        ASSERT_EQ(to_record_notation(value), testing::from_hex(fields[2])) << fields[0];
    }
}

}  // namespace
}  // namespace tarvok
