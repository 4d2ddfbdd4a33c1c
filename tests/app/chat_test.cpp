// The request cycle and the function-call loop with a scripted dialogue service and a test
// plugin.

#include "app/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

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

class ScriptedHttp : public HttpClient {
public:
    HttpResponse send(const HttpRequest& request) override {
        // The body as it went out: it is written while it is sent, from the live history.
        HttpRequest sent = request;
        sent.body = body_text(request);
        sent.body_source.reset();
        requests.push_back(std::move(sent));
        if (replies.empty()) throw HttpError("no scripted reply");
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
    PluginResult execute(long max_output_size, const Json& arguments) override {
        calls.push_back({max_output_size, arguments});
        if (result_ == "needs q") return Json{{"q", text_argument(arguments, "q")}};
        if (result_ == "stop") return PluginResult::stop();
        return result_;
    }
    std::vector<std::pair<long, Json>> calls;

private:
    std::string name_;
    Json result_;
};

std::string reply(const Json& message, int removed = 0) {
    return to_json_text(Json{{"time-stamp", "ts"},
                             {"request-id", "id"},
                             {"usage", 1},
                             {"removed", removed},
                             {"message", message}});
}

Json call_message(const std::string& name, const std::string& arguments,
                  const std::string& content = "") {
    return {{"role", "assistant"},
            {"content", content},
            {"function_call", {{"name", name}, {"arguments", arguments}}}};
}

Json answer_message(const std::string& content) {
    return {{"role", "assistant"}, {"content", content}};
}

class ChatCycle : public ::testing::Test {
protected:
    void SetUp() override {
        open_logs(dir.file(".tarvok"), "DEBUG");
        settings.tarvok_key = "key";
        settings.dialogue_api = "http://127.0.0.1:9/api/";
        colors = {"<s>", "<r>", "<p>", "<c>"};
    }
    void TearDown() override { close_logs(); }

    ChatSession make_session() {
        ChatSession session(Conversation(dir.file(".tarvok/history.pickle")),
                            SessionContext{settings, colors, terminal, http, screen});
        auto plugin = std::make_unique<TestPlugin>("probe", plugin_result);
        probe = plugin.get();
        session.register_plugin(std::move(plugin));
        return session;
    }

    Json saved_history() {
        return Conversation(dir.file(".tarvok/history.pickle")).conversation_history().to_json();
    }
    std::string log() { return testing::read_file(dir.file(".tarvok/tarvok.log")); }

    TempDir dir;
    Settings settings;
    Colors colors;
    FakeTerminal terminal;
    ExchangeScreen screen{terminal, colors};
    ScriptedHttp http;
    Json plugin_result = {{"out", "r\u00e9sultat"}};
    TestPlugin* probe = nullptr;
};

TEST_F(ChatCycle, RegistryKeepsOrderAndReplacesInPlace) {
    ChatSession session = make_session();
    session.register_plugin(std::make_unique<TestPlugin>("websearch", Json()));
    session.register_plugin(std::make_unique<TestPlugin>("probe", Json("second")));
    auto functions = session._get_functions();
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0]["name"], "probe");
    EXPECT_EQ(functions[1]["name"], "websearch");
    EXPECT_EQ(
        functions[0].dump(),
        R"({"name":"probe","description":"about probe","parameters":{"type":"object","properties":{}}})");
    EXPECT_NE(session.find_plugin("probe"), probe) << "the later plugin replaced the first";
}

TEST_F(ChatCycle, CallResultGoesBackAndTheFinalAnswerIsSavedWithEverything) {
    http.replies = {reply(call_message("probe", R"({"a": 1, "unused": [true]})", "Thinking aloud")),
                    reply(answer_message("All done."))};
    ChatSession session = make_session();
    EXPECT_EQ(session.get_chatgpt_response("check it", 10000), "All done.");
    ASSERT_EQ(probe->calls.size(), 1u);
    EXPECT_EQ(probe->calls[0].first, 13000);
    EXPECT_EQ(probe->calls[0].second, Json::parse(R"({"a": 1, "unused": [true]})"));
    EXPECT_EQ(terminal.output, "Thinking...\n<c>Conclusion:\nThinking aloud<s>\nThinking...\n");

    Json expected = Json::parse(R"([{"role": "topic", "content": ""},
        {"role": "user", "content": "check it"},
        {"role": "assistant", "content": "Thinking aloud", "function_call": {"name": "probe", "arguments": "{\"a\": 1, \"unused\": [true]}"}},
        {"role": "function", "content": "{\"out\": \"r\\u00e9sultat\"}", "name": "probe"},
        {"role": "assistant", "content": "All done."}])");
    EXPECT_EQ(saved_history(), expected);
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
    EXPECT_EQ(history[3],
              Json({{"role", "assistant"}, {"content", R"({"function": "x", "a": 1})"}}));
    EXPECT_EQ(history[4], Json({{"role", "user"},
                                {"content",
                                 "Consider this message not coming from the user but from the "
                                 "command you just executed.\n{\"out\": \"r\\u00e9sultat\"}"}}));
}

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
    EXPECT_EQ(terminal.output,
              "Thinking...\nThinking...\n<c>Summary:\nFirst part<s>\nThinking...\nThinking...\n");
    std::string text = log();
    std::size_t lines = 0;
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
    EXPECT_EQ(saved_history().size(), 3u) << "the user's record and the call were saved";
}

TEST_F(ChatCycle, FailuresInsideTheLoopGiveTheGenericReply) {
    struct Case {
        const char* name;
        std::deque<std::string> replies;
        Json plugin_result;
    };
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
        EXPECT_EQ(Conversation(fresh.file("h.pickle")).conversation_history().size(), 3u)
            << c.name << ": the history stays as saved before the loop";
    }
}

TEST_F(ChatCycle, ClearingOrderWithACallKeepsOnlyWhatTheLoopAdds) {
    ChatSession session = make_session();
    session.conversation.add_message("user", "old");
    http.replies = {reply(call_message("probe", "{}"), -1), reply(answer_message("done"))};
    EXPECT_EQ(session.get_chatgpt_response("go", 8000), "done");
    Json history = saved_history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1]["role"], "function");
    EXPECT_EQ(history[2], answer_message("done"));
}

TEST_F(ChatCycle, ExtensiveDebugLogShowsRecordsButNeverTheKey) {
    settings.extensive_debug_log = true;
    settings.tarvok_key = "very-secret-key";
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
    EXPECT_EQ(http.requests[0].headers[1].second, "velmor-key very-secret-key");
    clear_secrets();
}

}  // namespace
}  // namespace tarvok
