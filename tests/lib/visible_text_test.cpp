#include "lib/visible_text.h"

#include <gtest/gtest.h>

#include "text_corpus.h"

namespace tarvok {
namespace {

TEST(MakeVisible, EscapesWhatCouldHideOrRewriteTheText) {
    const struct {
        std::string text;
        const char* shown;
    } cases[] = {
        {"ls -l /var/log | grep 'x'", "ls -l /var/log | grep 'x'"},
        {"a\tb\nc", "a\tb\nc"},
        {"echo a\\nb", "echo a\\nb"},
        {"rm -rf /tmp/x\rls", R"(rm -rf /tmp/x\rls)"},
        {"\x1b[2K\x1b[1Aecho", R"(\x1b[2K\x1b[1Aecho)"},
        {"abc\b\b\bxyz", R"(abc\x08\x08\x08xyz)"},
        {std::string("a\0b\x7f", 4), R"(a\x00b\x7f)"},
        {"\xC2\x9B"
         "31m",
         R"(\x9b31m)"},
        {"safe \xE2\x80\xAE"
         "txt.exe",
         R"(safe \u202etxt.exe)"},
        {"\xE2\x81\xA6x\xE2\x81\xA9", R"(\u2066x\u2069)"},
        {"a\xE2\x80\x8B"
         "b\xEF\xBB\xBF",
         R"(a\u200bb\ufeff)"},
        {"a\xE2\x80\xA8"
         "b\xC2\xA0"
         "c",
         R"(a\u2028b\xa0c)"},
        {"tag\xF3\xA0\x81\x81", R"(tag\U000e0041)"},
        {"caf\xC3\xA9 \xE4\xB8\x80 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\x80 \xF0\x9F\x98\x80"},
        {"\xFF\xFE"
         "x\xE2\x82",
         R"(\xff\xfex\xe2\x82)"},
        {"\xED\xA0\x80", R"(\ud800)"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_visible(c.text), c.shown) << c.shown;
}

TEST(MakeVisible, GeneratedCorpusMatchesTheReferencePrintability) {
    const auto cases = testing::reference_corpus("visible");
    ASSERT_GT(cases.size(), 1000u);
    for (const auto& fields : cases) {
        ASSERT_EQ(fields.size(), 2u);
        ASSERT_EQ(make_visible(testing::from_hex(fields[0])), testing::from_hex(fields[1]))
            << fields[0];
    }
}

}  // namespace
}  // namespace tarvok
