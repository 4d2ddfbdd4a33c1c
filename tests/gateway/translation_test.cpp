// The gateway's translations: requests of the three dialects, records to chat messages and
// tools, pruning to the budget, chat-completions answers to records, and the demo assistant.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/audit.h"
#include "app/colors.h"
#include "app/config.h"
#include "app/plugins/serverexec.h"
#include "app/plugins/websearch.h"
#include "gateway/chat_translation.h"
#include "gateway/completion.h"
#include "gateway/demo_backend.h"
#include "gateway/gateway_error.h"
#include "lib/json_text.h"
#include "lib/subprocess.h"
#include "protocol/budget.h"
#include "protocol/request_body.h"
#include "support/fake_terminal.h"

namespace tarvok {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The code of the failure (a GatewayError, or the protocol's refusal of a request) that
// `action` throws, or "<none>".
template <typename Action>
std::string failure_code(Action action) {
    // Only `Error` and what derives from it is turned into text; any other exception leaves the
    // function and so fails the test.
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    // No expected code equals this text, so an action that succeeds fails its comparison and is
    // not taken for a refusal.
    return "<none>";
}

TEST(DialogueRequest, DialectComesFromThePathOrElseFromTheMembers) {
    // Each body drops members of the one before: `v03` has no `os_type` and no
    // `max_request_tokens`, and `v02` has only `messages`. At the path `/`, which names no
    // dialect, the three can thus be told apart by their members alone.
    const std::string full =
        R"({"type": "answer", "os_type": "RHEL", "max_request_tokens": 5000, "topic": "t",)"
        R"( "messages": [{"role": "user", "content": "hi"}]})";
    const std::string v03 =
        R"({"type": "answer", "topic": "t", "messages": [{"role": "user", "content": "hi"}]})";
    const std::string v02 = R"({"messages": [{"role": "user", "content": "hi"}]})";
    struct Case {
        std::string path;
        std::string body;
        Dialect dialect;
        std::string topic;
        std::string os_type;
        long budget;
    };
    // Members that the path's dialect lacks are ignored, not refused: `full` sent to `/v0.03` says
    // RHEL and 5000, yet the request has an empty `os_type` and the default budget of 8000. In the
    // same way `v03` sent to `/x/v0.02` loses its topic.
    const std::vector<Case> cases = {
        {"/", full, Dialect::full, "t", "RHEL", 5000},
        {"/api/tarvok", full, Dialect::full, "t", "RHEL", 5000},
        {"/api/v0.03", v03, Dialect::v0_03, "t", "", 8000},
        {"/", v03, Dialect::v0_03, "t", "", 8000},
        {"/v0.02", v02, Dialect::v0_02, "", "", 8000},
        {"/", v02, Dialect::v0_02, "", "", 8000},
        // The path's segment wins over the members.
        {"/v0.03", full, Dialect::v0_03, "t", "", 8000},
        {"/x/v0.02", v03, Dialect::v0_02, "", "", 8000},
    };
    for (const Case& c : cases) {
        const DialogueRequest request = read_dialogue_request(c.path, c.body);
        EXPECT_EQ(request.dialect, c.dialect) << c.path << " " << c.body;
        EXPECT_EQ(request.topic, c.topic) << c.path << " " << c.body;
        EXPECT_EQ(request.os_type, c.os_type) << c.path << " " << c.body;
        EXPECT_EQ(request.max_request_tokens, c.budget) << c.path << " " << c.body;
        EXPECT_EQ(request.records, Json::parse(R"([{"role": "user", "content": "hi"}])"));
    }
}

TEST(DialogueRequest, UnreadableBodiesAreRefusedWithAReason) {
    // The path used below is `/`, so the members choose the dialect. `os_type` and
    // `max_request_tokens` each come here without the other, and either one has to be enough for
    // its own check to run. The budget must be a positive whole number of bounded size: 0, 2.5,
    // the text "8000" and 1e12 are refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no JSON"},
        {"[1]", "no JSON object"},
        {R"({"type": "answer", "topic": ""})", "'messages'"},
        {R"({"messages": {"role": "user"}})", "'messages'"},
        {R"({"messages": ["hi"]})", "no mapping"},
        {R"({"type": "answer", "topic": 5, "messages": []})", "'topic'"},
        {R"({"type": "answer", "os_type": null, "topic": "", "messages": []})", "'os_type'"},
        {R"({"type": "answer", "max_request_tokens": 0, "topic": "", "messages": []})",
         "'max_request_tokens'"},
        {R"({"type": "answer", "max_request_tokens": 2.5, "topic": "", "messages": []})",
         "'max_request_tokens'"},
        {R"({"type": "answer", "max_request_tokens": "8000", "topic": "", "messages": []})",
         "'max_request_tokens'"},
        {R"({"type": "answer", "max_request_tokens": 1e12, "topic": "", "messages": []})",
         "'max_request_tokens'"},
    };
    for (const auto& [body, reason] : cases) {
        const std::string code = failure_code([&] { read_dialogue_request("/", body); });
        EXPECT_THAT(code, StartsWith("The request could not be read: ")) << body << ": " << code;
        EXPECT_THAT(code, HasSubstr(reason)) << body << ": " << code;
    }
}

TEST(ToolSpecs, AreTheClientsPluginsWordForWordAndAgreeWithThem) {
    // The text is written out here as well, because a comparison with the plugins alone would
    // still pass when both sides changed together. Whitespace counts, the leading newline and the
    // indents of the descriptions included, and so does the order of the two tools.
    const Json expected = Json::parse(R"([
      {"type": "function", "function": {"name": "ServerExec",
        "description": "\n        Executes a command on the local machine in a sub process in a bash shell and returns the output of the command\n        Can only perform non-interactive commands\n        Remember to sudo, if elevated rights are needed\n        ",
        "parameters": {"type": "object", "properties": {"command": {"type": "string", "description": "the command to be executed"}}}}},
      {"type": "function", "function": {"name": "websearch",
        "description": "\n        Executes a web search for the given query\n        and returns a list of snipptets of matching\n        text from top 10 pages\n        ",
        "parameters": {"type": "object", "properties": {"q": {"type": "string", "description": "the user query"}}}}}
    ])");
    EXPECT_EQ(tool_specs(), expected);

    // And they are what the client's own plugins say of themselves.
    testing::FakeTerminal terminal;
    // These objects are declared before the plugins built from them, so they are destroyed after
    // them. The plugins are asked only for their name, description and parameters.
    const Colors colors;
    const Settings settings;
    ShellCommandRunner runner;
    NoAuditTrail audit;
    CurlHttpClient http;
    const ServerExecPlugin server_exec(terminal, colors, runner, audit);
    const WebSearchPlugin web_search(settings, colors, terminal, http);
    Json client = Json::array();
    // The casts give the braced list one element type; from pointers to two different classes the
    // loop could not deduce one.
    for (const PluginInterface* plugin : {static_cast<const PluginInterface*>(&server_exec),
                                          static_cast<const PluginInterface*>(&web_search)})
        client.push_back({{"type", "function"},
                          {"function",
                           {{"name", plugin->get_name()},
                            {"description", plugin->get_description()},
                            {"parameters", plugin->get_parameters()}}}});
    EXPECT_EQ(tool_specs(), client);
}

DialogueRequest request_with(const std::string& records_json, Dialect dialect = Dialect::full,
                             long budget = 8000) {
    // Fields that a dialect does not carry stay empty, as `read_dialogue_request` leaves them:
    // v0.02 has no topic, and only the full dialect has an operating system. Tests that build
    // their records from values pass "[]" and assign `records` afterwards.
    DialogueRequest request;
    request.dialect = dialect;
    request.topic = dialect == Dialect::v0_02 ? "" : "mail server";
    request.os_type = dialect == Dialect::full ? "DEBIAN" : "";
    request.max_request_tokens = budget;
    request.records = Json::parse(records_json);
    return request;
}

// The plan's messages after the system message.
Json history_of(const ChatPlan& plan) {
    // Needs a plan with at least one message, since the range starts at the second. A plan that
    // holds nothing but the system message gives an empty array, not null.
    return Json(Json::array_t(plan.messages.begin() + 1, plan.messages.end()));
}

TEST(PlanChat, SystemMessageCarriesTopicAndOperatingSystemWhenTold) {
    const ChatPlan full = plan_chat(request_with("[]"), tool_specs());
    ASSERT_EQ(full.messages.size(), 1u);
    EXPECT_EQ(full.messages[0]["role"], "system");
    const std::string text = full.messages[0]["content"];
    EXPECT_THAT(text, HasSubstr("The topic of this conversation: mail server"));
    EXPECT_THAT(text, HasSubstr("DEBIAN"));

    const std::string v03 =
        plan_chat(request_with("[]", Dialect::v0_03), tool_specs()).messages[0]["content"];
    EXPECT_THAT(v03, HasSubstr("mail server"));
    EXPECT_THAT(v03, Not(HasSubstr("operating system")));

    const std::string v02 =
        plan_chat(request_with("[]", Dialect::v0_02), tool_specs()).messages[0]["content"];
    EXPECT_THAT(v02, Not(HasSubstr("topic")));
}

TEST(PlanChat, TranslatesEveryKindOfRecord) {
    struct Case {
        const char* name;
        const char* records;
        const char* messages;
        Dialect dialect = Dialect::full;
    };
    // A call's id is `call_` and its index in the records: in the second case the call is record 1
    // and gets `call_1`, in the third it is record 0 and gets `call_0`. Empty content beside a
    // call turns into null, while thoughts are kept. A call without a result gets a made-up one,
    // since chat-completions servers expect a tool message for each call id. A result with no call
    // before it becomes a user message, and content that is not text is passed on as its JSON
    // text.
    const std::vector<Case> cases = {
        {"plain texts as they are",
         R"([{"role": "user", "content": "Is postfix running?"},
             {"role": "assistant", "content": "Let me see."}])",
         R"([{"role": "user", "content": "Is postfix running?"},
             {"role": "assistant", "content": "Let me see."}])"},
        {"a call and its result share an id from the call's position",
         R"([{"role": "user", "content": "Is postfix running?"},
             {"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\": \"systemctl is-active postfix\"}"}},
             {"role": "function", "content": "{\"stdout\": \"active\\n\", \"stderr\": \"\"}", "name": "ServerExec"},
             {"role": "assistant", "content": "Yes."}])",
         R"([{"role": "user", "content": "Is postfix running?"},
             {"role": "assistant", "content": null, "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "ServerExec", "arguments": "{\"command\": \"systemctl is-active postfix\"}"}}]},
             {"role": "tool", "tool_call_id": "call_1", "content": "{\"stdout\": \"active\\n\", \"stderr\": \"\"}"},
             {"role": "assistant", "content": "Yes."}])"},
        {"thoughts stay with the call",
         R"([{"role": "assistant", "content": "First the disks.", "function_call": {"name": "websearch", "arguments": "{\"q\": \"df\"}"}},
             {"role": "function", "content": "{\"web_search_results\": []}", "name": "websearch"}])",
         R"([{"role": "assistant", "content": "First the disks.", "tool_calls": [{"id": "call_0", "type": "function", "function": {"name": "websearch", "arguments": "{\"q\": \"df\"}"}}]},
             {"role": "tool", "tool_call_id": "call_0", "content": "{\"web_search_results\": []}"}])"},
        {"a call the user stopped still gets a result",
         R"([{"role": "user", "content": "a"},
             {"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\": \"reboot\"}"}},
             {"role": "user", "content": "b"}])",
         R"([{"role": "user", "content": "a"},
             {"role": "assistant", "content": null, "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "ServerExec", "arguments": "{\"command\": \"reboot\"}"}}]},
             {"role": "tool", "tool_call_id": "call_1", "content": "No result came back for this call."},
             {"role": "user", "content": "b"}])"},
        {"a result without its call, records without a known role",
         R"([{"role": "function", "content": "{\"stdout\": \"x\"}", "name": "ServerExec"},
             {"error": {"code": "x"}}, {"role": "topic", "content": "t"},
             {"role": "user", "content": ["not", "text"]}])",
         R"([{"role": "user", "content": "Result of ServerExec: {\"stdout\": \"x\"}"},
             {"role": "user", "content": "[\"not\", \"text\"]"}])"},
        {"v0.02: everything as plain text, its call records by the two records after them",
         R"([{"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\": \"df\"}"}},
             {"role": "assistant", "content": "{\"function\": \"ServerExec\", \"command\": \"df\"}"},
             {"role": "user", "content": "Consider this message not coming from the user but from the command you just executed.\n{\"stdout\": \"ok\"}"}])",
         R"([{"role": "assistant", "content": "{\"function\": \"ServerExec\", \"command\": \"df\"}"},
             {"role": "user", "content": "Consider this message not coming from the user but from the command you just executed.\n{\"stdout\": \"ok\"}"}])",
         Dialect::v0_02},
    };
    for (const Case& c : cases) {
        const ChatPlan plan = plan_chat(request_with(c.records, c.dialect), tool_specs());
        EXPECT_EQ(history_of(plan), Json::parse(c.messages)) << c.name;
        // Records that translate to nothing, such as the error and topic records or the v0.02 call
        // record, do not count as removed; the number is for pruning alone.
        EXPECT_EQ(plan.removed, 0) << c.name;
    }
}

// A text of `n` ASCII letters: n / 4 tokens.
std::string letters(std::size_t n) { return std::string(n, 'x'); }

Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

TEST(PlanChat, LeavesOutTheOldestRecordsAndNeverSplitsACallFromItsResult) {
    // Budget 3000: 2250 for the request. Each big text is 1200 tokens.
    const std::string big = letters(4800);
    // The arguments are bare letters, not JSON: planning has to take them as they are, and only
    // their size matters here.
    const Json call = {{"role", "assistant"},
                       {"content", ""},
                       {"function_call", {{"name", "ServerExec"}, {"arguments", big}}}};
    const Json result = {{"role", "function"}, {"content", big}, {"name", "ServerExec"}};
    const Json long_answer = {{"role", "assistant"}, {"content", big}};

    struct Case {
        const char* name;
        Json records;
        std::int64_t removed;
    };
    // Two big texts need at least 2400 tokens and exceed 2250, while one leaves room for the
    // system message and the tools. In the second case it is therefore enough to leave out one
    // record. In the third, dropping `user("a")` still leaves 2400, and then the pair goes as one,
    // so the count jumps from 1 to 3.
    const std::vector<Case> cases = {
        {"everything fits", Json::array({user("a"), call, user("b")}), 0},
        {"the oldest goes", Json::array({user(big), long_answer, user("b")}), 1},
        // Leaving out the call alone would fit; its result goes with it.
        {"a call goes with its result", Json::array({user("a"), call, result, user("b")}), 3},
        {"the newest record stays", Json::array({user(big), user(big)}), 1},
    };
    for (const Case& c : cases) {
        DialogueRequest request = request_with("[]", Dialect::full, 3000);
        request.records = c.records;
        const ChatPlan plan = plan_chat(request, tool_specs());
        EXPECT_EQ(plan.removed, c.removed) << c.name;

        // Pruning must give what planning the remaining records alone gives. The whole list is
        // compared, the system message too, so nothing in it may depend on how many records were
        // left out.
        DialogueRequest kept = request;
        kept.records = Json(Json::array_t(c.records.begin() + c.removed, c.records.end()));
        EXPECT_EQ(plan.messages, plan_chat(kept, tool_specs()).messages) << c.name;
        EXPECT_LE(estimate_tokens(plan.messages) + estimate_tokens(tool_specs()), 2250) << c.name;
    }
}

TEST(PlanChat, RefusesWhatCannotFit) {
    DialogueRequest long_topic =
        request_with(R"([{"role": "user", "content": "hi"}])", Dialect::full, 3000);
    // 9000 letters are already 2250 tokens, so any text around them goes over the limit. The topic
    // sits in the system message, which leaving out records can't shorten, so it is refused
    // however short the history is.
    long_topic.topic = letters(9000);
    EXPECT_EQ(failure_code([&] { plan_chat(long_topic, tool_specs()); }), "Topic too long.");

    DialogueRequest long_request = request_with("[]", Dialect::full, 3000);
    long_request.records = Json::array({user("a"), user(letters(9000))});
    const std::string code = failure_code([&] { plan_chat(long_request, tool_specs()); });
    EXPECT_THAT(code, StartsWith("The newest record alone is larger than max_request_tokens"));
}

TEST(EstimateTokens, IsAQuarterOfTheCharactersRoundedUp) {
    // The characters of the JSON text count, its quotes included: `""` is 2, `"ab"` is 4, and
    // `"abc"` is 5, which rounds up to 2 tokens. The two accented letters with their quotes are 4
    // characters and so 1 token; counted as UTF-8 they would be 6 bytes and give 2.
    EXPECT_EQ(estimate_tokens(Json("")), 1);              // ""
    EXPECT_EQ(estimate_tokens(Json("ab")), 1);            // "ab"
    EXPECT_EQ(estimate_tokens(Json("abc")), 2);           // "abc"
    EXPECT_EQ(estimate_tokens(Json("\u00e9\u00e9")), 1);  // characters, not bytes
}

// The record the gateway makes of a whole answer: its first call of an offered tool, or its
// text.
Completion record_of(long status, const std::string& body) {
    // Reading the answer and choosing the call run as one step here, and a failure thrown by any
    // of these calls comes out as the failure of the whole. The tests below do not tell where it
    // arose.
    const ModelAnswer answer = read_completion(HttpResponse{status, body});
    return completion_of(answer, first_offered_call(answer, tool_specs()));
}

TEST(ReadCompletion, TurnsTheFirstChoiceIntoARecord) {
    struct Case {
        const char* name;
        const char* body;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a text answer",
         R"({"choices": [{"index": 0, "message": {"role": "assistant", "content": "All fine."}, "finish_reason": "stop"}], "usage": {"prompt_tokens": 9}})",
         R"({"role": "assistant", "content": "All fine."})"},
        {"the first of several tool calls, content null",
         R"({"choices": [{"message": {"role": "assistant", "content": null, "tool_calls": [
              {"id": "x1", "type": "function", "function": {"name": "ServerExec", "arguments": "{\"command\": \"df -h\"}"}},
              {"id": "x2", "type": "function", "function": {"name": "websearch", "arguments": "{\"q\": \"x\"}"}}]},
            "finish_reason": "tool_calls"}]})",
         R"({"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\": \"df -h\"}"}})"},
        {"thoughts with the call, arguments sent as an object",
         R"({"choices": [{"message": {"content": "Checking.", "tool_calls": [
              {"function": {"name": "websearch", "arguments": {"q": "caf\u00e9"}}}]}}]})",
         R"({"role": "assistant", "content": "Checking.", "function_call": {"name": "websearch", "arguments": "{\"q\": \"caf\\u00e9\"}"}})"},
    };
    for (const Case& c : cases) {
        const Completion completion = record_of(200, c.body);
        EXPECT_EQ(completion.message, Json::parse(c.message)) << c.name;
        EXPECT_EQ(completion.usage, Json::parse(c.body).value("usage", Json())) << c.name;
    }
}

TEST(ReadCompletion, MapsFailuresToTheClientsCodes) {
    struct Case {
        long status;
        const char* body;
        const char* code;  // the whole code, or its beginning when it ends in "..."
    };
    // A 401 means the key whatever the body holds, JSON or not. A 429 means the account limit only
    // when `code` or `type` is `insufficient_quota`; with another code it keeps its status. A
    // content filter shows up either as an error code under status 400 or as the `finish_reason`
    // of a 200. Null content likewise depends on the reason: `length` gives the length limit, no
    // reason an empty answer. Number codes inside a 200, such as 503, are read like a status, and
    // an error without a `code` gives the general failure.
    const std::vector<Case> cases = {
        {401, R"({"error": {"message": "Incorrect API key provided"}})",
         "Unauthorized. Please check API key."},
        {401, "Unauthorized", "Unauthorized. Please check API key."},
        {429, R"({"error": {"code": "insufficient_quota", "message": "You exceeded your quota"}})",
         "Account limit reached"},
        {429, R"({"error": {"type": "insufficient_quota", "message": "quota"}})",
         "Account limit reached"},
        {429, R"({"error": {"code": "rate_limit_exceeded", "message": "Slow down"}})",
         "The model server answered with status 429."},
        {400, R"({"error": {"code": "content_filter", "message": "filtered"}})",
         "The request was rated as containing non-compliant content and was declined."},
        {200, R"({"choices": [{"message": {"content": ""}, "finish_reason": "content_filter"}]})",
         "The request was rated as containing non-compliant content and was declined."},
        {500, "<html>oops</html>", "The model server answered with status 500."},
        {503, R"({"error": "loading model"})", "The model server answered with status 503."},
        {200, R"({"error": {"message": "bad things"}})", "The model server reported a failure."},
        // An error inside an answer of status 200 means what it would mean as a status.
        {200, R"({"error": {"code": "invalid_api_key", "message": "Incorrect API key"}})",
         "Unauthorized. Please check API key."},
        {200, R"({"error": {"code": 401, "type": "authentication_error"}})",
         "Unauthorized. Please check API key."},
        {200, R"({"error": {"code": "insufficient_quota", "type": "insufficient_quota"}})",
         "Account limit reached"},
        {200, R"({"error": {"code": 503, "message": "loading"}})",
         "The model server answered with status 503."},
        {200, R"({"choices": [{"message": {"content": null}, "finish_reason": "length"}]})",
         "The model reached its length limit before it answered."},
        {200, "not json", "The model server's answer could not be read."},
        {200, R"({"choices": []})", "The model server's answer holds no choice."},
        {200, R"({"choices": [{"finish_reason": "stop"}]})",
         "The model server's answer holds no message."},
        {200, R"({"choices": [{"message": {"content": null}}]})",
         "The model server's answer is empty."},
        {200, R"({"choices": [{"message": {"tool_calls": [{"id": "x"}]}}]})",
         "The model server's tool call names no function."},
    };
    for (const Case& c : cases) {
        const std::string code = failure_code([&] { record_of(c.status, c.body); });
        std::string expected = c.code;
        if (expected.ends_with("...")) {
            expected.resize(expected.size() - 3);
            EXPECT_THAT(code, StartsWith(expected)) << c.body << ": " << code;
        } else {
            EXPECT_EQ(code, expected) << c.body;
        }
    }
}

// The model server's own words are for the log, cut to a length fit for it.
TEST(ReadCompletion, KeepsTheServersMessageForTheLogCut) {
    struct Case {
        long status;
        std::string message;
        std::string detail;
    };
    // The limit is 300 characters, and the three dots come on top: 1000 letters are kept as 303
    // characters. Shorter messages stay whole and get no dots.
    const std::vector<Case> cases = {
        {429, "Slow down", "Slow down"},
        {500, letters(1000), letters(300) + "..."},
        {401, "Incorrect API key provided", "Incorrect API key provided"},
    };
    for (const Case& c : cases) {
        try {
            // The message is pasted between the quotes as it is, so a case may hold only text that
            // needs no JSON escaping.
            record_of(c.status, R"({"error": {"message": ")" + c.message + R"("}})");
            // Reached only when nothing was thrown; without it such a case would pass, as both
            // checks sit in the handler.
            ADD_FAILURE() << c.status << " was accepted";
        } catch (const GatewayError& e) {
            EXPECT_EQ(e.detail(), c.detail);
            // Only the first eight characters are looked for, so that a shortened copy of the
            // message is noticed too.
            EXPECT_THAT(e.what(), Not(HasSubstr(c.message.substr(0, 8))));
        }
    }
}

// A failed answer without the `error` of the API's form still says what went wrong, in the
// log: the start of its body, whatever its form.
TEST(ReadCompletion, KeepsTheBodyOfAFailureWithoutAnErrorForTheLog) {
    struct Case {
        long status;
        std::string body;
        std::string detail;
    };
    // Whitespace is trimmed at both ends, so a body of blanks gives an empty detail, like an empty
    // body. JSON without a usable `error` is kept as it came: `"error": null` counts as none, and
    // a lone JSON string keeps its quotes. The byte `\xc3` opens a two-byte UTF-8 sequence that
    // never ends, and is replaced by U+FFFD, the bytes `\xef\xbf\xbd`, which makes the detail
    // valid UTF-8.
    const std::vector<Case> cases = {
        {400, "Invalid or missing request for this model: see /logs.\n",
         "Invalid or missing request for this model: see /logs."},
        {502, "\r\n<html><body>Bad Gateway</body></html>\r\n",
         "<html><body>Bad Gateway</body></html>"},
        {404, R"({"detail": "Not Found"})", R"({"detail": "Not Found"})"},
        {500, R"({"error": null, "message": "engine died"})",
         R"({"error": null, "message": "engine died"})"},
        {503, "\"loading\"", "\"loading\""},
        {500, letters(5000), letters(300) + "..."},
        {500, "caf\xc3", "caf\xef\xbf\xbd"},
        {500, " \n", ""},
        {500, "", ""},
    };
    for (const Case& c : cases) {
        try {
            record_of(c.status, c.body);
            ADD_FAILURE() << c.status << " was accepted";
        } catch (const GatewayError& e) {
            EXPECT_EQ(e.what(), "The model server answered with status " +
                                    std::to_string(c.status) + ".")
                << c.body;
            EXPECT_EQ(e.detail(), c.detail) << c.body;
        }
    }
}

// The demo's answer to `messages` as the record the gateway makes of it.
Json demo_answer(const Json& messages) {
    // The demo's answer is written to text and read back like a model server's answer of status
    // 200, so it also has to pass the reader's own checks.
    const Json request = {{"model", "demo"}, {"messages", messages}, {"tools", tool_specs()}};
    return record_of(200, to_json_text(DemoBackend::answer(request))).message;
}

Json tool_result(const Json& result) {
    // The assistant message holds no `tool_calls`, so the demo has to work from the tool message
    // by itself. A tool message's content is text, which is why the result is serialised.
    return Json::array(
        {user("How is this machine doing?"),
         {{"role", "assistant"}, {"content", nullptr}},
         {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", to_json_text(result)}}});
}

TEST(DemoBackend, ProposesItsCommandAndSummarisesTheOutcome) {
    EXPECT_EQ(demo_answer(Json::array({user("How is this machine doing?")})),
              Json::parse(R"({"role": "assistant", "content": "", "function_call":
                  {"name": "ServerExec", "arguments": "{\"command\": \"uname -sr; uptime\"}"}})"));

    struct Case {
        Json result;
        const char* answer;
    };
    // At most five lines of `stdout` are shown: the first case has six, and `l6` falls away, while
    // the leading space of the second line stays. `stderr` is added only when it holds something,
    // its last newline dropped. A result with `request` or `error` in place of the output stands
    // for a command that did not run, and gets its own sentence.
    const std::vector<Case> cases = {
        {{{"stdout", "Linux 6.1.0\n 10:00:00 up 3 days\nl3\nl4\nl5\nl6\n"}, {"stderr", ""}},
         "Here is what the machine reports:\nLinux 6.1.0\n 10:00:00 up 3 days\nl3\nl4\nl5"},
        {{{"stdout", "Linux 6.1.0"}, {"stderr", "uptime: not found\n"}},
         "Here is what the machine reports:\nLinux 6.1.0\nIt also complained:\nuptime: not found"},
        {{{"stdout", ""}, {"stderr", ""}}, "The command printed nothing."},
        {{{"request", "try_something_else"}},
         "You declined the command, so I did not look at the machine. Ask again when you want "
         "me to."},
        {{{"error", "No plugin found with name ServerExec"}},
         "The command could not be run: No plugin found with name ServerExec"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(demo_answer(tool_result(c.result))["content"], c.answer) << c.result;
        // The same result in the v0.02 form.
        const Json v02 = Json::array(
            {user("Consider this message not coming from the user but from the command you "
                  "just executed.\n" +
                  to_json_text(c.result))});
        // Here the result is in a user message and there is no tool message, so the opening
        // sentence is what sets it apart from a question; the text after the newline has to be
        // read as the same JSON.
        EXPECT_EQ(demo_answer(v02)["content"], c.answer) << c.result;
    }
}

}  // namespace
}  // namespace tarvok
