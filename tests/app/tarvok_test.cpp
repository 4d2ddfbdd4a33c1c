/*
 * Runs the whole program in-process through its run function, with a fake terminal collecting the
 * output, and checks exit codes, messages and the files left behind. Each test gets a temporary
 * home, so history files land there and not in the real one. Interactive sessions are scripted by
 * a terminal that hands out prepared lines in place of a keyboard.
 */
#include "app/tarvok.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "app/exit_codes.h"
#include "app/log.h"
#include "lib/line_editor.h"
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
        // Names a file that doesn't exist, so that a configuration on the machine running the
        // tests can't change the results.
        env_.set("TARVOK_CONFIG", home_.file("no-such.cfg"));
    }
    // Runs before the fixture's members are destroyed, so the logs are closed while the temporary
    // home still exists.
    void TearDown() override { close_logs(); }

    // The qualified name is needed: inside the class, plain run would find this member and not the
    // program's function.
    int run(const std::vector<std::string>& args) { return tarvok::run(args, terminal_); }

    // Declared before env_ and so destroyed after it: the directory outlasts the object that
    // points HOME at it.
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
    // The run ends with ok, so the exit code can't show that "hello" was not sent; the absent
    // history file is the further evidence.
    EXPECT_FALSE(testing::file_exists(home_.file(".tarvok/conversation_history.pickle")));
}

TEST_F(Run, HistoryThatCannotBeReadEndsWithTheReason) {
    ASSERT_EQ(mkdir(home_.file(".tarvok").c_str(), 0700), 0);
    // A directory in the file's place makes reading fail even for root, whom permission bits would
    // not stop.
    ASSERT_EQ(mkdir(home_.file(".tarvok/conversation_history.pickle").c_str(), 0700), 0);
    EXPECT_EQ(run({"-l"}), exit_code::failure);
    EXPECT_THAT(terminal_.output, HasSubstr("conversation_history.pickle"));
}

// A terminal whose line editor plays the lines given, then ends the input.
class EditingTerminal final : public FakeTerminal {
public:
    explicit EditingTerminal(std::deque<std::string> lines) : lines_(std::move(lines)) {
        // The lambda holds this object's address, so the terminal must stay where it was built: a
        // copy's editor would still take lines from the original.
        editor = [this](const LineEdit&) -> LineEditResult {
            if (lines_.empty()) return {LineEditResult::End::input_ended, ""};
            // Moved out before pop_front, which destroys the element.
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            return {LineEditResult::End::accepted, std::move(line)};
        };
    }

private:
    std::deque<std::string> lines_;
};

// No editor is set on the plain terminal_ here, unlike on EditingTerminal, and -i must then refuse
// to start.
TEST_F(Run, InteractiveNeedsATerminalToEditOn) {
    EXPECT_EQ(run({"-i"}), exit_code::failure);
    EXPECT_EQ(terminal_.output,
              "Option -i needs a terminal: standard input and output must both be one.\n");
}

TEST_F(Run, InteractiveCommandsDoWhatTheOptionsDo) {
    testing::write_file(home_.file("notes.txt"), "a note\n");
    // The line after /exit must stay unread; its absence from the saved input below proves it.
    EditingTerminal terminal({"/topic  backups ", "/file " + home_.file("missing.txt"), "/file -",
                              "/file " + home_.file("notes.txt"), "/list", "/clear", "/topic",
                              "/exit", "never read"});
    EXPECT_EQ(tarvok::run({"-i"}, terminal), exit_code::ok);
    EXPECT_THAT(terminal.output, HasSubstr("Set topic: backups\n"));
    EXPECT_THAT(terminal.output, HasSubstr("missing.txt"));
    EXPECT_THAT(terminal.output,
                HasSubstr("/file takes a file: standard input is this session's terminal.\n"));
    const std::string attached =
        "Attached " + home_.file("notes.txt") + ": it goes with your next request.\n";
    EXPECT_THAT(terminal.output, HasSubstr(attached));
    EXPECT_THAT(terminal.output, HasSubstr("\nConversation history cleared.\n"));
    // The prompt still shows the topic after /clear, so clearing the conversation leaves the topic
    // alone; /topic without a name is what removes it.
    EXPECT_THAT(terminal.output, HasSubstr("[edit zib [backups]> ]\nTopic cleared.\n"));
    const std::string typed_path = home_.file(".tarvok/input_history");
    // Lines are saved exactly as typed, blanks included, although the topic itself was trimmed to
    // "backups". Commands that failed are saved too.
    EXPECT_EQ(testing::read_file(typed_path),
              "/topic  backups \n/file " + home_.file("missing.txt") + "\n/file -\n/file " +
                  home_.file("notes.txt") + "\n/list\n/clear\n/topic\n/exit\n");
    struct stat status {};
    ASSERT_EQ(stat(typed_path.c_str(), &status), 0);
    // The mask drops the file type bits; what remains must let only the owner read and write,
    // since typed lines can be private.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Run, InteractiveLeavesATypedLinesFileItCannotReadAsItIs) {
    ASSERT_EQ(mkdir(home_.file(".tarvok").c_str(), 0700), 0);
    const std::string typed_path = home_.file(".tarvok/input_history");
    ASSERT_EQ(mkdir(typed_path.c_str(), 0700), 0);
    // There is no /exit in this script: the session ends because the input does, and that too
    // counts as ok.
    EditingTerminal terminal({"/help"});
    EXPECT_EQ(tarvok::run({"-i"}, terminal), exit_code::ok);
    EXPECT_THAT(terminal.output, HasSubstr("(this session starts without the lines typed before)"));
    EXPECT_THAT(terminal.output, HasSubstr("/exit"));  // the session went on
    struct stat status {};
    ASSERT_EQ(stat(typed_path.c_str(), &status), 0);
    // Still a directory, so the session did not replace what it could not read with a file of its
    // own.
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

}  // namespace
}  // namespace tarvok
