/*
 * Builds the message list for a chat-completions request out of a dialogue request and prunes it
 * to the token allowance. plan_chat first prices the system message and the tools, which can't be
 * pruned, then has translate_records group the history into units with their own estimates. Units
 * are dropped from the front, oldest first, and the messages of those left are moved into the plan
 * behind the system message.
 */
#include "gateway/chat_translation.h"

#include <deque>

#include "gateway/gateway_error.h"
#include "lib/json_text.h"
#include "protocol/budget.h"
#include "protocol/message_record.h"
#include "protocol/plugin_declarations.h"

namespace tarvok {
namespace {

Json function_tool(const PluginDeclaration& plugin) {
    return {{"type", "function"}, {"function", function_declaration(plugin)}};
}

std::string role_of(const Json& record) { return MessageRecordView(record).role(); }

// A member as message text: texts as they are, null or a missing member as "", anything else
// as JSON text.
std::string text_of(const Json& record, std::string_view key) {
    const Json* value = find_member(record, key);
    if (!value || value->is_null()) return "";
    if (value->is_string()) return value->get<std::string>();
    return to_json_text(*value);
}

Json message(const char* role, std::string content) {
    return {{"role", role}, {"content", std::move(content)}};
}

// One or two records that are kept or left out together, and the messages they give.
struct Unit {
    // How many received records the unit stands for, which can differ from the number of messages:
    // a call without a result is one record but gives two messages.
    std::size_t records = 0;
    Json messages = Json::array();
    std::int64_t tokens = 0;
};

// Walks the records in order and makes one unit for each, or for a call together with its result.
// A user record, a call, its function record and another user record give units of 1, 2 and 1
// records.
std::deque<Unit> translate_records(const Json& records, Dialect dialect) {
    std::deque<Unit> units;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        const std::string role = role_of(record);
        const Json* call = find_member(record, "function_call");
        Unit unit;
        unit.records = 1;
        if (role == "assistant" && call && is_truthy(*call) && dialect != Dialect::v0_02) {
            // The index is that of the record as received, before any pruning, so dropping older
            // units doesn't renumber the calls that stay.
            const std::string id = tool_call_id(i);
            const std::string content = text_of(record, "content");
            Json tool_call = {
                {"id", id},
                {"type", "function"},
                {"function",
                 {{"name", text_of(*call, "name")}, {"arguments", text_of(*call, "arguments")}}}};
            unit.messages.push_back({{"role", "assistant"},
                                     {"content", content.empty() ? Json() : Json(content)},
                                     {"tool_calls", Json::array({tool_call})}});
            // Stands in when no function record follows directly, so that each tool call in the
            // messages is still answered by a tool message with its id.
            std::string result = "No result came back for this call.";
            if (i + 1 < records.size() && role_of(records[i + 1]) == "function") {
                result = text_of(records[i + 1], "content");
                unit.records = 2;
                // Steps over the function record just used; otherwise the next round would
                // translate it again as a user message.
                ++i;
            }
            unit.messages.push_back(
                {{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(result)}});
        } else if (role == "function") {
            unit.messages.push_back(message("user", "Result of " + text_of(record, "name") + ": " +
                                                        text_of(record, "content")));
        } else if (role == "user" || role == "assistant") {
            std::string content = text_of(record, "content");
            // A v0.02 function call record says nothing the records after it don't say.
            if (!content.empty() || !call)
                unit.messages.push_back(message(role == "user" ? "user" : "assistant", content));
        }
        for (const Json& m : unit.messages) unit.tokens += estimate_tokens(m);
        // Pushed even when the record gave no message: such a unit costs 0 tokens, but its record
        // still counts in ChatPlan::removed if it is dropped.
        units.push_back(std::move(unit));
    }
    return units;
}

}  // namespace

Json tool_specs() {
    Json tools = Json::array();
    for (const PluginDeclaration* plugin : plugin_declarations())
        tools.push_back(function_tool(*plugin));
    return tools;
}

std::string system_prompt(const DialogueRequest& request) {
    std::string text =
        "You are Tarvok, an assistant for administrators of Linux servers. You can run shell "
        "commands on the user's machine with " +
        server_exec_declaration().name + " and search the web with " +
        web_search_declaration().name +
        "; the user sees each command and search and must agree to it first. Answer briefly.";
    if (!request.os_type.empty()) text += "\nThe machine's operating system: " + request.os_type;
    if (!request.topic.empty()) text += "\nThe topic of this conversation: " + request.topic;
    return text;
}

std::string tool_call_id(std::size_t index) { return "call_" + std::to_string(index); }

ChatPlan plan_chat(const DialogueRequest& request, const Json& tools) {
    const std::int64_t allowed = request_allowance(request.max_request_tokens);

    ChatPlan plan;
    plan.messages.push_back(message("system", system_prompt(request)));
    std::int64_t total = estimate_tokens(plan.messages[0]) + estimate_tokens(tools);
    // Checked before the history is translated, since leaving out records could not bring this
    // part of the total down.
    if (total > allowed) throw GatewayError(400, error_code::topic_too_long);

    std::deque<Unit> units = translate_records(request.records, request.dialect);
    for (const Unit& unit : units) total += unit.tokens;
    // Stops at the last unit, so the newest record stays, along with its call if it is a result.
    // With 750 allowed, 200 for system and tools and units of 300, 200 and 150, the total of 850
    // falls to 550 after one unit is dropped.
    while (total > allowed && units.size() > 1) {
        total -= units.front().tokens;
        plan.removed += static_cast<std::int64_t>(units.front().records);
        units.pop_front();
    }
    // Only reached over the allowance with a single unit left: with no units the total is still
    // the one that passed the first check.
    if (total > allowed)
        throw GatewayError(400,
                           "The newest record alone is larger than max_request_tokens allows "
                           "(about " +
                               std::to_string(total) + " of " + std::to_string(allowed) +
                               " tokens).");
    for (Unit& unit : units)
        for (Json& m : unit.messages) plan.messages.push_back(std::move(m));
    return plan;
}

}  // namespace tarvok
