/*
 * Checks that a SpillBuffer replays exactly the bytes appended to it, whether they stayed in
 * memory or spilled to a file. Both tests point TMPDIR at a path of their own before filling a
 * buffer, which decides whether that file can be made. A shared helper joins the replayed pieces
 * for comparison.
 */
#include "lib/spill_buffer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/error.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string replayed(const SpillBuffer& buffer, std::size_t piece_size,
                     std::size_t* largest_piece = nullptr) {
    std::string all;
    buffer.replay(
        [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            // Only ever raises the caller's value, so the caller must start it at zero for each
            // replay.
            if (largest_piece) *largest_piece = std::max(*largest_piece, piece.size());
            all.append(piece);
        },
        piece_size);
    return all;
}

TEST(SpillBuffer, KeepsEverythingInOrderWhetherInMemoryOrSpilled) {
    TempDir dir;
    ScopedEnv env;
    env.set("TMPDIR", dir.path());
    struct Case {
        std::size_t memory_limit;
        bool spills;
    };
    const std::vector<std::string> pieces = {"first ", "", "second piece ", std::string(5000, 'z'),
                                             "end"};
    std::string expected;
    for (const auto& piece : pieces) expected += piece;
    // The pieces total 6 + 0 + 13 + 5000 + 3 = 5022 bytes, so the second case fills the limit
    // exactly and must not spill.
    for (const Case c :
         {Case{1 << 20, false}, Case{expected.size(), false}, Case{10, true}, Case{0, true}}) {
        SpillBuffer buffer(c.memory_limit);
        for (const auto& piece : pieces) buffer.append(piece);
        EXPECT_EQ(buffer.spilled(), c.spills) << c.memory_limit;
        EXPECT_EQ(buffer.size(), expected.size());
        for (std::size_t piece_size : {1u, 7u, 4096u, 65536u}) {
            std::size_t largest = 0;
            EXPECT_EQ(replayed(buffer, piece_size, &largest), expected)
                << c.memory_limit << " " << piece_size;
            EXPECT_LE(largest, piece_size);
        }
        // The file has no name: nothing is left behind in the directory, even while it lives.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(SpillBuffer, FileThatCannotBeCreatedIsAFileError) {
    TempDir dir;
    ScopedEnv env;
    env.set("TMPDIR", dir.file("missing"));
    SpillBuffer buffer(4);
    // Four bytes just fit the limit, so the missing directory matters only at the fifth.
    buffer.append("abcd");
    EXPECT_THROW(buffer.append("e"), FileError);
}

}  // namespace
}  // namespace tarvok
