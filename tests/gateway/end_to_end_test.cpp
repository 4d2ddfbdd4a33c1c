// The built zib, through the built gateway, to a fake model server: what each hop receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "gateway_process.h"
#include "lib/http_client.h"
#include "lib/json.h"
#include "support/fake_service.h"
#include "support/test_support.h"
#include "support/zib_colours.h"
#include "zib_road.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The key zib presents and the gateway's key file lists. It differs from the upstream key, which
// the gateway alone holds, so a test can tell which of them reached the model server.
const std::string client_key = "k-123";
const std::string upstream_key = "sk-upstream-secret";

// The messages of the model server's request `index`, after the system message.
Json history_sent(const FakeService& model, std::size_t index) {
    const auto requests = model.requests();
    // A missing request gives a text instead of an access out of range, so the comparison in the
    // test fails and says which request never came.
    if (index >= requests.size()) return "<no request " + std::to_string(index) + ">";
    const Json messages = Json::parse(requests[index].body)["messages"];
    // Skips the first message without looking at it, so the request must hold at least one.
    return Json(Json::array_t(messages.begin() + 1, messages.end()));
}

// Gives each test a fake model server, a key file and a home for zib. The tests start the gateway
// themselves, because its settings are taken from gateway_env at that moment: changes to the map
// must come before the GatewayProcess. As a local, the gateway also ends before the model server
// it talks to.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(keys.file("keys"), "# clients\n" + client_key + "\n");
        gateway_env = {{"TARVOK_GATEWAY_BACKEND", "openai"},
                       {"TARVOK_GATEWAY_MODEL_URL", model.url("v1")},
                       {"TARVOK_GATEWAY_MODEL", "test-model"},
                       {"TARVOK_GATEWAY_MODEL_KEY", upstream_key},
                       {"TARVOK_GATEWAY_KEY_FILE", keys.file("keys")}};
    }

    // An empty dialect leaves the version variable unset, and the requests then arrive at "/"
    // instead of, say, "/v0.03", as the log lines checked below show.
    void point_zib_at(const GatewayProcess& gateway, const std::string& dialect) {
        // The tests must not write into the system log of the machine that runs them.
        zib.env["TARVOK_AUDIT"] = "off";
        zib.env["TARVOK_KEY"] = client_key;
        zib.env["TARVOK_DIALOGUE_API"] = gateway.url();
        if (!dialect.empty()) zib.env["TARVOK_DIALOGUE_API_VER"] = dialect;
    }

    // The gateway's log holds no key and no text of the conversation.
    void expect_discreet_log(const std::string& log, const std::vector<std::string>& texts) {
        // Call this after wait_for_log: before the request's line is written, the absence of a
        // text proves nothing.
        for (const std::string& secret : {client_key, upstream_key})
            EXPECT_THAT(log, Not(HasSubstr(secret)));
        for (const std::string& text : texts) EXPECT_THAT(log, Not(HasSubstr(text)));
    }

    TempDir keys;
    FakeService model;
    std::map<std::string, std::string> gateway_env;
    ZibHome zib;
};

TEST_F(EndToEnd, PlainAnswer) {
    model.reply(
        R"({"choices": [{"message": {"role": "assistant", "content": "Yes, I am here."},)"
        R"( "finish_reason": "stop"}], "usage": {"prompt_tokens": 31, "total_tokens": 38}})");
    GatewayProcess gateway(gateway_env);
    point_zib_at(gateway, "v0.03");

    const ProcessResult result = zib.run({"Are", "you", "there?"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage("Yes, I am here."));

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The client's key ends at the gateway, which puts its own in its place.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + upstream_key);
    EXPECT_EQ(history_sent(model, 0),
              Json::parse(R"([{"role": "user", "content": "Are you there?"}])"));

    const std::string bill = read_file(zib.tarvok_dir() + "/tarvok.bill");
    // The usage numbers pass through the gateway unchanged, and zib writes them in Python's
    // notation with single quotes.
    EXPECT_THAT(bill, HasSubstr("|{'prompt_tokens': 31, 'total_tokens': 38}\n"));
    ASSERT_THAT(bill, HasSubstr("|Request-Id: "));
    // The label is 13 characters long, and the search for the closing bar starts one past the
    // opening one so as not to find that again. With the label at 40 and the next bar at 61, the
    // id is the 61 - 40 - 13 = 8 characters from 53.
    const std::size_t at = bill.find("|Request-Id: ");
    const std::string request_id = bill.substr(at + 13, bill.find('|', at + 1) - at - 13);
    // The same id closes the gateway's log line, so an entry in the bill can be matched to its
    // request.
    EXPECT_TRUE(gateway.wait_for_log("ms " + request_id + "\n")) << gateway.log();
    EXPECT_THAT(gateway.log(), HasSubstr(" POST /v0.03 200 "));
    expect_discreet_log(gateway.log(), {"Are you there", "I am here"});
}

// The model's tool call runs as the client's shell command, with the user's consent, and its
// output goes back to the model as the call's result.
TEST_F(EndToEnd, ShellCommandWithConsent) {
    // Two replies, in the order they are used: the tool call first, then the answer once the
    // command's output has come back.
    model.reply(R"({"choices": [{"message": {"role": "assistant", "content": null, "tool_calls": [)"
                R"({"id": "up-1", "type": "function", "function": {"name": "ServerExec", )"
                R"("arguments": "{\"command\": \"echo hi\"}"}}]}, "finish_reason": "tool_calls"}],)"
                R"( "usage": {"total_tokens": 50}})");
    model.reply(R"({"choices": [{"message": {"role": "assistant", "content": "Done."},)"
                R"( "finish_reason": "stop"}], "usage": {"total_tokens": 60}})");
    GatewayProcess gateway(gateway_env);
    point_zib_at(gateway, "");

    const ProcessResult result = zib.run({"Say", "hi"}, "y\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Thinking...\n" + request_colour +
                              "I would like to execute this command:\necho hi" + standard +
                              "\nOk to proceed?" + output_colour + "{stdout}:\nhi\n{stderr}:\n" +
                              standard + "\nThinking...\n" + conclusion_passage("Done."));

    // This travels as a string inside the message, not as an object, so its spacing and key order
    // count in the comparison.
    const std::string function_result = R"({"stdout": "hi\n", "stderr": ""})";
    Json expected = Json::parse(R"([{"role": "user", "content": "Say hi"},
        {"role": "assistant", "content": null, "tool_calls": [{"id": "call_1", "type": "function",
         "function": {"name": "ServerExec", "arguments": "{\"command\": \"echo hi\"}"}}]}])");
    expected.push_back(
        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", function_result}});
    // The model server's own id, up-1, does not come back. The client's history has no place for
    // ids, so the gateway numbers the calls anew, with call_1 in both the call and its result to
    // keep them paired. The client's empty content turns back into null.
    EXPECT_EQ(history_sent(model, 1), expected);

    // The client keeps the older form, a function_call without an id and a result under the role
    // function. The topic entry at its head is not among the messages sent after the system
    // message.
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": ""}, {"role": "user", "content": "Say hi"}, )"
              R"({"role": "assistant", "content": "", "function_call": {"name": "ServerExec", )"
              R"("arguments": "{\"command\": \"echo hi\"}"}}, {"role": "function", "content": )"
              R"("{\"stdout\": \"hi\\n\", \"stderr\": \"\"}", "name": "ServerExec"}, )"
              R"({"role": "assistant", "content": "Done."}])");
    EXPECT_TRUE(gateway.wait_for_log(" POST / 200 ")) << gateway.log();
    expect_discreet_log(gateway.log(), {"echo hi", "Done."});
}

// The model's web search goes through the client's plugin to the gateway's search service and
// on to SearXNG; the hits go back to the model.
TEST_F(EndToEnd, WebSearchThroughTheGateway) {
    FakeService searxng;
    searxng.reply(R"({"results": [{"title": "Disk full", "content": "Try df -h.",)"
                  R"( "url": "https://a.example/df"}]})");
    // This reply has neither a finish reason nor usage numbers, and the call must still be carried
    // out.
    model.reply(R"({"choices": [{"message": {"content": null, "tool_calls": [{"id": "s", )"
                R"("type": "function", "function": {"name": "websearch", )"
                R"("arguments": "{\"q\": \"disk full\"}"}}]}}]})");
    model.reply(R"({"choices": [{"message": {"content": "Run df -h."}}]})");
    gateway_env["TARVOK_GATEWAY_SEARXNG_URL"] = searxng.url();
    GatewayProcess gateway(gateway_env);
    point_zib_at(gateway, "v0.03");
    // The search address is a setting of its own. It points at the gateway, so zib never talks to
    // SearXNG directly.
    zib.env["TARVOK_SEARCH_API"] = gateway.url("search");

    const ProcessResult result = zib.run({"Why", "is", "the", "disk", "full?"}, "y\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(
        result.out,
        EndsWith(output_colour + "{WEB SEARCH RESULTS}\n[{'title': 'Disk full', 'description': " +
                 "'Try df -h.', 'url': 'https://a.example/df'}]" + standard + "\nThinking...\n" +
                 conclusion_passage("Run df -h.")));

    ASSERT_EQ(searxng.requests().size(), 1u);
    // The query is form-encoded, so the space in "disk full" becomes a plus sign.
    EXPECT_EQ(searxng.requests()[0].query, "q=disk+full&format=json");
    // Only the last message is compared. SearXNG's content field has been renamed to description
    // on the way.
    EXPECT_EQ(
        history_sent(model, 1).back(),
        Json({{"role", "tool"},
              {"tool_call_id", "call_1"},
              {"content", R"({"web_search_results": [{"title": "Disk full", )"
                          R"("description": "Try df -h.", "url": "https://a.example/df"}]})"}}));
    const std::string bill = read_file(zib.tarvok_dir() + "/tarvok.bill");
    EXPECT_THAT(bill, HasSubstr("  SEARCH request|Server timestamp: "));
    EXPECT_TRUE(gateway.wait_for_log(" POST /search 200 ")) << gateway.log();
    expect_discreet_log(gateway.log(), {"disk full", "Try df"});
}

TEST_F(EndToEnd, DemoBackendWithAConfigurationFile) {
    // The file's port would fail; the environment's 0 wins over it.
    GatewayProcess gateway({},
                           "TARVOK_GATEWAY_BACKEND=demo\nTARVOK_GATEWAY_PORT=99999\n"
                           "TARVOK_GATEWAY_KEY_FILE=" +
                               keys.file("keys") + "\n");
    point_zib_at(gateway, "");
    // What the demo should report, asked of the same machine. It is only the beginning of the
    // reply, since the uptime after it changes from run to run.
    const std::string kernel = run_process({"/bin/sh", "-c", "uname -sr"}, {}).out;

    struct Case {
        std::string answers;  // at the consent prompts
        std::string reply;    // the beginning of the conclusion
    };
    // The first answer is for the command, the second for the offer to try something else. Consent
    // to the command needs no second answer; declining and then agreeing lets the backend reply
    // once more; declining both makes zib end with its own text.
    const std::vector<Case> cases = {
        {"y\n", "Here is what the machine reports:\n" + kernel},
        {"n\ny\n", "You declined the command, so I did not look at the machine."},
        {"n\nn\n", "Stopped by user"},
    };
    for (const Case& c : cases) {
        const ProcessResult result = zib.run({"How", "is", "this", "machine", "doing?"}, c.answers);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_THAT(
            result.out,
            StartsWith("Thinking...\n" + request_colour +
                       "I would like to execute this command:\nuname -sr; uptime" + standard));
        EXPECT_THAT(result.out, HasSubstr(conclusion + "Conclusion:\n" + c.reply));
    }
    // The demo answers by itself, so the fake model server must stay idle.
    EXPECT_TRUE(model.requests().empty());
}

TEST_F(EndToEnd, WrongKeyGetsTheClientsUnauthorizedMessage) {
    GatewayProcess gateway(gateway_env);
    point_zib_at(gateway, "v0.03");
    zib.env["TARVOK_KEY"] = "k-wrong";
    const ProcessResult result = zib.run({"hi"});
    EXPECT_EQ(result.out,
              "Thinking...\n" +
                  conclusion_passage("Please check your API key. Either it is wrong in the client "
                                     "configuration at /etc/tarvok/tarvok.cfg or deactivated in "
                                     "the web console."));
    EXPECT_TRUE(model.requests().empty());
    // The dash stands where a served request has its id. The refusal comes before the model server
    // is contacted.
    EXPECT_TRUE(gateway.wait_for_log("ms - error=\"Unauthorized\"\n")) << gateway.log();
    EXPECT_THAT(gateway.log(), HasSubstr(" POST /v0.03 401 "));
}

TEST_F(EndToEnd, OwnModelKeyPassesThroughOnlyWhenAllowed) {
    model.reply(R"({"choices": [{"message": {"role": "assistant", "content": "ok"}}]})");
    // The flag is read at start-up, so each round needs a new gateway.
    for (const char* allow : {"off", "on"}) {
        gateway_env["TARVOK_GATEWAY_ALLOW_BEARER"] = allow;
        GatewayProcess gateway(gateway_env);
        point_zib_at(gateway, "");
        // The OAI_ prefix marks the user's own model key. It is gone when the key reaches the
        // model server, which sees the rest as a Bearer key.
        zib.env["TARVOK_KEY"] = "OAI_sk-users-own";
        const ProcessResult result = zib.run({"hi"});
        // The comparison goes through std::string because comparing two character pointers would
        // compare addresses, not text.
        EXPECT_THAT(result.out,
                    HasSubstr(allow == std::string("on") ? "Conclusion:\nok"
                                                         : "Please check your API key."));
    }
    const auto requests = model.requests();
    // One request over both rounds: the refused one never got this far, and the granted one
    // carried the user's key although an upstream key is configured.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-users-own");
}

TEST_F(EndToEnd, StopsCleanlyOnSigtermAndSigint) {
    // A stopped gateway cannot be used again, so each signal gets its own. Both must lead to exit
    // code 0 and the closing log line.
    for (int signal : {SIGTERM, SIGINT}) {
        GatewayProcess gateway(gateway_env);
        EXPECT_EQ(gateway.stop(signal), 0);
        EXPECT_THAT(gateway.log(), EndsWith("tarvok-gateway: stopped\n"));
    }
}

TEST_F(EndToEnd, RefusesOversizedRequests) {
    GatewayProcess gateway(gateway_env);
    CurlHttpClient client;
    // One byte over 64 MiB, 67108865 in all. The key is a valid one, so the refusal is for the
    // size and not a 401.
    const HttpResponse response = client.send({"POST",
                                               gateway.url("v0.03"),
                                               {{"Authorization", "velmor-key " + client_key}},
                                               std::string((std::size_t{64} << 20) + 1, ' ')});
    EXPECT_EQ(response.status, 413);
    EXPECT_TRUE(model.requests().empty());
    EXPECT_TRUE(gateway.wait_for_log(" POST /v0.03 413 ")) << gateway.log();
}

TEST(GatewayStartUp, BadSettingsEndItWithAMessage) {
    TempDir dir;
    // The configuration path names a file that does not exist, which keeps the settings of the
    // machine running the test out of it. A model without its address is then the only fault to
    // report.
    const ProcessResult result = run_process(
        {TARVOK_GATEWAY}, {"PATH=/usr/bin:/bin", "TARVOK_GATEWAY_CONFIG=" + dir.file("none"),
                           "TARVOK_GATEWAY_BACKEND=openai", "TARVOK_GATEWAY_MODEL=m"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "tarvok-gateway: TARVOK_GATEWAY_MODEL_URL must name the model server for the openai "
              "backend\n");
}

}  // namespace
}  // namespace tarvok::testing
