// Attachments: read to their end within bounded memory, cut to their last lines, set off in the
// request.

#include "app/attachment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Feeds `bytes` to a reader in small pieces, so that lines are split across add calls as they
// would be when read from a file or pipe. substr shortens the last piece by itself; `piece` must
// not be 0, or the loop never advances.
Attachment read_in_pieces(std::string_view bytes, std::size_t keep, std::size_t piece = 3) {
    AttachmentReader reader(keep);
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        reader.add(bytes.substr(at, piece), "test");
    return reader.finish("test");
}

TEST(Attachment, ReadingKeepsTheEndAndCountsEveryLine) {
    std::string log;
    for (int i = 1; i <= 1000; ++i) log += "line " + std::to_string(i) + "\n";
    // The log is 8893 bytes long against a limit of 100, so the reader has to drop lines again and
    // again while it reads.
    const Attachment kept = read_in_pieces(log, 100);
    EXPECT_EQ(kept.lines, 1000);
    EXPECT_LE(kept.text.size(), 2 * 100 + 16u) << "memory stays bounded";
    EXPECT_THAT(kept.text, EndsWith("line 999\nline 1000\n"));
    EXPECT_THAT(kept.text, StartsWith("line ")) << "only whole lines are dropped";
    // Every line of this log ends with a line feed, so the line feeds still in the text count the
    // lines kept.
    EXPECT_EQ(kept.lines_left_out + std::count(kept.text.begin(), kept.text.end(), '\n'), 1000);

    const Attachment whole = read_in_pieces("a\nb", 100);
    EXPECT_EQ(whole.text, "a\nb");
    EXPECT_EQ(whole.lines, 2) << "a last line without a line feed counts";
    EXPECT_EQ(read_in_pieces("", 100).lines, 0);
    // The valid two-byte character stays as it is, while the lone byte \xff becomes U+FFFD.
    EXPECT_EQ(read_in_pieces("caf\xc3\xa9 \xff\n", 100).text, "caf\u00e9 \ufffd\n");
}

TEST(Attachment, NulBytesAreRefusedAsBinary) {
    AttachmentReader reader(100);
    reader.add("text\n", "dump.bin");
    try {
        // The length is given because a view made from the bare literal would stop at the first
        // NUL. The literal is split after \x7f, since the E would otherwise be read as another hex
        // digit.
        reader.add(std::string_view("\x7f"
                                    "ELF\0\0",
                                    6),
                   "dump.bin");
        FAIL() << "a NUL byte went through";
    } catch (const AttachmentError& e) {
        EXPECT_THAT(e.what(), HasSubstr("dump.bin"));
        EXPECT_THAT(e.what(), HasSubstr("binary"));
    }
}

TEST(Attachment, KeepsTheLastLinesThatFitBothLimits) {
    struct Case {
        const char* name;
        std::string text;
        std::int64_t max_characters;  // beyond the framing's 256
        std::int64_t max_tokens;
        std::string kept;
        std::int64_t left_out;
    };
    // In "characters" the last two lines take 4 + 6 = 10 and just fit, while "one" would make 14.
    // In the token case a line of four quotes and a line feed is 5 characters but 10 as JSON text,
    // where each is escaped. In the last case a line is 3 characters but 5 bytes.
    const Case cases[] = {
        {"everything fits", "a\nb\n", 100, 100, "a\nb\n", 0},
        {"characters", "one\ntwo\nthree\n", 10, 100, "two\nthree\n", 1},
        {"tokens, counted as JSON text", "\"\"\"\"\n\"\"\"\"\n", 100, 3, "\"\"\"\"\n", 1},
        {"no room at all", "a\nb\n", 0, 0, "", 2},
        {"a last line without a line feed", "a\nbb", 3, 100, "bb", 1},
        {"characters, not bytes", "\u00e9\u00e9\n\u00e9\u00e9\n", 3, 100, "\u00e9\u00e9\n", 1},
    };
    for (const Case& c : cases) {
        // The reader's limit of 1000 is far above these texts, so whatever is left out was cut by
        // keep_last_lines alone.
        Attachment attachment = read_in_pieces(c.text, 1000);
        keep_last_lines(attachment, 256 + c.max_characters, c.max_tokens);
        EXPECT_EQ(attachment.text, c.kept) << c.name;
        EXPECT_EQ(attachment.lines_left_out, c.left_out) << c.name;
    }
}

TEST(Attachment, TheRequestSetsTheTextOffAndSaysWhatIsLeftOut) {
    Attachment attachment{"/etc/app.conf", "port = 443\n", 1, 0};
    // The text's own final line feed serves as the one before the closing fence; no empty line
    // appears there.
    EXPECT_EQ(request_with_attachment("is this right?", attachment),
              "is this right?\n\nAttached: /etc/app.conf\n```\nport = 443\n```");
    EXPECT_EQ(left_out_notice(attachment), "");

    // This text has no final line feed, so one is added before the closing fence. With an empty
    // request, no blank lines precede "Attached:".
    Attachment cut{"standard input", "x ```` y", 40, 39};
    EXPECT_EQ(request_with_attachment("", cut),
              "Attached: standard input (the first 39 of 40 lines are left out; only the last "
              "fit in the request)\n`````\nx ```` y\n`````")
        << "the fence is longer than any run of backquotes in the text";
    EXPECT_EQ(left_out_notice(cut),
              "The attachment standard input is too long for one request: its first 39 of 40 "
              "lines are left out.");
}

TEST(Attachment, FilesThatCannotBeAttachedSayWhy) {
    testing::TempDir dir;
    testing::write_file(dir.file("fine.txt"), "ok\n");
    EXPECT_EQ(read_attachment(dir.file("fine.txt"), 100).text, "ok\n");
    // /dev/null can be opened and reads as empty, so it is refused for its file type and not for a
    // failed read.
    const std::pair<std::string, const char*> cases[] = {
        {dir.file("missing"), "No such file"},
        {dir.path(), "directory"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto& [path, reason] : cases) {
        try {
            read_attachment(path, 100);
            // ADD_FAILURE lets the remaining paths run, where FAIL would leave the test.
            ADD_FAILURE() << path << " was attached";
        } catch (const AttachmentError& e) {
            EXPECT_THAT(e.what(), HasSubstr(path));
            EXPECT_THAT(e.what(), HasSubstr(reason));
        }
    }
}

}  // namespace
}  // namespace tarvok
