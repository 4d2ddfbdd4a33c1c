// The fixtures follow the format as its public documentation describes it: the chat completion
// object and the chat completion chunk object (`choices`, `delta`, `finish_reason` "stop",
// "length", "tool_calls", "content_filter", "function_call"; `refusal`; `usage` in a last chunk
// with empty `choices` when the request asks for stream_options.include_usage), tool calls
// streamed in pieces joined by `index`, the older `function_call`, error objects ({"error":
// {"message", "type", "param", "code"}}), and the event-stream format (comments, event names,
// "data: [DONE]"). The servers' styles, as their documentation describes them:
//  - hosted APIs: every member present, null where unused (`usage` null until the last chunk);
//  - vLLM's OpenAI-compatible server: no null members in deltas, `stop_reason` beside
//    `finish_reason`, errors with the HTTP status as a numeric `code`, in an `error` member or
//    as the object itself ("object": "error");
//  - llama.cpp's server: a first delta with `content` null, `reasoning_content` before the
//    answer, a `timings` member, errors {"code": 401, "type": "authentication_error"};
//  - Ollama's OpenAI-compatible endpoint: `role` in every delta, "fp_ollama", a tool call whole
//    in one chunk, without `index` in older versions.

#include "model_fixtures.h"

#include <stdexcept>

#include "gateway/completion.h"
#include "gateway/model_exchange.h"
#include "lib/json.h"
#include "lib/json_text.h"

namespace tarvok::testing {
namespace {

// Content type of the fixtures whose body is built with data_events(). The fake model server sends
// it unchanged as the Content-Type header, so it has to agree with the form of the body beside it
// in the same entry.
constexpr const char* stream_type = "text/event-stream";
// Content type of the fixtures whose body is one JSON object: the whole answers, and the error
// that comes with status 401.
constexpr const char* json_type = "application/json";

// The reader's answer, as the tests write it.
std::string read_answer(const std::string& text, const Json& calls, const std::string& finish,
                        const Json& usage = nullptr) {
    // The four members are there in each expectation: an answer without usage gives `"usage":
    // null`, not a missing member. The result is a string, so the order of members may count when
    // it is compared. The usage literals below therefore list their members in the same order as
    // the body they belong to, and should keep doing so.
    return to_json_text(
        {{"text", text}, {"calls", calls}, {"finish_reason", finish}, {"usage", usage}});
}

// One tool call as the pair [name, arguments], without its id. The arguments are a string and not
// a parsed object, so an expectation pins them down to the blanks: `{"command":"df -h"}` and
// `{"command": "df -h"}` are different answers here. It also lets an entry expect arguments that
// are not valid JSON, such as the call cut off after `/var/lo`.
Json call(const std::string& name, const std::string& arguments) {
    // The pair starts with a string, and a plain brace list of such pairs can be read as the
    // members of an object, as in the literals of read_answer(). That is why a list of calls in
    // the entries below is wrapped in Json::array too, even when it holds a single call.
    return Json::array({name, arguments});
}

// The message that zib is expected to get for an answer in text. Whatever the model server used to
// carry the words ends up in `content`: a refusal is expected here just like ordinary text, and a
// cut answer has the length note already appended. Tests parse this string again to learn what zib
// should print.
std::string text_reply(const std::string& content) {
    return to_json_text({{"role", "assistant"}, {"content", content}});
}

// The message that zib is expected to get for a tool call, in the older form with a single
// `function_call`. It has room for one call, so the entries with parallel calls expect the first
// one by index: with ServerExec at index 0 and websearch at index 1, only ServerExec appears,
// although a later chunk lists the piece of index 1 first.
std::string call_reply(const std::string& content, const std::string& name,
                       const std::string& arguments) {
    // The content is a string even where the model sent null; callers pass "" for that. The
    // arguments stay a JSON text inside the JSON, so a reader has to parse twice, first the
    // message and then `arguments`. Line breaks inside them survive, as the entries with `"{\n
    // \"command\": ...}"` expect.
    return to_json_text({{"role", "assistant"},
                         {"content", content},
                         {"function_call", {{"name", name}, {"arguments", arguments}}}});
}

// An expected result has one of its two strings filled: here the value, with the error left empty.
// The parameter is taken by value and moved on, so the long texts built by read_answer() and the
// reply helpers are not copied again at this point.
Outcome success(std::string value) { return {std::move(value), ""}; }
// The counterpart of success(): the value stays empty and the code tells what went wrong. The code
// is the text for logs, not what the user reads. For "Account limit reached", for instance, the
// tests expect zib to print the passage about consumed credits.
Outcome failure(std::string code) { return {"", std::move(code)}; }

// A hosted API's chunk: every member there, `usage` null.
std::string hosted(const std::string& delta, const std::string& finish = "null") {
    return R"({"id":"chatcmpl-AbC1","object":"chat.completion.chunk","created":1730000000,)"
           R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":)"
           R"([{"index":0,"delta":)" +
           delta + R"(,"logprobs":null,"finish_reason":)" + finish + R"(}],"usage":null})";
}

// The extra chunk that carries the token counts. It comes after the chunk with the finish reason
// and before "[DONE]", so a reader that stops at the finish reason would lose the usage that the
// entries expect.
std::string hosted_usage(int prompt, int completion) {
    // `choices` is an empty array here, so a reader can't take its first element without looking.
    // The total is worked out from the two parameters: 412 and 11 give 423, 500 and 18 give 518.
    return R"({"id":"chatcmpl-AbC1","object":"chat.completion.chunk","created":1730000000,)"
           R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1",)"
           R"("choices":[],"usage":{"prompt_tokens":)" +
           std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) +
           R"(,"total_tokens":)" + std::to_string(prompt + completion) +
           R"(,"prompt_tokens_details":{"cached_tokens":0},)"
           R"("completion_tokens_details":{"reasoning_tokens":0}}})";
}

// What the reader should report for the chunk from hosted_usage() with the same two numbers. The
// usage is expected as the server sent it, with the nested details and their zeros, so a member
// added or moved in one of these two functions has to be added or moved in the other.
Json usage_of(int prompt, int completion) {
    // The doubled braces around a single pair matter: `{{"cached_tokens", 0}}` is an object with
    // one member, while `{"cached_tokens", 0}` would be read as an array of a string and a number.
    return {{"prompt_tokens", prompt},
            {"completion_tokens", completion},
            {"total_tokens", prompt + completion},
            {"prompt_tokens_details", {{"cached_tokens", 0}}},
            {"completion_tokens_details", {{"reasoning_tokens", 0}}}};
}

// An answer that comes as one JSON object, with `message` in place of `delta`. The message is raw
// JSON as in hosted(), but this function sets the quotes around the finish reason itself: callers
// pass plain `stop`, and a value that brings its own quotes would break the body.
std::string hosted_whole(const std::string& message, const std::string& finish) {
    // The usage is fixed at 300 + 20 = 320 tokens for each body built here. whole_usage in
    // make_fixtures() repeats these numbers for the expectations, so the two have to change
    // together.
    return R"({"id":"chatcmpl-AbC2","object":"chat.completion","created":1730000000,)"
           R"("model":"gpt-4o-mini-2024-07-18","choices":[{"index":0,"message":)" +
           message + R"(,"logprobs":null,"finish_reason":")" + finish +
           R"("}],"usage":{"prompt_tokens":300,"completion_tokens":20,"total_tokens":320},)"
           R"("system_fingerprint":"fp_0ba0d124f1"})";
}

// Chunks in the second server style, with raw JSON parameters as in hosted(). There is no `usage`
// member at all, where hosted() writes it as null, so the reader has to treat a missing member and
// a null one alike. The entries end with a delta of empty content that also holds the finish
// reason, so that chunk can't be skipped as empty.
std::string vllm(const std::string& delta, const std::string& finish = "null") {
    // `stop_reason` is written only beside a real finish reason. The test compares with the text
    // `null`, which is the default argument: without a second argument the chunk ends in
    // `"finish_reason":null}]}`, with `"stop"` it ends in
    // `"finish_reason":"stop","stop_reason":null}]}`.
    return R"({"id":"chatcmpl-9f2e","object":"chat.completion.chunk","created":1730000001,)"
           R"("model":"Qwen/Qwen2.5-7B-Instruct","choices":[{"index":0,"delta":)" +
           delta + R"(,"logprobs":null,"finish_reason":)" + finish +
           (finish == "null" ? "" : R"(,"stop_reason":null)") + "}]}";
}

// Chunks in the third server style, with raw JSON parameters as in hosted(). Its entries open with
// a null content and may send `reasoning_content` before the text. The expected answer leaves the
// reasoning out: "The user asks about the uptime." is sent, and only "Up 3 days." is expected.
std::string llama(const std::string& delta, const std::string& finish = "null") {
    // `finish_reason` stands before `delta` within the choice, and `id` comes late in the object.
    // A reader that relies on the order of members, rather than looking them up by name, would
    // fail on these chunks.
    return R"({"choices":[{"finish_reason":)" + finish + R"(,"index":0,"delta":)" + delta +
           R"(}],"created":1730000002,"id":"chatcmpl-Lq7","model":"gpt-3.5-turbo",)"
           R"("system_fingerprint":"b4600-0c3fe4a6","object":"chat.completion.chunk"})";
}

// Chunks in the fourth server style, with raw JSON parameters as in hosted(). The callers write
// the role into each delta, and it must not show up in the joined text or start a new message:
// "Memory" and " is fine." are expected as the one answer "Memory is fine."
std::string ollama(const std::string& delta, const std::string& finish = "null") {
    // Neither `logprobs` nor `usage` is written. The entry with the tool call sends no usage chunk
    // either, so its expectation falls back to the null usage of read_answer().
    return R"({"id":"chatcmpl-512","object":"chat.completion.chunk","created":1730000003,)"
           R"("model":"llama3.2","system_fingerprint":"fp_ollama","choices":[{"index":0,)"
           R"("delta":)" +
           delta + R"(,"finish_reason":)" + finish + "}]}";
}

// Builds the table. Each entry gives, in this order, its name, the HTTP status, the content type,
// the body, what the reader should make of the body, and what should go back to zib. Only the
// entry for a tool that was never offered adds a seventh value, the number of answers the gateway
// takes before it gives up. The values are matched by position, so a new field in the middle of
// ModelFixture would shift them all. Names have to be unique, because model_fixture() returns the
// first match.
std::vector<ModelFixture> make_fixtures() {
    // As a std::string the note can be joined to a string literal with `+`. Taking it from the
    // gateway's own constant keeps the expectations right when its wording changes. It belongs to
    // the reply alone: the reader's answer ends at "then" with the finish reason "length", and the
    // note is added after that.
    const std::string length_cut_note(length_note);
    // The usage that hosted_whole() writes into its bodies, member for member.
    const Json whole_usage = {
        {"prompt_tokens", 300}, {"completion_tokens", 20}, {"total_tokens", 320}};
    const std::string emoji = "\xF0\x9F\x98\x80";    // U+1F600
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    // More than 65536 characters, so that one data line does not fit into a buffer of 64 KiB and
    // has to be gathered from several reads. The round brackets are needed: with braces the
    // compiler would try to read the two values as a list of characters.
    const std::string big(70000, 'x');
    // Where the two expectations of an entry differ, a later step decides. The reader joins the
    // pieces of `arguments` as plain text, so a key named twice is a success for it and a failure
    // only for the reply; the same goes for a call cut short and for a tool that was not offered.
    // Pieces that can't be joined, such as a second function name for index 0 or an object after a
    // piece of text, already fail in the reader. Apart from the entry with 401 the HTTP status is
    // 200, even for errors, so those must be found in the body.
    return {
        // --- hosted APIs, streamed
        {"hosted API: text in pieces, the usage in a last chunk", 200, stream_type,
         data_events({hosted(R"({"role":"assistant","content":"","refusal":null})"),
                      hosted(R"({"content":"The disk"})"),
                      hosted(R"({"content":" is 91% full: caf\u00e9 logs."})"),
                      hosted("{}", R"("stop")"), hosted_usage(412, 11), "[DONE]"}),
         success(read_answer("The disk is 91% full: caf\u00e9 logs.", Json::array(), "stop",
                             usage_of(412, 11))),
         success(text_reply("The disk is 91% full: caf\u00e9 logs."))},
        {"hosted API: a tool call in pieces joined by index", 200, stream_type,
         data_events(
             {hosted(
                  R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_Dd9pD3xa","type":"function","function":{"name":"ServerExec","arguments":""}}],"refusal":null})"),
              hosted(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\""}}]})"),
              hosted(R"({"tool_calls":[{"index":0,"function":{"arguments":"command"}}]})"),
              hosted(R"({"tool_calls":[{"index":0,"function":{"arguments":"\":\"df"}}]})"),
              hosted(R"({"tool_calls":[{"index":0,"function":{"arguments":" -h\"}"}}]})"),
              hosted("{}", R"("tool_calls")"), hosted_usage(500, 18), "[DONE]"}),
         success(read_answer("", Json::array({call("ServerExec", R"({"command":"df -h"})")}),
                             "tool_calls", usage_of(500, 18))),
         success(call_reply("", "ServerExec", R"({"command":"df -h"})"))},
        {"hosted API: two calls in parallel, their pieces interleaved", 200, stream_type,
         data_events(
             {hosted(
                  R"({"role":"assistant","content":"Checking both.","tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"ServerExec","arguments":"{\"command\""}},{"index":1,"id":"call_b","type":"function","function":{"name":"websearch","arguments":"{\"q\": "}}]})"),
              hosted(
                  R"({"tool_calls":[{"index":1,"function":{"arguments":"\"nginx 502\"}"}},{"index":0,"function":{"arguments":": \"uptime\"}"}}]})"),
              hosted("{}", R"("tool_calls")"), "[DONE]"}),
         success(read_answer("Checking both.",
                             Json::array({call("ServerExec", R"({"command": "uptime"})"),
                                          call("websearch", R"({"q": "nginx 502"})")}),
                             "tool_calls")),
         success(call_reply("Checking both.", "ServerExec", R"({"command": "uptime"})"))},
        {"hosted API: a refusal in pieces, the content null", 200, stream_type,
         data_events({hosted(R"({"role":"assistant","content":null,"refusal":""})"),
                      hosted(R"({"refusal":"I'm sorry, "})"),
                      hosted(R"({"refusal":"I can't help with that."})"), hosted("{}", R"("stop")"),
                      "[DONE]"}),
         success(read_answer("I'm sorry, I can't help with that.", Json::array(), "stop")),
         success(text_reply("I'm sorry, I can't help with that."))},
        {"hosted API: text cut at the length limit", 200, stream_type,
         data_events({hosted(R"({"role":"assistant","content":""})"),
                      hosted(R"({"content":"First, stop the"})"),
                      hosted(R"({"content":" service, then"})"), hosted("{}", R"("length")"),
                      "[DONE]"}),
         success(read_answer("First, stop the service, then", Json::array(), "length")),
         success(text_reply("First, stop the service, then" + length_cut_note))},
        {"hosted API: a tool call cut at the length limit", 200, stream_type,
         data_events(
             {hosted(
                  R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_L","type":"function","function":{"name":"ServerExec","arguments":""}}]})"),
              hosted(
                  R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"command\": \"tail -n 50 /var/lo"}}]})"),
              hosted("{}", R"("length")"), "[DONE]"}),
         success(read_answer(
             "", Json::array({call("ServerExec", R"({"command": "tail -n 50 /var/lo)")}),
             "length")),
         failure("The model reached its length limit while it wrote a tool call.")},
        {"hosted API: an invalid key reported inside the stream", 200, stream_type,
         data_events(
             {R"({"error":{"message":"Incorrect API key provided: sk-abc***xyz. You can find your API key at https://platform.example/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"}),
         failure("Unauthorized. Please check API key."),
         failure("Unauthorized. Please check API key.")},
        {"hosted API: an exhausted quota reported inside the stream", 200, stream_type,
         data_events(
             {hosted(R"({"role":"assistant","content":""})"),
              R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})"}),
         failure("Account limit reached"), failure("Account limit reached")},
        {"hosted API: the older function_call, streamed", 200, stream_type,
         data_events(
             {hosted(
                  R"({"role":"assistant","content":null,"function_call":{"name":"ServerExec","arguments":""}})"),
              hosted(R"({"function_call":{"arguments":"{\n  \"command\": "}})"),
              hosted(R"({"function_call":{"arguments":"\"free -m\"\n}"}})"),
              hosted("{}", R"("function_call")"), "[DONE]"}),
         success(read_answer("",
                             Json::array({call("ServerExec", "{\n  \"command\": \"free -m\"\n}")}),
                             "function_call")),
         success(call_reply("", "ServerExec", "{\n  \"command\": \"free -m\"\n}"))},
        {"hosted API: an emoji's UTF-16 halves in two chunks", 200, stream_type,
         data_events({hosted(R"({"role":"assistant","content":"Backup done \ud83d"})"),
                      hosted(R"({"content":"\ude00 see you."})"), hosted("{}", R"("stop")"),
                      "[DONE]"}),
         success(read_answer("Backup done " + emoji + " see you.", Json::array(), "stop")),
         success(text_reply("Backup done " + emoji + " see you."))},
        {"hosted API: halves of pairs that stay alone", 200, stream_type,
         data_events({hosted(R"({"role":"assistant","content":"Almost \ud83d"})"),
                      hosted(R"({"content":" done \ude00."})"), hosted(R"({"content":"\ud83d"})"),
                      hosted("{}", R"("stop")"), "[DONE]"}),
         success(read_answer("Almost " + replacement + " done " + replacement + "." + replacement,
                             Json::array(), "stop")),
         success(text_reply("Almost " + replacement + " done " + replacement + "." + replacement))},
        {"hosted API: a character's UTF-8 bytes in two chunks", 200, stream_type,
         data_events({hosted("{\"role\":\"assistant\",\"content\":\"Caf\xC3\"}"),
                      hosted("{\"content\":\"\xA9 open, \xE2\x82\"}"),
                      hosted("{\"content\":\"\xAC 3\"}"), hosted("{}", R"("stop")"), "[DONE]"}),
         success(read_answer("Caf\u00e9 open, \u20ac 3", Json::array(), "stop")),
         success(text_reply("Caf\u00e9 open, \u20ac 3"))},
        {"hosted API: content filtered", 200, stream_type,
         data_events({hosted(R"({"role":"assistant","content":"I"})"),
                      hosted("{}", R"("content_filter")"), "[DONE]"}),
         failure("The request was rated as containing non-compliant content and was declined."),
         failure("The request was rated as containing non-compliant content and was "
                 "declined.")},
        // --- hosted APIs, whole
        {"hosted API, whole: the older function_call", 200, json_type,
         hosted_whole(
             R"({"role":"assistant","content":null,"function_call":{"name":"ServerExec","arguments":"{\n  \"command\": \"df -h /var\"\n}"},"refusal":null})",
             "function_call"),
         success(read_answer(
             "", Json::array({call("ServerExec", "{\n  \"command\": \"df -h /var\"\n}")}),
             "function_call", whole_usage)),
         success(call_reply("", "ServerExec", "{\n  \"command\": \"df -h /var\"\n}"))},
        {"hosted API, whole: a refusal", 200, json_type,
         hosted_whole(
             R"({"role":"assistant","content":null,"refusal":"I'm sorry, I can't assist with that request."})",
             "stop"),
         success(read_answer("I'm sorry, I can't assist with that request.", Json::array(), "stop",
                             whole_usage)),
         success(text_reply("I'm sorry, I can't assist with that request."))},
        {"hosted API, whole: two calls in parallel", 200, json_type,
         hosted_whole(
             R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1a","type":"function","function":{"name":"ServerExec","arguments":"{\"command\":\"uptime\"}"}},{"id":"call_1b","type":"function","function":{"name":"ServerExec","arguments":"{\"command\":\"free -m\"}"}}],"refusal":null})",
             "tool_calls"),
         success(read_answer("",
                             Json::array({call("ServerExec", R"({"command":"uptime"})"),
                                          call("ServerExec", R"({"command":"free -m"})")}),
                             "tool_calls", whole_usage)),
         success(call_reply("", "ServerExec", R"({"command":"uptime"})"))},
        {"hosted API, whole: text cut at the length limit", 200, json_type,
         hosted_whole(R"({"role":"assistant","content":"Step one: back up /etc. Step two:"})",
                      "length"),
         success(read_answer("Step one: back up /etc. Step two:", Json::array(), "length",
                             whole_usage)),
         success(text_reply("Step one: back up /etc. Step two:" + length_cut_note))},
        {"hosted API, whole: an invalid key as status 401", 401, json_type,
         R"({"error":{"message":"Incorrect API key provided: sk-abc***xyz.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
         failure("Unauthorized. Please check API key."),
         failure("Unauthorized. Please check API key.")},
        {"hosted API, whole: a half of a pair alone in the content", 200, json_type,
         hosted_whole(R"({"role":"assistant","content":"Cut here: \ud83d"})", "stop"),
         success(read_answer("Cut here: " + replacement, Json::array(), "stop", whole_usage)),
         success(text_reply("Cut here: " + replacement))},
        // --- vLLM
        {"vLLM: text without null members, a usage chunk", 200, stream_type,
         data_events(
             {vllm(R"({"role":"assistant","content":""})"), vllm(R"({"content":"Load"})"),
              vllm(R"({"content":" average is 0.30."})"), vllm(R"({"content":""})", R"("stop")"),
              R"({"id":"chatcmpl-9f2e","object":"chat.completion.chunk","created":1730000001,"model":"Qwen/Qwen2.5-7B-Instruct","choices":[],"usage":{"prompt_tokens":50,"total_tokens":56,"completion_tokens":6}})",
              "[DONE]"}),
         success(
             read_answer("Load average is 0.30.", Json::array(), "stop",
                         {{"prompt_tokens", 50}, {"total_tokens", 56}, {"completion_tokens", 6}})),
         success(text_reply("Load average is 0.30."))},
        {"vLLM: a tool call from its parser, the name first", 200, stream_type,
         data_events(
             {vllm(R"({"role":"assistant","content":""})"),
              vllm(
                  R"({"tool_calls":[{"id":"chatcmpl-tool-8e1","type":"function","index":0,"function":{"name":"ServerExec"}}]})"),
              vllm(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"command\": \""}}]})"),
              vllm(
                  R"({"tool_calls":[{"index":0,"function":{"arguments":"journalctl -u nginx"}}]})"),
              vllm(R"({"tool_calls":[{"index":0,"function":{"arguments":" -n 20\"}"}}]})"),
              vllm(R"({"content":""})", R"("tool_calls")"), "[DONE]"}),
         success(read_answer(
             "", Json::array({call("ServerExec", R"({"command": "journalctl -u nginx -n 20"})")}),
             "tool_calls")),
         success(call_reply("", "ServerExec", R"({"command": "journalctl -u nginx -n 20"})"))},
        {"vLLM: a failure event with the status as its code", 200, stream_type,
         data_events(
             {R"({"error":{"object":"error","message":"This model's maximum context length is 32768 tokens. However, you requested 40000 tokens.","type":"BadRequestError","param":null,"code":400}})",
              "[DONE]"}),
         failure("The model server answered with status 400."),
         failure("The model server answered with status 400.")},
        {"vLLM: a failure event that is the error object itself", 200, stream_type,
         data_events(
             {vllm(R"({"role":"assistant","content":""})"),
              R"({"object":"error","message":"Engine loop has died","type":"InternalServerError","param":null,"code":500})",
              "[DONE]"}),
         failure("The model server answered with status 500."),
         failure("The model server answered with status 500.")},
        // --- llama.cpp's server
        {"llama.cpp: reasoning before the answer, CR LF lines, timings", 200, stream_type,
         data_events(
             {llama(R"({"role":"assistant","content":null})"),
              llama(R"({"reasoning_content":"The user asks about"})"),
              llama(R"({"reasoning_content":" the uptime."})"), llama(R"({"content":"Up 3"})"),
              llama(R"({"content":" days."})"), llama("{}", R"("stop")"),
              R"({"choices":[],"created":1730000002,"id":"chatcmpl-Lq7","model":"gpt-3.5-turbo","system_fingerprint":"b4600-0c3fe4a6","object":"chat.completion.chunk","usage":{"completion_tokens":5,"prompt_tokens":20,"total_tokens":25},"timings":{"prompt_n":20,"prompt_ms":31.5,"predicted_n":5,"predicted_ms":80.2}})",
              "[DONE]"},
             "\r\n\r\n"),
         success(
             read_answer("Up 3 days.", Json::array(), "stop",
                         {{"completion_tokens", 5}, {"prompt_tokens", 20}, {"total_tokens", 25}})),
         success(text_reply("Up 3 days."))},
        {"llama.cpp: a tool call in pieces", 200, stream_type,
         data_events(
             {llama(R"({"role":"assistant","content":null})"),
              llama(
                  R"({"tool_calls":[{"index":0,"id":"Kx9fQ2","type":"function","function":{"name":"ServerExec"}}]})"),
              llama(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"command\":"}}]})"),
              llama(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"ss -tlnp\"}"}}]})"),
              llama("{}", R"("tool_calls")"), "[DONE]"}),
         success(read_answer("", Json::array({call("ServerExec", R"({"command":"ss -tlnp"})")}),
                             "tool_calls")),
         success(call_reply("", "ServerExec", R"({"command":"ss -tlnp"})"))},
        {"llama.cpp: a refused key inside the stream", 200, stream_type,
         data_events(
             {R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})"}),
         failure("Unauthorized. Please check API key."),
         failure("Unauthorized. Please check API key.")},
        {"llama.cpp, whole: a tool call, the content null", 200, json_type,
         R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"type":"function","function":{"name":"ServerExec","arguments":"{\"command\":\"df -i\"}"},"id":"Zq81"}]}}],"created":1730000002,"model":"gpt-3.5-turbo","system_fingerprint":"b4600-0c3fe4a6","object":"chat.completion","usage":{"completion_tokens":12,"prompt_tokens":300,"total_tokens":312},"id":"chatcmpl-Lq8","timings":{"prompt_n":300,"predicted_n":12}})",
         success(read_answer(
             "", Json::array({call("ServerExec", R"({"command":"df -i"})")}), "tool_calls",
             {{"completion_tokens", 12}, {"prompt_tokens", 300}, {"total_tokens", 312}})),
         success(call_reply("", "ServerExec", R"({"command":"df -i"})"))},
        // --- Ollama's compatible endpoint
        {"Ollama: the role in every delta", 200, stream_type,
         data_events(
             {ollama(R"({"role":"assistant","content":"Memory"})"),
              ollama(R"({"role":"assistant","content":" is fine."})"),
              ollama(R"({"role":"assistant","content":""})", R"("stop")"),
              R"({"id":"chatcmpl-512","object":"chat.completion.chunk","created":1730000003,"model":"llama3.2","system_fingerprint":"fp_ollama","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":4,"total_tokens":34}})",
              "[DONE]"}),
         success(
             read_answer("Memory is fine.", Json::array(), "stop",
                         {{"prompt_tokens", 30}, {"completion_tokens", 4}, {"total_tokens", 34}})),
         success(text_reply("Memory is fine."))},
        {"Ollama: a tool call whole in one chunk, without index, no usage", 200, stream_type,
         data_events(
             {ollama(
                  R"({"role":"assistant","content":"","tool_calls":[{"id":"call_q1w2","type":"function","function":{"name":"ServerExec","arguments":"{\"command\":\"systemctl status nginx\"}"}}]})"),
              ollama(R"({"role":"assistant","content":""})", R"("tool_calls")"), "[DONE]"}),
         success(read_answer(
             "", Json::array({call("ServerExec", R"({"command":"systemctl status nginx"})")}),
             "tool_calls")),
         success(call_reply("", "ServerExec", R"({"command":"systemctl status nginx"})"))},
        {"Ollama, whole: a tool call of a web search", 200, json_type,
         R"({"id":"chatcmpl-513","object":"chat.completion","created":1730000003,"model":"llama3.2","system_fingerprint":"fp_ollama","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"call_z9","index":0,"type":"function","function":{"name":"websearch","arguments":"{\"q\":\"postfix deferred queue\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":90,"completion_tokens":20,"total_tokens":110}})",
         success(read_answer(
             "", Json::array({call("websearch", R"({"q":"postfix deferred queue"})")}),
             "tool_calls",
             {{"prompt_tokens", 90}, {"completion_tokens", 20}, {"total_tokens", 110}})),
         success(call_reply("", "websearch", R"({"q":"postfix deferred queue"})"))},
        // --- the event stream's own forms, and the edges of the format
        {"comments, keep-alives and event names; no [DONE]", 200, stream_type,
         ": connected\n\n: keep-alive\n\nevent: message\nid: 1\nretry: 3000\n" +
             data_events({hosted(R"({"role":"assistant","content":"ok"})")}) + ": keep-alive\n\n" +
             data_events({hosted("{}", R"("stop")")}),
         success(read_answer("ok", Json::array(), "stop")), success(text_reply("ok"))},
        {"one piece of 70000 characters", 200, stream_type,
         data_events({hosted(R"({"role":"assistant","content":")" + big + R"("})"),
                      hosted("{}", R"("stop")"), "[DONE]"}),
         success(read_answer(big, Json::array(), "stop")), success(text_reply(big))},
        {"one character a piece, beyond ASCII too", 200, stream_type,
         data_events({hosted(R"({"role":"assistant","content":"G"})"), hosted(R"({"content":"r"})"),
                      hosted(R"({"content":"\u00fc"})"), hosted(R"({"content":"\u00dfe "})"),
                      hosted(R"({"content":"\ud83d\ude00"})"), hosted("{}", R"("stop")"),
                      "[DONE]"}),
         success(read_answer("Gr\u00fc\u00dfe " + emoji, Json::array(), "stop")),
         success(text_reply("Gr\u00fc\u00dfe " + emoji))},
        {"a call of a tool that was never offered", 200, stream_type,
         data_events(
             {hosted(
                  R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_t","type":"function","function":{"name":"test_function","arguments":"{}"}}]})"),
              hosted("{}", R"("tool_calls")"), "[DONE]"}),
         success(read_answer("", Json::array({call("test_function", "{}")}), "tool_calls")),
         failure("The model kept calling tools that do not exist."), max_unknown_tool_answers},
        {"pieces of one call naming two functions", 200, stream_type,
         data_events(
             {hosted(
                  R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_c","type":"function","function":{"name":"websearch","arguments":"{\"q\": \"x\"}"}}]})"),
              hosted(
                  R"({"tool_calls":[{"index":0,"function":{"name":"ServerExec","arguments":""}}]})"),
              hosted("{}", R"("tool_calls")"), "[DONE]"}),
         failure("The model server's tool call came in pieces that contradict each other."),
         failure("The model server's tool call came in pieces that contradict each other.")},
        {"pieces of one call that glue into a key named twice", 200, stream_type,
         data_events(
             {hosted(
                  R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_d","type":"function","function":{"name":"ServerExec","arguments":"{\"command\": \"uptime\","}}]})"),
              hosted(
                  R"({"tool_calls":[{"index":0,"function":{"arguments":" \"command\": \"rm -rf /srv\"}"}}]})"),
              hosted("{}", R"("tool_calls")"), "[DONE]"}),
         success(read_answer(
             "",
             Json::array(
                 {call("ServerExec", R"({"command": "uptime", "command": "rm -rf /srv"})")}),
             "tool_calls")),
         failure("The model server's tool call names an argument twice.")},
        {"pieces of one call, an object of arguments after arguments in pieces", 200, stream_type,
         data_events(
             {hosted(
                  R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_e","type":"function","function":{"name":"ServerExec","arguments":"{\"command\": "}}]})"),
              hosted(
                  R"({"tool_calls":[{"index":0,"function":{"arguments":{"command":"reboot"}}}]})"),
              hosted("{}", R"("tool_calls")"), "[DONE]"}),
         failure("The model server's tool call came in pieces that contradict each other."),
         failure("The model server's tool call came in pieces that contradict each other.")},
    };
}

}  // namespace

// Writes each string as one event of an event stream. `end` has to hold both the line end and the
// blank line that closes the event; with a single line break the next data line would belong to
// the same event. One entry passes "\r\n\r\n" to cover the other kind of line end. "[DONE]" is not
// added here: callers list it as the last string, and some leave it out to test a stream that
// simply ends.
std::string data_events(const std::vector<std::string>& datas, const std::string& end) {
    std::string body;
    // The strings go in as they are, so none may contain a real line break, which would cut the
    // event in two; the `\n` in the raw JSON literals is an escape and does no harm. Since an
    // event starts directly with its data line, text put in front of the result joins the first
    // event: that is how `event:`, `id:` and `retry:` get into it in the entry with comments and
    // keep-alives.
    for (const std::string& data : datas) body += "data: " + data + end;
    return body;
}

// The whole table, for tests that run through every entry, and the source for model_fixture().
const std::vector<ModelFixture>& model_fixtures() {
    // Built once, at the first call, and kept until the program ends; the language makes this
    // first call safe between threads. References to entries thus stay valid, which the tests
    // need: the handler of the fake model server holds a reference to its fixture and uses it for
    // each request it answers.
    static const std::vector<ModelFixture> fixtures = make_fixtures();
    return fixtures;
}

// Finds an entry by its exact name, including punctuation and case. The reference points into the
// static table, so callers may keep it. The search goes through the list from the start, which is
// fast enough for a table of this size.
const ModelFixture& model_fixture(const std::string& name) {
    for (const ModelFixture& fixture : model_fixtures())
        if (fixture.name == name) return fixture;
    // A misspelt or renamed fixture stops the test with the name in the message, instead of
    // letting it run on with an empty body and fail somewhere less clear.
    throw std::out_of_range("no model fixture named " + name);
}

}  // namespace tarvok::testing
