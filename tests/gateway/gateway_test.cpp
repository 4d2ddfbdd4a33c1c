// The gateway against in-process fake model and search servers.

#include "gateway/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "exchange_runner.h"
#include "gateway/chat_translation.h"
#include "gateway/search_backend.h"
#include "support/fake_service.h"

namespace tarvok {
namespace {

using testing::Answer;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The two keys differ so that a test can tell which one travelled: this one opens the gateway to a
// client, the next is the one the gateway shows the model server.
const std::string client_key = "k-123";
const std::string upstream_key = "sk-upstream-secret";

// A chat-completions answer with a text.
std::string text_answer(const std::string& content) {
    // The text is pasted between JSON quotes as it is, so it must not hold a bare quote, backslash
    // or line break. The usage numbers are fixed, and the first test expects them back unchanged.
    return R"({"id": "c1", "object": "chat.completion", "choices": [{"index": 0, "message": )"
           R"({"role": "assistant", "content": ")" +
           content +
           R"("}, "finish_reason": "stop"}], "usage": {"prompt_tokens": 31, )"
           R"("completion_tokens": 7, "total_tokens": 38}})";
}

// `records_json` is pasted in as a JSON array, not as a string. The budget of 8000 tokens matters
// to the pruning test, whose message sizes are chosen to exceed what that leaves for the history.
std::string full_request(const std::string& records_json) {
    return R"({"type": "answer", "os_type": "DEBIAN", "max_request_tokens": 8000, )"
           R"("topic": "mail server", "messages": )" +
           records_json + "}";
}

// Gives each test a fake model server and the helpers to build a gateway that points at it. A test
// takes config(), changes what it is about, builds the gateway from the result and posts to it;
// afterwards it looks both at the answer and at what the fake server was asked.
class GatewayTest : public ::testing::Test {
protected:
    GatewayConfig config() const {
        GatewayConfig config;
        config.backend = "openai";
        config.model_url = model.url("v1");
        config.model = "test-model";
        config.model_key = upstream_key;
        // One second keeps the test of a slow server short. That test also expects "within 1 s" in
        // the error text, so the two have to change together.
        config.model_timeout_s = 1;
        config.search_timeout_s = 1;
        return config;
    }

    // The gateway and both of its backends are made from the same settings, so a test must finish
    // changing them before it calls this. The key ring holds the client key alone, which is why
    // any other velmor-key is refused.
    std::unique_ptr<Gateway> gateway(const GatewayConfig& config) const {
        return std::make_unique<Gateway>(config, KeyRing::parse(client_key + "\n"),
                                         make_model_backend(config), make_search_backend(config));
    }

    Answer post(Gateway& gateway, const std::string& path, const std::string& body,
                std::optional<std::string> authorization = "velmor-key " + client_key) {
        // The last member says that the client takes no stream; the tests of streaming call
        // run_request themselves with true. Passing std::nullopt as authorization sends no such
        // header at all, while leaving the argument out sends the valid client key.
        return testing::run_request(gateway, {path, std::move(authorization), body, false});
    }

    FakeService model;
};

// The client's form names a function call without an id, whereas the model server's form ties a
// call to its result by one. The gateway therefore has to make up "call_1" and put it on both
// messages. The empty content beside the call turns into null, and the five records become six
// messages because a system message goes in front.
TEST_F(GatewayTest, TranslatesTheHistoryAndTheAnswerExactly) {
    model.reply(text_answer("Dovecot is running too."));
    auto gw = gateway(config());
    const Answer response = post(*gw, "/", full_request(R"([
        {"role": "user", "content": "Is postfix running?"},
        {"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\": \"systemctl is-active postfix\"}"}},
        {"role": "function", "content": "{\"stdout\": \"active\\n\", \"stderr\": \"\"}", "name": "ServerExec"},
        {"role": "assistant", "content": "Yes, it is."},
        {"role": "user", "content": "And dovecot?"}])"));

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + upstream_key);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const Json sent = Json::parse(requests[0].body);
    // Exactly model, messages, tools and parallel_tool_calls: the count makes the test fail when a
    // further member is sent, such as a stream flag for a client that takes none.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent["model"], "test-model");
    EXPECT_EQ(sent["tools"], tool_specs());
    EXPECT_EQ(sent["parallel_tool_calls"], false);
    ASSERT_EQ(sent["messages"].size(), 6u);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    // The system message is cut off before comparing, so its wording can change without touching
    // this test; only its role is checked above.
    EXPECT_EQ(Json(Json::array_t(sent["messages"].begin() + 1, sent["messages"].end())),
              Json::parse(R"([
        {"role": "user", "content": "Is postfix running?"},
        {"role": "assistant", "content": null, "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "ServerExec", "arguments": "{\"command\": \"systemctl is-active postfix\"}"}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "{\"stdout\": \"active\\n\", \"stderr\": \"\"}"},
        {"role": "assistant", "content": "Yes, it is."},
        {"role": "user", "content": "And dovecot?"}])"));

    EXPECT_EQ(response.status, 200);
    const Json reply = Json::parse(response.body);
    // The five members are the time stamp, the request id, the usage, the removed count and the
    // message, each checked below. A new member in the reply has to be added here on purpose.
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_TRUE(reply["time-stamp"].is_string());
    EXPECT_EQ(reply["request-id"], response.request_id);
    EXPECT_EQ(reply["usage"],
              Json::parse(R"({"prompt_tokens": 31, "completion_tokens": 7, "total_tokens": 38})"));
    EXPECT_EQ(reply["removed"], 0);
    EXPECT_EQ(reply["message"],
              Json::parse(R"({"role": "assistant", "content": "Dovecot is running too."})"));
}

// The way back: the model's tool call becomes a single function_call, its id is dropped and its
// null content becomes an empty string. The body leaves out os_type and max_request_tokens, which
// full_request() sends, and is still answered.
TEST_F(GatewayTest, ToolCallBecomesFunctionCallAndRequestIdsDiffer) {
    model.reply(R"({"choices": [{"message": {"role": "assistant", "content": null, "tool_calls": [
        {"id": "call_x", "type": "function", "function": {"name": "websearch", "arguments": "{\"q\": \"postfix queue\"}"}}]},
        "finish_reason": "tool_calls"}], "usage": {"total_tokens": 5}})");
    auto gw = gateway(config());
    const std::string body =
        R"({"type": "answer", "topic": "", "messages": [{"role": "user", "content": "q"}]})";
    // The same bytes are posted twice to the same gateway, so the ids cannot differ because of the
    // input.
    const Answer first = post(*gw, "/v0.03", body);
    const Answer second = post(*gw, "/v0.03", body);
    EXPECT_EQ(
        Json::parse(first.body)["message"],
        Json::parse(
            R"({"role": "assistant", "content": "", "function_call": {"name": "websearch", "arguments": "{\"q\": \"postfix queue\"}"}})"));
    EXPECT_NE(first.request_id, second.request_id);
    EXPECT_EQ(Json::parse(second.body)["request-id"], second.request_id);
}

TEST_F(GatewayTest, PrunesToTheBudgetAndReportsWhatItLeftOut) {
    model.reply(text_answer("ok"));
    auto gw = gateway(config());
    const std::string big(16000, 'x');  // 4000 tokens: two of them exceed 6000 of 8000
    const Answer response = post(*gw, "/",
                                 full_request(R"([{"role": "user", "content": ")" + big +
                                              R"("}, {"role": "assistant", "content": "seen"},)"
                                              R"( {"role": "user", "content": ")" +
                                              big + R"("}])"));
    // The oldest record is the one to go. What stays is the short answer and the second big text,
    // about 4001 tokens and so within the 6000; with the system message in front that makes the
    // three messages checked below.
    EXPECT_EQ(Json::parse(response.body)["removed"], 1);
    const Json messages = Json::parse(model.requests().at(0).body)["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1]["content"], "seen");
    EXPECT_EQ(messages[2]["content"], big);
}

TEST_F(GatewayTest, RefusalsBeforeTheModelServerIsAsked) {
    auto gw = gateway(config());
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string code;
    };
    // At the four characters a token that the pruning test counts with, the topic of 12000
    // characters comes to 3000 tokens, the whole budget of its request. The second body is valid
    // JSON, but has a number where the list should be.
    const std::vector<Case> cases = {
        {"/",
         R"({"type": "answer", "os_type": "DEBIAN", "max_request_tokens": 3000, "topic": ")" +
             std::string(12000, 't') + R"(", "messages": [{"role": "user", "content": "hi"}]})",
         400, "Topic too long."},
        {"/", "{\"messages\": 3}", 400,
         "The request could not be read: 'messages' is missing or no list."},
    };
    for (const Case& c : cases) {
        const Answer response = post(*gw, c.path, c.body);
        EXPECT_EQ(response.status, c.status);
        const Json reply = Json::parse(response.body);
        // The error object is compared whole, so a member added beside the code would fail here.
        EXPECT_EQ(reply["error"], Json({{"code", c.code}}));
        EXPECT_EQ(reply["removed"], 0);
        EXPECT_EQ(reply["request-id"], response.request_id);
        EXPECT_EQ(response.failure, c.code);
    }
    // The refusals must come from the gateway alone; a single request at the model server would
    // mean that the check ran too late.
    EXPECT_TRUE(model.requests().empty());
}

// The client gets the codes it knows, or a fixed text; the model server's own words go to the
// request log only, without the key.
TEST_F(GatewayTest, ModelServerFailuresBecomeTheClientsCodesWithoutTheKey) {
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::string detail = "";
    };
    // A declined request arrives in two shapes, as an error with status 400 and as a finish reason
    // in an answer with status 200, and both must give the client the same text. In the two cases
    // with a detail, the upstream key is expected as three asterisks, and the plain-text answer
    // loses its final line break.
    const std::vector<Case> cases = {
        {401, R"({"error": {"message": "Incorrect API key provided: )" + upstream_key + R"("}})",
         "Unauthorized. Please check API key."},
        {429,
         R"({"error": {"code": "insufficient_quota", "type": "insufficient_quota", "message": "You exceeded your current quota"}})",
         "Account limit reached"},
        {400, R"({"error": {"code": "content_filter", "message": "The response was filtered"}})",
         "The request was rated as containing non-compliant content and was declined."},
        {200,
         R"({"choices": [{"message": {"role": "assistant", "content": null}, "finish_reason": "content_filter"}]})",
         "The request was rated as containing non-compliant content and was declined."},
        {500, R"({"error": {"message": "key )" + upstream_key + R"( is broken\nforged line"}})",
         "The model server answered with status 500.", "key *** is broken\nforged line"},
        // A server that writes its refusal as plain text, not as the API's error object.
        {400, "Invalid or Missing Request For This Model (key " + upstream_key + ")\n",
         "The model server answered with status 400.",
         "Invalid or Missing Request For This Model (key ***)"},
    };
    for (const Case& c : cases) {
        // A server for each case, so that its first recorded request is the one this case caused.
        FakeService server;
        server.reply(c.body, c.status);
        GatewayConfig settings = config();
        // The address ends in a slash here, unlike the one in config(). The path expected at the
        // end of the loop shows that joining the two does not double it.
        settings.model_url = server.url("v1/");
        auto gw = gateway(settings);
        const Answer response =
            post(*gw, "/", full_request(R"([{"role": "user", "content": "hi"}])"));
        EXPECT_EQ(Json::parse(response.body)["error"], Json({{"code", c.code}})) << c.body;
        EXPECT_EQ(response.failure, c.code);
        // An empty detail means that the case does not say what to expect, not that the detail
        // must be empty.
        if (!c.detail.empty()) {
            EXPECT_EQ(response.report.detail, c.detail);
        }
        EXPECT_THAT(response.body, Not(HasSubstr(upstream_key)));
        // Checked for each case, not just those that name a detail: the 401 answer repeats the key
        // too, and has no detail of its own in the table.
        EXPECT_THAT(response.report.detail, Not(HasSubstr(upstream_key)));
        EXPECT_EQ(server.requests().at(0).path, "/v1/chat/completions");
    }
}

TEST_F(GatewayTest, ModelServerThatIsSlowOrAbsentGivesAnError) {
    // The model server answers only once the gateway has given up on it.
    std::promise<void> gave_up;
    // The handler captures this by copy, which a plain std::future does not allow.
    std::shared_future<void> answer_when = gave_up.get_future().share();
    model.handle([answer_when](const httplib::Request&, httplib::Response& response) {
        // The limit keeps the handler from waiting for ever if the promise is never fulfilled,
        // while being far longer than the gateway's timeout of one second.
        answer_when.wait_for(std::chrono::seconds(60));
        response.set_content(text_answer("late"), "application/json");
    });
    auto gw = gateway(config());
    const std::string body = full_request(R"([{"role": "user", "content": "hi"}])");
    Answer response = post(*gw, "/", body);
    // Only after post() has returned, or the late answer could arrive in time and there would be
    // no timeout to test. It also has to come before the checks, so that the handler is let go
    // whatever they find.
    gave_up.set_value();
    EXPECT_EQ(response.status, 504);
    EXPECT_EQ(Json::parse(response.body)["error"]["code"],
              "The model server did not answer within 1 s.");

    GatewayConfig absent = config();
    {
        // Starting a server and letting it go at the end of the block yields an address with a
        // real port on which that server no longer listens. That leads to 502, where the timeout
        // above leads to 504.
        FakeService gone;
        absent.model_url = gone.url("v1");
    }
    gw = gateway(absent);
    response = post(*gw, "/", body);
    EXPECT_EQ(response.status, 502);
    // The client learns nothing of where the gateway sends its requests; the log does.
    EXPECT_EQ(Json::parse(response.body)["error"]["code"],
              "The model server could not be reached.");
    // Only the start is compared, since the words after the colon describe the connection failure
    // and are left open.
    EXPECT_THAT(response.report.detail,
                StartsWith("POST " + absent.model_url + "/chat/completions: "));
}

TEST_F(GatewayTest, OnlyTheKeyFileOrAnAllowedBearerKeyGetsIn) {
    const std::string body = full_request(R"([{"role": "user", "content": "hi"}])");
    model.reply(text_answer("ok"));
    struct Case {
        std::optional<std::string> header;
        bool allow_bearer;
        std::string upstream_authorization;  // "" when the request must not reach the model
    };
    // The first two rows allow bearer keys, to show that this lets in neither a missing header nor
    // a wrong client key. The third swaps the client's key for the upstream one. The last two send
    // the same bearer key: it is refused when not allowed, and otherwise passed on unchanged in
    // place of the upstream key.
    const std::vector<Case> cases = {
        {std::nullopt, true, ""},
        {"velmor-key wrong", true, ""},
        {"velmor-key " + client_key, false, "Bearer " + upstream_key},
        {"Bearer sk-users-own", false, ""},
        {"Bearer sk-users-own", true, "Bearer sk-users-own"},
    };
    for (const Case& c : cases) {
        GatewayConfig settings = config();
        settings.allow_bearer = c.allow_bearer;
        auto gw = gateway(settings);
        // All cases share the fixture's model server, whose record of requests keeps growing, so
        // each case compares with the count just before its own post.
        const std::size_t before = model.requests().size();
        const Answer response = post(*gw, "/", body, c.header);
        const auto requests = model.requests();
        if (c.upstream_authorization.empty()) {
            EXPECT_EQ(response.status, 401);
            // This refusal is plain text and not the JSON error object of the other failures, so
            // it must not be parsed here.
            EXPECT_EQ(response.body, "Unauthorized");
            EXPECT_EQ(requests.size(), before);
        } else {
            EXPECT_EQ(response.status, 200);
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().header("Authorization"), c.upstream_authorization);
        }
    }
}

TEST_F(GatewayTest, WithoutAnUpstreamKeyNoAuthorizationIsSent) {
    model.reply(text_answer("ok"));
    GatewayConfig settings = config();
    // With no key the header has to be absent altogether, not sent with an empty bearer value.
    settings.model_key.clear();
    auto gw = gateway(settings);
    post(*gw, "/", full_request(R"([{"role": "user", "content": "hi"}])"));
    EXPECT_FALSE(model.requests().at(0).has_header("Authorization"));
}

TEST_F(GatewayTest, DemoBackendNeedsNoModelServer) {
    GatewayConfig settings = config();
    // The model address from config() stays set, so the empty request list at the end shows that
    // this backend does not use it, rather than that it had nowhere to go.
    settings.backend = "demo";
    auto gw = gateway(settings);
    const Answer response = post(
        *gw, "/", full_request(R"([{"role": "user", "content": "How is this machine doing?"}])"));
    EXPECT_EQ(Json::parse(response.body)["message"]["function_call"]["name"], "ServerExec");
    EXPECT_TRUE(Json::parse(response.body)["usage"].contains("total_tokens"));
    EXPECT_TRUE(model.requests().empty());
}

// A client that takes a stream gets one once the model server's answer begins: the pieces as
// they come (one piece for a server that answers whole), then the reply a JSON answer would
// have carried. A failure before that is a JSON reply.
TEST_F(GatewayTest, StreamsWhenTheClientTakesOne) {
    // Two pieces of text, then a chunk without choices that carries the usage, then the end mark.
    // The pieces join to "Dovecot.", the same text as in the case with whole JSON, so both share
    // one check of the reply.
    const std::string sse =
        "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"Dove\"}}]}\n\n"
        "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"cot.\"}, "
        "\"finish_reason\": \"stop\"}]}\n\n"
        "data: {\"choices\": [], \"usage\": {\"total_tokens\": 38}}\n\ndata: [DONE]\n\n";
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* content_type;
        bool streamed;
        std::vector<std::string> pieces;
        const char* reply_member;  // "message" or "error"
    };
    const std::vector<Case> cases = {
        {"a stream", 200, sse, "text/event-stream", true, {"Dove", "cot."}, "message"},
        {"whole JSON all the same",
         200,
         text_answer("Dovecot."),
         "application/json",
         true,
         {"Dovecot."},
         "message"},
        {"a failure first",
         500,
         R"({"error": {"message": "no"}})",
         "application/json",
         false,
         {},
         "error"},
    };
    for (const Case& c : cases) {
        FakeService server;
        // A handler instead of a plain reply(), because the cases differ in content type, and that
        // is what sets a stream apart from whole JSON.
        server.handle([&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, c.content_type);
        });
        GatewayConfig settings = config();
        settings.model_url = server.url("v1");
        auto gw = gateway(settings);
        const Answer answer = testing::run_request(
            *gw,
            {"/v0.03", "velmor-key " + client_key,
             R"({"type": "answer", "topic": "", "messages": [{"role": "user", "content": "q"}]})",
             true});
        EXPECT_EQ(answer.streamed, c.streamed) << c.name;
        EXPECT_EQ(answer.pieces, c.pieces) << c.name;
        const Json reply = Json::parse(answer.body);
        EXPECT_TRUE(reply.contains(c.reply_member)) << c.name << ": " << answer.body;
        if (c.streamed) {
            EXPECT_EQ(reply["message"]["content"], "Dovecot.") << c.name;
            EXPECT_EQ(reply["request-id"], answer.request_id);
        } else {
            // The model server's 500 reaches the client as 502. No stream has begun by then, so a
            // proper status can still be sent.
            EXPECT_EQ(answer.status, 502) << c.name;
        }
        const Json sent = Json::parse(server.requests().at(0).body);
        // The gateway asks for a stream in all three cases, also where the server then answers
        // whole or fails: what the client receives depends on the answer, not on the request.
        EXPECT_EQ(sent["stream"], true) << c.name;
        EXPECT_EQ(sent["stream_options"]["include_usage"], true) << c.name;
    }
}

// TARVOK_GATEWAY_MODEL_STREAM: whether the model server is asked for a stream, and whether one
// that fails streamed requests with tools is asked again without one (and from then on).
TEST_F(GatewayTest, TheStreamSettingDecidesWhatTheModelServerIsAsked) {
    const std::string call =
        R"({"choices": [{"message": {"content": null, "tool_calls": [{"id": "c", "type": )"
        R"("function", "function": {"name": "ServerExec", "arguments": "{\"command\": )"
        R"(\"uptime\"}"}}]}, "finish_reason": "tool_calls"}]})";
    struct Case {
        const char* name;
        ModelStreamMode mode;
        bool client_streams;
        std::vector<bool> asked;  // whether each request to the model asked for a stream
        const char* reply_member;
    };
    // In the first row the streamed request fails, is repeated without a stream, and the second
    // exchange asks without one at once: true, false, then false. A client that takes no stream
    // leads to no streamed request in this mode. With "on" each exchange asks once and passes the
    // failure on; with "off" even a streaming client causes plain requests.
    const std::vector<Case> cases = {
        {"auto, a client that streams",
         ModelStreamMode::automatic,
         true,
         {true, false, false},
         "message"},
        {"auto, a client that does not",
         ModelStreamMode::automatic,
         false,
         {false, false},
         "message"},
        {"on", ModelStreamMode::on, false, {true, true}, "error"},
        {"off", ModelStreamMode::off, true, {false, false}, "message"},
    };
    for (const Case& c : cases) {
        FakeService server;
        server.handle([&call](const httplib::Request& request, httplib::Response& response) {
            // A missing "stream" member counts as false, here and when the requests are read back
            // below, so the test does not depend on whether the gateway leaves it out.
            if (Json::parse(request.body).value("stream", false)) {
                response.status = 500;
                response.set_content(R"({"error": {"message": "no tools in streams"}})",
                                     "application/json");
            } else {
                response.set_content(call, "application/json");
            }
        });
        GatewayConfig settings = config();
        settings.model_url = server.url("v1");
        settings.model_stream = c.mode;
        auto gw = gateway(settings);
        const GatewayRequest request{"/v0.03", "velmor-key " + client_key,
                                     R"({"type": "answer", "topic": "", "messages": )"
                                     R"([{"role": "user", "content": "q"}]})",
                                     c.client_streams};
        // Both exchanges go through one gateway, since what the first failure taught it has to
        // last into the second. A new gateway for each would ask for a stream again.
        const Answer first = testing::run_request(*gw, request);
        const Answer second = testing::run_request(*gw, request);
        for (const Answer* answer : {&first, &second}) {
            EXPECT_TRUE(Json::parse(answer->body).contains(c.reply_member))
                << c.name << ": " << answer->body;
        }
        std::vector<bool> asked;
        for (const auto& sent : server.requests())
            asked.push_back(Json::parse(sent.body).value("stream", false));
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

// Text streamed before a call of a tool that was not offered stays the beginning of the answer
// that follows, so that what the client showed and what it stores agree.
TEST_F(GatewayTest, TextShownBeforeAToolThatWasNotOfferedBeginsTheAnswer) {
    // Both arguments are pasted in as JSON. The finish reason therefore brings its own quotes, and
    // the default is the bare null of a chunk that does not end the answer.
    const auto chunk = [](const std::string& delta, const std::string& finish = "null") {
        return R"(data: {"choices": [{"index": 0, "delta": )" + delta + R"(, "finish_reason": )" +
               finish + "}]}\n\n";
    };
    // The first answer shows text and then calls a tool that is not on offer. The gateway has to
    // ask again by itself, and the stream queued next answers that second request.
    model.stream({{chunk(R"({"content": "Let me look."})")},
                  {chunk(R"({"tool_calls": [{"index": 0, "id": "t", "function": )"
                         R"({"name": "test_function", "arguments": "{}"}}]})",
                         R"("tool_calls")")},
                  {"data: [DONE]\n\n"}});
    model.stream({{chunk(R"({"content": "It is fine."})", R"("stop")")}});
    auto gw = gateway(config());
    const Answer answer = testing::run_request(
        *gw, {"/v0.03", "velmor-key " + client_key,
              R"({"type": "answer", "topic": "", "messages": [{"role": "user", "content": "q"}]})",
              true});
    // The blank line is a piece of its own that neither scripted stream contains: the gateway puts
    // it between the text already shown and the new answer. The pieces joined give exactly the
    // content of the final message.
    EXPECT_EQ(answer.pieces, (std::vector<std::string>{"Let me look.", "\n\n", "It is fine."}));
    EXPECT_EQ(Json::parse(answer.body)["message"],
              Json::parse(R"({"role": "assistant", "content": "Let me look.\n\nIt is fine."})"));
    EXPECT_EQ(answer.report.detail,
              "told the model 1 time that it called tools that were not offered");
    // The second request repeats the model's own turn, text and call included, and follows it with
    // a tool message that answers the same id "t". These are its last two messages, hence the
    // index counted from the end.
    const Json told = Json::parse(model.requests().at(1).body)["messages"];
    EXPECT_EQ(
        told[told.size() - 2],
        Json::parse(R"({"role": "assistant", "content": "Let me look.", "tool_calls": [{"id": "t",
                  "type": "function", "function": {"name": "test_function", "arguments": "{}"}}]})"));
    EXPECT_EQ(told.back()["tool_call_id"], "t");
}

TEST_F(GatewayTest, HealthAsksTheModelServerWhenTheNewsIsStale) {
    model.reply(R"({"object": "list", "data": []})");
    auto gw = gateway(config());
    // A gateway that has just been built has heard nothing from the model server, so the first
    // check has to ask. It does so with a GET of the model list, which needs the upstream key like
    // any other request.
    const Answer fresh = testing::run_health_check(*gw);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(Json::parse(fresh.body)["status"], "ok");
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(model.requests()[0].method, "GET");
    EXPECT_EQ(model.requests()[0].path, "/v1/models");
    EXPECT_EQ(model.requests()[0].header("Authorization"), "Bearer " + upstream_key);
    // The news is fresh now: no second probe.
    EXPECT_EQ(testing::run_health_check(*gw).status, 200);
    EXPECT_EQ(model.requests().size(), 1u);
}

// Adds a second fake server for searches, apart from the model's, so that a test can count what
// reached the search service alone. Neither search service is set in config(); each test fills in
// the one it needs.
class SearchTest : public GatewayTest {
protected:
    FakeService search_service;
};

TEST_F(SearchTest, SearxngResultsComeBackInTheSearchForm) {
    search_service.reply(R"({"query": "disk full", "number_of_results": 2, "results": [
        {"title": "Disk full?", "content": "Check df -h first.", "url": "https://a.example/df", "engine": "x"},
        {"title": "No content", "url": "https://b.example/"},
        "junk"]})");
    GatewayConfig settings = config();
    // The address has a path and a final slash of its own; "search" is expected directly after it,
    // as /searx/search. The query is form-encoded: blanks become plus signs and the slash becomes
    // %2F.
    settings.searxng_url = search_service.url("searx/");
    settings.brave_key = "brave-secret";  // SearXNG wins when both are set
    auto gw = gateway(settings);
    const Answer response = post(*gw, "/search", R"({"q": "disk full /var"})");

    const auto requests = search_service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/searx/search");
    EXPECT_EQ(requests[0].query, "q=disk+full+%2Fvar&format=json");
    EXPECT_EQ(response.status, 200);
    const Json reply = Json::parse(response.body);
    // "content" is renamed to "description", and is an empty string where a result has none. The
    // "engine" member is dropped, and so is the last entry, which is no object.
    EXPECT_EQ(reply["response"], Json::parse(R"({"web": {"results": [
        {"title": "Disk full?", "description": "Check df -h first.", "url": "https://a.example/df"},
        {"title": "No content", "description": "", "url": "https://b.example/"}]}})"));
    EXPECT_EQ(reply["request-id"], response.request_id);
    EXPECT_TRUE(reply["time-stamp"].is_string());
}

TEST_F(SearchTest, BraveResultsComeBackInTheSearchFormAtMostTen) {
    Json hits = Json::array();
    // Twelve hits numbered from 0, two more than may come back. The last one kept is then number
    // 9, and its "age" member must be gone.
    for (int i = 0; i < 12; ++i)
        hits.push_back({{"title", "T" + std::to_string(i)},
                        {"description", "D" + std::to_string(i)},
                        {"url", "https://e.example/" + std::to_string(i)},
                        {"age", "1 day"}});
    search_service.reply(Json{{"type", "search"}, {"web", {{"results", hits}}}}.dump());
    GatewayConfig settings = config();
    // Only the base address is replaced; the gateway adds the path expected below. With no SearXNG
    // address set, the Brave key is enough to choose this service.
    settings.brave_url = search_service.url();
    settings.brave_key = "brave-secret";
    auto gw = gateway(settings);
    const Answer response = post(*gw, "/api/search", R"({"q": "caf\u00e9 au lait"})");

    const auto requests = search_service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/res/v1/web/search");
    EXPECT_EQ(requests[0].query, "q=caf%C3%A9+au+lait");
    EXPECT_EQ(requests[0].header("X-Subscription-Token"), "brave-secret");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    const Json results = Json::parse(response.body)["response"]["web"]["results"];
    ASSERT_EQ(results.size(), 10u);
    EXPECT_EQ(results[9],
              Json::parse(R"({"title": "T9", "description": "D9", "url": "https://e.example/9"})"));
}

TEST_F(SearchTest, RefusalsAndFailures) {
    search_service.reply("{}", 500);
    GatewayConfig settings = config();
    settings.searxng_url = search_service.url();
    // Bearer keys are allowed here, yet the loop below expects 401 for one: a user's own key opens
    // the model paths but not the search.
    settings.allow_bearer = true;
    auto gw = gateway(settings);
    GatewayConfig unconfigured = config();
    auto bare = gateway(unconfigured);

    for (const std::optional<std::string>& header :
         {std::optional<std::string>(), std::optional<std::string>("velmor-key nope"),
          std::optional<std::string>("Bearer sk-own")}) {
        const Answer response = post(*gw, "/search", R"({"q": "x"})", header);
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.body, "Unauthorized");
    }
    // This has to stand before the table below, whose last case does reach the search service.
    EXPECT_TRUE(search_service.requests().empty());

    struct Case {
        Gateway* gateway;
        std::string body;
        int status;
        std::string code;
    };
    // One case for each stage: a body without "q" is refused with 400 before any search, a gateway
    // without a search service gives 503, and the scripted status 500 comes back as 502. The
    // pointers do not own the gateways, which live until the test ends.
    const std::vector<Case> cases = {
        {gw.get(), R"({"query": "x"})", 400,
         "The request could not be read: 'q' is missing or no text."},
        {bare.get(), R"({"q": "x"})", 503, "No search service is configured."},
        {gw.get(), R"({"q": "x"})", 502, "The search service answered with status 500."},
    };
    for (const Case& c : cases) {
        const Answer response = post(*c.gateway, "/search", c.body);
        EXPECT_EQ(response.status, c.status) << c.code;
        EXPECT_EQ(Json::parse(response.body)["error"]["code"], c.code);
    }
}

}  // namespace
}  // namespace tarvok
