/*
 * Runs TerminalLineEditor on a pseudo-terminal and plays the user at the other end. EditOnTerminal
 * keeps two threads: one runs the edit on the slave side, the other collects what the editor
 * writes from the master side. A test waits until the prompt or text has appeared, types key
 * bytes, then calls finish() to join the editor and take its result. That order matters: keys must
 * not come before the editor has set its modes, and the result may be read only after the join.
 * The tests cover keys, ways to end, restored terminal modes, history and SIGINT.
 */
#include "lib/line_editor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/line_history.h"
#include "support/interrupt_handler.h"
#include "support/scoped_env.h"
#include "support/terminal_screen.h"

namespace tarvok {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An edit run by a TerminalLineEditor on a pseudo-terminal of its own, in a thread, while the
// test types at the other end and reads what the editor shows.
class EditOnTerminal {
public:
    // When openpty fails, no thread is started; the joinable() and descriptor checks in the
    // destructor and finish() let such an object be used and destroyed all the same.
    explicit EditOnTerminal(LineEdit edit) {
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 24;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        // Taken before the editor thread exists, since afterwards the editor's own modes could be
        // what is read.
        EXPECT_EQ(tcgetattr(slave_, &modes_before), 0);
        // The reader drains the master all through the edit; otherwise the editor could block on a
        // full terminal buffer.
        reader_ = std::thread([this] { read_all(); });
        editor_ = std::thread([this, edit = std::move(edit)] {
            // An exception that left the thread function would end the whole test program, so its
            // message is kept for failure().
            try {
                result_ = TerminalLineEditor(slave_, slave_).edit(edit);
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
            // done_ changes under the lock so that a wait_for() between its check and its sleep
            // cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        });
    }

    // The order is what lets both joins return: the editor must end first, then closing the slave
    // makes the reader's read() on the master fail, which ends read_all(). The master is closed
    // last because the reader uses it until then.
    ~EditOnTerminal() {
        if (editor_.joinable()) {
            type("\x03");  // Ctrl+C: a test that failed early leaves no edit behind
            editor_.join();
        }
        if (slave_ >= 0) close(slave_);
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) close(master_);
    }

    // Waits until the editor has shown `text` (from byte `from` of its output on).
    std::size_t wait_for(std::string_view text, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::size_t at = std::string::npos;
        const bool seen = changed_.wait_for(lock, 60s, [&] {
            at = output_.find(text, from);
            // Also wakes when the edit has ended, so a text that never comes is reported at once,
            // not after the full 60 seconds.
            return at != std::string::npos || done_;
        });
        if (!seen || at == std::string::npos) {
            ADD_FAILURE() << "never saw \"" << text << "\" in:\n" << output_;
            return std::string::npos;
        }
        // The place just after the match, which can be passed as `from` to look only at later
        // output.
        return at + text.size();
    }

    void type(std::string_view bytes) {
        // write() may take only part of the bytes or be interrupted by a signal, so the rest is
        // offered again.
        while (!bytes.empty()) {
            const ssize_t written = write(master_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    // Waits for the edit to end and returns its result (nullopt when it threw: see failure()).
    std::optional<LineEditResult> finish() {
        // The join is also what makes reading result_ and failure_ without the lock correct.
        if (editor_.joinable()) editor_.join();
        return result_;
    }

    std::string output() {
        // Returns a copy, because the reader thread may still be appending.
        std::lock_guard lock(mutex_);
        return output_;
    }

    const std::string& failure() const { return failure_; }
    pthread_t editor_thread() { return editor_.native_handle(); }
    int terminal() const { return slave_; }

    termios modes_before{};

private:
    void read_all() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(master_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // Ends on end of input or an error, which is what the master gives once no slave
            // descriptor is open.
            if (got <= 0) return;
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(got));
            changed_.notify_all();
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::thread reader_;
    std::thread editor_;
    // Guards output_ and done_, which the test's thread reads while the other threads run.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool done_ = false;
    // Written by the editor thread without the lock: read it, and failure_, only after finish().
    std::optional<LineEditResult> result_;
    std::string failure_;
};

class LineEditorTest : public ::testing::Test {
protected:
    // Fixes the terminal type, so the outcome does not hang on the environment the tests are
    // started from.
    void SetUp() override { env_.set("TERM", "xterm"); }

    // Edits `text` with the prompt "> ", typing `keys` once it shows.
    std::optional<LineEditResult> edit_with(const std::string& text, std::string_view keys,
                                            LineHistory* history = nullptr) {
        EditOnTerminal edit(LineEdit{"> ", "", text, history});
        // Before the prompt the terminal may still be in its line mode, which would take \x03 as
        // its interrupt character and never hand it to the editor.
        edit.wait_for("> ");
        edit.type(keys);
        auto result = edit.finish();
        EXPECT_EQ(edit.failure(), "");
        return result;
    }

    testing::ScopedEnv env_;
};

const auto accepted = LineEditResult::End::accepted;

struct KeysCase {
    const char* name;
    const char* text;
    // Ends with the \r that accepts the line; without it finish() would wait for good. As a C
    // string it cannot hold a NUL. A literal is split after \x1b when a letter such as b or f
    // follows, which would otherwise be read as part of the hex escape.
    const char* keys;
    // The accepted text, without the Enter. In CtrlUDeletesToTheStart four Lefts put the cursor
    // before "/srv" and \x15 removes the seven characters "rm -rf ". In CtrlWDeletesTheWordBefore
    // only "pg" goes, so a slash bounds a word.
    const char* result;
};

// Each key of the contract on a text, and what the text is after it and Enter.
const KeysCase keys_cases[] = {
    {"EnterKeepsTheText", "ls -la /var/log", "\r", "ls -la /var/log"},
    {"TypingAppendsAtTheEnd", "ls", " -l\r", "ls -l"},
    {"LeftMovesBack", "abc", "\x1b[D\x1b[DX\r", "aXbc"},
    {"RightMovesOn", "abc", "\x1b[H\x1b[CX\r", "aXbc"},
    {"HomeAsCsiH", "abc", "\x1b[HX\r", "Xabc"},
    {"HomeAsSs3H", "abc", "\x1bOHX\r", "Xabc"},
    {"HomeAsTilde", "abc", "\x1b[1~X\r", "Xabc"},
    {"CtrlAMovesToTheStart", "abc", "\x01X\r", "Xabc"},
    {"EndAsCsiF", "abc", "\x01\x1b[FX\r", "abcX"},
    {"EndAsTilde", "abc", "\x01\x1b[4~X\r", "abcX"},
    {"CtrlEMovesToTheEnd", "abc", "\x01\x05X\r", "abcX"},
    {"BackspaceDeletesBefore", "abc", "\x7f\r", "ab"},
    {"DeleteDeletesUnder", "abc", "\x01\x1b[3~\r", "bc"},
    {"CtrlUDeletesToTheStart", "rm -rf /srv", "\x1b[D\x1b[D\x1b[D\x1b[D\x15\r", "/srv"},
    {"CtrlKDeletesToTheEnd", "rm -rf /srv", "\x01\x1b[C\x1b[C\x0b\r", "rm"},
    {"CtrlWDeletesTheWordBefore", "rm -rf /var/lib/pg", "\x17\r", "rm -rf /var/lib/"},
    {"CtrlWThenCtrlYPutsItBack", "rm -rf /srv", "\x17\x19\r", "rm -rf /srv"},
    {"CtrlLeftMovesAWord", "rm -rf /srv", "\x1b[1;5D\x1b[1;5DX\r", "rm X-rf /srv"},
    {"CtrlRightMovesAWord", "rm -rf /srv", "\x01\x1b[1;5CX\r", "rmX -rf /srv"},
    {"AltBMovesAWord", "rm -rf /srv",
     "\x1b"
     "bX\r",
     "rm -rf /Xsrv"},
    {"AltFMovesAWord", "rm -rf /srv",
     "\x01\x1b"
     "fX\r",
     "rmX -rf /srv"},
    {"AltEnterAddsALineFeed", "cat <<EOF", "\x1b\rhi\r", "cat <<EOF\nhi"},
    {"APasteIsTakenWhole", "echo ", "\x1b[200~one\rtwo\x1b[201~\r", "echo one\ntwo"},
    {"TypedUtf8", "echo ", "\xc3\xa9t\xc3\xa9\r", "echo \xc3\xa9t\xc3\xa9"},
    {"TextOfSeveralLinesKept", "cat <<EOF\nhello\nEOF", "\r", "cat <<EOF\nhello\nEOF"},
    {"TextOutsideAsciiKept", "grep \xd1\x96 /etc/hosts", "\r", "grep \xd1\x96 /etc/hosts"},
    // The terminal is not the program's own here: Ctrl+Z stops nothing.
    {"CtrlZOnAnotherTerminalDoesNothing", "uptime", "\x1a\r", "uptime"},
};

class LineEditorKeys : public LineEditorTest, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(LineEditorKeys, EditTheText) {
    const KeysCase& c = GetParam();
    const auto result = edit_with(c.text, c.keys);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, accepted);
    EXPECT_EQ(result->text, c.result);
}

// The case's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Keys, LineEditorKeys, ::testing::ValuesIn(keys_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineEditorTest, ShowsThePromptAndTheTextToEdit) {
    EditOnTerminal edit(LineEdit{"Command: ", "\x1b[1;33m", "systemctl restart nginx", nullptr});
    // Waits for the last word, so that the text before it has been shown when the screen is worked
    // out.
    edit.wait_for("nginx");
    const auto screen = testing::screen_after(edit.output());
    EXPECT_EQ(screen.rows.at(0), "Command: systemctl restart nginx") << testing::shown(screen);
    // The colour is looked for in the raw output, since the row compared above holds characters
    // only.
    EXPECT_THAT(edit.output(), HasSubstr("\x1b[1;33m"));
    edit.type("\r");
    ASSERT_TRUE(edit.finish());
}

TEST_F(LineEditorTest, EndsWithoutAnEdit) {
    struct Case {
        const char* keys;
        LineEditResult::End end;
    } cases[] = {
        {"\x03", LineEditResult::End::cancelled},        // Ctrl+C
        {"x\x03", LineEditResult::End::cancelled},       // Ctrl+C after a change
        {"\x15\x04", LineEditResult::End::input_ended},  // Ctrl+D on an empty line
    };
    for (const auto& c : cases) {
        const auto result = edit_with("ls", c.keys);
        ASSERT_TRUE(result) << c.keys;
        EXPECT_EQ(result->end, c.end) << c.keys;
        // The "ls" under edit is not handed back: a caller that looks at the text alone sees
        // nothing to run.
        EXPECT_EQ(result->text, "") << c.keys;
        EXPECT_EQ(edited_text(*result), std::nullopt) << c.keys;
    }
}

// Enter still counts as accepted here; it is edited_text that turns an empty or blank line into no
// edit, so callers should ask it and not only look at `end`.
TEST_F(LineEditorTest, AnEmptyOrBlankLineIsNoEdit) {
    for (const char* keys : {"\x15\r", "\x15   \r"}) {
        const auto result = edit_with("ls", keys);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->end, accepted);
        EXPECT_EQ(edited_text(*result), std::nullopt);
    }
    const auto changed = edit_with("ls", " -l\r");
    ASSERT_TRUE(changed);
    EXPECT_EQ(edited_text(*changed), "ls -l");
}

TEST_F(LineEditorTest, PutsTheTerminalsModesBackHoweverTheEditEnds) {
    for (const char* keys : {"\r", "\x03", "\x15\x04", "\x1a\r"}) {
        EditOnTerminal edit(LineEdit{"> ", "", "ls", nullptr});
        edit.wait_for("> ");
        termios during{};
        // Modes belong to the terminal, not to a descriptor, so the test sees through its own
        // handle what the editor thread has set.
        ASSERT_EQ(tcgetattr(edit.terminal(), &during), 0);
        // With ISIG off, Ctrl+C reaches the editor as the byte \x03 instead of raising a signal.
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "editing modes while it edits";
        edit.type(keys);
        ASSERT_TRUE(edit.finish());
        termios after{};
        ASSERT_EQ(tcgetattr(edit.terminal(), &after), 0);
        EXPECT_EQ(after.c_lflag, edit.modes_before.c_lflag) << keys;
        EXPECT_EQ(after.c_iflag, edit.modes_before.c_iflag) << keys;
        EXPECT_EQ(after.c_oflag, edit.modes_before.c_oflag) << keys;
        EXPECT_EQ(0, std::memcmp(after.c_cc, edit.modes_before.c_cc, sizeof after.c_cc)) << keys;
        // Marked pastes are turned on for the edit and off after it.
        const std::string output = edit.output();
        EXPECT_THAT(output, HasSubstr("\x1b[?2004h"));
        EXPECT_EQ(output.rfind("\x1b[?2004l") > output.rfind("\x1b[?2004h"), true);
    }
}

TEST_F(LineEditorTest, UpAndDownBringBackTheHistoryAndAnAcceptedLineJoinsIt) {
    LineHistory history;
    history.add("df -h");
    history.add("uptime");
    // The first Up shows "uptime", the second "df -h".
    const auto previous = edit_with("", "\x1b[A\x1b[A\r", &history);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->text, "df -h");
    const auto typed = edit_with("", "free -m\r", &history);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->text, "free -m");
    // "df -h" is there twice because "uptime" was the newest entry when it was accepted again. The
    // history is read only after both edits have joined their threads.
    EXPECT_EQ(history.entries(), (std::deque<std::string>{"df -h", "uptime", "df -h", "free -m"}));
}

using LineEditorInterrupt = testing::WithInterruptHandler;

// SIGINT from elsewhere (kill -INT) ends the edit like Ctrl+C, and is forgotten.
TEST_F(LineEditorInterrupt, ASigintCancelsTheEdit) {
    testing::ScopedEnv env;
    env.set("TERM", "xterm");
    EditOnTerminal edit(LineEdit{"> ", "", "ls", nullptr});
    edit.wait_for("ls");
    // Aimed at the editor's thread, since a signal sent to the process could be taken by another
    // thread and leave the editor's wait undisturbed.
    pthread_kill(edit.editor_thread(), SIGINT);
    const auto result = edit.finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, LineEditResult::End::cancelled);
    // A request left standing would cancel whatever next checks for an interrupt.
    EXPECT_FALSE(interrupt_requested());
}

}  // namespace
}  // namespace tarvok
