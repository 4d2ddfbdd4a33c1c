#include "lib/visible_text.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/unicode_printable.h"
#include "support/test_support.h"
#include "text_corpus.h"

namespace tarvok {
namespace {

struct Case {
    std::string text;
    const char* reading;   // as shown to read
    const char* approval;  // as shown for approval
};

// Both forms of the same texts: what they share and where they part.
const Case cases[] = {
    {"ls -l /var/log | grep 'x'", "ls -l /var/log | grep 'x'", "ls -l /var/log | grep 'x'"},
    {"a\tb\nc", "a\tb\nc", "a\tb\nc"},
    {"echo a\\nb", "echo a\\nb", "echo a\\nb"},
    // Carriage returns: only a line end written CR LF stays, and only when reading.
    {"rm -rf /tmp/x\rls", R"(rm -rf /tmp/x\rls)", R"(rm -rf /tmp/x\rls)"},
    {"one\r\ntwo\r", "one\r\ntwo\\r", R"(one\r
two\r)"},
    // Escape sequences: CSI, OSC (title, clipboard), line wrapping off, 8-bit CSI.
    {"\x1b[2K\x1b[1Aecho", R"(\x1b[2K\x1b[1Aecho)", R"(\x1b[2K\x1b[1Aecho)"},
    {"\x1b]0;owned\x07\x1b]52;c;eA==\x1b\\", R"(\x1b]0;owned\x07\x1b]52;c;eA==\x1b\)",
     R"(\x1b]0;owned\x07\x1b]52;c;eA==\x1b\)"},
    {"x\x1b[?7l", R"(x\x1b[?7l)", R"(x\x1b[?7l)"},
    {"\xC2\x9B"
     "31m",
     R"(\x9b31m)", R"(\x9b31m)"},
    // Other C0 controls and DEL.
    {"abc\b\b\bxyz", R"(abc\x08\x08\x08xyz)", R"(abc\x08\x08\x08xyz)"},
    {std::string("a\0b\x7f\x0e", 5), R"(a\x00b\x7f\x0e)", R"(a\x00b\x7f\x0e)"},
    // Bidirectional controls and other format characters.
    {"safe \xE2\x80\xAE"
     "txt.exe",
     R"(safe \u202etxt.exe)", R"(safe \u202etxt.exe)"},
    {"\xE2\x81\xA6x\xE2\x81\xA9\xD8\x9C", R"(\u2066x\u2069\u061c)", R"(\u2066x\u2069\u061c)"},
    {"a\xE2\x80\x8B"
     "b\xEF\xBB\xBF\xC2\xAD",
     R"(a\u200bb\ufeff\xad)", R"(a\u200bb\ufeff\xad)"},
    {"tag\xF3\xA0\x81\x81", R"(tag\U000e0041)", R"(tag\U000e0041)"},
    {"a\xE2\x80\xA8"
     "b\xE2\x80\xA9",
     R"(a\u2028b\u2029)", R"(a\u2028b\u2029)"},
    // Joiners in an emoji sequence: kept to read, escaped for approval.
    {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB",
     "\xF0\x9F\x91\xA8\\u200d\xF0\x9F\x92\xBB"},
    // Spaces other than the blank, private use, code points newer than the table: kept to read.
    {"1\xC2\xA0"
     "000\xE2\x80\xAF%",
     "1\xC2\xA0"
     "000\xE2\x80\xAF%",
     R"(1\xa0000\u202f%)"},
    {"\xEE\x80\x80\xF0\x9F\xAB\xA8", "\xEE\x80\x80\xF0\x9F\xAB\xA8", R"(\ue000\U0001fae8)"},
    // Printable characters outside ASCII stay in both.
    {"caf\xC3\xA9 \xE4\xB8\x80 \xF0\x9F\x98\x80 g\xD1\x96thub \xE3\x85\xA4",
     "caf\xC3\xA9 \xE4\xB8\x80 \xF0\x9F\x98\x80 g\xD1\x96thub \xE3\x85\xA4",
     "caf\xC3\xA9 \xE4\xB8\x80 \xF0\x9F\x98\x80 g\xD1\x96thub \xE3\x85\xA4"},
    // Ill-formed bytes and lone surrogates.
    {"\xFF\xFE"
     "x\xE2\x82",
     R"(\xff\xfex\xe2\x82)", R"(\xff\xfex\xe2\x82)"},
    {"\xED\xA0\x80", R"(\ud800)", R"(\ud800)"},
};

TEST(MakeVisible, EscapesWhatCouldSteerTheTerminalOrHideText) {
    for (const auto& c : cases) {
        EXPECT_EQ(make_visible(c.text, Visibility::reading), c.reading) << c.reading;
        EXPECT_EQ(make_visible(c.text, Visibility::approval), c.approval) << c.approval;
    }
}

TEST(MakeVisible, ApprovalFormMatchesTheReferencePrintability) {
    const auto corpus = testing::reference_corpus("visible");
    ASSERT_GT(corpus.size(), 1000u);
    for (const auto& fields : corpus) {
        ASSERT_EQ(fields.size(), 2u);
        ASSERT_EQ(make_visible(testing::from_hex(fields[0]), Visibility::approval),
                  testing::from_hex(fields[1]))
            << fields[0];
    }
}

TEST(FormatCharacters, AreTheReferenceInterpretersCategoryCf) {
    const std::string listed = testing::run_python(
        "import unicodedata\n"
        "print(' '.join(str(c) for c in range(0x110000) "
        "if unicodedata.category(chr(c)) == 'Cf'))");
    std::string ours;
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (!is_format_character(c)) continue;
        if (!ours.empty()) ours += ' ';
        ours += std::to_string(static_cast<std::uint32_t>(c));
    }
    EXPECT_EQ(ours + "\n", listed);
}

// Feeds `text` cut at `cuts` (ascending offsets) and finishes.
std::string filtered_in_pieces(const std::string& text, const std::vector<std::size_t>& cuts,
                               Visibility visibility) {
    VisibleText filter(visibility);
    std::string out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        filter.feed(std::string_view(text).substr(from, cut - from), out);
        from = cut;
    }
    filter.feed(std::string_view(text).substr(from), out);
    filter.finish(out);
    return out;
}

TEST(VisibleText, EveryCutGivesTheWholeTextsResult) {
    for (const auto& c : cases) {
        for (Visibility visibility : {Visibility::reading, Visibility::approval}) {
            const std::string whole = make_visible(c.text, visibility);
            for (std::size_t cut = 0; cut <= c.text.size(); ++cut)
                ASSERT_EQ(filtered_in_pieces(c.text, {cut}, visibility), whole)
                    << c.reading << " cut at " << cut;
            std::vector<std::size_t> every_byte;
            for (std::size_t cut = 1; cut < c.text.size(); ++cut) every_byte.push_back(cut);
            ASSERT_EQ(filtered_in_pieces(c.text, every_byte, visibility), whole) << c.reading;
        }
    }
}

TEST(VisibleText, RandomBytesCutAnywhereGiveTheWholeTextsResult) {
    // Bytes drawn mostly from those that make sequences: leads, continuations, ESC, CR, LF.
    const unsigned char alphabet[] = {'a',  '\x1b', '\r', '\n', 0x80, 0x9B, 0xA0, 0xBF, 0xC2,
                                      0xD1, 0xE2,   0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(20261215);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t length = 1 + random() % 24;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(alphabet[pick(random)]);
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < length; ++i)
            if (random() % 3 == 0) cuts.push_back(i);
        for (Visibility visibility : {Visibility::reading, Visibility::approval})
            ASSERT_EQ(filtered_in_pieces(text, cuts, visibility), make_visible(text, visibility))
                << testing::to_hex(text);
    }
}

TEST(VisibleText, HoldsBackOnlyWhatTheNextPieceMayComplete) {
    VisibleText filter(Visibility::reading);
    std::string out;
    filter.feed("ok \xE2\x80", out);  // two of the three bytes of U+202E
    EXPECT_EQ(out, "ok ");
    filter.feed("\xAE!\x1b", out);  // an ESC at the end is escaped at once
    EXPECT_EQ(out, "ok \\u202e!\\x1b");
    filter.feed("[?7l\r", out);
    EXPECT_EQ(out, "ok \\u202e!\\x1b[?7l");
    filter.finish(out);  // a carriage return that no line feed followed
    EXPECT_EQ(out, "ok \\u202e!\\x1b[?7l\\r");
    // After finish the filter starts afresh.
    filter.feed("\xC3", out);
    filter.finish(out);
    EXPECT_EQ(out, "ok \\u202e!\\x1b[?7l\\r\\xc3");
}

}  // namespace
}  // namespace tarvok
