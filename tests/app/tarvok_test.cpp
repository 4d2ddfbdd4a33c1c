#include "app/tarvok.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/exit_codes.h"
#include "app/log.h"
#include "support/fake_terminal.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using testing::FakeTerminal;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

// One run in this process, with a home of its own and no configuration file.
class Run : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path());
        env_.set("TARVOK_CONFIG", home_.file("no-such.cfg"));
    }
    void TearDown() override { close_logs(); }

    int run(const std::vector<std::string>& args) { return tarvok::run(args, terminal_); }

    TempDir home_;
    ScopedEnv env_;
    FakeTerminal terminal_;
};

TEST_F(Run, VersionComesFromTheBuild) {
    EXPECT_EQ(run({"-v"}), exit_code::ok);
    EXPECT_EQ(terminal_.output, "\nTarvok client version: V2.2-97\n");
}

TEST_F(Run, UnknownOptionEndsTheRunWithoutARequest) {
    EXPECT_EQ(run({"-x", "hello"}), exit_code::ok);
    EXPECT_EQ(terminal_.output, "Unknown option: -x\n");
    EXPECT_FALSE(testing::file_exists(home_.file(".tarvok/conversation_history.pickle")));
}

TEST_F(Run, HistoryThatCannotBeReadEndsWithTheReason) {
    ASSERT_EQ(mkdir(home_.file(".tarvok").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home_.file(".tarvok/conversation_history.pickle").c_str(), 0700), 0);
    EXPECT_EQ(run({"-l"}), exit_code::failure);
    EXPECT_THAT(terminal_.output, HasSubstr("conversation_history.pickle"));
}

}  // namespace
}  // namespace tarvok
