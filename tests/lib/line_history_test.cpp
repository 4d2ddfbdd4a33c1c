/*
 * Checks the history of typed lines in memory, as text and as a file. add() decides what is kept,
 * line_history_text and parse_line_history turn entries into escaped lines and back, and the load
 * and save functions put that text on disk. The tests lean on the round trip: what was parsed or
 * saved must read back as the same entries. When a bound is passed, the newest entries stay.
 */
#include "lib/line_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <string>

#include "lib/error.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Entries = std::deque<std::string>;

TEST(LineHistory, KeepsTypedLinesButBlanksAndRepeatsOfTheNewest) {
    LineHistory history(3);
    for (const char* line : {"uptime", "", "  \t", "\n", "uptime", "df -h", "uptime"})
        history.add(line);
    // With room for three, the second "uptime" is dropped as a repeat of the newest, the blanks
    // between them not counting. The last one stays, because "df -h" came before it.
    EXPECT_EQ(history.entries(), (Entries{"uptime", "df -h", "uptime"}));
    history.add("free -m");
    EXPECT_EQ(history.entries(), (Entries{"df -h", "uptime", "free -m"})) << "the oldest goes";
    history.add(std::string(line_history_entry_limit + 1, 'x'));
    // A line one byte over the limit is left out whole, not cut, and pushes nothing out.
    EXPECT_EQ(history.entries().back(), "free -m") << "a line too long to keep";
    history.add(std::string(line_history_entry_limit, 'x'));
    EXPECT_EQ(history.entries().back().size(), line_history_entry_limit);
}

struct FileCase {
    const char* name;
    // A std::string, since one case has a NUL inside.
    std::string bytes;
    Entries entries;
};

// What file content reads as which entries: every content reads as some history.
const FileCase file_cases[] = {
    {"Empty", "", {}},
    {"OneALine", "uptime\ndf -h\n", {"uptime", "df -h"}},
    {"LastLineWithoutLineEnd", "uptime\ndf -h", {"uptime", "df -h"}},
    {"EscapedLineFeedAndBackslash",
     "cat <<EOF\\nhi\\nEOF\nprintf 'a\\\\n'\n",
     {"cat <<EOF\nhi\nEOF", "printf 'a\\n'"}},
    {"OtherBackslashesStandForThemselves", "grep \\d \\\n", {"grep \\d \\"}},
    {"EmptyLinesSkipped", "\n\nuptime\n\n", {"uptime"}},
    {"BrokenUtf8Replaced", "echo \xff\xfe\n", {"echo \xef\xbf\xbd\xef\xbf\xbd"}},
    {"NulKept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
};

// The plain tests below share this name without using the fixture; the "Cases/" prefix of the
// instantiation keeps the two suites apart.
class LineHistoryFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(LineHistoryFile, ReadsAsEntries) {
    const FileCase& c = GetParam();
    const LineHistory history = parse_line_history(c.bytes);
    EXPECT_EQ(history.entries(), c.entries);
    // What is read is written back so that it reads the same.
    EXPECT_EQ(parse_line_history(line_history_text(history)).entries(), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineHistoryFile, ::testing::ValuesIn(file_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineHistoryFile, KeepsTheNewestWithinTheBounds) {
    EXPECT_THAT(parse_line_history("a\nb\nc\nd\n", 2).entries(), ElementsAre("c", "d"));
    // Entries that together pass the file's limit: the newest that fit are written.
    LineHistory history;
    // Two bytes short of the limit, so the numbers 10 to 99 in front fill an entry exactly to it.
    const std::string big(line_history_entry_limit - 2, 'x');
    for (int i = 0; i < 100; ++i) history.add(std::to_string(i) + big);
    const std::string text = line_history_text(history);
    EXPECT_LE(text.size(), line_history_file_limit);
    const auto kept = parse_line_history(text).entries();
    // Stops here when nothing was kept, since back() on an empty deque is undefined.
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), "99" + big);
    // Each of the newest entries takes its full length plus a line feed, so the number that fits
    // is the file limit divided by that sum, rounded down.
    EXPECT_EQ(kept.size(), line_history_file_limit / (line_history_entry_limit + 1));
}

TEST(LineHistoryFile, SavedPrivatelyAndLoadedBack) {
    TempDir dir;
    const std::string path = dir.file("input_history");
    // A missing file reads as an empty history, not as an error.
    EXPECT_THAT(load_line_history(path).entries(), IsEmpty()) << "no file yet";
    LineHistory history;
    history.add("uptime");
    history.add("cat <<EOF\nhi\nEOF");
    save_line_history(path, history);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask leaves the permission bits, as st_mode also holds the file type: only the owner may
    // read or write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), "uptime\ncat <<EOF\\nhi\\nEOF\n");
    EXPECT_EQ(load_line_history(path).entries(), history.entries());

    // One byte over the limit makes the load throw instead of returning part of the file.
    write_file(path, std::string(line_history_file_limit + 1, 'x'));
    EXPECT_THROW(load_line_history(path), FileError);
}

}  // namespace
}  // namespace tarvok
