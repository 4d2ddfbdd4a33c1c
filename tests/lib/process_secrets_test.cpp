#include "lib/process_secrets.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "support/test_support.h"

namespace tarvok {
namespace {

// The entries of /proc/self/environ: the block the process started with.
std::string initial_environment() { return testing::read_file("/proc/self/environ"); }

// Runs `check` in a child process (which may change its environment and its state freely) and
// returns its exit status: 0 when every check held.
int in_child(int (*check)()) {
    const pid_t child = fork();
    if (child == 0) _exit(check());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The first entry of the initial block that has a value: its offset and its text.
std::pair<std::size_t, std::string> first_with_value(const std::string& block) {
    for (std::size_t start = 0; start < block.size();) {
        const std::size_t end = std::min(block.find('\0', start), block.size());
        const std::string entry = block.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && equals + 1 < entry.size()) return {start, entry};
        start = end + 1;
    }
    return {std::string::npos, ""};
}

TEST(EraseFromEnvironment, TheValueLeavesTheInitialBlockAndTheEnvironment) {
    const std::string block = initial_environment();
    ASSERT_NE(first_with_value(block).first, std::string::npos) << "no variable to erase";
    EXPECT_EQ(in_child([] {
                  // A variable the process started with, and one set since.
                  const std::string before = initial_environment();
                  const auto [offset, entry] = first_with_value(before);
                  const std::string name = entry.substr(0, entry.find('='));
                  setenv("TARVOK_TEST_SET_SINCE", "set-since", 1);
                  erase_from_environment(name);
                  erase_from_environment("TARVOK_TEST_SET_SINCE");
                  erase_from_environment("TARVOK_TEST_NEVER_SET");
                  if (std::getenv(name.c_str()) || std::getenv("TARVOK_TEST_SET_SINCE")) return 1;
                  // The block keeps its size and the name, with NUL bytes where the value was,
                  // and everything else as it was.
                  std::string expected = before;
                  const std::size_t value = offset + name.size() + 1;
                  expected.replace(value, entry.size() - name.size() - 1,
                                   entry.size() - name.size() - 1, '\0');
                  return initial_environment() == expected ? 0 : 2;
              }),
              0);
    // The test process itself is untouched.
    EXPECT_EQ(initial_environment(), block);
}

}  // namespace
}  // namespace tarvok
