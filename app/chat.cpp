#include "app/chat.h"

#include <optional>

#include "app/colors.h"
#include "app/config.h"
#include "app/dialogue_protocol.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "lib/record_notation.h"
#include "lib/terminal.h"
#include "lib/visible_text.h"

namespace tarvok {

ChatSession::ChatSession(Conversation conversation, SessionContext context)
    : conversation(std::move(conversation)), context_(context) {}

Dialogue ChatSession::dialogue() const {
    return {conversation.get_topic(), conversation.messages()};
}

Json ChatSession::get_messages() const {
    auto records = conversation.messages();
    return Json::array_t(records.begin(), records.end());
}

Json ChatSession::clear_messages() {
    conversation.clear();
    return get_messages();
}

void ChatSession::set_topic(const std::string& topic) { conversation.set_topic(topic); }

void ChatSession::clear_topic() { conversation.clear_topic(); }

void ChatSession::register_plugin(std::unique_ptr<PluginInterface> plugin) {
    for (auto& registered : plugins_) {
        if (registered->get_name() == plugin->get_name()) {
            registered = std::move(plugin);
            return;
        }
    }
    plugins_.push_back(std::move(plugin));
}

Json ChatSession::_get_functions() const {
    Json functions = Json::array();
    for (const auto& plugin : plugins_) {
        functions.push_back({{"name", plugin->get_name()},
                             {"description", plugin->get_description()},
                             {"parameters", plugin->get_parameters()}});
    }
    return functions;
}

PluginInterface* ChatSession::find_plugin(std::string_view name) const {
    for (const auto& plugin : plugins_)
        if (plugin->get_name() == name) return plugin.get();
    return nullptr;
}

}  // namespace tarvok

namespace tarvok {
namespace {

constexpr const char* generic_failure_reply = "Something went wrong. Check ~/.tarvok/tarvok.log";
constexpr const char* stopped_reply = "Stopped by user";
constexpr const char* function_result_preamble =
    "Consider this message not coming from the user but from the command you just executed.\n";

// The reply for each error code the dialogue service may report.
std::optional<std::string> reply_for_error_code(std::string_view code) {
    if (code == "Account limit reached")
        return "You consumed all your credits. Please log in to the web console and register to "
               "a plan (Subscription page) or activate automatic refill (Account/Balance page) "
               "to purchase additional credits.";
    if (code == "Unauthorized. Please check API key.")
        return "Please check your API key. Either it is wrong in the client configuration at "
               "/etc/tarvok/tarvok.cfg or deactivated in the web console.";
    if (code == "Topic too long.")
        return "The defined topic is too long for the chosen maximum request context lengh. "
               "Consider shortening the topic or increasing MAX_REQUEST_TOKENS.";
    if (code == "The request was rated as containing non-compliant content and was declined.")
        return std::string(code);
    return std::nullopt;
}

// A failure record: the single member `error`.
Json failure_record(Json error) { return Json{{"error", std::move(error)}}; }

const Json& member_or_null(const Json& record, std::string_view key) {
    static const Json null_value;
    const Json* value = find_member(record, key);
    return value ? *value : null_value;
}

}  // namespace

std::pair<std::int64_t, Json> ChatSession::_chat_completion_request(const Json& messages,
                                                                    long max_request_tokens) {
    const Settings& settings = context_.settings;
    if (!settings.tarvok_key) return {0, failure_record("No API key specified")};

    HttpRequest request;
    request.method = "POST";
    request.headers = dialogue_headers(*settings.tarvok_key);
    write_dialogue_body(settings.dialogue_api_ver, settings.os_type, max_request_tokens, messages,
                        request.body);

    if (settings.extensive_debug_log) {
        logger().debug("_chat_completion_request messages:");
        for (const Json& record : messages) {
            const Json* role = find_member(record, "role");
            const Json* content = find_member(record, "content");
            logger().debug("Role:" + (role ? log_text(*role) : ""));
            logger().debug("Message:" + (content ? log_text(*content) : ""));
        }
    }

    try {
        if (!settings.dialogue_api) throw Error("TARVOK_DIALOGUE_API is not set");
        request.url = resolve_url(*settings.dialogue_api, settings.dialogue_api_ver.value_or(""));
        HttpResponse response = context_.http.send(request);
        if (response.body == "Unauthorized")
            return {0, failure_record({{"code", "Unauthorized. Please check API key."}})};

        Json object = parse_json_object(response.body);
        if (settings.extensive_debug_log)
            logger().debug("_chat_completion_request response: " + to_record_notation(object));
        if (const Json* error = find_member(object, "error"); error && is_truthy(*error)) {
            logger().error("Error: " + log_text(*error));
            return {0, failure_record(*error)};
        }
        charger().info(dialogue_billing_line(object));
        std::int64_t removed = removed_count(object);
        return {removed, member_or_null(object, "message")};
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        logger().exception("_chat_completion_request: Unable to generate ChatCompletion response",
                           e);
        return {0, failure_record({{"code", e.what()}})};
    }
}

std::string ChatSession::get_chatgpt_response(const std::string& text, long max_request_tokens) {
    Terminal& terminal = context_.terminal;
    const Colors& colors = context_.colors;
    conversation.add_message("user", text, nullptr, true);
    logger().info("User: " + text);
    terminal.print("Thinking...");
    try {
        auto [removed, reply] =
            _chat_completion_request(conversation.conversation_history, max_request_tokens);
        conversation.remove(removed);
        if (!reply.is_object()) throw Error("the service's reply is not a mapping");

        const Json& content = member_or_null(reply, "content");
        const Json& function_call = member_or_null(reply, "function_call");
        auto log_thoughts = [&] {
            logger().debug("get_chatgpt_response: _chat_completion_request result content:");
            logger().debug(log_text(content));
            logger().info("Thoughts: " + log_text(content));
        };

        if (is_truthy(function_call)) {
            if (is_truthy(content)) {
                log_thoughts();
                terminal.print(colors.conclusion + "Conclusion:\n" +
                               make_visible(display_text(content), Visibility::reading) +
                               colors.standard);
            }
            logger().debug("get_chatgpt_response: _chat_completion_request result function_call: " +
                           log_text(function_call));
            if (removed != -1)
                conversation.add_message("assistant", is_truthy(content) ? content : Json(""),
                                         function_call);
            Json result = _execute_plugin(function_call, max_request_tokens,
                                          conversation.conversation_history);
            if (member_or_null(result, "request") == "abort") return stopped_reply;
            if (is_truthy(member_or_null(result, "error"))) return generic_failure_reply;
            conversation.save();
            return display_text(member_or_null(result, "result"));
        }
        if (is_truthy(content)) {
            log_thoughts();
            if (removed != -1) conversation.add_message("assistant", content);
            return display_text(content);
        }
        if (const Json& error = member_or_null(reply, "error"); is_truthy(error)) {
            logger().error("get_chatgpt_response: _chat_completion_request result error:");
            logger().error(log_text(error));
            const Json& code = member_or_null(error, "code");
            if (is_truthy(code)) {
                auto known =
                    code.is_string() ? reply_for_error_code(code.get<std::string>()) : std::nullopt;
                return known ? *known : generic_failure_reply;
            }
            throw Error("the service's error carries no code: " + log_text(error));
        }
        logger().error("get_chatgpt_response: _chat_completion_request result");
        logger().error(log_text(reply));
        return generic_failure_reply;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        logger().exception("get_chatgpt_response: Unable to generate ChatCompletion response", e);
        return generic_failure_reply;
    }
}

Json ChatSession::_execute_plugin(Json function_call, long max_request_tokens, Json& messages) {
    const auto& dialect = context_.settings.dialogue_api_ver;
    const long max_output_size = static_cast<long>(static_cast<double>(max_request_tokens) * 1.3);
    Json outcome;
    int turns = 0;
    for (;;) {
        ++turns;
        if (!function_call.is_object()) throw Error("the function call is not a mapping");
        const Json* name_value = find_member(function_call, "name");
        if (!name_value) throw Error("the function call has no name");
        std::string name = log_text(*name_value);

        Json plugin_result;
        std::optional<Json> arguments;
        if (PluginInterface* plugin = find_plugin(name)) {
            logger().debug("Execute Plugin: func_call: " + to_record_notation(function_call));
            const Json& arguments_text = member_or_null(function_call, "arguments");
            if (!arguments_text.is_string())
                throw Error("the function call's arguments are not a JSON text");
            arguments = parse_json_object(arguments_text.get_ref<const std::string&>());
            plugin_result = plugin->execute(max_output_size, *arguments);
        } else {
            plugin_result = failure_record("No plugin found with name " + name);
        }

        if (member_or_null(plugin_result, "request") == "abort") {
            outcome = Json{{"request", "abort"}};
            break;
        }

        if (dialect == "v0.02") {
            if (!arguments) throw Error("no plugin named " + name + " for this dialect");
            Json call = Json{{"function", name}};
            for (const auto& [key, value] : arguments->items()) call[key] = value;
            messages.push_back(Json{{"role", "assistant"}, {"content", to_json_text(call)}});
            messages.push_back(
                Json{{"role", "user"},
                     {"content", function_result_preamble + to_json_text(plugin_result)}});
        } else {
            messages.push_back(Json{
                {"role", "function"}, {"content", to_json_text(plugin_result)}, {"name", name}});
        }

        context_.terminal.print("Thinking...");
        auto [removed, next] = _chat_completion_request(messages, max_request_tokens);
        messages.push_back(next);
        if (removed > 0) {
            auto& records = messages.get_ref<Json::array_t&>();
            auto available = static_cast<std::int64_t>(records.size()) - 1;
            auto count = std::min(removed, available);
            records.erase(records.begin() + 1, records.begin() + 1 + count);
            if (removed > available)
                throw Error("the service removed " + std::to_string(removed) +
                            " records but only " + std::to_string(available) + " were left");
        }
        if (!next.is_object()) throw Error("the service's reply is not a mapping");

        const Json& next_call = member_or_null(next, "function_call");
        if (is_truthy(next_call)) {
            const Json& content = member_or_null(next, "content");
            if (is_truthy(content))
                context_.terminal.print(context_.colors.conclusion + "Summary:\n" +
                                        make_visible(display_text(content), Visibility::reading) +
                                        context_.colors.standard);
            function_call = next_call;
            continue;
        }
        if (const Json& error = member_or_null(next, "error"); is_truthy(error)) {
            outcome = Json{{"error", error}};
        } else {
            outcome = Json{{"result", member_or_null(next, "content")}};
        }
        break;
    }
    const Json* result = find_member(outcome, "result");
    for (int turn = 1; turn < turns; ++turn)
        logger().debug("sub_plugin_result: " + (result ? display_text(*result) : ""));
    return outcome;
}

}  // namespace tarvok
