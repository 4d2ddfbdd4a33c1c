/*
 * Follows descriptors through moves, resets and the end of a scope, and asks the system after the
 * steps that matter whether the number is still open. This shows that ownership passes on without
 * closing and that the last owner closes.
 */
#include "lib/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace tarvok {
namespace {

// F_GETFD changes nothing and fails on a number that is not open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesWhatItHoldsOnceAndHandsItOnWhenMoved) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        FileDescriptor first(fd);
        FileDescriptor second(std::move(first));
        EXPECT_FALSE(first.is_open());
        EXPECT_EQ(second.get(), fd);
        FileDescriptor third;
        third = std::move(second);
        EXPECT_TRUE(is_open(fd));
        EXPECT_EQ(third.get(), fd);
    }
    EXPECT_FALSE(is_open(fd));

    FileDescriptor held(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int replaced = held.get();
    // Opened while `replaced` is still open, so the two numbers differ and the check after the
    // reset can't be misled by a reused number.
    const int other = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    held.reset(other);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(held.get(), other);
    held.reset();
    EXPECT_FALSE(held.is_open());
    EXPECT_FALSE(is_open(other));
}

}  // namespace
}  // namespace tarvok
