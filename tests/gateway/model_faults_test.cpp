// Model servers that write the chat-completions format as others do, each against the built
// gateway and the built zib: what used to break the road, and what the user sees now.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gateway/completion.h"
#include "gateway/model_exchange.h"
#include "lib/json.h"
#include "model_fixtures.h"
#include "support/zib_colours.h"
#include "zib_road.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string whole_call =
    R"({"id":"chatcmpl-W","object":"chat.completion","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_w","type":"function",)"
    R"("function":{"name":"ServerExec","arguments":"{\"command\":\"uptime\"}"}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"total_tokens":9}})";

const std::string uptime_declined =
    request_colour + "I would like to execute this command:\nuptime" + standard +
    "\nOk to proceed?Shall I try something else?" + conclusion_passage("Stopped by user");

bool asks_stream(const httplib::Request& request) {
    return Json::parse(request.body).value("stream", false);
}

// Answers every request with `fixture`, whole.
void serve(FakeService& model, const ModelFixture& fixture) {
    model.handle([&fixture](const httplib::Request&, httplib::Response& response) {
        response.status = fixture.status;
        response.set_content(fixture.body, fixture.content_type);
    });
}

// A model server that fails every streamed request with tools (status 500), or that drops the
// tool calls from its streamed answers, and answers requests without a stream properly.
TEST(ModelServerFaults, CommandsArriveFromServersThatCantStreamToolCalls) {
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> streamed;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"status 500",
         [](httplib::Response& response) {
             response.status = 500;
             response.set_content(
                 R"({"error":{"code":500,"message":"Cannot use tools with stream","type":"server_error"}})",
                 "application/json");
         },
         "the streamed request failed with status 500"},
        {"the calls dropped",
         [](httplib::Response& response) {
             response.set_content(
                 data_events(
                     {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
                      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
                      "[DONE]"}),
                 "text/event-stream");
         },
         "the streamed answer ended for tool calls without any"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZibRoad road;
        road.model.handle([&c](const httplib::Request& request, httplib::Response& response) {
            if (asks_stream(request)) {
                c.streamed(response);
            } else {
                response.set_content(whole_call, "application/json");
            }
        });
        road.start();
        ProcessResult result = road.ask("load?", "n\nn\n");
        EXPECT_EQ(result.out, "Thinking...\n" + uptime_declined);
        auto requests = road.model.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(Json::parse(requests[0].body)["stream"], true);
        EXPECT_FALSE(Json::parse(requests[1].body).contains("stream"));
        EXPECT_TRUE(
            road.gateway->wait_for_log(std::string("asked again without a stream: ") + c.why))
            << road.gateway->log();

        // Remembered: the next request goes without a stream at once.
        result = road.ask("again", "n\nn\n");
        EXPECT_EQ(result.out, "Thinking...\n" + uptime_declined);
        requests = road.model.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_FALSE(Json::parse(requests[2].body).contains("stream"));
    }
}

// zib, asked through the gateway whose model server answers with the fixture `name`, shows its
// text as the answer.
void expect_answer_shown(const std::string& name) {
    ZibRoad road;
    const ModelFixture& fixture = model_fixture(name);
    serve(road.model, fixture);
    road.start();
    EXPECT_EQ(road.ask("hi").out,
              "Thinking...\n" + conclusion_passage(Json::parse(fixture.reply.value)["content"]))
        << name;
}

// A character whose UTF-16 halves come in two chunks is joined; a half alone is U+FFFD.
TEST(ModelServerFaults, CharactersSplitBetweenChunksAreJoined) {
    expect_answer_shown("hosted API: an emoji's UTF-16 halves in two chunks");
    expect_answer_shown("hosted API: halves of pairs that stay alone");
}

// Errors inside a stream mean what they mean as a status, and count as reported failures.
TEST(ModelServerFaults, ErrorsInsideAStreamKeepTheirMeaning) {
    struct Case {
        const char* fixture;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"hosted API: an invalid key reported inside the stream",
         "Please check your API key. Either it is wrong in the client configuration at "
         "/etc/tarvok/tarvok.cfg or deactivated in the web console."},
        {"hosted API: an exhausted quota reported inside the stream",
         "You consumed all your credits. Please log in to the web console and register to a plan "
         "(Subscription page) or activate automatic refill (Account/Balance page) to purchase "
         "additional credits."},
        {"llama.cpp: a refused key inside the stream",
         "Please check your API key. Either it is wrong in the client configuration at "
         "/etc/tarvok/tarvok.cfg or deactivated in the web console."},
    };
    for (const Case& c : cases) {
        ZibRoad road;
        serve(road.model, model_fixture(c.fixture));
        road.start();
        EXPECT_EQ(road.ask("hi").out, "Thinking...\n" + conclusion_passage(c.reply)) << c.fixture;
        const std::string metrics = road.metrics();
        EXPECT_THAT(metrics,
                    HasSubstr("tarvok_gateway_model_failures_total{kind=\"reported\"} 1\n"))
            << c.fixture;
        EXPECT_THAT(metrics,
                    HasSubstr("tarvok_gateway_model_failures_total{kind=\"unreadable\"} 0\n"));
    }
}

// A model that keeps calling a tool nobody offered is told so, and the request ends after a
// few such answers; zib never sees the call.
TEST(ModelServerFaults, ToolsThatWereNotOfferedNeverReachZib) {
    ZibRoad road;
    serve(road.model, model_fixture("a call of a tool that was never offered"));
    road.start();
    const ProcessResult result = road.ask("test");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage(generic_failure));
    const auto requests = road.model.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(max_unknown_tool_answers));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const Json messages = Json::parse(requests[i].body)["messages"];
        // Each answer so far, and a tool result for its call.
        for (std::size_t told = 0; told < i; ++told) {
            const Json& call = messages[messages.size() - 2 * (i - told)];
            const Json& result = messages[messages.size() - 2 * (i - told) + 1];
            EXPECT_EQ(call["tool_calls"][0]["function"]["name"], "test_function");
            EXPECT_EQ(result["role"], "tool");
            EXPECT_EQ(result["tool_call_id"], call["tool_calls"][0]["id"]);
            EXPECT_EQ(result["content"],
                      "There is no tool named \"test_function\". The tools are: ServerExec, "
                      "websearch. Call one of them, or answer in text.");
        }
    }
    EXPECT_TRUE(road.gateway->wait_for_log(
        "error=\"The model kept calling tools that do not exist.\" detail=\"told the model 2 "
        "times that it called tools that were not offered;"))
        << road.gateway->log();
    EXPECT_THAT(read_file(road.zib.tarvok_dir() + "/tarvok.log"),
                Not(HasSubstr("No plugin found")));
}

// A server that rejects a transcript in which a tool call goes unanswered: the gateway asks for
// one call at a time, and of the two it gets anyway passes on the first alone, so that the
// transcript zib sends back answers every call it holds.
TEST(ModelServerFaults, ParallelCallsLeaveATranscriptThatStrictServersTake) {
    ZibRoad road;
    road.model.handle([](const httplib::Request& request, httplib::Response& response) {
        const Json messages = Json::parse(request.body)["messages"];
        // Every call of an assistant message needs a tool message with its id right after.
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Json* calls = find_member(messages[i], "tool_calls");
            if (!calls) continue;
            std::size_t next = i + 1;
            for (const Json& call : *calls) {
                if (next >= messages.size() || messages[next]["role"] != "tool" ||
                    messages[next]["tool_call_id"] != call["id"]) {
                    response.status = 400;
                    response.set_content(
                        R"({"error":{"message":"An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'.","type":"invalid_request_error","param":"messages","code":null}})",
                        "application/json");
                    return;
                }
                ++next;
            }
        }
        if (messages.back()["role"] == "tool") {
            response.set_content(
                R"({"choices":[{"index":0,"message":{"role":"assistant","content":"It said one."},"finish_reason":"stop"}]})",
                "application/json");
            return;
        }
        response.set_content(
            data_events(
                {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"ServerExec","arguments":"{\"command\": \"echo one\"}"}},{"index":1,"id":"call_2","type":"function","function":{"name":"ServerExec","arguments":"{\"command\": \"echo two\"}"}}]},"finish_reason":"tool_calls"}]})",
                 "[DONE]"}),
            "text/event-stream");
    });
    road.start();
    const ProcessResult result = road.ask("count", "y\n");
    EXPECT_THAT(result.out, HasSubstr("I would like to execute this command:\necho one"));
    EXPECT_THAT(result.out, Not(HasSubstr("echo two")));
    EXPECT_THAT(result.out, EndsWith(conclusion_passage("It said one.")));
    const auto requests = road.model.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Json::parse(requests[0].body)["parallel_tool_calls"], false);
}

// An answer cut at the model's length limit: text is shown with a note; a command cut short is a
// clear failure, never arguments that zib can't read.
TEST(ModelServerFaults, AnswersCutAtTheLengthLimitAreTold) {
    ZibRoad text;
    serve(text.model, model_fixture("hosted API: text cut at the length limit"));
    text.start();
    EXPECT_EQ(text.ask("how?").out,
              "Thinking...\n" +
                  conclusion_passage("First, stop the service, then" + std::string(length_note)));

    ZibRoad call;
    serve(call.model, model_fixture("hosted API: a tool call cut at the length limit"));
    call.start();
    EXPECT_EQ(call.ask("logs?").out, "Thinking...\n" + conclusion_passage(generic_failure));
    const std::string code = "The model reached its length limit while it wrote a tool call.";
    EXPECT_THAT(read_file(call.zib.tarvok_dir() + "/tarvok.log"), HasSubstr(code));
    EXPECT_TRUE(call.gateway->wait_for_log("error=\"" + code + "\"")) << call.gateway->log();
    EXPECT_THAT(call.metrics(), HasSubstr("tarvok_gateway_model_failures_total{kind=\"cut\"} 1\n"));
}

// A model that declines says why in `refusal`, with the content null: that is the answer.
TEST(ModelServerFaults, RefusalsAreTheAnswer) {
    expect_answer_shown("hosted API: a refusal in pieces, the content null");
    expect_answer_shown("hosted API, whole: a refusal");
}

// The older function_call, in a whole JSON answer as well as streamed.
TEST(ModelServerFaults, TheOlderFunctionCallWorksWholeAndStreamed) {
    for (const char* name : {"hosted API, whole: the older function_call",
                             "hosted API: the older function_call, streamed"}) {
        ZibRoad road;
        const ModelFixture& fixture = model_fixture(name);
        serve(road.model, fixture);
        road.start();
        const std::string command =
            Json::parse(Json::parse(fixture.reply.value)["function_call"]["arguments"]
                            .get<std::string>())["command"];
        EXPECT_EQ(road.ask("disk?", "n\nn\n").out,
                  "Thinking...\n" + request_colour + "I would like to execute this command:\n" +
                      command + standard + "\nOk to proceed?Shall I try something else?" +
                      conclusion_passage("Stopped by user"))
            << name;
    }
}

}  // namespace
}  // namespace tarvok::testing
