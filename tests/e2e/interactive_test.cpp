// zib -i end to end: the built zib on a pseudo-terminal against a fake dialogue service, a
// session of several exchanges typed at its prompt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "lib/json.h"
#include "protocol/stream_events.h"
#include "support/fake_service.h"
#include "support/pty_session.h"
#include "support/service_replies.h"
#include "support/test_support.h"

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view prompt = "zib> ";

Json answer(const std::string& content) { return {{"role", "assistant"}, {"content", content}}; }

class Interactive : public ::testing::Test {
protected:
    void SetUp() override {
        zib.env["TARVOK_KEY"] = "k";
        zib.env["TARVOK_DIALOGUE_API"] = service.url("api/");
    }

    // Types `line` and Enter at the prompt, waits for `shown` and for the prompt after it.
    std::size_t exchange(PtySession& terminal, std::size_t at, const std::string& line,
                         std::string_view shown, std::string_view next_prompt = prompt) {
        terminal.type(line + "\r");
        at = terminal.wait_for(shown, at);
        return terminal.wait_for(next_prompt, at);
    }

    std::string typed_lines() const { return read_file(zib.tarvok_dir() + "/input_history"); }

    FakeService service;
    ZibHome zib;
};

TEST_F(Interactive, ASessionOfThreeExchangesEachSavedAsItEnds) {
    service.reply(service_reply(answer("Hello, I am here.")));
    service.reply(service_reply(exec_call("echo from-the-command")));
    service.reply(service_reply(answer("It printed the words.")));
    service.reply(service_reply(answer("The notes hold two lines.")));
    write_file(zib.home.file("notes.txt"), "first note\nsecond note\n");

    PtySession terminal(zib.command({"-i"}), zib.environment(), zib.home.path());
    std::size_t at = terminal.wait_for(prompt);
    at = exchange(terminal, at, "are you there?", "Hello, I am here.");
    // Saved as the exchange ended: another zib sees it while the session goes on.
    EXPECT_EQ(
        history_as_json(zib),
        R"([{"role": "topic", "content": ""}, {"role": "user", "content": "are you there?"}, )"
        R"({"role": "assistant", "content": "Hello, I am here."}])");
    EXPECT_EQ(typed_lines(), "are you there?\n");

    terminal.type("check it\r");
    at = terminal.wait_for("Ok to proceed?", at);
    at = exchange(terminal, at, "y", "It printed the words.");
    const std::string after_command = history_as_json(zib);
    EXPECT_THAT(after_command, HasSubstr(R"({"role": "user", "content": "check it"})"));
    EXPECT_THAT(after_command, HasSubstr(R"(from-the-command\\n)"));  // the command's output
    EXPECT_THAT(after_command, HasSubstr(R"("content": "It printed the words."})"));

    at = exchange(terminal, at, "/file notes.txt", "it goes with your next request.");
    at = exchange(terminal, at, "what do they say?", "The notes hold two lines.");
    const std::string after_file = history_as_json(zib);
    EXPECT_THAT(after_file, HasSubstr("what do they say?"));
    EXPECT_THAT(after_file, HasSubstr(R"(Attached: notes.txt\n```\nfirst note\nsecond note)"));
    EXPECT_THAT(after_file, HasSubstr(R"("content": "The notes hold two lines."}])"));
    ASSERT_EQ(service.requests().size(), 4u);
    EXPECT_THAT(service.requests()[3].body, HasSubstr("second note"));

    terminal.type("\x04");
    EXPECT_EQ(terminal.wait_exit(), 0);
    // Every line typed at the prompt, none typed at the consent prompt; private.
    EXPECT_EQ(typed_lines(), "are you there?\ncheck it\n/file notes.txt\nwhat do they say?\n");
    struct stat status {};
    ASSERT_EQ(stat((zib.tarvok_dir() + "/input_history").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Interactive, CtrlCDuringAStreamedAnswerReturnsToThePrompt) {
    auto never = std::make_shared<Gate>();
    service.stream({{text_event("Half an")}, {text_event(" answer"), never}});
    service.reply(service_reply(answer("A whole answer.")));

    PtySession terminal(zib.command({"-i"}), zib.environment(), zib.home.path());
    std::size_t at = terminal.wait_for(prompt);
    terminal.type("hello\r");
    at = terminal.wait_for("Half an", at);
    terminal.type("\x03");
    at = terminal.wait_for("\r\nInterrupted.\r\n", at);
    at = terminal.wait_for(prompt, at);
    // The exchange stopped leaves what a single run stopped there leaves: nothing.
    EXPECT_EQ(history_as_json(zib), "MISSING");

    at = exchange(terminal, at, "again", "A whole answer.");
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": ""}, {"role": "user", "content": "again"}, )"
              R"({"role": "assistant", "content": "A whole answer."}])");
    terminal.type("\x04");
    EXPECT_EQ(terminal.wait_exit(), 0);
}

TEST_F(Interactive, LinesAreEditedContinuedPastedAndCleared) {
    service.reply(service_reply(answer("Noted.")));
    PtySession terminal(zib.command({"-i"}), zib.environment(), zib.home.path());
    std::size_t at = terminal.wait_for(prompt);
    // Ctrl+C at the prompt clears the line.
    terminal.type("not this");
    at = terminal.wait_for("not this", at);
    terminal.type("\x03");
    at = terminal.wait_for(prompt, at);
    at = exchange(terminal, at, "one", "Noted.");
    // A line ending in a backslash goes on.
    terminal.type("first \\\r");
    at = terminal.wait_for("... ", at);
    at = exchange(terminal, at, "second", "Noted.");
    // A paste of several lines is one request.
    at = exchange(terminal, at, "\x1b[200~line a\rline b\x1b[201~", "Noted.");
    // The topic shows in the prompt.
    const std::string_view topic_prompt = "zib [the mail queue]> ";
    at = exchange(terminal, at, "/topic the mail queue", "Set topic: the mail queue", topic_prompt);
    at = exchange(terminal, at, "/nothing", "Unknown command: /nothing (/help lists the commands)",
                  topic_prompt);
    terminal.type("\x04");
    EXPECT_EQ(terminal.wait_exit(), 0);

    EXPECT_EQ(service.requests().size(), 3u);
    const std::string history = history_as_json(zib);
    EXPECT_THAT(history, HasSubstr(R"({"role": "topic", "content": "the mail queue"})"));
    EXPECT_THAT(history, HasSubstr(R"({"role": "user", "content": "one"})"));
    EXPECT_THAT(history, HasSubstr(R"({"role": "user", "content": "first \nsecond"})"));
    EXPECT_THAT(history, HasSubstr(R"({"role": "user", "content": "line a\nline b"})"));
    EXPECT_THAT(history, Not(HasSubstr("not this")));
}

TEST_F(Interactive, NeedsATerminal) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-i"}, "Option -i needs a terminal: standard input and output must both be one.\n"},
        {{"-i", "hello"}, "Option -i takes no request: type it at the prompt.\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult result = zib.run(c.args, "hello\n");
        EXPECT_EQ(result.exit_code, 1) << c.out;
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace tarvok::testing
