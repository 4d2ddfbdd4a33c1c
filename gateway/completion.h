#pragma once
// A model server's chat-completions answer as the gateway uses it: read whole from a JSON body
// (a streamed one is read by gateway/model_stream), turned into the dialogue service's message
// record; and the model server's failures as the error codes the client knows.
//
// The whole answer, as the chat-completions API documents it:
//   answer  = { choices: [ { index?, message: message, finish_reason? } ], usage?, ... }
//           | { error: {message?, type?, code?} | text, ... }      ; a failure, any status
//   message = { role?, content?: text | null, refusal?: text | null,
//               tool_calls?: [ { id?, type?, function: { name, arguments: text | object } } ],
//               function_call?: { name, arguments } }               ; the older form of a call
// Only the first choice is read. The text of the answer is its content followed by its
// refusal (a model that declines says why there, with the content null).

#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway_error.h"
#include "gateway/metrics.h"
#include "lib/http_client.h"
#include "lib/json.h"

namespace tarvok {

struct ToolCall {
    std::string id;         // "" when the model server gave none
    std::string name;       // "" when it gave none
    std::string arguments;  // the JSON text the model wrote, "" for none
};

// One answer of the model server. Every text is well-formed UTF-8.
struct ModelAnswer {
    std::string text;             // the content and the refusal, "" for none
    std::vector<ToolCall> calls;  // in the order of their indexes
    std::string finish_reason;    // "" when the server gave none
    Json usage;                   // the model server's `usage`, null when it sent none
};

// A failure of an exchange with the model server: the GatewayError the client gets, and what
// kind of failure the metrics count it as.
class ModelFailure : public GatewayError {
public:
    ModelFailure(ModelFailureKind kind, int status, const std::string& code,
                 std::string detail = "", SourceLocation where = SourceLocation::current())
        : GatewayError(status, code, std::move(detail), where), kind_(kind) {}

    ModelFailureKind kind() const noexcept { return kind_; }

private:
    ModelFailureKind kind_;
};

// Reads the model server's whole (JSON) response. Throws ModelFailure for the failures it
// reports (throw_model_failure), for finish_reason "content_filter" (the non-compliant-content
// code), and for an answer that can't be read, holds no choice or message, or a tool call that
// names no function. A failed answer (another status than 200) without an `error` has the
// start of its body (a text, an HTML page, JSON of another shape) as the server's message.
ModelAnswer read_completion(const HttpResponse& response);

// Throws the ModelFailure for a failure the model server reported: the status of its answer
// and its `error` value (null when it sent none), wherever it came (the body of an answer, or
// an event of a stream with status 200). An error inside an answer of status 200 counts as the
// status its numeric `code` names, where it names one. Then:
//   status 401, code "invalid_api_key", type "authentication_error" -> "Unauthorized. Please
//                                                                      check API key."
//   code or type "insufficient_quota"                               -> "Account limit reached"
//   code "content_filter"                                           -> the non-compliant-
//                                                                      content code
//   any other status                        -> "The model server answered with status N."
//   any other error in an answer of status 200 -> "The model server reported a failure."
// The model server's own message goes into the detail, cut to a length fit for the log.
[[noreturn]] void throw_model_failure(long status, const Json* error);

// The first of `answer`'s calls of a function that `tools` (a request's chat-completions tools)
// offers, or null when it calls none.
const ToolCall* first_offered_call(const ModelAnswer& answer, const Json& tools);

// What the client gets: its message record and the usage.
struct Completion {
    Json message;  // `role` "assistant", `content` and, for a tool call, `function_call`
    Json usage;    // the model server's `usage`, null when it sent none
};

// The note that follows the text of an answer the model cut short at its length limit.
inline constexpr std::string_view length_note =
    "\n\n[The model cut this answer short: it reached its length limit.]";

// The record made of `answer`, calling `call` (one of its calls) or nothing: the text as
// `content` and, for a call, a `function_call` with its `name` and `arguments` ("{}" for
// none). An answer cut at the length limit (finish_reason "length") gets length_note after its
// text. Throws ModelFailure for an answer without text or call, for a call whose arguments
// name a key twice (the pieces of a call that contradict each other), and for an answer cut at
// the length limit before its text began, or inside the call's arguments.
Completion completion_of(const ModelAnswer& answer, const ToolCall* call);

}  // namespace tarvok
