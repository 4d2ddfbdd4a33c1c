// Reading the model servers' streamed answers. The fixtures follow the stream formats as these
// servers document or write them:
//  - the hosted OpenAI API: its API reference, "The chat completion chunk object" and
//    stream_options.include_usage (a last chunk with empty `choices` and the `usage`), tool
//    calls in pieces joined by `index`, the first piece with `id`, `type` and `name`;
//  - llama.cpp's server (tools/server, to_json_oaicompat_chat_stream): a first delta with
//    `content: null`, `reasoning_content` pieces before the answer, a final chunk with an empty
//    delta and the finish_reason, a usage chunk with `timings`;
//  - Ollama's OpenAI-compatible endpoint (docs/openai.md, openai/openai.go): every delta with
//    its `role`, a tool call whole in one chunk, `system_fingerprint` "fp_ollama";
//  - vLLM's OpenAI-compatible server (serving_chat.py): deltas without null members, tool calls
//    from its tool parser in pieces (name first, then the arguments), and a failure as a `data:`
//    event holding `error` before [DONE].

#include "gateway/model_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/gateway_error.h"

namespace tarvok {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string events(const std::vector<std::string>& datas, const std::string& end = "\n\n") {
    std::string body;
    for (const std::string& data : datas) body += "data: " + data + end;
    return body;
}

struct Read {
    std::vector<std::string> pieces;
    Json message;
    Json usage;
    std::string failure;  // the GatewayError's code, "" when the answer was read
    std::string detail;
    bool streamed = false;
};

// Reads `body` as the answer (status, content type), handing it over in pieces of `split`
// bytes (0: all at once).
Read read_answer(long status, const std::string& content_type, const std::string& body,
                 std::size_t split = 0) {
    Read read;
    ModelAnswerReader reader([&read](std::string_view piece) { read.pieces.emplace_back(piece); });
    reader.head(status, content_type);
    const std::size_t step = split == 0 ? std::max<std::size_t>(body.size(), 1) : split;
    for (std::size_t at = 0; at < body.size(); at += step)
        if (!reader.body(std::string_view(body).substr(at, step))) break;
    try {
        const Completion completion = reader.finish();
        read.message = completion.message;
        read.usage = completion.usage;
    } catch (const GatewayError& e) {
        read.failure = e.what();
        read.detail = e.detail();
    }
    read.streamed = reader.streamed();
    return read;
}

struct StreamCase {
    const char* name;
    std::string body;
    std::vector<std::string> pieces;
    const char* message;
    const char* usage;
};

std::vector<StreamCase> stream_cases() {
    return {
        {"hosted API, text",
         events(
             {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null})",
              R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"Disk"},"logprobs":null,"finish_reason":null}],"usage":null})",
              R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":" full: caf\u00e9\n"},"logprobs":null,"finish_reason":null}],"usage":null})",
              R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null})",
              R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})",
              "[DONE]"}),
         {"Disk", " full: caf\u00e9\n"},
         R"({"role": "assistant", "content": "Disk full: caf\u00e9\n"})",
         R"({"prompt_tokens":9,"completion_tokens":3,"total_tokens":12})"},
        {"hosted API, a tool call in pieces, content null",
         events(
             {R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_abc","type":"function","function":{"name":"ServerExec","arguments":""}}]},"finish_reason":null}]})",
              R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"comm"}}]},"finish_reason":null}]})",
              R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"and\": \"df -h\"}"}}]},"finish_reason":null}]})",
              R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
              R"({"id":"c","object":"chat.completion.chunk","choices":[],"usage":{"total_tokens":40}})",
              "[DONE]"}),
         {},
         R"({"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\": \"df -h\"}"}})",
         R"({"total_tokens":40})"},
        {"hosted API, two calls interleaved: the first is the one",
         events(
             {R"({"choices":[{"index":0,"delta":{"content":"Checking both.","tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"websearch","arguments":"{\"q\""}},{"index":1,"id":"b","type":"function","function":{"name":"ServerExec","arguments":"{}"}}]}}]})",
              R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":""}},{"index":0,"function":{"arguments":": \"x\"}"}}]},"finish_reason":"tool_calls"}]})",
              "[DONE]"}),
         {"Checking both."},
         R"({"role": "assistant", "content": "Checking both.", "function_call": {"name": "websearch", "arguments": "{\"q\": \"x\"}"}})",
         "null"},
        {"llama.cpp, reasoning before the answer, CR LF lines",
         events(
             {R"({"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],"created":1,"id":"chatcmpl-l","model":"gpt-3.5-turbo","system_fingerprint":"b5000-abc","object":"chat.completion.chunk"})",
              R"({"choices":[{"finish_reason":null,"index":0,"delta":{"reasoning_content":"The user asks"}}],"created":1,"id":"chatcmpl-l","model":"gpt-3.5-turbo","object":"chat.completion.chunk"})",
              R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":"It is"}}],"created":1,"id":"chatcmpl-l","model":"gpt-3.5-turbo","object":"chat.completion.chunk"})",
              R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":" up."}}],"created":1,"id":"chatcmpl-l","model":"gpt-3.5-turbo","object":"chat.completion.chunk"})",
              R"({"choices":[{"finish_reason":"stop","index":0,"delta":{}}],"created":1,"id":"chatcmpl-l","model":"gpt-3.5-turbo","object":"chat.completion.chunk"})",
              R"({"choices":[],"created":1,"id":"chatcmpl-l","model":"gpt-3.5-turbo","object":"chat.completion.chunk","usage":{"completion_tokens":4,"prompt_tokens":20,"total_tokens":24},"timings":{"prompt_n":20,"predicted_n":4}})",
              "[DONE]"},
             "\r\n\r\n"),
         {"It is", " up."},
         R"({"role": "assistant", "content": "It is up."})",
         R"({"completion_tokens":4,"prompt_tokens":20,"total_tokens":24})"},
        {"llama.cpp, a tool call in pieces",
         events(
             {R"({"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],"object":"chat.completion.chunk"})", R"({"choices":[{"finish_reason":null,"index":0,"delta":{"tool_calls":[{"index":0,"id":"Kx9","type":"function","function":{"name":"ServerExec"}}]}}],"object":"chat.completion.chunk"})", R"({"choices":[{"finish_reason":null,"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"command\":"}}]}}],"object":"chat.completion.chunk"})", R"({"choices":[{"finish_reason":null,"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"uptime\"}"}}]}}],"object":"chat.completion.chunk"})",
              R"({"choices":[{"finish_reason":"tool_calls","index":0,"delta":{}}],"object":"chat.completion.chunk"})",
              "[DONE]"}),
         {},
         R"({"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\":\"uptime\"}"}})",
         "null"},
        {"Ollama, role in every delta",
         events(
             {R"({"id":"chatcmpl-5","object":"chat.completion.chunk","created":1,"model":"llama3","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":"Load"},"finish_reason":null}]})",
              R"({"id":"chatcmpl-5","object":"chat.completion.chunk","created":1,"model":"llama3","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":" is low."},"finish_reason":null}]})",
              R"({"id":"chatcmpl-5","object":"chat.completion.chunk","created":1,"model":"llama3","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"stop"}]})",
              R"({"id":"chatcmpl-5","object":"chat.completion.chunk","created":1,"model":"llama3","system_fingerprint":"fp_ollama","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":4,"total_tokens":34}})",
              "[DONE]"}),
         {"Load", " is low."},
         R"({"role": "assistant", "content": "Load is low."})",
         R"({"prompt_tokens":30,"completion_tokens":4,"total_tokens":34})"},
        {"Ollama, a tool call whole in one chunk",
         events(
             {R"({"id":"chatcmpl-6","object":"chat.completion.chunk","model":"llama3","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":"","tool_calls":[{"id":"call_q1","index":0,"type":"function","function":{"name":"websearch","arguments":"{\"q\":\"postfix queue\"}"}}]},"finish_reason":null}]})",
              R"({"id":"chatcmpl-6","object":"chat.completion.chunk","model":"llama3","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"tool_calls"}]})",
              "[DONE]"}),
         {},
         R"({"role": "assistant", "content": "", "function_call": {"name": "websearch", "arguments": "{\"q\":\"postfix queue\"}"}})",
         "null"},
        {"vLLM, a tool call from its parser, usage chunk",
         events(
             {R"({"id":"chatcmpl-v","object":"chat.completion.chunk","created":1,"model":"qwen","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})",
              R"({"id":"chatcmpl-v","object":"chat.completion.chunk","created":1,"model":"qwen","choices":[{"index":0,"delta":{"tool_calls":[{"id":"chatcmpl-tool-9","type":"function","index":0,"function":{"name":"ServerExec"}}]},"logprobs":null,"finish_reason":null}]})", R"({"id":"chatcmpl-v","object":"chat.completion.chunk","created":1,"model":"qwen","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"command\": \""}}]},"logprobs":null,"finish_reason":null}]})",
              R"({"id":"chatcmpl-v","object":"chat.completion.chunk","created":1,"model":"qwen","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"free -m\"}"}}]},"logprobs":null,"finish_reason":null}]})",
              R"({"id":"chatcmpl-v","object":"chat.completion.chunk","created":1,"model":"qwen","choices":[{"index":0,"delta":{"content":""},"logprobs":null,"finish_reason":"tool_calls","stop_reason":null}]})",
              R"({"id":"chatcmpl-v","object":"chat.completion.chunk","created":1,"model":"qwen","choices":[],"usage":{"prompt_tokens":50,"total_tokens":60,"completion_tokens":10}})",
              "[DONE]"}),
         {},
         R"({"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\": \"free -m\"}"}})",
         R"({"prompt_tokens":50,"total_tokens":60,"completion_tokens":10})"},
        {"comments, event names and an end without [DONE]",
         ": keep-alive\n\nevent: message\nid: 1\n" +
             events(
                 {R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})"}),
         {"ok"},
         R"({"role": "assistant", "content": "ok"})",
         "null"},
    };
}

TEST(ModelAnswerReader, ReadsEachServersStreamWhateverItsSplit) {
    for (const StreamCase& c : stream_cases()) {
        for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            const Read read = read_answer(200, "text/event-stream; charset=utf-8", c.body, split);
            SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(split));
            EXPECT_EQ(read.failure, "");
            EXPECT_TRUE(read.streamed);
            EXPECT_EQ(read.message, Json::parse(c.message));
            EXPECT_EQ(read.usage, Json::parse(c.usage));
            // The pieces, joined, are the content; how they are cut depends on the server.
            std::string joined;
            for (const std::string& piece : read.pieces) joined += piece;
            EXPECT_EQ(joined, read.message["content"]);
            if (split == 0) {
                EXPECT_THAT(read.pieces, ElementsAreArray(c.pieces));
            }
        }
    }
}

TEST(ModelAnswerReader, AServerThatAnswersWholeJsonStillWorks) {
    const std::string whole =
        R"({"choices": [{"message": {"role": "assistant", "content": "Fine."}}], "usage": {"total_tokens": 3}})";
    for (const char* type : {"application/json", "", "text/plain"}) {
        const Read read = read_answer(200, type, whole, 5);
        EXPECT_FALSE(read.streamed) << type;
        EXPECT_TRUE(read.pieces.empty()) << type;
        EXPECT_EQ(read.message, Json::parse(R"({"role": "assistant", "content": "Fine."})"));
        EXPECT_EQ(read.usage, Json::parse(R"({"total_tokens": 3})"));
    }
    // A stream under another type is still read as one.
    const Read sniffed = read_answer(
        200, "text/plain",
        events({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", "[DONE]"}), 2);
    EXPECT_TRUE(sniffed.streamed);
    EXPECT_EQ(sniffed.message["content"], "x");
}

TEST(ModelAnswerReader, FailuresOfAStream) {
    const std::string first_piece =
        R"({"choices":[{"index":0,"delta":{"content":"Half an ans"},"finish_reason":null}]})";
    struct Case {
        const char* name;
        long status;
        std::string body;
        const char* failure;
        const char* detail;  // a part of the detail for the log
    };
    const std::vector<Case> cases = {
        {"cut off", 200, events({first_piece}), "The model server's answer broke off.",
         "before its finish_reason"},
        {"a malformed event", 200, events({first_piece, "{\"choices\": [tru"}),
         "The model server's stream could not be read.", "no JSON"},
        {"vLLM's failure event", 200,
         events(
             {first_piece,
              R"({"error":{"object":"error","message":"CUDA out of memory","type":"InternalServerError","param":null,"code":500}})",
              "[DONE]"}),
         "The model server answered with status 200.", "CUDA out of memory"},
        {"an older failure event", 200,
         events(
             {R"({"object":"error","message":"prompt too long","type":"BadRequestError","code":400})"}),
         "The model server answered with status 200.", "prompt too long"},
        {"filtered", 200,
         events({first_piece,
                 R"({"choices":[{"index":0,"delta":{},"finish_reason":"content_filter"}]})"}),
         "The request was rated as containing non-compliant content and was declined.", ""},
        {"nothing but the end", 200, events({"[DONE]"}), "The model server's answer is empty.", ""},
        {"a refused key, before any stream", 401,
         R"({"error": {"message": "Incorrect API key", "type": "invalid_request_error"}})",
         "Unauthorized. Please check API key.", "Incorrect API key"},
    };
    for (const Case& c : cases) {
        const Read read = read_answer(c.status, c.status == 200 ? "text/event-stream" : "", c.body);
        EXPECT_EQ(read.failure, c.failure) << c.name;
        EXPECT_THAT(read.detail, HasSubstr(c.detail)) << c.name << ": " << read.detail;
    }
}

}  // namespace
}  // namespace tarvok
