#pragma once
// The session: the conversation, the plugin registry, one call of the dialogue service and the
// request cycle with its function-call loop.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/conversation.h"
#include "app/plugins/plugin.h"
#include "lib/json.h"

namespace tarvok {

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
};

// The topic and the records after the topic record.
struct Dialogue {
    std::string topic;
    std::span<const Json> messages;
};

class ChatSession {
public:
    // Takes over `conversation`; the plugin registry starts empty (see register_plugin).
    ChatSession(Conversation conversation, SessionContext context);

    Conversation conversation;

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

    // The request cycle: from the user's text to the reply text. Never fails: every failure
    // becomes a reply text. Throws only InterruptedError (Ctrl+C).
    std::string get_chatgpt_response(const std::string& text, long max_request_tokens);

    // One call of the dialogue service with `messages` (entry 0 the topic record): the number
    // of old records the service dropped and its reply or a failure record {error: ...}.
    // Never fails; throws only InterruptedError.
    std::pair<std::int64_t, Json> _chat_completion_request(const Json& messages,
                                                           long max_request_tokens);

    // The function-call loop, from the service's first call to its final answer: a mapping
    // with `result`, `error` or `request` "abort".
    Json _execute_plugin(Json function_call, long max_request_tokens, Json& messages);

private:
    SessionContext context_;
    std::vector<std::unique_ptr<PluginInterface>> plugins_;
};

}  // namespace tarvok
