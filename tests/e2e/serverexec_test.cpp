// Shell commands end to end: the built zib runs real commands through /bin/sh for a fake
// dialogue service, with the user's consent on standard input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/json.h"
#include "lib/json_text.h"
#include "support/fake_service.h"
#include "support/service_replies.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;

// Wraps a reply in the colour codes and heading that zib prints around it. The tests use it both
// for the words that come with a function call and for the final answer.
std::string conclusion_passage(const std::string& reply) {
    return conclusion + "Conclusion:\n" + reply + standard + "\n";
}

// A Python expression for `text` (UTF-8), whatever characters it holds.
std::string python_text(const std::string& text) {
    // Hex digits can't close the Python literal or start an escape, so quotes, backslashes and
    // control characters in a command reach Python unchanged.
    return "bytes.fromhex('" + to_hex(text) + "').decode('utf-8')";
}

// Queues the service's replies, runs zib once, then compares the terminal bytes, the last request
// and the history file with what Python's json module makes of the same data.
class ServerExecEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        zib.env["TARVOK_KEY"] = "k-123";
        zib.env["TARVOK_DIALOGUE_API"] = service.url("api/");
        // The tests must not write into the system log of the machine that runs them.
        zib.env["TARVOK_AUDIT"] = "off";
    }

    // Runs `command` for the service with the answers `input`; the service then answers "Done.".
    ProcessResult run_command(const std::string& command, const std::string& input = "y\n") {
        // Both replies must be queued before the run, because zib asks for the second one by
        // itself once the command's result is ready.
        service.reply(service_reply(exec_call(command)));
        service.reply(service_reply({{"role", "assistant"}, {"content", "Done."}}));
        return zib.run({"look", "around"}, input);
    }

    // The terminal bytes of a run that consented and saw `shown_stdout` and `shown_stderr`.
    static std::string consented_run(const std::string& shown_command,
                                     const std::string& shown_stdout,
                                     const std::string& shown_stderr,
                                     const std::string& truncation_lines = "") {
        // Both stream labels appear even when a stream is empty. No newline is added between them,
        // so a stdout that ends in "d" gives "d{stderr}:" on one line. Truncation lines come after
        // stderr, still in the output colour.
        return "Thinking...\n" + conclusion_passage("Let me look.") + request_colour +
               "I would like to execute this command:\n" + shown_command + standard +
               "\nOk to proceed?" + output_colour + "{stdout}:\n" + shown_stdout + "{stderr}:\n" +
               shown_stderr + truncation_lines + standard + "\nThinking...\n" +
               conclusion_passage("Done.");
    }

    // What the reference interpreter makes of a run of `command` that gave `result` (a Python
    // expression): the function record sent back to the service and the history file afterwards,
    // each as JSON text.
    struct Reference {
        std::string function_record;
        std::string history;
    };
    // `result` is pasted into the script as Python source, while `command` goes through
    // python_text. The content is dumped to JSON text first and then again as a string inside the
    // record, which is the double encoding the service gets. The fixed texts must match the
    // arguments and replies of run_command.
    static Reference reference(const std::string& command, const std::string& result) {
        const std::string both = run_python(
            "import json, sys\n"
            "result = " +
            result +
            "\n"
            "record = {'role': 'function', 'content': json.dumps(result), 'name': 'ServerExec'}\n"
            "call = {'name': 'ServerExec', 'arguments': json.dumps({'command': " +
            python_text(command) +
            "})}\n"
            "history = [{'role': 'topic', 'content': ''}, "
            "{'role': 'user', 'content': 'look around'}, "
            "{'role': 'assistant', 'content': 'Let me look.', 'function_call': call}, record, "
            "{'role': 'assistant', 'content': 'Done.'}]\n"
            "sys.stdout.write(json.dumps(record) + '\\n' + json.dumps(history))");
        // The first newline is the separator: json.dumps writes newlines inside strings as \n, so
        // the record itself stays on one line.
        const auto line_end = both.find('\n');
        return {both.substr(0, line_end), both.substr(line_end + 1)};
    }

    // Checks what went back to the service and what the history file holds.
    void expect_sent_and_stored(const std::string& command, const std::string& result) {
        const Reference expected = reference(command, result);
        // The last request is the one that carries the command's outcome, so this has to be called
        // before another run.
        const std::string body = service.requests().back().body;
        // The closing "]}" pins the function record as the last element of the array that ends the
        // body. Earlier parts of the request are not compared here.
        EXPECT_THAT(body, EndsWith(expected.function_record + "]}")) << command << "\n" << body;
        EXPECT_EQ(history_as_json(zib), expected.history) << command;
    }

    FakeService service;
    ZibHome zib;
};

TEST_F(ServerExecEndToEnd, RealCommandsGoBackToTheService) {
    struct Case {
        std::string command;
        // Differs from `command` only where control characters are shown escaped.
        std::string shown_command;
        std::string shown_stdout, shown_stderr;
        std::string result;  // a Python expression
    };
    // The exit status leaves no trace in the result: "exit 3" still gives just the two streams. In
    // the printf case the lone byte \377 is not UTF-8 and becomes U+FFFD, and both "\r\n" and a
    // single "\r" become "\n". That expected string is split in two because the "b" after \xBD
    // would otherwise be read as another hex digit.
    const Case cases[] = {
        {"printf 'a\\nb\\n'", "printf 'a\\nb\\n'", "a\nb\n", "",
         "{'stdout': 'a\\nb\\n', 'stderr': ''}"},
        {"echo oops >&2", "echo oops >&2", "", "oops\n", "{'stdout': '', 'stderr': 'oops\\n'}"},
        {"echo 1; echo 2 >&2; echo 3; echo 4 >&2", "echo 1; echo 2 >&2; echo 3; echo 4 >&2",
         "1\n3\n", "2\n4\n", "{'stdout': '1\\n3\\n', 'stderr': '2\\n4\\n'}"},
        {"true", "true", "", "", "{'stdout': '', 'stderr': ''}"},
        {"echo half; echo bad >&2; exit 3", "echo half; echo bad >&2; exit 3", "half\n", "bad\n",
         "{'stdout': 'half\\n', 'stderr': 'bad\\n'}"},
        {"printf 'a\\377b\\r\\nc\\rd'; printf '\\303\\251\\r' >&2",
         "printf 'a\\377b\\r\\nc\\rd'; printf '\\303\\251\\r' >&2",
         "a\xEF\xBF\xBD"
         "b\nc\nd",
         "\xC3\xA9\n", "{'stdout': 'a\\ufffdb\\nc\\nd', 'stderr': '\\u00e9\\n'}"},
        // An escape sequence and a carriage return in the command are shown escaped, and the
        // command runs as it was sent.
        {"echo 'ok\x1b[8m'; #\rhidden", "echo 'ok\\x1b[8m'; #\\rhidden", "ok\x1b[8m\n", "",
         "{'stdout': 'ok\\x1b[8m\\n', 'stderr': ''}"},
    };
    for (const auto& c : cases) {
        // Requests pile up in the service over the cases, so each case counts from here.
        auto requests_before = service.requests().size();
        auto result = run_command(c.command);
        // zib's own exit code stays 0 even for the command that exits with 3.
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, consented_run(c.shown_command, c.shown_stdout, c.shown_stderr))
            << c.command;
        auto requests = service.requests();
        // One request brings the question and one the command's result. This is an ASSERT because
        // the next check relies on the last request belonging to this case.
        ASSERT_EQ(requests.size(), requests_before + 2) << c.command;
        expect_sent_and_stored(c.command, c.result);
        // The cases share one home. With the old history left in place, the next case would append
        // to it and no longer match a history that starts at the topic.
        std::filesystem::remove(zib.history_path());
    }
}

TEST_F(ServerExecEndToEnd, LargeOutputIsCutToTheBudget) {
    zib.env["MAX_REQUEST_TOKENS"] = "3000";  // 3900 characters
    // 200000 is no multiple of the 11-character line: 18181 full lines make 199991 characters, and
    // the output ends in "012345678" without a newline.
    const std::string command = "yes 0123456789 | head -c 200000; echo 'short' >&2";
    auto result = run_command(command);
    // stdout gets its share of the budget: 200000 * 3900 / 200006 is about 3899.9, cut to 3899.
    // Python does the sum so that its floating-point rounding decides. stderr stays whole and gets
    // no line of its own.
    std::string lines = run_python(
        "m, a, b = 3900, 200000, 6\n"
        "print(f'stdout truncated from {a} to {int(a * (m / (a + b)))} characters')");
    lines += conclusion +
             "It's recommended to increase the maximum request size. Either for one request with "
             "the command line parameter -s or permanently in the configuration file "
             "/etc/tarvok/tarvok.cfg" +
             output_colour + "\n";
    // The user still sees the complete output; the cut applies to what is sent and stored. The
    // loop overshoots to 200002 characters and the resize trims the last two.
    std::string printed;
    while (printed.size() < 200000) printed += "0123456789\n";
    printed.resize(200000);
    EXPECT_EQ(result.out, consented_run(command, printed, "short\n", lines));
    // 400 lines give 4400 characters, enough for the slice of 3899 taken from them. The note about
    // the cut follows the slice directly.
    const std::string expected =
        "{'stdout': ('0123456789\\n' * 400)[:int(200000 * (3900 / 200006))] + '\\n[stdout has "
        "been truncated to ' + str(int(200000 * (3900 / 200006))) + ' characters. Initial "
        "length: 200000. Maybe we should try something with shorter output.]', "
        "'stderr': 'short\\n'}";
    expect_sent_and_stored(command, expected);
}

TEST_F(ServerExecEndToEnd, RefusalsNeverRunTheCommand) {
    // The command's one effect is to create this file, so its absence proves that the command
    // didn't run.
    const std::string marker = zib.home.file("ran");
    const std::string command = "touch " + marker;
    // No, then yes to something else: the refusal goes back to the service.
    auto result = run_command(command, "n\ny\n");
    // The answers come from standard input and are not echoed, so the prompts and the next
    // "Thinking..." follow each other without a newline.
    EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage("Let me look.") + request_colour +
                              "I would like to execute this command:\n" + command + standard +
                              "\nOk to proceed?Shall I try something else?Thinking...\n" +
                              conclusion_passage("Done."));
    EXPECT_THAT(
        service.requests().back().body,
        EndsWith(reference(command, "{'request': 'try_something_else'}").function_record + "]}"));
    // No and no: the exchange stops.
    result = run_command(command, "n\nn\n");
    // The run ends here instead of asking the service again, so the queued "Done." does not show
    // up.
    EXPECT_THAT(result.out,
                EndsWith("Shall I try something else?" + conclusion_passage("Stopped by user")));
    EXPECT_FALSE(file_exists(marker));
}

TEST_F(ServerExecEndToEnd, CtrlCStopsTheCommandAndItsOutputGoesBack) {
    // The command creates this file after both echoes, so once it exists the output expected below
    // has been written.
    const std::string started = zib.home.file("started");
    const std::string command =
        "echo before; echo warn >&2; touch " + started + "; sleep 30; echo after";
    service.reply(service_reply(exec_call(command)));
    service.reply(service_reply({{"role", "assistant"}, {"content", "Done."}}));
    // Set by the callback given to run_process and read by the interrupter thread, hence atomic.
    std::atomic<pid_t> zib_pid{0};
    // Ends the wait when zib exits without the command having started; otherwise the join would
    // hang.
    std::atomic<bool> stop{false};
    std::thread interrupter([&] {
        while (!stop && !file_exists(started))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The signal goes to zib's process alone and not to its group, so zib itself has to end
        // the shell and the sleep.
        if (!stop) kill(zib_pid.load(), SIGINT);
    });
    std::vector<std::string> envp = {"HOME=" + zib.home.path(),
                                     "PATH=/usr/bin:/bin",
                                     "LANG=C.UTF-8",
                                     "TARVOK_CONFIG=/nonexistent",
                                     "TARVOK_AUDIT=off",
                                     "TARVOK_KEY=k",
                                     "TARVOK_DIALOGUE_API=" + service.url("api/")};
    auto result = run_process({TARVOK_ZIB, "look", "around"}, envp, "y\n", zib.home.path(), 60,
                              [&](pid_t pid) { zib_pid = pid; });
    stop = true;
    interrupter.join();
    // The interrupt ends the command, not zib, which goes on to send the result and print the
    // answer.
    EXPECT_EQ(result.exit_code, 0);
    // Nothing after the sleep ran: "after" never came.
    EXPECT_EQ(result.out, consented_run(command, "before\n", "warn\n"));
    // Output gathered before the interrupt is sent as an ordinary result, with nothing in it to
    // mark the interruption.
    EXPECT_THAT(
        service.requests().back().body,
        EndsWith(
            reference(command, "{'stdout': 'before\\n', 'stderr': 'warn\\n'}").function_record +
            "]}"));
}

}  // namespace
}  // namespace tarvok::testing
