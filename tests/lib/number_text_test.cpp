/*
 * Checks that numbers are written with the reference's exact characters, from fixed values, the
 * extremes and a generated corpus. Each finite value goes through both append_decimal and
 * append_json_decimal, which should differ only for NaN and the infinities. The two helpers turn
 * these appending functions into ones that return a new string.
 */
#include "lib/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "text_corpus.h"

namespace tarvok {
namespace {

std::string decimal(double value) {
    std::string out;
    append_decimal(value, out);
    return out;
}

std::string json_decimal(double value) {
    std::string out;
    append_json_decimal(value, out);
    return out;
}

TEST(AppendDecimal, WritesTheReferenceFloatForms) {
    // The rows sit on both sides of each change of form: 0.0001 is plain but 1e-05 has an
    // exponent, and 9999999999999998.0, the last double below 1e16, is plain but 1e16 is not.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.2345e16, "1.2345e+16"},
        {1e100, "1e+100"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal(c.value), c.text);
        EXPECT_EQ(json_decimal(c.value), c.text);
    }
}

TEST(AppendDecimal, NotFiniteValuesDifferBetweenTheForms) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(decimal(nan), "nan");
    // The sign bit of a NaN is not shown.
    EXPECT_EQ(decimal(-nan), "nan");
    EXPECT_EQ(decimal(inf), "inf");
    EXPECT_EQ(decimal(-inf), "-inf");
    EXPECT_EQ(json_decimal(nan), "NaN");
    EXPECT_EQ(json_decimal(-nan), "NaN");
    EXPECT_EQ(json_decimal(inf), "Infinity");
    EXPECT_EQ(json_decimal(-inf), "-Infinity");
}

TEST(AppendDecimal, GeneratedCorpusMatchesTheReferenceRepr) {
    const auto cases = testing::reference_corpus("floats");
    // An empty or cut-short corpus would otherwise pass without checking anything.
    ASSERT_GT(cases.size(), 10000u);
    for (const auto& fields : cases) {
        ASSERT_EQ(fields.size(), 3u);
        // The first field holds the double's 64 bits in hexadecimal, so no decimal parsing can
        // change the value under test.
        const double value = std::bit_cast<double>(std::stoull(fields[0], nullptr, 16));
        ASSERT_EQ(decimal(value), fields[1]) << fields[0];
        ASSERT_EQ(json_decimal(value), fields[2]) << fields[0];
    }
}

TEST(AppendInteger, WritesTheExtremes) {
    std::string out;
    append_integer(std::numeric_limits<std::int64_t>::min(), out);
    out += ' ';
    append_integer(std::int64_t{0}, out);
    out += ' ';
    append_integer(std::numeric_limits<std::int64_t>::max(), out);
    out += ' ';
    // Taken as signed, this value would come out as -1.
    append_integer(std::numeric_limits<std::uint64_t>::max(), out);
    EXPECT_EQ(out, "-9223372036854775808 0 9223372036854775807 18446744073709551615");
}

}  // namespace
}  // namespace tarvok
