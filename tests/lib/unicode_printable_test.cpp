/*
 * Compares the printability table and the escaped text forms with the Python interpreter's. The
 * version test comes down to whether both sides use the same Unicode data; when it fails,
 * mismatches in the code point sweep may have the same cause.
 */
#include "lib/unicode_printable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/json_text.h"
#include "lib/record_notation.h"
#include "lib/utf8.h"
#include "support/test_support.h"
#include "text_corpus.h"

namespace tarvok {
namespace {

TEST(UnicodePrintable, TableFollowsTheReferenceUnicodeVersion) {
    const std::string version =
        testing::run_python("import unicodedata; print(unicodedata.unidata_version, end='')");
    EXPECT_EQ(printable_unicode_version(), version)
        << "run scripts/gen-unicode-printable.py with the reference interpreter";
}

TEST(UnicodePrintable, OutsideUnicodeIsNotPrintable) {
    EXPECT_FALSE(is_printable(0x110000));
    EXPECT_FALSE(is_printable(0xFFFFFFFF));
}

TEST(UnicodePrintable, EscapesUseTheShortestForm) {
    std::string out;
    // The values sit on both sides of each change of form: 0xFF is the last with two digits,
    // 0xFFFF the last with four.
    for (const char32_t code_point : {0x00u, 0xFFu, 0x100u, 0xFFFFu, 0x10000u, 0x10FFFFu})
        append_code_point_escape(code_point, out);
    EXPECT_EQ(out, R"(\x00\xff\u0100\uffff\U00010000\U0010ffff)");
}

// Each code point alone: printable or not, its repr() and its json.dumps().
TEST(EveryCodePoint, MatchesTheReferenceInEveryForm) {
    const auto cases = testing::reference_corpus("characters");
    // The loop uses the code point as the line index, so one line too few or too many would shift
    // the comparisons.
    ASSERT_EQ(cases.size(), 0x110000u);
    std::string text;
    for (char32_t code_point = 0; code_point < 0x110000; ++code_point) {
        const auto& fields = cases[code_point];
        const auto shown = std::uint32_t{code_point};
        ASSERT_EQ(is_printable(code_point), fields[0] == "1") << shown;
        text.clear();
        append_utf8(code_point, text);
        ASSERT_EQ(to_record_notation(text), testing::from_hex(fields[1])) << shown;
        ASSERT_EQ(to_json_text(text), fields[2]) << shown;
    }
}

}  // namespace
}  // namespace tarvok
