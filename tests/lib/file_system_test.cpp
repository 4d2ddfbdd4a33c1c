#include "lib/file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/error.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

TEST(DirectoryOf, IsThePartBeforeTheLastSlash) {
    struct Case {
        const char* path;
        const char* directory;
    };
    const Case cases[] = {
        {"/home/ann/.tarvok/history", "/home/ann/.tarvok"},
        {"relative/file", "relative"},
        {"file", "."},
        {"/file", "/"},
        {"/home/ann/", "/home/ann"},
    };
    for (const Case& c : cases) EXPECT_EQ(directory_of(c.path), c.directory) << c.path;
}

mode_t mode_of(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(CreateDirectories, MakesEveryMissingParentWithTheMode) {
    TempDir dir;
    const mode_t previous = umask(022);
    create_directories(dir.file("a/b/c"), 0700);
    create_directories(dir.file("a/b/c"), 0755);  // there already: left as it is
    create_directories(dir.file("a/d/"), 0750);
    umask(previous);
    EXPECT_EQ(mode_of(dir.file("a")), 0700u);
    EXPECT_EQ(mode_of(dir.file("a/b")), 0700u);
    EXPECT_EQ(mode_of(dir.file("a/b/c")), 0700u);
    EXPECT_EQ(mode_of(dir.file("a/d")), 0750u);
}

TEST(CreateDirectories, AFileInTheWayOrAForbiddenParentFailsNamingThePath) {
    TempDir dir;
    testing::write_file(dir.file("plain"), "");
    try {
        create_directories(dir.file("plain"), 0700);
        FAIL() << "no failure";
    } catch (const FileError& failure) {
        EXPECT_EQ(std::string(failure.what()), "Cannot create the directory " + dir.file("plain") +
                                                   ": a file of that name exists");
    }
    EXPECT_THROW(create_directories(dir.file("plain/sub"), 0700), FileError);
    if (geteuid() != 0) {  // root may write anywhere
        ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0500), 0);
        try {
            create_directories(dir.file("locked/sub"), 0700);
            FAIL() << "no failure";
        } catch (const FileError& failure) {
            EXPECT_THAT(failure.what(), HasSubstr(dir.file("locked/sub") + ": Permission denied"));
        }
    }
}

TEST(ReadSmallFile, GivesTheWholeFileUpToTheLimit) {
    TempDir dir;
    const std::string bytes = std::string("one\0two\n", 8) + std::string(200000, 'x');
    testing::write_file(dir.file("file"), bytes);
    EXPECT_EQ(read_small_file(dir.file("file"), bytes.size()), bytes);
    testing::write_file(dir.file("empty"), "");
    EXPECT_EQ(read_small_file(dir.file("empty"), 0), "");
}

TEST(ReadSmallFile, NoFileIsNothingAndEveryOtherFailureNamesThePath) {
    TempDir dir;
    EXPECT_EQ(read_small_file(dir.file("none"), 100), std::nullopt);
    EXPECT_EQ(read_small_file(dir.file("no-dir/file"), 100), std::nullopt);
    testing::write_file(dir.file("plain"), "x");
    EXPECT_EQ(read_small_file(dir.file("plain/file"), 100), std::nullopt);

    testing::write_file(dir.file("keys"), "0123456789");
    struct Case {
        std::string path;
        std::size_t limit;
        std::string message;
    };
    const Case cases[] = {
        {dir.file("keys"), 9, "Cannot read " + dir.file("keys") + ": it is larger than 9 bytes"},
        {dir.path(), 100, "Cannot read " + dir.path() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        try {
            read_small_file(c.path, c.limit);
            ADD_FAILURE() << "no failure for " << c.path;
        } catch (const FileError& failure) {
            EXPECT_EQ(std::string(failure.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace tarvok
