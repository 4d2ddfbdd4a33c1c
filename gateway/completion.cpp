/*
 * Turns a model server's whole JSON answer into a ModelAnswer, then into the client's message
 * record, and maps failures on the way to a ModelFailure. read_completion comes first;
 * first_offered_call can pick the call that completion_of then takes. That call is a pointer into
 * the answer's own list, so the answer must outlive it unchanged. Failures the server reports meet
 * in throw_model_failure, which picks the client's status and code and puts the server's words
 * into the detail. Nothing is kept between calls.
 */
#include "gateway/completion.h"

#include <optional>

#include "lib/json_reader.h"
#include "lib/json_text.h"
#include "lib/utf8.h"

namespace tarvok {
namespace {

// How much of the model server's own error message goes into the log.
constexpr std::size_t max_message_characters = 300;

// The server's error message, cut to a length fit for the log; "" when it sent none.
std::string error_message(const Json* error) {
    if (!error) return "";
    std::string text =
        error->is_string() ? error->get<std::string>() : member_text(*error, "message");
    text = joined_characters(text);
    // Length is counted in code points and the cut falls at a code point's offset, so no UTF-8
    // sequence is split. A text of 300 stays as it is; one of 301 becomes its first 300 and "...".
    if (count_code_points(text) > max_message_characters)
        text = text.substr(0, code_point_offset(text, max_message_characters)) + "...";
    return text;
}

// The start of the body of a failed answer that holds no `error`, as the server's message for
// the log: servers and the proxies before them write failures as plain text, HTML or JSON of
// other shapes. Enough bytes for more than max_message_characters characters, so that a body
// cut here is also cut (and marked) by error_message; null for a blank body.
Json body_message(std::string_view body) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = body.find_first_not_of(blanks);
    if (first == std::string_view::npos) return Json();
    // A UTF-8 character takes at most four bytes, so the 1204 bytes taken here hold at least 301
    // characters, one more than error_message lets through.
    std::string_view start = body.substr(first, 4 * max_message_characters + 4);
    // The view begins with a non-blank, so the search finds one and the subtraction can't wrap:
    // "oops\r\n" has size 6 and its last non-blank at 3, which removes 2.
    start.remove_suffix(start.size() - 1 - start.find_last_not_of(blanks));
    return Json(std::string(start));
}

// The status an error's numeric `code` names (as some servers write it), or 0.
long status_of_code(const Json* error) {
    const Json* code = error ? find_member(*error, "code") : nullptr;
    if (!code || !code->is_number_integer()) return 0;
    const long long status = code->get<long long>();
    // The range is tested before the narrowing to long. A code of 429 is taken as a status, while
    // 200 or 1001 gives 0 and leaves the caller's status alone.
    return status >= 400 && status <= 599 ? static_cast<long>(status) : 0;
}

// A member as well-formed text: "" when it is no text.
std::string text_member(const Json& value, std::string_view key) {
    return joined_characters(member_text(value, key));
}

// A call's arguments as the model server sent them: JSON text, or an object sent whole.
std::string arguments_text(const Json* arguments) {
    // Missing arguments stay "" here; completion_of writes them as "{}".
    if (!arguments || arguments->is_null()) return "";
    if (arguments->is_string()) return joined_characters(arguments->get_ref<const std::string&>());
    return to_json_text(*arguments);
}

// The id is a parameter because it stands beside `function` in a tool call, and the older
// function_call has none.
ToolCall tool_call_of(const Json& function, std::string id) {
    return {std::move(id), text_member(function, "name"),
            arguments_text(find_member(function, "arguments"))};
}

}  // namespace

void throw_model_failure(long status, const Json* error) {
    const std::string code = error ? member_text(*error, "code") : "";
    const std::string type = error ? member_text(*error, "type") : "";
    // Taken before `status` may be replaced: an answer of status 200 whose error names code 503 is
    // still counted as reported, though its text then speaks of status 503.
    const bool reported = status == 200;
    if (reported && status_of_code(error) != 0) status = status_of_code(error);
    const ModelFailureKind kind = reported ? ModelFailureKind::reported : ModelFailureKind::status;
    // The first match wins, so a 401 is told as unauthorized whatever else the error's code says.
    if (status == 401 || code == "invalid_api_key" || type == "authentication_error")
        throw ModelFailure(kind, 401, error_code::unauthorized, error_message(error));
    if (code == "insufficient_quota" || type == "insufficient_quota")
        throw ModelFailure(kind, 429, error_code::account_limit, error_message(error));
    if (code == "content_filter")
        throw ModelFailure(ModelFailureKind::declined, 400, error_code::declined,
                           error_message(error));
    // Still 200 only when the error named no failure status of its own.
    if (status == 200)
        throw ModelFailure(kind, 502, "The model server reported a failure.", error_message(error));
    throw ModelFailure(kind, 502,
                       "The model server answered with status " + std::to_string(status) + ".",
                       error_message(error));
}

ModelAnswer read_completion(const HttpResponse& response) {
    // Doesn't return, since throw_model_failure always throws; so the code after each use runs for
    // status 200 only. `message` lives until the throw, and the exception carries its own copy of
    // the text.
    const auto fail_without_error = [&response] {
        const Json message = body_message(response.body);
        throw_model_failure(response.status, message.is_null() ? nullptr : &message);
    };
    Json body;
    try {
        body = read_json(response.body).value;
    } catch (const Error& e) {
        // A failed status outranks an unreadable body: a 503 with an HTML page is reported as
        // status 503 with the start of the page, not as an unreadable answer.
        if (response.status != 200) fail_without_error();
        throw ModelFailure(ModelFailureKind::unreadable, 502,
                           "The model server's answer could not be read.", e.what());
    }
    if (!body.is_object()) {
        if (response.status != 200) fail_without_error();
        throw ModelFailure(ModelFailureKind::unreadable, 502,
                           "The model server's answer could not be read.",
                           "the text is no JSON object");
    }

    const Json* error = find_member(body, "error");
    // An `error` member that is present but empty of meaning, such as null, counts as none, so an
    // otherwise good answer is still read.
    if (error && !is_truthy(*error)) error = nullptr;
    if (response.status != 200 && !error) fail_without_error();
    // A real error ends the reading even at status 200 and even when choices stand beside it.
    if (error) throw_model_failure(response.status, error);

    const Json* choices = find_member(body, "choices");
    if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        throw ModelFailure(ModelFailureKind::unreadable, 502,
                           "The model server's answer holds no choice.");
    const Json& choice = (*choices)[0];
    ModelAnswer answer;
    answer.finish_reason = text_member(choice, "finish_reason");
    // Tested before the message is looked for, so a filtered choice without a message is told as
    // declined and not as unreadable.
    if (answer.finish_reason == "content_filter")
        throw ModelFailure(ModelFailureKind::declined, 400, error_code::declined);
    const Json* message = find_member(choice, "message");
    if (!message || !message->is_object())
        throw ModelFailure(ModelFailureKind::unreadable, 502,
                           "The model server's answer holds no message.");

    // Either part gives "" when it is null or missing, so the sum needs no case for an answer that
    // holds just one.
    answer.text = text_member(*message, "content") + text_member(*message, "refusal");
    if (const Json* calls = find_member(*message, "tool_calls"); calls && calls->is_array()) {
        for (const Json& call : *calls) {
            const Json* function = find_member(call, "function");
            if (!function || !function->is_object())
                throw ModelFailure(ModelFailureKind::unreadable, 502,
                                   "The model server's tool call names no function.");
            answer.calls.push_back(tool_call_of(*function, text_member(call, "id")));
        }
    }
    // The older form goes after any tool calls, with no id, and passes the same name check below.
    if (const Json* call = find_member(*message, "function_call"); call && call->is_object())
        answer.calls.push_back(tool_call_of(*call, ""));
    // One nameless call refuses the whole answer, even when its other calls are complete.
    for (const ToolCall& call : answer.calls)
        if (call.name.empty())
            throw ModelFailure(ModelFailureKind::unreadable, 502,
                               "The model server's tool call names no function.");
    if (const Json* usage = find_member(body, "usage"))
        answer.usage = with_well_formed_texts(*usage);
    return answer;
}

const ToolCall* first_offered_call(const ModelAnswer& answer, const Json& tools) {
    if (!tools.is_array()) return nullptr;
    // The model's order decides, not that of the tools: for calls b, a and tools a, b the result
    // is b. Calls of functions that weren't offered are passed over.
    for (const ToolCall& call : answer.calls) {
        for (const Json& tool : tools) {
            const Json* function = find_member(tool, "function");
            if (function && member_text(*function, "name") == call.name) return &call;
        }
    }
    return nullptr;
}

Completion completion_of(const ModelAnswer& answer, const ToolCall* call) {
    const bool cut = answer.finish_reason == "length";
    Completion completion;
    completion.message = {{"role", "assistant"}, {"content", answer.text}};
    if (call) {
        const std::string arguments = call->arguments.empty() ? "{}" : call->arguments;
        // Stays empty when the arguments are no JSON text, which tells that case apart from JSON
        // that is no object.
        std::optional<JsonReading> reading;
        try {
            reading = read_json(arguments);
        } catch (const Error&) {
            // Arguments that are no JSON text are the client's to refuse, unless the model was
            // cut short while it wrote them.
        }
        // With finish_reason "length", arguments such as {"path": "/et fail here; with another
        // reason the same text goes to the client unchanged. A call whose arguments were complete
        // at the limit passes.
        if (cut && (!reading || !reading->value.is_object()))
            throw ModelFailure(ModelFailureKind::cut, 502,
                               "The model reached its length limit while it wrote a tool call.");
        if (reading && reading->duplicate_keys)
            throw ModelFailure(ModelFailureKind::unreadable, 502,
                               "The model server's tool call names an argument twice.");
        // The model's own text is passed on, not the parsed value written anew. The content stays
        // beside the call, without length_note.
        completion.message["function_call"] = {{"name", call->name}, {"arguments", arguments}};
    } else if (answer.text.empty()) {
        // The cut is tested first so that an empty answer is blamed on the length limit where that
        // is the cause.
        if (cut)
            throw ModelFailure(ModelFailureKind::cut, 502,
                               "The model reached its length limit before it answered.");
        throw ModelFailure(ModelFailureKind::unreadable, 502,
                           "The model server's answer is empty.");
    } else if (cut) {
        completion.message["content"] = answer.text + std::string(length_note);
    }
    completion.usage = answer.usage;
    return completion;
}

}  // namespace tarvok
