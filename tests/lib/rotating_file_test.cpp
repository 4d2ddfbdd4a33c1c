#include "lib/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t mib = 1048576;

struct RotationCase {
    const char* name;
    std::size_t live_size;  // bytes in the live file before the line
    std::string line;       // without its line feed
    bool rotated;
};

TEST(RotatingFile, RotatesWhenSizePlusCharactersReachTheLimit) {
    const std::string e_acute = "\xc3\xa9";  // two bytes, one character
    std::string ten_e_acute;
    for (int i = 0; i < 10; ++i) ten_e_acute += e_acute;
    const RotationCase cases[] = {
        {"the line would pass the limit", 1048570, "123456789", true},
        {"the line would end exactly at the limit", 1048566, "123456789", true},
        {"one byte short of the limit", 1048565, "123456789", false},
        // 10 characters + line feed = 11; in bytes it would be 21 and reach the limit.
        {"characters, not bytes", mib - 12, ten_e_acute, false},
        {"characters reach it", mib - 11, ten_e_acute, true},
        {"an empty file is never rotated", 0, std::string(mib + 5, 'x'), false},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("tarvok.log");
        const std::string old(c.live_size, 'o');
        write_file(path, old);
        RotatingFile file;
        file.open(path);
        EXPECT_TRUE(file.write_line(c.line));
        file.close();
        if (c.rotated) {
            EXPECT_EQ(read_file(path), c.line + "\n");
            EXPECT_EQ(read_file(path + ".1"), old);
        } else {
            EXPECT_EQ(read_file(path), old + c.line + "\n");
            EXPECT_FALSE(file_exists(path + ".1"));
        }
        EXPECT_FALSE(file_exists(path + ".2"));
    }
}

TEST(RotatingFile, KeepsTwoBackupsAndDropsOlderOnes) {
    TempDir dir;
    const std::string path = dir.file("tarvok.bill");
    RotatingFile file;
    file.open(path, 20);
    // Each line fills a file: 9 characters + line feed, the second one reaches 20.
    for (const char* line : {"aaaaaaaaa", "bbbbbbbbb", "ccccccccc", "ddddddddd", "eeeeeeeee",
                             "fffffffff", "ggggggggg"})
        ASSERT_TRUE(file.write_line(line));
    EXPECT_EQ(read_file(path), "ggggggggg\n");
    EXPECT_EQ(read_file(path + ".1"), "fffffffff\n");
    EXPECT_EQ(read_file(path + ".2"), "eeeeeeeee\n");
    EXPECT_FALSE(file_exists(path + ".3"));
}

TEST(RotatingFile, NewFilesAreForTheUserOnly) {
    TempDir dir;
    const mode_t old_mask = umask(0);  // the mode must not rely on the caller's umask
    const std::string path = dir.file("log");
    RotatingFile file;
    file.open(path, 20);
    ASSERT_TRUE(file.write_line("first line 1"));
    ASSERT_TRUE(file.write_line("second line"));  // rotates
    umask(old_mask);
    for (const std::string& name : {path, path + ".1"}) {
        struct stat info;
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    EXPECT_EQ(read_file(path), "second line\n");
}

TEST(RotatingFile, NeverFollowsALinkInTheFilesPlace) {
    TempDir dir;
    const std::string target = dir.file("target");
    testing::write_file(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), dir.file("log").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    RotatingFile file;
    for (const char* name : {"log", "dangling"}) {
        try {
            file.open(dir.file(name));
            ADD_FAILURE() << name << " was opened through its link";
        } catch (const FileError& e) {
            EXPECT_THAT(e.what(),
                        ::testing::HasSubstr("it is a symbolic link, which is not followed"));
        }
    }
    EXPECT_EQ(testing::read_file(target), "precious\n");
    EXPECT_FALSE(testing::file_exists(dir.file("nowhere")));

    // A link put in its place between two rotations is not followed either: the lines stay in
    // the file that was open.
    file.open(dir.file("live"), 30);
    ASSERT_TRUE(file.write_line("first line, long enough"));
    ASSERT_EQ(symlink(target.c_str(), dir.file("live.1").c_str()), 0);
    ASSERT_EQ(rename(dir.file("live.1").c_str(), dir.file("live").c_str()), 0);
    EXPECT_TRUE(file.write_line("second line, long enough"));
    EXPECT_EQ(testing::read_file(target), "precious\n");
}

TEST(RotatingFile, FailuresToWriteAreReportedNotThrown) {
    TempDir dir;
    RotatingFile full;
    full.open("/dev/full");
    EXPECT_FALSE(full.write_line("no space left"));

    RotatingFile closed;
    EXPECT_FALSE(closed.write_line("nothing is open"));

    // A live file removed under us: lines go on (into the removed file) without failing,
    // and the next rotation starts a new live file.
    RotatingFile removed;
    removed.open(dir.file("removed"), 30);
    ASSERT_TRUE(removed.write_line("one"));
    ASSERT_EQ(unlink(dir.file("removed").c_str()), 0);
    EXPECT_TRUE(removed.write_line("two"));
    EXPECT_TRUE(removed.write_line(std::string(30, 'x')));
    EXPECT_EQ(read_file(dir.file("removed")), std::string(30, 'x') + "\n");
}

TEST(RotatingFile, OpenFailureNamesThePathAndTheReason) {
    TempDir dir;
    RotatingFile file;
    const std::string path = dir.file("missing/log");
    try {
        file.open(path);
        FAIL() << "no failure";
    } catch (const FileError& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "cannot open " + path + " for appending: No such file or directory");
    }
    EXPECT_FALSE(file.is_open());
}

}  // namespace
}  // namespace tarvok
