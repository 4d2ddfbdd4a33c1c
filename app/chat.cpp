#include "app/chat.h"

#include "app/colors.h"
#include "app/config.h"
#include "app/exchange_screen.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "lib/record_notation.h"
#include "protocol/dialect.h"
#include "protocol/error_codes.h"
#include "protocol/reply.h"

namespace tarvok {

ChatSession::ChatSession(Conversation conversation, SessionContext context)
    : conversation(std::move(conversation)),
      context_(context),
      client_(context.settings, context.http) {}

Dialogue ChatSession::dialogue() const {
    return {conversation.get_topic(), conversation.messages()};
}

Json ChatSession::get_messages() const {
    const Messages records = conversation.messages();
    Json::array_t copies;
    copies.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) copies.push_back(*records[i]);
    return copies;
}

Json ChatSession::clear_messages() {
    conversation.clear();
    return get_messages();
}

void ChatSession::set_topic(const std::string& topic) { conversation.set_topic(topic); }

void ChatSession::clear_topic() { conversation.clear_topic(); }

void ChatSession::register_plugin(std::unique_ptr<PluginInterface> plugin) {
    plugins.register_plugin(std::move(plugin));
}

Json ChatSession::_get_functions() const { return plugins.functions(); }

PluginInterface* ChatSession::find_plugin(std::string_view name) const {
    return plugins.find(name);
}

}  // namespace tarvok

namespace tarvok {
namespace {

constexpr const char* stopped_reply = "Stopped by user";
constexpr const char* function_result_preamble =
    "Consider this message not coming from the user but from the command you just executed.\n";

ServiceReply failed(Json error) {
    ServiceReply reply;
    reply.failure = std::move(error);
    return reply;
}

const Json& member_or_null(const Json& record, std::string_view key) {
    static const Json null_value;
    const Json* value = find_member(record, key);
    return value ? *value : null_value;
}

// The reply text for a failure the service reported (or the call met): the text of a known
// code, the generic reply for any other code. Throws Error for a failure without a code, so
// that it is written to the log like any other failure of the cycle.
std::string reply_for_failure(const Json& error) {
    logger().error("get_chatgpt_response: _chat_completion_request result error:");
    logger().error(log_text(error));
    const Json& code = member_or_null(error, "code");
    if (!is_truthy(code)) throw Error("the service's error carries no code: " + log_text(error));
    auto known = code.is_string() ? reply_for_error_code(code.get<std::string>()) : std::nullopt;
    return known ? *known : std::string(generic_failure_reply);
}

}  // namespace

ServiceReply ChatSession::_chat_completion_request(long max_request_tokens) {
    const Settings& settings = context_.settings;
    if (!settings.tarvok_key) return failed("No API key specified");

    const PickledList& messages = conversation.conversation_history();
    HttpRequest request = client_.request(messages, max_request_tokens);

    if (settings.extensive_debug_log) {
        logger().debug("_chat_completion_request messages:");
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const DecodedItem decoded = messages.at(i);
            const Json& record = *decoded;
            const Json* role = find_member(record, "role");
            const Json* content = find_member(record, "content");
            logger().debug("Role:" + (role ? log_text(*role) : ""));
            logger().debug("Message:" + (content ? log_text(*content) : ""));
        }
    }

    // The save that follows the answer begins now, while the request is on its way.
    conversation.prepare_save();
    try {
        const std::string body = client_.send(std::move(request), context_.screen);
        if (is_unauthorized_body(body)) return failed({{"code", error_code::unauthorized}});

        Json object = parse_json_object(body);
        if (settings.extensive_debug_log)
            logger().debug("_chat_completion_request response: " + to_record_notation(object));
        if (const Json* error = reply_error(object)) {
            logger().error("Error: " + log_text(*error));
            return failed(*error);
        }
        charger().info(dialogue_billing_line(object));
        ServiceReply reply;
        reply.removed = removed_count(object);
        reply.message = reply_message(object);
        return reply;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        logger().exception("_chat_completion_request: Unable to generate ChatCompletion response",
                           e);
        return failed({{"code", e.what()}});
    }
}

std::string ChatSession::get_chatgpt_response(const std::string& text, long max_request_tokens) {
    ExchangeScreen& screen = context_.screen;
    // A save begun for a request and not needed after all goes at the end, whatever the end.
    struct DiscardPreparedSave {
        Conversation& conversation;
        ~DiscardPreparedSave() { conversation.discard_prepared_save(); }
    } discard_prepared_save{conversation};
    conversation.add_message("user", text, nullptr, true);
    logger().info("User: " + text);
    screen.thinking();
    try {
        ServiceReply reply = _chat_completion_request(max_request_tokens);
        conversation.remove(reply.removed);
        if (reply.failure) return reply_for_failure(*reply.failure);
        const Json& message = reply.message;
        if (!message.is_object()) throw Error("the service's reply is not a mapping");

        const Json& content = member_or_null(message, "content");
        const Json& function_call = member_or_null(message, "function_call");
        auto log_thoughts = [&] {
            logger().debug("get_chatgpt_response: _chat_completion_request result content:");
            logger().debug(log_text(content));
            logger().info("Thoughts: " + log_text(content));
        };

        if (is_truthy(function_call)) {
            if (is_truthy(content)) {
                log_thoughts();
                screen.show_passage("Conclusion", display_text(content));
            } else {
                screen.close_passage();
            }
            logger().debug("get_chatgpt_response: _chat_completion_request result function_call: " +
                           log_text(function_call));
            if (!reply.clears_history())
                conversation.add_message("assistant", is_truthy(content) ? content : Json(""),
                                         function_call);
            LoopResult result = _execute_plugin(function_call, max_request_tokens);
            if (std::holds_alternative<StoppedByUser>(result)) return stopped_reply;
            if (std::holds_alternative<LoopFailure>(result))
                return std::string(generic_failure_reply);
            conversation.save();
            return display_text(std::get<FinalAnswer>(result).content);
        }
        if (is_truthy(content)) {
            log_thoughts();
            if (!reply.clears_history()) conversation.add_message("assistant", content);
            return display_text(content);
        }
        if (const Json& error = member_or_null(message, "error"); is_truthy(error))
            return reply_for_failure(error);
        logger().error("get_chatgpt_response: _chat_completion_request result");
        logger().error(log_text(message));
        return std::string(generic_failure_reply);
    } catch (const InterruptedError&) {
        screen.interrupted();
        throw;
    } catch (const std::exception& e) {
        logger().exception("get_chatgpt_response: Unable to generate ChatCompletion response", e);
        return std::string(generic_failure_reply);
    }
}

LoopResult ChatSession::_execute_plugin(Json function_call, long max_request_tokens) {
    const Dialect dialect = dialect_named(context_.settings.dialogue_api_ver);
    const long max_output_size = static_cast<long>(static_cast<double>(max_request_tokens) * 1.3);
    LoopResult outcome = StoppedByUser{};
    int turns = 0;
    for (;;) {
        ++turns;
        if (!function_call.is_object()) throw Error("the function call is not a mapping");
        const Json* name_value = find_member(function_call, "name");
        if (!name_value) throw Error("the function call has no name");
        const std::string name = log_text(*name_value);

        PluginResult plugin_result = Json{{"error", "No plugin found with name " + name}};
        std::optional<Json> arguments;
        if (PluginInterface* plugin = find_plugin(name)) {
            logger().debug("Execute Plugin: func_call: " + to_record_notation(function_call));
            const Json& arguments_text = member_or_null(function_call, "arguments");
            if (!arguments_text.is_string())
                throw Error("the function call's arguments are not a JSON text");
            arguments = parse_strict_json_object(arguments_text.get_ref<const std::string&>());
            plugin_result = plugin->execute(max_output_size, *arguments);
        }
        if (plugin_result.stops()) {
            outcome = StoppedByUser{};
            break;
        }

        if (dialect == Dialect::v0_02) {
            if (!arguments) throw Error("no plugin named " + name + " for this dialect");
            Json call = Json{{"function", name}};
            for (const auto& [key, value] : arguments->items()) call[key] = value;
            conversation.append(Json{{"role", "assistant"}, {"content", to_json_text(call)}});
            conversation.append(
                Json{{"role", "user"},
                     {"content", function_result_preamble + to_json_text(plugin_result.result())}});
        } else {
            conversation.append(Json{{"role", "function"},
                                     {"content", to_json_text(plugin_result.result())},
                                     {"name", name}});
        }

        context_.screen.thinking();
        ServiceReply next = _chat_completion_request(max_request_tokens);
        if (next.failure) {
            outcome = LoopFailure{*next.failure};
            break;
        }
        conversation.append(next.message);
        if (next.removed > 0) {
            const auto available = static_cast<std::int64_t>(conversation.messages().size());
            conversation.drop_oldest(next.removed);
            if (next.removed > available)
                throw Error("the service removed " + std::to_string(next.removed) +
                            " records but only " + std::to_string(available) + " were left");
        }
        // The record as received: the removal may have dropped it from the history already.
        const Json& message = next.message;
        if (!message.is_object()) throw Error("the service's reply is not a mapping");

        const Json& next_call = member_or_null(message, "function_call");
        if (is_truthy(next_call)) {
            const Json& content = member_or_null(message, "content");
            if (is_truthy(content))
                context_.screen.show_passage("Summary", display_text(content));
            else
                context_.screen.close_passage();
            function_call = next_call;
            continue;
        }
        if (const Json& error = member_or_null(message, "error"); is_truthy(error)) {
            outcome = LoopFailure{error};
        } else {
            outcome = FinalAnswer{member_or_null(message, "content")};
        }
        break;
    }
    const FinalAnswer* answer = std::get_if<FinalAnswer>(&outcome);
    for (int turn = 1; turn < turns; ++turn)
        logger().debug("sub_plugin_result: " + (answer ? display_text(answer->content) : ""));
    return outcome;
}

}  // namespace tarvok
