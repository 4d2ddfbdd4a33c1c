#pragma once
// From a chat-completions response to the dialogue service's message record, and from the
// model server's failures to the error codes the client knows.

#include "lib/http_client.h"
#include "lib/json.h"

namespace tarvok {

struct Completion {
    Json message;  // `role` "assistant", `content` and, for a tool call, `function_call`
    Json usage;    // the model server's `usage`, null when it sent none
};

// Reads the model server's whole (JSON) response. The first choice's message becomes the
// record (completion_of_message). Throws GatewayError for failures:
//   status 401                                       -> "Unauthorized. Please check API key."
//   status 429 with error code "insufficient_quota"  -> "Account limit reached"
//   error code or finish_reason "content_filter"     -> the non-compliant-content code
//   any other status, error, unreadable or empty answer -> a fixed code describing it, with the
//                                                        model server's own message as detail
Completion read_completion(const HttpResponse& response);

// The record made of a chat-completions message (`content`, `tool_calls`): its content (empty
// text for none) and, when it calls tools, a `function_call` with the `name` and `arguments`
// (JSON text) of the first call. Throws GatewayError when it holds neither text nor a call,
// or when its call names no function.
Completion completion_of_message(const Json& message, Json usage);

// Throws the GatewayError for a failure the model server reported: its status and its
// `error` value (null when it sent none), as read_completion maps them.
[[noreturn]] void throw_model_failure(long status, const Json* error);

}  // namespace tarvok
