// The shell command plugin with a scripted command runner, a scripted terminal and a recording
// audit trail.

#include "app/plugins/serverexec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "app/audit.h"
#include "app/colors.h"
#include "app/get_user_decision.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/json_text.h"
#include "lib/subprocess.h"
#include "support/fake_terminal.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::EndsWith;
using testing::FakeTerminal;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

struct Chunk {
    bool is_stderr;
    std::string bytes;
};

Chunk out(std::string bytes) { return {false, std::move(bytes)}; }
Chunk err(std::string bytes) { return {true, std::move(bytes)}; }

// Plays scripted chunks (then `produce`, when set) into the sink and returns `result`.
class FakeRunner : public CommandRunner {
public:
    CommandResult run_shell(const std::string& command, OutputSink& sink) override {
        // Noted before anything can throw, so a test can see that the command was handed over even
        // when `produce` fails.
        commands.push_back(command);
        for (const Chunk& chunk : chunks) {
            if (chunk.is_stderr)
                sink.on_stderr(chunk.bytes);
            else
                sink.on_stdout(chunk.bytes);
        }
        // Runs after the chunks but before the command has ended: a test can look here at what is
        // already recorded, throw as a failed start does, or send more output than `chunks` should
        // hold.
        if (produce) produce(sink);
        return result;
    }

    std::vector<Chunk> chunks;
    std::function<void(OutputSink&)> produce;
    CommandResult result;
    std::vector<std::string> commands;
};

class FakeAudit : public AuditTrail {
public:
    void record_start(const CommandRecord& record) noexcept override {
        started.push_back(record.command);
    }
    void record_command(const CommandRecord& record) noexcept override {
        records.push_back(record);
    }
    std::vector<std::string> started;
    std::vector<CommandRecord> records;
};

// The risk judged by the built-in rules alone, with nothing known of the machine: no file of
// the test's user or machine changes what the tests see.
CommandConsentOptions built_in_rules(bool danger_by_single_letter = false) {
    return {.danger_by_single_letter = danger_by_single_letter,
            .load_rules = [] { return load_risk_rules(std::vector<std::string>{}); },
            .make_context = [] { return RiskContext{}; }};
}

const std::string recommendation =
    "<c>It's recommended to increase the maximum request size. Either for one request with the "
    "command line parameter -s or permanently in the configuration file "
    "/etc/tarvok/tarvok.cfg<p>\n";

// The text up to the first question for a command without a risk line, in the tags of the
// fixture's colors. With a danger the extra line comes between "<s>" and the question, so that
// test spells the text out.
std::string announcement(const std::string& shown) {
    return "<r>I would like to execute this command:\n" + shown + "<s>\nOk to proceed?";
}

class ServerExec : public ::testing::Test {
protected:
    // The plugin's result for the service, or "stop" when the user wants nothing else.
    Json run(const std::string& command, std::deque<std::string> answers = {"y"},
             long max_output_size = 10400) {
        // A new terminal for each call, so output and answers start fresh; runner and audit keep
        // what earlier calls left, and tests that count calls in a loop reset them.
        terminal = FakeTerminal(std::move(answers));
        ServerExecPlugin plugin(terminal, colors, runner, audit, "", built_in_rules());
        PluginResult result = plugin.execute(max_output_size, Json{{"command", command}});
        return result.stops() ? Json("stop") : result.for_service();
    }

    // Readable tags in place of escape sequences, so the expected output shows where each colour
    // starts and ends.
    Colors colors{"<s>", "<r>", "<p>", "<c>"};
    FakeTerminal terminal;
    FakeRunner runner;
    FakeAudit audit;
};

TEST_F(ServerExec, NameDescriptionAndParameters) {
    ServerExecPlugin plugin(terminal, colors, runner, audit);
    EXPECT_EQ(plugin.get_name(), "ServerExec");
    EXPECT_EQ(plugin.get_description(),
              "\n        Executes a command on the local machine in a sub process in a bash shell "
              "and returns the output of the command\n        Can only perform non-interactive "
              "commands\n        Remember to sudo, if elevated rights are needed\n        ");
    EXPECT_EQ(to_json_text(plugin.get_parameters()),
              R"({"type": "object", "properties": {"command": {"type": "string", )"
              R"("description": "the command to be executed"}}})");
}

TEST_F(ServerExec, RunShowsStdoutAsItComesThenStderrAndRecordsTheCommand) {
    // The streams are mixed on purpose: stdout goes to the terminal as it arrives, and stderr is
    // held back until the command has ended, so its two pieces come out joined below their header.
    runner.chunks = {out("line 1\nline"), err("warning: x\n"), out(" 2\n"), err("oops")};
    runner.result.exit_status = 3;
    Json result = run("ls -l /nowhere");

    EXPECT_EQ(terminal.output,
              announcement("ls -l /nowhere") +
                  "<p>{stdout}:\nline 1\nline 2\n{stderr}:\nwarning: x\noops<s>\n");
    EXPECT_EQ(to_json_text(result),
              R"({"stdout": "line 1\nline 2\n", "stderr": "warning: x\noops"})");
    EXPECT_EQ(runner.commands, std::vector<std::string>{"ls -l /nowhere"});
    ASSERT_EQ(audit.records.size(), 1u);
    EXPECT_EQ(audit.records[0].command, "ls -l /nowhere");
    EXPECT_EQ(audit.records[0].exit_status, 3);
    EXPECT_FALSE(audit.records[0].interrupted);
    // 11 + 3 bytes in the two pieces of stdout, 11 + 4 in the two of stderr.
    EXPECT_EQ(audit.records[0].stdout_bytes, 14u);
    EXPECT_EQ(audit.records[0].stderr_bytes, 15u);
}

TEST_F(ServerExec, TheCommandIsOnRecordBeforeItRuns) {
    std::vector<std::string> started_when_run;
    // Copies the starts while the command is running; a look after run() could not tell a start
    // recorded before from one recorded after.
    runner.produce = [&](OutputSink&) { started_when_run = audit.started; };
    run("reboot", {"yes"});
    EXPECT_EQ(started_when_run, std::vector<std::string>{"reboot"});
    EXPECT_EQ(audit.records.size(), 1u);
}

// An audit trail that writes each record to a file at once.
class FileAudit : public AuditTrail {
public:
    explicit FileAudit(const std::string& path)
        : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
    void record_start(const CommandRecord& record) noexcept override {
        append(format_command_start(record, "u", "/d"));
    }
    void record_command(const CommandRecord& record) noexcept override {
        append(format_command_record(record, "u", "/d"));
    }

private:
    // Writes straight to the descriptor, with no buffer in the process that would be lost when it
    // is killed. A short or failed write ends the child with status 3, which the parent sees as a
    // normal exit and so as a failed test.
    void append(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(fd_, text.data(), text.size()) != ssize_t(text.size())) _exit(3);
    }
    int fd_;
};

TEST(ServerExecAudit, ACommandThatEndsZibLeavesItsRecord) {
    TempDir dir;
    const std::string trail = dir.file("trail");
    // The plugin in a child process of its own, which the command ends with SIGKILL.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_RDONLY);  // no terminal to hand to the command
        if (null < 0 || dup2(null, STDIN_FILENO) < 0) _exit(2);
        FakeTerminal terminal({"y"});
        Colors colors;
        ShellCommandRunner runner;
        FileAudit audit(trail);
        ServerExecPlugin plugin(terminal, colors, runner, audit, "", built_in_rules());
        try {
            // Inside the shell $PPID is the process that started it, here the forked child, so the
            // kill hits the plugin and not the test program.
            plugin.execute(1000, Json{{"command", "kill -9 $PPID"}});
        } catch (...) {
        }
        // _exit skips the rest of the test program, which the forked copy would otherwise go on to
        // run, and leaves a normal exit status, so a command that failed to kill is noticed.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // One line, the start: the process was gone before the result could be recorded.
    EXPECT_EQ(testing::read_file(trail), "user=u cwd=/d status=started risk=none edited=no command=kill -9 $PPID\n");
}

TEST_F(ServerExec, CommandThatPrintsNothingGivesTwoEmptyTextsAndBothHeaders) {
    Json result = run("true");
    EXPECT_EQ(terminal.output, announcement("true") + "<p>{stdout}:\n{stderr}:\n<s>\n");
    EXPECT_EQ(to_json_text(result), R"({"stdout": "", "stderr": ""})");
}

TEST_F(ServerExec, EveryConsentPath) {
    struct Case {
        std::deque<std::string> answers;
        std::string result;  // JSON text
        std::string prompts;
        bool ran;
    };
    // After a refusal a second question decides: "y" gives the service a request to try something
    // else, "n" stops. An invalid answer repeats the question it was given to, so "n", "x", "N"
    // shows the second question twice.
    const Case cases[] = {
        {{"y"}, R"({"stdout": "hi\n", "stderr": ""})", "", true},
        {{"YES"}, R"({"stdout": "hi\n", "stderr": ""})", "", true},
        {{"maybe", "Y"},
         R"({"stdout": "hi\n", "stderr": ""})",
         "Invalid input. Please enter 'y' or 'n'.\nOk to proceed?",
         true},
        {{"n", "y"}, R"({"request": "try_something_else"})", "Shall I try something else?", false},
        {{"no", "n"}, R"("stop")", "Shall I try something else?", false},
        {{"n", "x", "N"},
         R"("stop")",
         "Shall I try something else?Invalid input. Please enter 'y' or 'n'.\n"
         "Shall I try something else?",
         false},
    };
    for (const auto& c : cases) {
        runner = FakeRunner();
        runner.chunks = {out("hi\n")};
        audit = FakeAudit();
        Json result = run("echo hi", c.answers);
        EXPECT_EQ(to_json_text(result), c.result) << c.answers.front();
        std::string expected = announcement("echo hi") + c.prompts;
        if (c.ran) expected += "<p>{stdout}:\nhi\n{stderr}:\n<s>\n";
        EXPECT_EQ(terminal.output, expected) << c.answers.front();
        EXPECT_EQ(runner.commands.size(), c.ran ? 1u : 0u) << c.answers.front();
        EXPECT_EQ(audit.records.size(), c.ran ? 1u : 0u) << "a refused command is not recorded";
        EXPECT_EQ(audit.started.size(), c.ran ? 1u : 0u);
    }
}

TEST_F(ServerExec, AnAnswerTypedBeforeTheCommandWasShownApprovesNothing) {
    terminal = FakeTerminal({"n", "n"});
    terminal.typed_ahead = {"y"};
    ServerExecPlugin plugin(terminal, colors, runner, audit, "", built_in_rules());
    EXPECT_TRUE(plugin.execute(100, Json{{"command", "echo x"}}).stops());
    EXPECT_TRUE(runner.commands.empty());
    // After the announcement, before each of the two prompts.
    const std::string shown = announcement("echo x");
    // The first offset is the end of the announcement without its question, the second the end of
    // the question itself. Had the early "y" been taken at the first, the command would have run;
    // at the second, the result would not stop.
    EXPECT_EQ(terminal.discarded_at,
              (std::vector<std::size_t>{shown.size() - std::string_view("Ok to proceed?").size(),
                                        shown.size()}));
}

TEST_F(ServerExec, ADangerRunsOnYesInFullAndIsRecordedWithItsLevel) {
    const std::string command = "rm -rf /srv/data";
    const std::string danger_line =
        "Danger: deletes /srv/data and everything under it (rm -rf); this cannot be undone.";
    runner.chunks = {out("gone\n")};
    // For this command "y" is turned down with a notice and the question comes again; "yes" runs
    // it. No edit took place, so the record has no `proposed`.
    Json result = run(command, {"y", "yes"});
    EXPECT_EQ(to_json_text(result), R"({"stdout": "gone\n", "stderr": ""})");
    EXPECT_EQ(terminal.output,
              "<r>I would like to execute this command:\n" + command + "<s>\n" + danger_line +
                  "\nOk to proceed?" + full_yes_required + "\nOk to proceed?" +
                  "<p>{stdout}:\ngone\n{stderr}:\n<s>\n");
    ASSERT_EQ(audit.records.size(), 1u);
    EXPECT_EQ(audit.records[0].risk, RiskLevel::danger);
    EXPECT_FALSE(audit.records[0].proposed);

    // TARVOK_CONFIRM_DANGER=y: "y" runs it at once.
    runner = FakeRunner();
    terminal = FakeTerminal({"y"});
    ServerExecPlugin single(terminal, colors, runner, audit, "", built_in_rules(true));
    EXPECT_FALSE(single.execute(100, Json{{"command", command}}).stops());
    EXPECT_EQ(runner.commands, std::vector<std::string>{command});
}

TEST_F(ServerExec, AnEditedCommandRunsAsShownAndTheServiceHearsOfTheChange) {
    TempDir dir;
    open_logs(dir.file(".tarvok"), "INFO");
    terminal = FakeTerminal({"e", "y"});
    // The answer "e" opens this editor, and the text it returns replaces the command. The new text
    // is judged afresh: du has no risk, so "y" is enough, where the proposed rm would have asked
    // for "yes".
    terminal.editor = [](const LineEdit&) {
        return LineEditResult{LineEditResult::End::accepted, "du -sh /srv/data"};
    };
    runner.chunks = {out("1G\n")};
    ServerExecPlugin plugin(terminal, colors, runner, audit, "", built_in_rules());
    const Json result = plugin.execute(10400, Json{{"command", "rm -rf /srv/data"}}).for_service();
    close_logs();
    EXPECT_EQ(runner.commands, std::vector<std::string>{"du -sh /srv/data"});
    // Before the output, what was proposed and what ran.
    EXPECT_EQ(to_json_text(result),
              R"({"edited_by_user": {"proposed": "rm -rf /srv/data", "ran": "du -sh /srv/data"}, )"
              R"("stdout": "1G\n", "stderr": ""})");
    ASSERT_EQ(audit.records.size(), 1u);
    EXPECT_EQ(audit.records[0].command, "du -sh /srv/data");
    EXPECT_EQ(audit.records[0].proposed, "rm -rf /srv/data");
    EXPECT_EQ(audit.records[0].risk, RiskLevel::none);
    // The log has the same facts on one line, with the proposed command quoted and the one that
    // ran at the end.
    EXPECT_THAT(testing::read_file(dir.file(".tarvok/tarvok.log")),
                HasSubstr("-INFO - Running a command: risk=none edited=yes proposed=\"rm -rf /srv/data\" "
                          "command=du -sh /srv/data\n"));
}

TEST_F(ServerExec, EndOfInputAtEitherPromptIsAFailure) {
    for (std::deque<std::string> answers : {std::deque<std::string>{}, {"n"}}) {
        // With no answers the first question meets the end of input, with "n" the second one does.
        EXPECT_THROW(run("ls", answers), InputEndedError);
        EXPECT_TRUE(runner.commands.empty());
    }
}

TEST_F(ServerExec, MissingCommandIsAFailure) {
    ServerExecPlugin plugin(terminal, colors, runner, audit);
    // A missing key and a value that is no string fail alike, before anything is shown.
    EXPECT_THROW(plugin.execute(100, Json{{"cmd", "ls"}}), Error);
    EXPECT_THROW(plugin.execute(100, Json{{"command", 5}}), Error);
    EXPECT_EQ(terminal.output, "");
}

TEST_F(ServerExec, CommandIsShownEscapedButRunExactly) {
    // Escape sequences, a carriage return that would overwrite the visible line, a backspace,
    // a C1 control and a bidi override: none of them can hide what is approved.
    const std::string command =
        "echo safe\x1b[2K\rrm -rf ~ \b\xc2\x9b\xe2\x80\xae"
        "txt.sh\nls\tx";
    run(command);
    // Line feed and tab are shown as they are; the other controls and the bidi override become
    // visible escapes. The last line names the characters outside ASCII by code point: the bytes
    // c2 9b are U+009B, e2 80 ae are U+202E.
    EXPECT_THAT(terminal.output, StartsWith(announcement(
                                     "echo safe\\x1b[2K\\rrm -rf ~ \\x08\\x9b\\u202etxt.sh\nls\tx\n"
                                     "Characters outside ASCII: U+009B, U+202E")));
    EXPECT_EQ(runner.commands, std::vector<std::string>{command});
    ASSERT_EQ(audit.records.size(), 1u);
    // The record holds the raw command as well; the escaping is for the screen.
    EXPECT_EQ(audit.records[0].command, command);
}

TEST_F(ServerExec, OutputIsDecodedWithLineEndsTranslatedAcrossChunks) {
    // The cuts fall inside line ends and characters. A "\r" and the "\n" opening the next piece
    // are one line end, while "\r\n" followed by a lone "\r" gives two. The euro sign arrives in
    // three pieces. Broken input becomes U+FFFD: one for ff, one for e2 82 before x and one for e2
    // 82 at the end, but three for ed a0 80, which encodes a surrogate.
    runner.chunks = {out("a\r"),
                     out("\nb\rc\r\n"),
                     out("\r"),
                     out("d \xc3"),
                     out("\xa9 \xe2"),
                     out("\x82"),
                     out("\xac \xf0\x9f"),
                     out("\x98\x80|"),
                     out("\xff|\xe2\x82x|"),
                     out("\xed\xa0\x80|\xe2\x82"),
                     err("e\r"),
                     err("\r\n\xc3"),
                     err("\xa9")};
    Json result = run("x");
    // The reference interpreter's reading of the same bytes.
    const std::string expected_stdout = testing::run_python(
        "import sys\n"
        "b = b'a\\r\\nb\\rc\\r\\n\\rd \\xc3\\xa9 \\xe2\\x82\\xac \\xf0\\x9f\\x98\\x80|\\xff|"
        "\\xe2\\x82x|\\xed\\xa0\\x80|\\xe2\\x82'\n"
        "t = b.decode('utf-8', 'replace').replace('\\r\\n', '\\n').replace('\\r', '\\n')\n"
        "sys.stdout.buffer.write(t.encode())");
    EXPECT_EQ(result["stdout"], expected_stdout);
    EXPECT_EQ(result["stdout"],
              "a\nb\nc\n\nd \u00e9 \u20ac \U0001F600|\uFFFD|\uFFFDx|\uFFFD\uFFFD\uFFFD|\uFFFD");
    EXPECT_EQ(result["stderr"], "e\n\n\u00e9");
    EXPECT_THAT(terminal.output,
                EndsWith("<p>{stdout}:\n" + expected_stdout + "{stderr}:\ne\n\n\u00e9<s>\n"));
}

TEST_F(ServerExec, OutputInAnotherEncodingIsConverted) {
    // The byte e9 is é in ISO-8859-1 but would be broken UTF-8 here, so the encoding passed to the
    // plugin is what decides.
    runner.chunks = {out("caf\xe9\r\n"), err("\xb5s")};
    terminal = FakeTerminal({"y"});
    ServerExecPlugin plugin(terminal, colors, runner, audit, "ISO-8859-1");
    Json result = plugin.execute(1000, Json{{"command", "x"}}).for_service();
    EXPECT_EQ(to_json_text(result), R"({"stdout": "caf\u00e9\n", "stderr": "\u00b5s"})");
}

TEST_F(ServerExec, TruncationInProportionToTheBudget) {
    struct Case {
        long a, b, m;
        bool wide;  // stdout in two-byte characters: lengths are counted in characters
    };
    // Both streams shrink by the same factor m / t, rounded down: 100 and 51 with a budget of 100
    // give t = 151 and lengths of 66 and 33. With 50 characters of stderr t is 150 and stdout
    // again gets 66, but stderr stays whole, so the two can together exceed the budget. The notes
    // in the result come on top of it.
    const Case cases[] = {
        {30, 20, 50, false},         // exactly the budget: whole, no lines
        {0, 0, 3900, false},         // nothing at all
        {100, 50, 100, false},       // over, stderr of 50 characters stays whole
        {100, 51, 100, true},        // over, stderr of 51 characters is cut too
        {300, 100, 200, true},       // both cut
        {5000, 0, 3900, false},      // only stdout
        {0, 5000, 3900, false},      // only stderr: stdout still gets its note
        {200000, 7, 156000, false},  // the highest request size: no recommendation
        {200000, 7, 155999, false},  // below it: the recommendation follows the lines
        {10, 10, 0, false},          // no budget at all
    };
    // The reference interpreter's arithmetic for each case: a', b' and whether m / 1.3 < 120000.
    std::string script = "import sys\n";
    for (const auto& c : cases) {
        // The factor m / t is formed first and then multiplied, as in floating point another order
        // could round to a different whole number. The test for t keeps the case with no output
        // from dividing by zero.
        script += "a, b, m = " + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
                  std::to_string(c.m) +
                  "\nt = a + b\n"
                  "print(int(a * (m / t)) if t else 0, int(b * (m / t)) if t else 0, "
                  "int(m / 1.3 < 120000))\n";
    }
    std::istringstream reference(testing::run_python(script));

    for (const auto& c : cases) {
        long a_cut, b_cut;
        int recommend;
        // The script prints one line per case in the order of `cases`, so both loops have to go
        // through them alike.
        reference >> a_cut >> b_cut >> recommend;
        const std::string unit = c.wide ? "\u00e9" : "o";
        std::string stdout_text, stderr_text;
        for (long i = 0; i < c.a; ++i) stdout_text += unit;
        for (long i = 0; i < c.b; ++i) stderr_text += "e";
        runner = FakeRunner();
        runner.chunks = {out(stdout_text), err(stderr_text)};
        Json result = run("cmd", {"y"}, c.m);

        const std::string label =
            std::to_string(c.a) + "/" + std::to_string(c.b) + "/" + std::to_string(c.m);
        std::string expected_out = stdout_text, expected_err = stderr_text, lines;
        // Strictly over: 30 + 20 with a budget of 50 is left whole.
        if (c.a + c.b > c.m) {
            expected_out.clear();
            for (long i = 0; i < a_cut; ++i) expected_out += unit;
            expected_out += "\n[stdout has been truncated to " + std::to_string(a_cut) +
                            " characters. Initial length: " + std::to_string(c.a) +
                            ". Maybe we should try something with shorter output.]";
            lines = "stdout truncated from " + std::to_string(c.a) + " to " +
                    std::to_string(a_cut) + " characters\n";
            if (c.b > 50) {
                expected_err = std::string(b_cut, 'e') + "\n[stderr has been truncated to " +
                               std::to_string(b_cut) +
                               " characters. Initial length: " + std::to_string(c.b) +
                               ". Maybe we should try something with shorter output.]";
                lines += "stderr truncated from " + std::to_string(c.b) + " to " +
                         std::to_string(b_cut) + " characters\n";
            }
            // The advice to raise the limit is dropped at the top: 156000 / 1.3 is 120000, which
            // is not below 120000, while 155999 / 1.3 is.
            if (recommend) lines += recommendation;
        }
        EXPECT_EQ(result["stdout"], expected_out) << label;
        EXPECT_EQ(result["stderr"], expected_err) << label;
        // The terminal has both streams whole in each case; the cut is for the result alone, and
        // the lines about it come after stderr.
        EXPECT_EQ(terminal.output, announcement("cmd") + "<p>{stdout}:\n" + stdout_text +
                                       "{stderr}:\n" + stderr_text + lines + "<s>\n")
            << label;
    }
}

TEST_F(ServerExec, InterruptedCommandGivesWhatItPrintedAsAResult) {
    runner.chunks = {out("partial\n")};
    runner.result = {.exit_status = 130, .interrupted = true};
    Json result = run("sleep 100");
    EXPECT_EQ(to_json_text(result), R"({"stdout": "partial\n", "stderr": ""})");
    ASSERT_EQ(audit.records.size(), 1u);
    EXPECT_TRUE(audit.records[0].interrupted);
    // An interrupted command counts as a result, not as a failure: the status field of its line
    // reads "interrupted", without the 130.
    EXPECT_EQ(format_command_record(audit.records[0], "u", "/d"),
              "user=u cwd=/d status=interrupted stdout_bytes=8 stderr_bytes=0 risk=none edited=no "
              "command=sleep 100");
}

TEST_F(ServerExec, RunThatFailsIsRecordedAndFailsThePlugin) {
    runner.chunks = {out("some")};
    // Thrown after "some" was delivered: the 4 bytes are still counted, the text goes into the
    // record and the exception goes on to the caller.
    runner.produce = [](OutputSink&) { throw Error("cannot start /bin/sh: no memory"); };
    EXPECT_THROW(run("ls"), Error);
    ASSERT_EQ(audit.records.size(), 1u);
    EXPECT_EQ(audit.records[0].failure, "cannot start /bin/sh: no memory");
    EXPECT_EQ(audit.records[0].stdout_bytes, 4u);
}

TEST_F(ServerExec, DebugLogGetsTheCommandAndBothWholeOutputs) {
    TempDir dir;
    open_logs(dir.file(".tarvok"), "DEBUG");
    runner.chunks = {out(std::string(300, 'o') + "\n"), err(std::string(100, 'e'))};
    // 301 and 100 characters against a budget of 200 are cut to 150 and 49, which makes the result
    // differ from what the log has to hold.
    Json result = run("make it", {"y"}, 200);
    close_logs();
    // The result is cut; the log gets both streams whole.
    EXPECT_THAT(result["stdout"].get<std::string>(), HasSubstr("[stdout has been truncated"));
    EXPECT_THAT(result["stdout"].get<std::string>(), Not(HasSubstr(std::string(300, 'o'))));
    const std::string log = testing::read_file(dir.file(".tarvok/tarvok.log"));
    ASSERT_THAT(log, HasSubstr("-DEBUG - Execute command: make it\n"));
    ASSERT_THAT(log, HasSubstr("-DEBUG - Stdout result:\n"));
    EXPECT_LT(log.find("Execute command"), log.find("Stdout result:"));
    // Two line feeds: the last one of the output and the one that ends the log line.
    EXPECT_THAT(log, HasSubstr("-DEBUG - " + std::string(300, 'o') + "\n\n"));
    EXPECT_THAT(log, HasSubstr("-DEBUG - Stderr result:\n"));
    EXPECT_THAT(log, HasSubstr("-DEBUG - " + std::string(100, 'e') + "\n"));
}

// A terminal that only counts what is written, for outputs too big to keep.
class CountingTerminal : public Terminal {
public:
    void write(std::string_view text) override {
        written += text.size();
        tail.append(text);
        // Keeps the last 4096 bytes, enough for the closing lines the test compares.
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
    // Approves at each question without end, so the test needs no script of answers.
    bool read_line(std::string& line) override {
        line.assign(1, 'y');  // (assigning a literal trips a false -Wrestrict in g++ 12)
        return true;
    }
    std::uint64_t written = 0;
    std::string tail;
};

long peak_resident_kib() {
    rusage usage{};
    // The highest resident size the process has had so far, in KiB on Linux. It does not fall
    // again, so the difference of two readings is growth beyond the earlier peak, even for memory
    // that has since been freed.
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(ServerExec, HugeOutputKeepsMemoryBounded) {
    TempDir spill_dir;
    testing::ScopedEnv env;
    env.set("TMPDIR", spill_dir.path());
    constexpr std::uint64_t stdout_size = 200ULL << 20;
    constexpr std::uint64_t stderr_size = 64ULL << 20;
    const std::string piece(64 * 1024, 'x');
    // Sends the same 64 KiB piece over and over, 3200 times to stdout and 1024 times to stderr, so
    // the test itself holds little; during the first 1024 rounds both streams grow side by side.
    runner.produce = [&](OutputSink& sink) {
        for (std::uint64_t sent = 0; sent < stdout_size; sent += piece.size()) {
            sink.on_stdout(piece);
            if (sent < stderr_size) sink.on_stderr(piece);
        }
    };
    CountingTerminal counting;
    ServerExecPlugin plugin(counting, colors, runner, audit);
    const long before = peak_resident_kib();
    Json result = plugin.execute(156000, Json{{"command", "yes"}}).for_service();
    const long grown_kib = peak_resident_kib() - before;

    // 264 MiB pass through, so 48 MiB leaves room for buffers and the cut result but not for
    // either stream.
    EXPECT_LT(grown_kib, 48 * 1024) << "the output must not be held in memory";
    // Both streams were printed whole and counted whole.
    EXPECT_GE(counting.written, stdout_size + stderr_size);
    const auto a = std::to_string(stdout_size), b = std::to_string(stderr_size);
    // The factor 156000 / 276824064 leaves 118181 and 37818 characters, 155999 together. Here `a`
    // and `b` are the sizes as text, pasted into the script.
    std::istringstream reference(
        testing::run_python("a, b, m = " + a + ", " + b +
                            ", 156000\nprint(int(a * (m / (a + b))), int(b * (m / (a + b))))"));
    long a_cut = 0, b_cut = 0;
    reference >> a_cut >> b_cut;
    const auto a_cut_text = std::to_string(a_cut), b_cut_text = std::to_string(b_cut);
    // No recommendation stands between these lines and "<s>", as 156000 is the highest request
    // size.
    EXPECT_THAT(counting.tail, EndsWith("stdout truncated from " + a + " to " + a_cut_text +
                                        " characters\nstderr truncated from " + b + " to " +
                                        b_cut_text + " characters\n<s>\n"));
    EXPECT_EQ(result["stdout"], std::string(a_cut, 'x') + "\n[stdout has been truncated to " +
                                    a_cut_text + " characters. Initial length: " + a +
                                    ". Maybe we should try something with shorter output.]");
    EXPECT_EQ(result["stderr"], std::string(b_cut, 'x') + "\n[stderr has been truncated to " +
                                    b_cut_text + " characters. Initial length: " + b +
                                    ". Maybe we should try something with shorter output.]");
    // Counted in bytes as they arrived, not by what the result keeps.
    EXPECT_EQ(audit.records.at(0).stdout_bytes, stdout_size);
    EXPECT_EQ(audit.records.at(0).stderr_bytes, stderr_size);
}

}  // namespace
}  // namespace tarvok
