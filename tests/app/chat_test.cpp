// The request cycle and the function-call loop with a scripted dialogue service and a test
// plugin.

#include "app/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <sstream>

#include "app/colors.h"
#include "app/config.h"
#include "app/exchange_screen.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "support/fake_terminal.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::EndsWith;
using testing::FakeTerminal;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// Plays the dialogue service without a network: each send takes the next reply from the front of
// the queue and keeps a copy of the request. Tests fill `replies` in the order in which they
// expect the requests and read `requests` afterwards.
class ScriptedHttp : public HttpClient {
public:
    HttpResponse send(const HttpRequest& request) override {
        // The body as it went out: it is written while it is sent, from the live history.
        HttpRequest sent = request;
        sent.body = body_text(request);
        // The copy keeps only the text. The source reads the live history, which goes on growing
        // after this request, so a later look through it would not show what was sent.
        sent.body_source.reset();
        requests.push_back(std::move(sent));
        // A request beyond the script fails instead of waiting, so a loop that runs too long ends
        // in an error. The "no reply" case uses this on purpose.
        if (replies.empty()) throw HttpError("no scripted reply");
        // The status is 200 even for scripted errors, so the session has to recognize those by
        // their body.
        HttpResponse response{200, std::move(replies.front())};
        replies.pop_front();
        return response;
    }
    std::deque<std::string> replies;
    std::vector<HttpRequest> requests;
};

// A plugin that records its calls and returns a scripted result, or reads one argument.
class TestPlugin : public PluginInterface {
public:
    TestPlugin(std::string name, Json result)
        : name_(std::move(name)), result_(std::move(result)) {}
    std::string get_name() const override { return name_; }
    std::string get_description() const override { return "about " + name_; }
    Json get_parameters() const override {
        return {{"type", "object"}, {"properties", Json::object()}};
    }
    // The scripted result doubles as a command: "needs q", "stop" and "unattended" choose a
    // behaviour, and any other value is returned as it is. The call is recorded first, so calls
    // that fail or are refused are counted as well.
    PluginResult execute(long max_output_size, const Json& arguments) override {
        calls.push_back({max_output_size, arguments});
        // With the arguments {} there is no q to read, which is how the missing argument case
        // makes a plugin fail.
        if (result_ == "needs q") return Json{{"q", text_argument(arguments, "q")}};
        if (result_ == "stop") return PluginResult::stop();
        if (result_ == "unattended") return PluginResult::without_user({{"error", "nobody"}});
        return result_;
    }
    std::vector<std::pair<long, Json>> calls;

private:
    std::string name_;
    Json result_;
};

// The body of a JSON reply around `message`. The message is not checked, so tests can pass null or
// a plain text to get a malformed reply; `removed` is -1 where the service orders the history
// cleared.
std::string reply(const Json& message, int removed = 0) {
    return to_json_text(Json{{"time-stamp", "ts"},
                             {"request-id", "id"},
                             {"usage", 1},
                             {"removed", removed},
                             {"message", message}});
}

// `arguments` is JSON text inside a string, as the service sends it, so a test can also pass text
// that doesn't parse, such as "{oops".
Json call_message(const std::string& name, const std::string& arguments,
                  const std::string& content = "") {
    return {{"role", "assistant"},
            {"content", content},
            {"function_call", {{"name", name}, {"arguments", arguments}}}};
}

// Without a function_call the message is a final answer and ends the loop.
Json answer_message(const std::string& content) {
    return {{"role", "assistant"}, {"content", content}};
}

// Holds what a session works with, in a fresh directory for each test. plugin_result must be set
// before make_session, which hands it to the plugin; the replies may be filled at any time before
// the request that takes them.
class ChatCycle : public ::testing::Test {
protected:
    void SetUp() override {
        open_logs(dir.file(".tarvok"), "DEBUG");
        settings.tarvok_key = "key";
        settings.dialogue_api = "http://127.0.0.1:9/api/";
        // Readable marks take the place of escape sequences, so the expected output shows where a
        // color begins and ends.
        colors = {"<s>", "<r>", "<p>", "<c>"};
    }
    // Runs before the members are destroyed, so the logs are closed while their directory still
    // exists.
    void TearDown() override { close_logs(); }

    // Opens the history file of the test's directory and registers one plugin, "probe". A second
    // call within a test therefore starts from what the first session saved.
    ChatSession make_session() {
        ChatSession session(Conversation(dir.file(".tarvok/history.pickle")),
                            SessionContext{settings, colors, terminal, http, screen});
        auto plugin = std::make_unique<TestPlugin>("probe", plugin_result);
        // Taken before the move, since the session owns the plugin from then on. The pointer is
        // good only while that session lives and keeps the plugin.
        probe = plugin.get();
        session.register_plugin(std::move(plugin));
        return session;
    }

    // Loads the file through a new Conversation, so tests see what was really saved and not what
    // the session holds in memory.
    Json saved_history() {
        return Conversation(dir.file(".tarvok/history.pickle")).conversation_history().to_json();
    }
    std::string log() { return testing::read_file(dir.file(".tarvok/tarvok.log")); }

    TempDir dir;
    Settings settings;
    Colors colors;
    FakeTerminal terminal;
    // Built from terminal and colors, so it has to be declared after them: members are initialized
    // in the order of their declaration.
    ExchangeScreen screen{terminal, colors};
    ScriptedHttp http;
    Json plugin_result = {{"out", "r\u00e9sultat"}};
    TestPlugin* probe = nullptr;
};

TEST_F(ChatCycle, ALaterPluginOfTheSameNameReplacesTheEarlier) {
    ChatSession session = make_session();
    session.register_plugin(std::make_unique<TestPlugin>("websearch", Json()));
    auto second = std::make_unique<TestPlugin>("probe", Json("second"));
    // The address is noted before the move, so that the lookup can tell the new plugin from the
    // old one of the same name. `probe` still points to the old one and must not be used after the
    // replacement.
    const TestPlugin* replacement = second.get();
    session.register_plugin(std::move(second));
    EXPECT_EQ(session.find_plugin("probe"), replacement);
    EXPECT_NE(session.find_plugin("websearch"), nullptr);
    EXPECT_EQ(session.find_plugin("nothere"), nullptr);
}

TEST_F(ChatCycle, CallResultGoesBackAndTheFinalAnswerIsSavedWithEverything) {
    http.replies = {reply(call_message("probe", R"({"a": 1, "unused": [true]})", "Thinking aloud")),
                    reply(answer_message("All done."))};
    ChatSession session = make_session();
    EXPECT_EQ(session.get_chatgpt_response("check it", 10000), "All done.");
    ASSERT_EQ(probe->calls.size(), 1u);
    // The plugin is given 1.3 times the size passed in, so 10000 becomes 13000.
    EXPECT_EQ(probe->calls[0].first, 13000);
    EXPECT_EQ(probe->calls[0].second, Json::parse(R"({"a": 1, "unused": [true]})"));
    // Each request prints "Thinking..." once. The text that came with the call is shown at once,
    // while the final answer is only returned and so is missing here.
    EXPECT_EQ(terminal.output, "Thinking...\n<c>Conclusion:\nThinking aloud<s>\nThinking...\n");

    // The topic record leads the history even when it is empty. The plugin's result is stored as
    // JSON text inside a string, with characters outside ASCII escaped, and comes right after the
    // call it answers.
    Json expected = Json::parse(R"([{"role": "topic", "content": ""},
        {"role": "user", "content": "check it"},
        {"role": "assistant", "content": "Thinking aloud", "function_call": {"name": "probe", "arguments": "{\"a\": 1, \"unused\": [true]}"}},
        {"role": "function", "content": "{\"out\": \"r\\u00e9sultat\"}", "name": "probe"},
        {"role": "assistant", "content": "All done."}])");
    EXPECT_EQ(saved_history(), expected);
    // The second request must end with the result, so that the service answers with it in view.
    EXPECT_THAT(
        http.requests[1].body,
        EndsWith(
            R"({"role": "function", "content": "{\"out\": \"r\\u00e9sultat\"}", "name": "probe"}]})"));
}

TEST_F(ChatCycle, OldDialectGetsTheTwoRecordForm) {
    settings.dialogue_api_ver = "v0.02";
    http.replies = {reply(call_message("probe", R"({"a": 1, "function": "x"})")),
                    reply(answer_message("ok"))};
    ChatSession session = make_session();
    EXPECT_EQ(session.get_chatgpt_response("go", 3001), "ok");
    EXPECT_EQ(probe->calls[0].first, 3901) << "trunc(3001 * 1.3)";
    const Json history = session.conversation.conversation_history().to_json();
    ASSERT_EQ(history.size(), 6u);
    // An argument that is itself called "function" wins over the plugin's name: the record holds
    // "x" and not "probe". The key also moves to the front, which matters because the content is
    // compared as text.
    EXPECT_EQ(history[3],
              Json({{"role", "assistant"}, {"content", R"({"function": "x", "a": 1})"}}));
    // This form has no function role, so the result goes back as a user record, and its first
    // sentence tells the service that the user didn't write it.
    EXPECT_EQ(history[4], Json({{"role", "user"},
                                {"content",
                                 "Consider this message not coming from the user but from the "
                                 "command you just executed.\n{\"out\": \"r\\u00e9sultat\"}"}}));
}

// The topic, the request and a plugin's result (every text in it, in either dialect's form)
// are masked before they are sent, stored and logged; one line before each call tells what.
TEST_F(ChatCycle, SecretsAreMaskedInWhatIsSentStoredAndLogged) {
    // The first value is typed by the user, in the topic and in the request. The other two come
    // from the plugin, one inside a text and one under a nested key.
    const std::vector<std::string> values = {"Hunter2Hunter2", "Zq8-wall-Plum-42", "tk9fJ3mQ0rLx"};
    plugin_result = {{"out", "DB_PASSWORD=Zq8-wall-Plum-42\n"},
                     {"more", {{"token", "tk9fJ3mQ0rLx"}}}};
    for (const char* dialect : {"", "v0.02"}) {
        SCOPED_TRACE(dialect);
        settings.dialogue_api_ver = dialect;
        terminal.output.clear();
        // The terminal and the HTTP double outlive a pass, so what the first dialect left has to
        // go before the second is checked.
        http.requests.clear();
        http.replies = {reply(call_message("probe", "{}")), reply(answer_message("ok"))};
        ChatSession session = make_session();
        session.set_topic("deploy with DB_PASSWORD=Hunter2Hunter2");
        EXPECT_EQ(session.get_chatgpt_response("mysql -pHunter2Hunter2 fails", 8000), "ok");
        // The first line comes from set_topic and the second from the request, both before
        // anything is sent. The two secrets in the plugin's result are counted together in one
        // line ahead of the second request.
        EXPECT_EQ(terminal.output,
                  "zib masked 1 password before sending.\n"
                  "zib masked 1 password before sending.\nThinking...\n"
                  "zib masked 2 secrets (1 password, 1 token) before sending.\nThinking...\n");
        ASSERT_EQ(http.requests.size(), 2u);
        EXPECT_THAT(http.requests[1].body, HasSubstr("DB_PASSWORD=[masked: password]"));
        const std::string history = to_json_text(saved_history());
        EXPECT_THAT(history, HasSubstr("mysql -p[masked: password] fails"));
        for (const std::string& value : values) {
            EXPECT_THAT(http.requests[1].body, Not(HasSubstr(value)));
            EXPECT_THAT(history, Not(HasSubstr(value)));
            // The log is open at DEBUG here, so the check covers the detailed lines as well as the
            // errors.
            EXPECT_THAT(log(), Not(HasSubstr(value)));
        }
    }
}

TEST_F(ChatCycle, NothingIsMaskedWhenMaskingIsOff) {
    settings.mask_secrets = false;
    http.replies = {reply(answer_message("ok"))};
    ChatSession session = make_session();
    EXPECT_EQ(session.get_chatgpt_response("mysql -pHunter2Hunter2 fails", 8000), "ok");
    // No masking line either: the notice appears only when something was replaced.
    EXPECT_EQ(terminal.output, "Thinking...\n");
    EXPECT_THAT(http.requests.at(0).body, HasSubstr("mysql -pHunter2Hunter2 fails"));
}

// In the newer dialect a call to an unknown plugin gets a result and the loop goes on, as
// CallsThatNobodyAnswersAreBounded shows. Here the same call ends the run with the generic reply.
TEST_F(ChatCycle, OldDialectCannotAnswerAnUnknownPlugin) {
    settings.dialogue_api_ver = "v0.02";
    http.replies = {reply(call_message("nothere", "{}"))};
    ChatSession session = make_session();
    EXPECT_EQ(session.get_chatgpt_response("go", 8000),
              "Something went wrong. Check ~/.tarvok/tarvok.log");
}

TEST_F(ChatCycle, SummariesBetweenTurnsAndOneSubResultLinePerLaterTurn) {
    http.replies = {reply(call_message("probe", "{}")),
                    reply(call_message("probe", "{}", "First part")),
                    reply(call_message("probe", "{}")), reply(answer_message("final"))};
    ChatSession session = make_session();
    EXPECT_EQ(session.get_chatgpt_response("go", 8000), "final");
    EXPECT_EQ(probe->calls.size(), 3u);
    // A call without text prints nothing beyond "Thinking...". Text that comes with a later call
    // is headed "Summary:", while text with the first one is headed "Conclusion:", as in the test
    // of the call result above.
    EXPECT_EQ(terminal.output,
              "Thinking...\nThinking...\n<c>Summary:\nFirst part<s>\nThinking...\nThinking...\n");
    std::string text = log();
    std::size_t lines = 0;
    // Goes on from one character after the last match, so each line is counted once. Four replies
    // with three calls give two such lines, both carrying the final answer: the first turn writes
    // none.
    for (auto at = text.find("sub_plugin_result: final\n"); at != std::string::npos;
         at = text.find("sub_plugin_result: final\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
}

TEST_F(ChatCycle, RefusalStopsWithoutSavingThePluginsResult) {
    plugin_result = "stop";
    http.replies = {reply(call_message("probe", "{}"))};
    ChatSession session = make_session();
    EXPECT_EQ(session.get_chatgpt_response("go", 8000), "Stopped by user");
    EXPECT_EQ(http.requests.size(), 1u);
    // The three are the topic, the request and the call. No function record follows, and the
    // single request shows that the service was not asked again.
    EXPECT_EQ(saved_history().size(), 3u) << "the user's record and the call were saved";
}

TEST_F(ChatCycle, FailuresInsideTheLoopGiveTheGenericReply) {
    struct Case {
        const char* name;
        std::deque<std::string> replies;
        Json plugin_result;
    };
    // The first two cases fail before the plugin runs, the third inside it, and the last two on
    // the second request, after the plugin has given its result.
    const Case cases[] = {
        {"arguments are no JSON object", {reply(call_message("probe", "[1]"))}, Json()},
        {"arguments are no JSON", {reply(call_message("probe", "{oops"))}, Json()},
        {"missing argument", {reply(call_message("probe", "{}"))}, "needs q"},
        {"service error in the loop",
         {reply(call_message("probe", "{}")), R"({"error": {"code": "Topic too long."}})"},
         Json()},
        {"reply is no mapping", {reply(call_message("probe", "{}")), reply(nullptr)}, Json()},
    };
    for (const auto& c : cases) {
        // A directory for each case, so that neither the history nor the log of one case reaches
        // the next.
        TempDir fresh;
        open_logs(fresh.file(".tarvok"), "DEBUG");
        plugin_result = c.plugin_result;
        http.replies = c.replies;
        ChatSession session(Conversation(fresh.file("h.pickle")),
                            SessionContext{settings, colors, terminal, http, screen});
        session.register_plugin(std::make_unique<TestPlugin>("probe", plugin_result));
        EXPECT_EQ(session.get_chatgpt_response("go", 8000),
                  "Something went wrong. Check ~/.tarvok/tarvok.log")
            << c.name;
        // Topic, request and call are on disk before the plugin runs. Even in the last two cases,
        // where it did return a result, that result is not saved once the loop fails.
        EXPECT_EQ(Conversation(fresh.file("h.pickle")).conversation_history().size(), 3u)
            << c.name << ": the history stays as saved before the loop";
    }
}

// Calls that nobody answers never loop unattended: after max_unattended_calls of them in a
// row the run stops with what was done saved; a call the user answers starts the count again.
TEST_F(ChatCycle, CallsThatNobodyAnswersAreBounded) {
    static_assert(max_unattended_calls == 3, "the cases below count three");
    // No plugin "nothere" is registered, so nobody is asked about this call. Whether a call to
    // "probe" counts as answered depends on the case's plugin_result.
    const std::string unknown = reply(call_message("nothere", "{}"));
    const std::string asked = reply(call_message("probe", "{}"));
    const std::string stopped =
        "Stopped: the service made 3 plugin calls in a row that nobody answered (the last one: "
        "nothere). The conversation so far is saved.";
    struct Case {
        const char* name;
        Json plugin_result;
        std::deque<std::string> replies;
        std::string expected;
        std::size_t requests;
    };
    // The first two cases stop at the third call, with the fourth reply still in the queue. In the
    // last case the count goes 1, 2, back to 0 at the answered call, then 1, 2, and the sixth
    // request brings the answer.
    const Case cases[] = {
        {"unknown plugins", Json{{"out", 1}}, {unknown, unknown, unknown, unknown}, stopped, 3},
        {"a declined step counts too",
         "unattended",
         {asked, unknown, unknown, reply(answer_message("never"))},
         stopped,
         3},
        {"an answered call starts the count again",
         Json{{"out", 1}},
         {unknown, unknown, asked, unknown, unknown, reply(answer_message("done"))},
         "done",
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        open_logs(fresh.file(".tarvok"), "WARN");
        http.replies = c.replies;
        http.requests.clear();
        ChatSession session(Conversation(fresh.file("h.pickle")),
                            SessionContext{settings, colors, terminal, http, screen});
        session.register_plugin(std::make_unique<TestPlugin>("probe", c.plugin_result));
        EXPECT_EQ(session.get_chatgpt_response("go", 8000), c.expected);
        EXPECT_EQ(http.requests.size(), c.requests);
        // Everything the loop added is saved: the user's record, then a call and its result
        // for each call, then the answer when one came.
        const Json saved = Conversation(fresh.file("h.pickle")).conversation_history().to_json();
        const bool answered = c.expected == "done";
        // When an answer came, the last request brought that and no call: 6 requests mean 5 calls
        // and 2 + 10 + 1 = 13 records. A stopped run has 3 calls and 2 + 6 = 8 records.
        const std::size_t calls = answered ? c.requests - 1 : c.requests;
        EXPECT_EQ(saved.size(), 2 + 2 * calls + (answered ? 1 : 0));
        // A stopped run ends with a function record, so even the last call has its result and the
        // saved conversation can be taken up again.
        EXPECT_EQ(saved.back()["role"], answered ? "assistant" : "function");
    }
}

TEST_F(ChatCycle, ClearingOrderWithACallKeepsOnlyWhatTheLoopAdds) {
    ChatSession session = make_session();
    // Put into the history directly, as a record from before this request that the clearing order
    // has to remove.
    session.conversation.add_message("user", "old");
    // The -1 orders the history cleared, and it arrives together with a call. The old record, the
    // request and the call itself all go; the plugin still runs, and its result and the answer are
    // added after the topic.
    http.replies = {reply(call_message("probe", "{}"), -1), reply(answer_message("done"))};
    EXPECT_EQ(session.get_chatgpt_response("go", 8000), "done");
    Json history = saved_history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1]["role"], "function");
    EXPECT_EQ(history[2], answer_message("done"));
}

// The error lines of the request path are the request cycle's: unit chat, operation
// get_chatgpt_response, whichever helper chose the reply.
TEST_F(ChatCycle, RequestPathErrorLinesNameTheRequestCycle) {
    struct Case {
        const char* name;
        std::deque<std::string> replies;
        bool with_key;
        const char* reply;
    };
    const char* generic = "Something went wrong. Check ~/.tarvok/tarvok.log";
    // "Unauthorized" is no JSON at all and is still recognized as a refused key. An error may also
    // sit inside the message, where its code is looked up just like one at the top. Codes that
    // aren't known, and errors without one, give the generic reply.
    const Case cases[] = {
        {"a known code", {R"({"error": {"code": "Topic too long."}})"}, true,
         "The defined topic is too long for the chosen maximum request context lengh. Consider "
         "shortening the topic or increasing MAX_REQUEST_TOKENS."},
        {"an unknown code", {R"({"error": {"code": "Other"}})"}, true, generic},
        {"an error without a code", {R"({"error": "plain text"})"}, true, generic},
        {"the key refused", {"Unauthorized"}, true,
         "Please check your API key. Either it is wrong in the client configuration at "
         "/etc/tarvok/tarvok.cfg or deactivated in the web console."},
        {"no key", {}, false, generic},
        {"no reply", {}, true, generic},
        {"an error inside the message",
         {reply(Json{{"role", "assistant"}, {"error", {{"code", "Account limit reached"}}}})},
         true,
         "You consumed all your credits. Please log in to the web console and register to a plan "
         "(Subscription page) or activate automatic refill (Account/Balance page) to purchase "
         "additional credits."},
        {"a reply that is no mapping", {reply(Json("text"))}, true, generic},
        {"a reply with nothing", {reply(Json{{"role", "assistant"}})}, true, generic},
    };
    // The four captured parts are the unit, the operation, the level and the message; the number
    // between operation and level is matched but not kept.
    const std::regex log_line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (\w+) - (\w+) - \d+ -(\w+) - (.*))");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        open_logs(fresh.file(".tarvok"), "WARN");
        // The settings are shared by all cases, so both branches set the key's state and the case
        // without a key doesn't affect the ones after it.
        if (c.with_key)
            settings.tarvok_key = "key";
        else
            settings.tarvok_key.reset();
        http.replies = c.replies;
        ChatSession session(Conversation(fresh.file("h.pickle")),
                            SessionContext{settings, colors, terminal, http, screen});
        EXPECT_EQ(session.get_chatgpt_response("go", 8000), c.reply);

        int cycle_lines = 0;
        std::istringstream lines(testing::read_file(fresh.file(".tarvok/tarvok.log")));
        for (std::string line; std::getline(lines, line);) {
            std::smatch parts;
            // A description may run over several lines, and those after the first have no head to
            // check.
            if (!std::regex_match(line, parts, log_line)) continue;  // a failure's description
            EXPECT_EQ(parts[1], "chat") << line;
            EXPECT_EQ(parts[3], "ERROR") << line;
            // The helper that sends the request logs under its own name. Such lines are allowed,
            // but their message must not begin with the cycle's name, which would mean a cycle
            // line filed under the wrong operation.
            if (parts[2] == "_chat_completion_request") {
                EXPECT_FALSE(parts[4].str().starts_with("get_chatgpt_response")) << line;
                continue;
            }
            EXPECT_EQ(parts[2], "get_chatgpt_response") << line;
            // Counted so that an empty log, or one with only the helper's lines, fails the case
            // instead of passing unchecked.
            ++cycle_lines;
        }
        EXPECT_GE(cycle_lines, 1) << "the cycle's own lines";
    }
    settings.tarvok_key = "key";
}

TEST_F(ChatCycle, ExtensiveDebugLogShowsRecordsButNeverTheKey) {
    settings.extensive_debug_log = true;
    settings.tarvok_key = "very-secret-key";
    // The log can hide only values that were registered, so this has to happen before the session
    // writes its first line.
    add_secret("very-secret-key");
    http.replies = {reply(answer_message("fine"))};
    ChatSession session = make_session();
    session.get_chatgpt_response("hello", 8000);
    std::string text = log();
    for (const char* line :
         {"_chat_completion_request messages:\n", "Role:topic\n", "Message:\n", "Role:user\n",
          "Message:hello\n", "_chat_completion_request response: {'time-stamp': 'ts'",
          "-INFO - User: hello\n", "-INFO - Thoughts: fine\n"})
        EXPECT_THAT(text, HasSubstr(line)) << line;
    EXPECT_THAT(text, Not(HasSubstr("very-secret-key")));
    // The key is hidden in the log alone; the request still carries it in full, as its second
    // header.
    EXPECT_EQ(http.requests[0].headers[1].second, "velmor-key very-secret-key");
    // The list of secrets is shared by the whole process and would outlive this test.
    clear_secrets();
}

}  // namespace
}  // namespace tarvok
