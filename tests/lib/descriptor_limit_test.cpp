#include "lib/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tarvok {
namespace {

// In a child, so that the test's own limit stays: the soft limit goes up to the hard one, and
// a process that may raise its hard limit (root, unless a container forbids it) goes on to the
// system's ceiling.
TEST(DescriptorLimit, RaisedAsFarAsTheProcessMay) {
    std::uint64_t ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit low{64, 128};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
        const std::uint64_t raised = raise_descriptor_limit();
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        if (raised != now.rlim_cur) _exit(11);
        if (now.rlim_max != now.rlim_cur) _exit(12);
        _exit(raised == 128 || raised == ceiling ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvok
