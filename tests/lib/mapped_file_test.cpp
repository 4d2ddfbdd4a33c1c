/*
 * Checks what MappedFile gives for large, empty and non-regular files, that its bytes survive a
 * move and a replaced path, and that a missing file is an empty result while other failures throw
 * FileError. Each test works in a TempDir of its own.
 */
#include "lib/mapped_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "lib/error.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(MappedFile, GivesTheWholeContentOfAnyReadableFile) {
    TempDir dir;
    std::string content;
    // 7 and 256 share no factor, so the content runs through all 256 byte values, zero bytes
    // included.
    for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
    write_file(dir.file("big"), content);
    write_file(dir.file("empty"), "");

    EXPECT_EQ(MappedFile::open(dir.file("big"), "the file")->bytes(), content);
    EXPECT_EQ(MappedFile::open(dir.file("empty"), "the file")->bytes(), "");
    EXPECT_EQ(MappedFile::open("/dev/null", "the file")->bytes(), "") << "not a regular file";

    // The mapping outlives a move and the file's replacement.
    auto file = MappedFile::open(dir.file("big"), "the file");
    MappedFile moved = std::move(*file);
    write_file(dir.file("other"), "other");
    // rename puts another file under the path; the mapped one lives on without a name.
    ASSERT_EQ(rename(dir.file("other").c_str(), dir.file("big").c_str()), 0);
    EXPECT_EQ(moved.bytes(), content);
}

TEST(MappedFile, MissingFileIsNoFileAndOtherFailuresThrow) {
    TempDir dir;
    EXPECT_FALSE(MappedFile::open(dir.file("missing"), "the file").has_value());
    try {
        MappedFile::open(dir.path(), "the history file");
        FAIL() << "a directory can't be read";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot read the history file " + dir.path() + ": Is a directory");
    }
}

}  // namespace
}  // namespace tarvok
