// The request cycle end to end: the built zib against a fake dialogue service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "support/fake_service.h"
#include "support/pty_session.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A service reply with an answer text and `removed`.
std::string answer(const std::string& content, const std::string& removed = "0") {
    return R"({"time-stamp": "2026-12-15 10:00:00", "request-id": "r-1", "usage": {"total": 42},)"
           R"( "removed": )" +
           removed + R"(, "message": {"role": "assistant", "content": ")" + content + R"("}})";
}

std::string conclusion_passage(const std::string& reply) {
    return conclusion + "Conclusion:\n" + reply + standard + "\n";
}

// The JSON text the reference interpreter writes for `python_value` (a Python expression).
std::string json_dumps(const std::string& python_value) {
    return run_python("import json, sys\nsys.stdout.write(json.dumps(" + python_value + "))");
}

class RequestCycle : public ::testing::Test {
protected:
    void SetUp() override {
        zib.env["TARVOK_KEY"] = "k-123";
        zib.env["TARVOK_DIALOGUE_API"] = service.url("api/");
    }

    std::string log() const { return read_file(zib.tarvok_dir() + "/tarvok.log"); }
    std::string bill() const { return read_file(zib.tarvok_dir() + "/tarvok.bill"); }

    FakeService service;
    ZibHome zib;
};

TEST_F(RequestCycle, PlainAnswerIsPrintedStoredAndBilled) {
    service.reply(answer("Yes, I am here."));
    auto result = zib.run({"Are", "you", "there?"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage("Yes, I am here."));

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/");
    EXPECT_EQ(requests[0].header("Authorization"), "velmor-key k-123");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(
        requests[0].body,
        json_dumps("{'type': 'answer', 'os_type': 'DEBIAN', 'max_request_tokens': 8000, "
                   "'topic': '', 'messages': [{'role': 'user', 'content': 'Are you there?'}]}"));

    EXPECT_EQ(
        history_as_json(zib),
        R"([{"role": "topic", "content": ""}, {"role": "user", "content": "Are you there?"}, )"
        R"({"role": "assistant", "content": "Yes, I am here."}])");
    EXPECT_THAT(bill(),
                EndsWith(" - DIALOGUE request|Server timestamp: 2026-12-15 10:00:00|Request-Id: "
                         "r-1|{'total': 42}\n"));
}

TEST_F(RequestCycle, EachDialectSendsItsOwnBodyToItsOwnUrl) {
    write_history(zib, R"([{"role": "topic", "content": "mail"}, {"role": "user", "content": "a"},)"
                       R"( {"role": "assistant", "content": "b", "extra": [1, 2.5, null]}])");
    struct Case {
        const char* dialect;
        const char* base;
        const char* path;
        std::string body;
    };
    const std::string old =
        "{'role': 'user', 'content': 'a'}, "
        "{'role': 'assistant', 'content': 'b', 'extra': [1, 2.5, None]}, ";
    const std::string now = "{'role': 'user', 'content': 'x\\u00e9'}";
    const Case cases[] = {
        {"v0.02", "api/chat", "/api/v0.02",
         json_dumps(
             "{'messages': [{'role': 'assistant', 'content': 'b', 'extra': [1, 2.5, None]}, " +
             now + "]}")},
        {"v0.03", "api/", "/api/v0.03",
         json_dumps("{'type': 'answer', 'topic': 'mail', 'messages': [" + old + now + "]}")},
        {"v9", "api/x/", "/api/x/v9",
         json_dumps("{'type': 'answer', 'os_type': 'UBUNTU', 'max_request_tokens': 3000, "
                    "'topic': 'mail', 'messages': [" +
                    old + now + "]}")},
    };
    zib.env["OS_TYPE"] = "UBUNTU";
    zib.env["MAX_REQUEST_TOKENS"] = "12";
    service.reply(R"({"error": {"code": "Topic too long."}})");
    for (const auto& c : cases) {
        zib.env["TARVOK_DIALOGUE_API_VER"] = c.dialect;
        zib.env["TARVOK_DIALOGUE_API"] = service.url(c.base);
        zib.run({"x\xc3\xa9"});
        auto request = service.requests().back();
        EXPECT_EQ(request.path, c.path) << c.dialect;
        EXPECT_EQ(request.body, c.body) << c.dialect;
    }
}

TEST_F(RequestCycle, KeysStartingWithOaiAreSentAsBearerTokens) {
    const std::pair<const char*, const char*> cases[] = {
        {"OAI_secret", "Bearer secret"},
        {"oai_x", "velmor-key oai_x"},
        {"OAI_", "Bearer"}};  // the server drops the blank that ends "Bearer "
    service.reply(answer("ok"));
    for (const auto& [key, header] : cases) {
        zib.env["TARVOK_KEY"] = key;
        zib.run({"hi"});
        EXPECT_EQ(service.requests().back().header("Authorization"), header) << key;
    }
    EXPECT_THAT(log(), Not(HasSubstr("secret"))) << "keys never reach the log";
}

TEST_F(RequestCycle, RemovalsPruneTheOldestRecords) {
    const std::string history =
        R"([{"role": "topic", "content": "t"}, {"role": "user", "content": "1"},)"
        R"( {"role": "assistant", "content": "2"}, {"role": "user", "content": "3"},)"
        R"( {"role": "assistant", "content": "4"}])";
    struct Case {
        const char* removed;
        std::string expected;
    };
    const Case cases[] = {
        {"2", R"([{"role": "topic", "content": "t"}, {"role": "user", "content": "3"}, )"
              R"({"role": "assistant", "content": "4"}, {"role": "user", "content": "new"}, )"
              R"({"role": "assistant", "content": "ok"}])"},
        {"5", R"([{"role": "topic", "content": "t"}, {"role": "assistant", "content": "ok"}])"},
        {"\"1\"", R"([{"role": "topic", "content": "t"}, {"role": "assistant", "content": "2"}, )"
                  R"({"role": "user", "content": "3"}, {"role": "assistant", "content": "4"}, )"
                  R"({"role": "user", "content": "new"}, {"role": "assistant", "content": "ok"}])"},
        {"-1", R"([{"role": "topic", "content": "t"}])"},
    };
    for (const auto& c : cases) {
        write_history(zib, history);
        service.reply(answer("ok", c.removed));
        auto result = zib.run({"new"});
        EXPECT_THAT(result.out, EndsWith(conclusion_passage("ok"))) << c.removed;
        EXPECT_EQ(history_as_json(zib), c.expected) << c.removed;
    }
}

TEST_F(RequestCycle, ServiceErrorsBecomeTheirReplies) {
    struct Case {
        std::string body;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"error": {"code": "Account limit reached"}})",
         "You consumed all your credits. Please log in to the web console and register to a plan "
         "(Subscription page) or activate automatic refill (Account/Balance page) to purchase "
         "additional credits."},
        {"Unauthorized",
         "Please check your API key. Either it is wrong in the client configuration at "
         "/etc/tarvok/tarvok.cfg or deactivated in the web console."},
        {R"({"error": {"code": "Topic too long."}})",
         "The defined topic is too long for the chosen maximum request context lengh. Consider "
         "shortening the topic or increasing MAX_REQUEST_TOKENS."},
        {R"({"error": {"code": "The request was rated as containing non-compliant content and was declined."}})",
         "The request was rated as containing non-compliant content and was declined."},
        {R"({"error": {"code": "Something else"}})", generic_failure},
        {R"({"error": "plain text"})", generic_failure},
        {"Unauthorized.", generic_failure},
        {"[1, 2]", generic_failure},
        {R"({"time-stamp": 1, "request-id": 2, "usage": 3, "removed": "lots", "message": {"content": "x"}})",
         generic_failure},
        {R"({"time-stamp": 1, "request-id": 2, "removed": 0, "message": {"content": "x"}})",
         generic_failure},
        {R"({"time-stamp": 1, "request-id": 2, "usage": null, "removed": 0})", generic_failure},
    };
    for (const auto& c : cases) {
        service.reply(c.body, 500);
        auto result = zib.run({"hello"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage(c.reply)) << c.body;
        EXPECT_EQ(history_as_json(zib), "MISSING") << "a failed first call leaves no trace";
    }
}

TEST_F(RequestCycle, AnswerWithStatus500IsStillAnAnswerAndEmptyErrorIsNoError) {
    service.reply(R"({"error": {}, "time-stamp": "t", "request-id": "r", "usage": null,)"
                  R"( "removed": 0.9, "message": {"role": "assistant", "content": "fine"}})",
                  500);
    auto result = zib.run({"hello"});
    EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage("fine"));
    EXPECT_THAT(bill(), EndsWith("|Server timestamp: t|Request-Id: r|None\n"));
}

TEST_F(RequestCycle, WithoutKeyOrUrlNothingIsSentAndNothingSaved) {
    zib.env.erase("TARVOK_KEY");
    EXPECT_EQ(zib.run({"hello"}).out, "Thinking...\n" + conclusion_passage(generic_failure));
    zib.env["TARVOK_KEY"] = "k";
    zib.env.erase("TARVOK_DIALOGUE_API");
    EXPECT_EQ(zib.run({"hello"}).out, "Thinking...\n" + conclusion_passage(generic_failure));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(history_as_json(zib), "MISSING");
    EXPECT_THAT(log(), HasSubstr("get_chatgpt_response"));
}

TEST_F(RequestCycle, UnknownPluginErrorGoesBackToTheServiceAndTheLoopGoesOn) {
    service.reply(R"({"time-stamp": 1, "request-id": 2, "usage": 3, "removed": 0, "message":)"
                  R"( {"role": "assistant", "content": "Let me read it.", "function_call":)"
                  R"( {"name": "getwebcontent", "arguments": "{\"uri\": \"https://x\"}"}}})");
    service.reply(R"({"time-stamp": 1, "request-id": 3, "usage": 3, "removed": 0, "message":)"
                  R"( {"role": "assistant", "content": "Done.", "note": "kept"}})");
    auto result = zib.run({"read", "it"});
    EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage("Let me read it.") +
                              "Thinking...\n" + conclusion_passage("Done."));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[1].body,
                HasSubstr(json_dumps(
                    "{'role': 'function', 'content': json.dumps({'error': 'No plugin found with "
                    "name getwebcontent'}), 'name': 'getwebcontent'}")));
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": ""}, {"role": "user", "content": "read it"}, )"
              R"({"role": "assistant", "content": "Let me read it.", "function_call": )"
              R"({"name": "getwebcontent", "arguments": "{\"uri\": \"https://x\"}"}}, )"
              R"({"role": "function", "content": "{\"error\": \"No plugin found with name )"
              R"(getwebcontent\"}", "name": "getwebcontent"}, )"
              R"({"role": "assistant", "content": "Done.", "note": "kept"}])");
}

// A service that keeps calling a plugin zib does not have is answered three times, without
// anyone; then zib stops with a clear reply, status 0 and everything saved, not in a loop.
TEST_F(RequestCycle, AServiceThatKeepsCallingAnUnknownPluginIsStopped) {
    const std::string call =
        R"({"time-stamp": 1, "request-id": 2, "usage": 3, "removed": 0, "message":)"
        R"( {"role": "assistant", "content": "", "function_call": {"name": "test_function",)"
        R"( "arguments": "{}"}}})";
    service.reply(call);  // and again, for every request
    auto result = zib.run({"go"});
    EXPECT_EQ(result.exit_code, 0);
    const std::string stopped =
        "Stopped: the service made 3 plugin calls in a row that nobody answered (the last one: "
        "test_function). The conversation so far is saved.";
    EXPECT_EQ(result.out, "Thinking...\nThinking...\nThinking...\n" + conclusion_passage(stopped));
    EXPECT_EQ(service.requests().size(), 3u);
    const std::string turn =
        R"({"role": "assistant", "content": "", "function_call": {"name": "test_function", )"
        R"("arguments": "{}"}}, {"role": "function", "content": "{\"error\": \"No plugin found )"
        R"(with name test_function\"}", "name": "test_function"})";
    EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": ""}, )"
                                    R"({"role": "user", "content": "go"}, )" +
                                        turn + ", " + turn + ", " + turn + "]");
}

TEST_F(RequestCycle, RemovingMoreThanThereIsInsideTheLoopFailsAndKeepsTheLastSave) {
    service.reply(R"({"time-stamp": 1, "request-id": 2, "usage": 3, "removed": 0, "message":)"
                  R"( {"role": "assistant", "content": "", "function_call": {"name": "nothere",)"
                  R"( "arguments": "{}"}}})");
    service.reply(answer("late", "9"));
    auto result = zib.run({"go"});
    EXPECT_THAT(result.out, EndsWith(conclusion_passage(generic_failure)));
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": ""}, {"role": "user", "content": "go"}, )"
              R"({"role": "assistant", "content": "", "function_call": {"name": "nothere", )"
              R"("arguments": "{}"}}])");
}

TEST_F(RequestCycle, RequestLengthIsCountedInCharacters) {
    service.reply(answer("ok"));
    std::string at_limit;
    for (int i = 0; i < 600000; ++i) at_limit += "\xc3\xa9";  // 600000 characters, 1.2 MB
    auto over = at_limit + "x";
    EXPECT_EQ(zib.run({}, over).out,
              "Enter your input. End with EOF (Ctrl+D or Ctrl+Z) on a new line:\n"
              "Error: Input too long.\n");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_THAT(zib.run({}, at_limit).out, EndsWith(conclusion_passage("ok")));
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(RequestCycle, OptionsThatLetTheRequestFollow) {
    service.reply(answer("ok"));
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;
        const char* sent;  // the request text that reached the service
        int budget;
    };
    const Case cases[] = {
        {{"-c", "-l"}, "", "\nConversation history cleared.\nThinking...\n", "-l", 8000},
        {{"-s", "10000"},
         "typed\n",
         "\nMax request tokens override: 10000\n"
         "Enter your input. End with EOF (Ctrl+D or Ctrl+Z) on a new line:\n"
         "Thinking...\n",
         "typed",
         10000},
        {{"-s", "2000", "hello"},
         "",
         "Max. Request size must be between 3000 and 120000 (inclusive).\nThinking...\n",
         "hello",
         8000},
        {{"--size", "120000", "x"},
         "",
         "\nMax request tokens override: 120000\nThinking...\n",
         "x",
         120000},
        {{"", "-v"}, "", "Thinking...\n", " -v", 8000},
    };
    for (const auto& c : cases) {
        auto result = zib.run(c.args, c.input);
        EXPECT_EQ(result.out, c.out + conclusion_passage("ok")) << c.args[0];
        auto body = service.requests().back().body;
        EXPECT_THAT(body, HasSubstr("\"max_request_tokens\": " + std::to_string(c.budget)));
        EXPECT_THAT(body, EndsWith("{\"role\": \"user\", \"content\": " +
                                   json_dumps(std::string("'") + c.sent + "'") + "}]}"));
    }
}

TEST_F(RequestCycle, CtrlCWhileWaitingEndsInAnOrderlyWay) {
    write_history(zib, R"([{"role": "topic", "content": "kept"}])");
    std::atomic<pid_t> zib_pid{0};
    // The answer comes only after zib has ended, however long it takes to see the interrupt.
    std::promise<void> zib_ended;
    std::shared_future<void> answer_when = zib_ended.get_future().share();
    service.handle([&zib_pid, answer_when](const httplib::Request&, httplib::Response& response) {
        kill(zib_pid.load(), SIGINT);
        answer_when.wait_for(std::chrono::seconds(60));
        response.set_content(answer("too late"), "application/json");
    });
    std::vector<std::string> envp = {"HOME=" + zib.home.path(), "PATH=/usr/bin:/bin",
                                     "TARVOK_CONFIG=/nonexistent", "TARVOK_KEY=k",
                                     "TARVOK_DIALOGUE_API=" + service.url()};
    auto result =
        run_process({TARVOK_ZIB, "hello"}, envp, {}, {}, 60, [&](pid_t pid) { zib_pid = pid; });
    zib_ended.set_value();
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_EQ(result.out, "We're working on this main topic: kept\nThinking...\n\nInterrupted.\n");
    EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": "kept"}])");
}

// A run that will send a request loads the network library on a second thread while the
// request is typed: Ctrl+C still ends the typing at once, and nothing is sent or stored.
TEST_F(RequestCycle, CtrlCWhileTheRequestIsTypedEndsTheRun) {
    write_history(zib, R"([{"role": "topic", "content": "kept"}])");
    PtySession terminal(zib.command({}), zib.environment(), zib.home.path());
    terminal.wait_for("on a new line:");
    terminal.type("half a requ");
    // At once: a Ctrl+C that comes before zib has begun to wait for input counts as well.
    terminal.type("\x03");
    EXPECT_EQ(terminal.wait_exit(), 130);
    EXPECT_THAT(without_carriage_returns(terminal.output()), EndsWith("\nInterrupted.\n"));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": "kept"}])");
}

}  // namespace
}  // namespace tarvok::testing
