#pragma once
// From the dialogue service's records to chat-completions messages: the system message, the
// history with function calls as tool calls and function results as tool results, the client's
// plugins as tools, and the pruning that keeps a request within its budget (estimated with
// protocol/budget).

#include <cstdint>
#include <string>

#include "lib/json.h"
#include "protocol/dialogue_request.h"

namespace tarvok {

// The client's plugins (protocol/plugin_declarations) as chat-completions tools, in its order.
Json tool_specs();

// The system message's text: who the assistant is, the kind of operating system (when the
// request tells it) and the topic (when it is not empty).
std::string system_prompt(const DialogueRequest& request);

// The id of the tool call made from the record at `index` of the records received. The same
// history gives the same ids, so a call and its result always match.
std::string tool_call_id(std::size_t index);

struct ChatPlan {
    Json messages = Json::array();  // the system message, then the history kept
    std::int64_t removed = 0;       // how many of the oldest records were left out
};

// Translates the request's records and leaves out the oldest until the system message, the
// history and `tools` together cost at most three quarters of `max_request_tokens`; the last
// quarter is room for the answer. A function call and the function result after it are left
// out together or not at all; the newest record is always kept.
//
// Records: "user" and "assistant" records give messages of their role with their content; an
// assistant record with a `function_call` gives an assistant message with one tool call, and
// a "function" record right after it the tool result for that call (a call without one gets
// a tool result saying that none came); a "function" record after anything else gives a user
// message naming the function. With "v0.02" every record is plain text: its function calls
// are carried by the records that follow them. Records of other roles give no message.
//
// Throws GatewayError "Topic too long." when the system message and the tools alone do not
// fit, and another GatewayError when even the newest record alone does not.
ChatPlan plan_chat(const DialogueRequest& request, const Json& tools);

}  // namespace tarvok
