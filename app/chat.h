#pragma once
// The session: the conversation, the plugin registry, one call of the dialogue service and the
// request cycle with its function-call loop.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "app/conversation.h"
#include "app/dialogue_client.h"
#include "app/plugin_registry.h"
#include "app/plugins/plugin.h"
#include "lib/json.h"
#include "protocol/reply.h"

namespace tarvok {

class ExchangeScreen;
class HttpClient;
class MaskCounts;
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
    Messages messages;
};

// A message the service sent, with the removal it ordered.
struct ServiceAnswer {
    Json message;  // the message record as received (null when the reply held none)
    Removal removal = Removal::none();
};

// Why a call of the dialogue service failed.
struct MissingKey {};  // TARVOK_KEY is not set: nothing was sent
struct KeyRefused {};  // the service answered with the bare "Unauthorized"
struct ServiceError {  // the service reported a failure: its non-empty `error`, as it sent it
    Json error;
};
struct NoReply {  // no reply came that could be read: the transport failed, the body is no
                  // reply, a member is missing, ...
    std::string description;
};
struct ReplyTooLarge {};  // the reply was larger than zib takes, and refused as it arrived
using FailureReason = std::variant<MissingKey, KeyRefused, ServiceError, NoReply, ReplyTooLarge>;

struct ServiceFailure {
    FailureReason reason;
};

// What one call of the dialogue service gave.
using ServiceReply = std::variant<ServiceAnswer, ServiceFailure>;

// How the function-call loop ended.
struct FinalAnswer {
    Json content;  // the service's answer: its `content` as received
};
struct LoopFailure {
    ServiceFailure failure;
};
struct StoppedByUser {};
// The service went on calling plugins that nobody answered (see max_unattended_calls).
struct UnattendedCalls {
    std::string last_name;  // the plugin the last of them named
};
using LoopResult = std::variant<FinalAnswer, LoopFailure, StoppedByUser, UnattendedCalls>;

// The most plugin calls in a row that the loop runs without a user's answer (a call of an
// unknown plugin, a step declined because nobody could be asked) before it stops.
inline constexpr int max_unattended_calls = 3;

class ChatSession {
public:
    // Takes over `conversation`; the plugin registry starts empty (see register_plugin).
    ChatSession(Conversation conversation, SessionContext context);

    Conversation conversation;
    PluginRegistry plugins;

    Dialogue dialogue() const;
    // Clears the conversation; the topic stays.
    void clear_messages();
    // The topic goes with every request: it is stored with its secret values masked, as the
    // request's text is (see get_chatgpt_response).
    void set_topic(const std::string& topic);
    void clear_topic();

    // Stores `plugin` under its name; a later plugin with the same name takes the earlier
    // one's place in the order.
    void register_plugin(std::unique_ptr<PluginInterface> plugin);
    // The registered plugin named `name`, or nullptr.
    PluginInterface* find_plugin(std::string_view name) const;

    // The request cycle: from the user's text to the reply text, which the caller shows with
    // ExchangeScreen::show_passage("Conclusion", ...). Never fails: every failure becomes a
    // reply text. Throws only InterruptedError (Ctrl+C).
    // What leaves for the service (the text, each plugin's result) has its secret values
    // masked first, and so do the history and the log, which hold what was sent; before each
    // call that carries something masked, one line says what (masked_summary).
    std::string get_chatgpt_response(const std::string& text, long max_request_tokens);

    // One call of the dialogue service with the whole history. Never fails: a failure comes
    // back as a ServiceFailure. Throws only InterruptedError.
    ServiceReply _chat_completion_request(long max_request_tokens);

    // The function-call loop, from the service's first call to its final answer. Appends each
    // plugin's result and the service's next reply to the history (unsaved). Ends after
    // max_unattended_calls calls in a row that nobody answered, with their results appended.
    LoopResult _execute_plugin(Json function_call, long max_request_tokens);

private:
    // What goes to the service in place of `text`: its secret values masked (unless
    // TARVOK_MASK_SECRETS is "off"), and the user told in one line what was masked.
    std::string masked_for_sending(const std::string& text);
    // The same for a plugin's result: every text in it.
    Json masked_for_sending(Json result);
    void tell_masked(const MaskCounts& counts);

    SessionContext context_;
    DialogueClient client_;
};

}  // namespace tarvok
