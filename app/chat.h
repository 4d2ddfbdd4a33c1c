#pragma once
// The session: the conversation, the plugin registry, one call of the dialogue service and the
// request cycle with its function-call loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "app/conversation.h"
#include "app/dialogue_client.h"
#include "app/plugin_registry.h"
#include "app/plugins/plugin.h"
#include "lib/json.h"

namespace tarvok {

class ExchangeScreen;
class HttpClient;
class Terminal;
struct Colors;
struct Settings;

// What the session works with besides its conversation; owned by the caller, outlives it.
struct SessionContext {
    const Settings& settings;
    const Colors& colors;
    Terminal& terminal;
    HttpClient& http;
    ExchangeScreen& screen;
};

// The topic and the records after the topic record.
struct Dialogue {
    std::string topic;
    std::span<const Json> messages;
};

// What one call of the dialogue service gave.
struct ServiceReply {
    // Records the service dropped from the front of the history to fit the budget, as it sent
    // the number: more than 0 drops that many, -1 orders the whole history cleared.
    std::int64_t removed = 0;
    // The next message record as received (null when the reply held none); null on failure.
    Json message;
    // Why the call failed, when it did: the service's `error`, or {`code`: what went wrong}.
    std::optional<Json> failure;

    bool clears_history() const { return removed == -1; }
};

// How the function-call loop ended.
struct FinalAnswer {
    Json content;  // the service's answer: its `content` as received
};
struct LoopFailure {
    Json error;  // the failure the service reported
};
struct StoppedByUser {};
using LoopResult = std::variant<FinalAnswer, LoopFailure, StoppedByUser>;

class ChatSession {
public:
    // Takes over `conversation`; the plugin registry starts empty (see register_plugin).
    ChatSession(Conversation conversation, SessionContext context);

    Conversation conversation;
    PluginRegistry plugins;

    Dialogue dialogue() const;
    // The records after the topic record (a copy).
    Json get_messages() const;
    // Clears the conversation (the topic stays) and returns get_messages(), then empty.
    Json clear_messages();
    void set_topic(const std::string& topic);
    void clear_topic();

    // Stores `plugin` under its name; a later plugin with the same name takes the earlier
    // one's place in the order.
    void register_plugin(std::unique_ptr<PluginInterface> plugin);
    // One function declaration (`name`, `description`, `parameters`) per plugin, in registration
    // order.
    Json _get_functions() const;
    // The registered plugin named `name`, or nullptr.
    PluginInterface* find_plugin(std::string_view name) const;

    // The request cycle: from the user's text to the reply text, which the caller shows with
    // ExchangeScreen::show_passage("Conclusion", ...). Never fails: every failure becomes a
    // reply text. Throws only InterruptedError (Ctrl+C).
    std::string get_chatgpt_response(const std::string& text, long max_request_tokens);

    // One call of the dialogue service with the whole history. Never fails: a failure comes
    // back in `failure`. Throws only InterruptedError.
    ServiceReply _chat_completion_request(long max_request_tokens);

    // The function-call loop, from the service's first call to its final answer. Appends each
    // plugin's result and the service's next reply to the history (unsaved).
    LoopResult _execute_plugin(Json function_call, long max_request_tokens);

private:
    SessionContext context_;
    DialogueClient client_;
};

}  // namespace tarvok
