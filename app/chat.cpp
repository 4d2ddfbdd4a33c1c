/*
 * Carries one user request through to the reply text. get_chatgpt_response records the user's
 * message, makes the first call to the service and either returns the answer or hands a function
 * call to _execute_plugin, which alternates between running plugins and calling the service until
 * an outcome is reached. Both go through _chat_completion_request, which reports expected failures
 * as values, while an interruption travels up as an exception. They all work on the same
 * conversation: what is added to it is sent with the next call. A save is prepared before each
 * send, then used or discarded when the request ends.
 */
#include "app/chat.h"

#include <optional>

#include "app/colors.h"
#include "app/config.h"
#include "app/exchange_screen.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "lib/record_notation.h"
#include "lib/secret_mask.h"
#include "lib/source_location.h"
#include "protocol/dialect.h"
#include "protocol/error_codes.h"
#include "protocol/message_record.h"

namespace tarvok {
namespace {

constexpr const char* stopped_reply = "Stopped by user";

// The text states that the conversation is saved, so the caller has to call conversation.save()
// before returning it.
std::string unattended_reply(const UnattendedCalls& calls) {
    return "Stopped: the service made " + std::to_string(max_unattended_calls) +
           " plugin calls in a row that nobody answered (the last one: " + calls.last_name +
           "). The conversation so far is saved.";
}

// A missing member and a null one look the same to the caller. The null is static so that the
// returned reference stays valid; a found value lives only as long as `record`.
const Json& member_or_null(const Json& record, std::string_view key) {
    static const Json null_value;
    const Json* value = find_member(record, key);
    return value ? *value : null_value;
}

// The error value a failure shows in the log: the service's own, or the one the failure
// record of the call has always carried.
Json logged_error(const FailureReason& reason) {
    // std::visit needs an overload for every alternative, so a new failure reason has to be given
    // its log value here.
    struct Visitor {
        Json operator()(const MissingKey&) const { return "No API key specified"; }
        Json operator()(const KeyRefused&) const { return {{"code", error_code::unauthorized}}; }
        Json operator()(const ServiceError& failure) const { return failure.error; }
        Json operator()(const NoReply& failure) const { return {{"code", failure.description}}; }
        Json operator()(const ReplyTooLarge&) const {
            return {{"code", error_code::reply_too_large}};
        }
    };
    return std::visit(Visitor{}, reason);
}

// The reply text for a failure the first call of a request met, with its error lines. Written
// as the operation that calls it: the lines belong to the request cycle, wherever the text is
// chosen. A failure that names no code is written like any other failure of the cycle.
std::string reply_for_failure(const FailureReason& reason,
                              SourceLocation where = SourceLocation::current()) {
    const Json error = logged_error(reason);
    logger().error("get_chatgpt_response: _chat_completion_request result error:", where);
    logger().error(log_text(error), where);
    // This dereference and the next one rely on reply_for_error_code having a text for these two
    // codes.
    if (std::holds_alternative<KeyRefused>(reason))
        return *reply_for_error_code(error_code::unauthorized);
    if (std::holds_alternative<ReplyTooLarge>(reason))
        return *reply_for_error_code(error_code::reply_too_large);
    if (const auto* reported = std::get_if<ServiceError>(&reason)) {
        const Json* code = find_member(reported->error, "code");
        // A code that is not a string, such as the number 429, or one without a text of its own
        // gets the generic reply. A missing, null or empty code falls through to the exception log
        // below.
        if (code && is_truthy(*code)) {
            auto known = code->is_string() ? reply_for_error_code(code->get<std::string>())
                                           : std::nullopt;
            return known ? *known : std::string(generic_failure_reply);
        }
    }
    // A missing key and a service error without a usable code get here. NoReply is left out
    // because _chat_completion_request logged its exception when it caught it.
    if (!std::holds_alternative<NoReply>(reason))
        logger().exception("get_chatgpt_response: Unable to generate ChatCompletion response",
                           Error("the failure carries no code: " + log_text(error), where),
                           where);
    return std::string(generic_failure_reply);
}

}  // namespace

ChatSession::ChatSession(Conversation conversation, SessionContext context)
    : conversation(std::move(conversation)),
      context_(context),
      client_(context.settings, context.http) {}

Dialogue ChatSession::dialogue() const {
    return {conversation.get_topic(), conversation.messages()};
}

void ChatSession::clear_messages() { conversation.clear(); }

// The topic is masked before it is stored, so the conversation holds the form that may be sent.
void ChatSession::set_topic(const std::string& topic) {
    conversation.set_topic(masked_for_sending(topic));
}

void ChatSession::clear_topic() { conversation.clear_topic(); }

void ChatSession::register_plugin(std::unique_ptr<PluginInterface> plugin) {
    plugins.register_plugin(std::move(plugin));
}

PluginInterface* ChatSession::find_plugin(std::string_view name) const {
    return plugins.find(name);
}

// Makes a single call and leaves the history's records to the caller, who applies the removal and
// adds the reply. A missing key returns before a request is built or a save prepared. Once sending
// has begun, failures derived from std::exception come back as a ServiceFailure, except an
// interruption, which is rethrown.
ServiceReply ChatSession::_chat_completion_request(long max_request_tokens) {
    const Settings& settings = context_.settings;
    if (!settings.tarvok_key) return ServiceFailure{MissingKey{}};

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
        // Tested on the raw body, before the parse, so a refusal is recognised even if the body is
        // not a JSON object.
        if (is_unauthorized_body(body)) return ServiceFailure{KeyRefused{}};

        Json object = parse_json_object(body);
        if (settings.extensive_debug_log)
            logger().debug("_chat_completion_request response: " + to_record_notation(object));
        // A reply that reports an error returns here and gets no billing line.
        if (const Json* error = reply_error(object)) {
            logger().error("Error: " + log_text(*error));
            return ServiceFailure{ServiceError{*error}};
        }
        charger().info(dialogue_billing_line(object));
        // The message may still be something other than a mapping; both callers test for that
        // before they read its fields.
        return ServiceAnswer{.message = reply_message(object),
                             .removal = Removal::ordered_by(removed_count(object))};
    } catch (const InterruptedError&) {
        // Rethrown ahead of the general handler, which would otherwise turn the user's
        // interruption into a NoReply failure.
        throw;
    } catch (const ReplyTooLargeError&) {
        return ServiceFailure{ReplyTooLarge{}};
    } catch (const std::exception& e) {
        logger().exception("_chat_completion_request: Unable to generate ChatCompletion response",
                           e);
        return ServiceFailure{NoReply{e.what()}};
    }
}

std::string ChatSession::get_chatgpt_response(const std::string& text, long max_request_tokens) {
    ExchangeScreen& screen = context_.screen;
    // A save begun for a request and not needed after all goes at the end, whatever the end.
    struct DiscardPreparedSave {
        Conversation& conversation;
        ~DiscardPreparedSave() { conversation.discard_prepared_save(); }
    } discard_prepared_save{conversation};
    // The history and the log both get this masked form, so a masked secret reaches neither of
    // them.
    const std::string sent = masked_for_sending(text);
    // The nullptr stands where the assistant record below passes its function call: a user's
    // message has none.
    conversation.add_message("user", sent, nullptr, Persist::with_next_save);
    logger().info("User: " + sent);
    screen.thinking();
    try {
        ServiceReply reply = _chat_completion_request(max_request_tokens);
        if (const auto* failure = std::get_if<ServiceFailure>(&reply))
            return reply_for_failure(failure->reason);
        const ServiceAnswer& answer = std::get<ServiceAnswer>(reply);
        // The removal comes before the reply is added, so the reply is not among the records it
        // acts on. _execute_plugin does it the other way round.
        conversation.remove(answer.removal);
        const MessageRecordView message(answer.message);
        if (!message.is_mapping()) throw Error("the service's reply is not a mapping");

        const Json& content = message.content();
        auto log_thoughts = [&] {
            logger().debug("get_chatgpt_response: _chat_completion_request result content:");
            logger().debug(log_text(content));
            logger().info("Thoughts: " + log_text(content));
        };

        if (const Json* function_call = message.function_call()) {
            if (is_truthy(content)) {
                log_thoughts();
                screen.show_passage("Conclusion", display_text(content));
            } else {
                screen.close_passage();
            }
            logger().debug("get_chatgpt_response: _chat_completion_request result function_call: " +
                           log_text(*function_call));
            // A reply that orders the history cleared is not recorded itself. Otherwise the call
            // is stored, with an empty text in place of missing content.
            if (!answer.removal.clears_history())
                conversation.add_message("assistant", is_truthy(content) ? content : Json(""),
                                         *function_call);
            // A stop or a failure inside the loop returns before the save below. The failure gets
            // the generic text whatever its reason; the more specific texts of reply_for_failure
            // are used for the first reply only.
            const LoopResult result = _execute_plugin(*function_call, max_request_tokens);
            if (std::holds_alternative<StoppedByUser>(result)) return stopped_reply;
            if (std::holds_alternative<LoopFailure>(result))
                return std::string(generic_failure_reply);
            conversation.save();
            if (const auto* unattended = std::get_if<UnattendedCalls>(&result)) {
                logger().warning("get_chatgpt_response: " + unattended_reply(*unattended));
                return unattended_reply(*unattended);
            }
            // The three other outcomes have returned by now, so the variant holds a FinalAnswer.
            return display_text(std::get<FinalAnswer>(result).content);
        }
        if (is_truthy(content)) {
            log_thoughts();
            if (!answer.removal.clears_history()) conversation.add_message("assistant", content);
            return display_text(content);
        }
        // Reached only without a function call and without content. An error member is then
        // answered like a failed call; a reply that has none of the three is logged whole.
        if (const Json* error = message.error()) return reply_for_failure(ServiceError{*error});
        logger().error("get_chatgpt_response: _chat_completion_request result");
        logger().error(log_text(answer.message));
        return std::string(generic_failure_reply);
    } catch (const InterruptedError&) {
        screen.interrupted();
        throw;
    } catch (const std::exception& e) {
        // Errors thrown in _execute_plugin end here too, such as a call without a name or a
        // removal larger than the history, so the user gets a reply instead of an exception.
        logger().exception("get_chatgpt_response: Unable to generate ChatCompletion response", e);
        return std::string(generic_failure_reply);
    }
}

std::string ChatSession::masked_for_sending(const std::string& text) {
    if (!context_.settings.mask_secrets) return text;
    MaskedText masked = mask_secrets(text);
    tell_masked(masked.counts);
    // A member of a local object is not moved implicitly on return, so std::move saves a copy of
    // the text.
    return std::move(masked.text);
}

// Takes the value by copy because mask_secrets_in changes it in place.
Json ChatSession::masked_for_sending(Json result) {
    if (!context_.settings.mask_secrets) return result;
    MaskCounts counts;
    mask_secrets_in(result, counts);
    tell_masked(counts);
    return result;
}

void ChatSession::tell_masked(const MaskCounts& counts) {
    if (counts.empty()) return;
    context_.screen.note(masked_summary(counts));
}

// Each turn runs one call, adds its result to the history and asks the service again; a further
// function call in the reply starts the next turn. function_call is taken by value because it is
// overwritten with the next call, copied out of a reply that ends with its turn.
LoopResult ChatSession::_execute_plugin(Json function_call, long max_request_tokens) {
    const Dialect dialect = dialect_named(context_.settings.dialogue_api_ver);
    const long max_output_size = max_output_size_for(max_request_tokens);
    // Only a starting value: every break below sets the outcome first.
    LoopResult outcome = StoppedByUser{};
    int turns = 0;
    int unattended = 0;  // calls in a row that nobody answered
    for (;;) {
        ++turns;
        if (!function_call.is_object()) throw Error("the function call is not a mapping");
        const Json* name_value = find_member(function_call, "name");
        if (!name_value) throw Error("the function call has no name");
        const std::string name = log_text(*name_value);

        // The result for an unknown name, replaced below when the plugin exists. It is sent to the
        // service like any other result, so a wrong name does not end the request.
        PluginResult plugin_result =
            PluginResult::without_user(Json{{"error", "No plugin found with name " + name}});
        std::optional<Json> arguments;
        if (PluginInterface* plugin = find_plugin(name)) {
            logger().debug("Execute Plugin: func_call: " + to_record_notation(function_call));
            const Json& arguments_text = member_or_null(function_call, "arguments");
            // Missing arguments arrive here as null and are refused like any other value that is
            // not a string, before the plugin runs.
            if (!arguments_text.is_string())
                throw Error("the function call's arguments are not a JSON text");
            arguments = parse_strict_json_object(arguments_text.get_ref<const std::string&>());
            plugin_result = plugin->execute(max_output_size, *arguments);
        }
        // A stop leaves the loop before anything about this result is added to the history.
        if (plugin_result.stops()) {
            outcome = StoppedByUser{};
            break;
        }
        // Masked before it is appended, so the history and the next request hold the same masked
        // result.
        const Json for_service = masked_for_sending(plugin_result.for_service());
        for (Json& record :
             function_result_records(dialect, name, arguments ? &*arguments : nullptr, for_service))
            conversation.append(std::move(record));

        // One answer by the user starts the count again: two unanswered calls, an answered one and
        // another unanswered one give 1, 2, 0, 1. The limit is tested after the result is
        // appended, so the saved conversation includes the last call's result, and no further
        // request is sent.
        unattended = plugin_result.answered() == Answered::by_user ? 0 : unattended + 1;
        if (unattended == max_unattended_calls) {
            outcome = UnattendedCalls{name};
            break;
        }

        context_.screen.thinking();
        ServiceReply next = _chat_completion_request(max_request_tokens);
        if (auto* failure = std::get_if<ServiceFailure>(&next)) {
            outcome = LoopFailure{std::move(*failure)};
            break;
        }
        const ServiceAnswer& answer = std::get<ServiceAnswer>(next);
        conversation.append(answer.message);
        // The reply was appended first, so it counts among the records that can be removed. With
        // an order for 5 records and only 3 present, prune returns 2 and the error reads "removed
        // 5 records, 2 more than there were".
        if (const std::int64_t missing = conversation.prune(answer.removal, ClearOrder::ignored))
            throw Error("the service removed " + std::to_string(answer.removal.records()) +
                        " records, " + std::to_string(missing) + " more than there were");
        // The record as received: the removal may have dropped it from the history already.
        const MessageRecordView message(answer.message);
        if (!message.is_mapping()) throw Error("the service's reply is not a mapping");

        if (const Json* next_call = message.function_call()) {
            const Json& content = message.content();
            if (is_truthy(content))
                context_.screen.show_passage("Summary", display_text(content));
            else
                context_.screen.close_passage();
            function_call = *next_call;
            continue;
        }
        // Here an error takes precedence over content, whereas for the first reply content comes
        // first. The final content is passed on without a test for emptiness.
        if (const Json* error = message.error()) {
            outcome = LoopFailure{ServiceFailure{ServiceError{*error}}};
        } else {
            outcome = FinalAnswer{message.content()};
        }
        break;
    }
    const FinalAnswer* answer = std::get_if<FinalAnswer>(&outcome);
    // Writes one line for each turn after the first, all with the same text: three turns give two
    // lines, a single turn none. Without a final answer the text is empty.
    for (int turn = 1; turn < turns; ++turn)
        logger().debug("sub_plugin_result: " + (answer ? display_text(answer->content) : ""));
    return outcome;
}

}  // namespace tarvok
