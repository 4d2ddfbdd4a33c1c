#include "gateway/completion.h"

#include "gateway/gateway_error.h"
#include "lib/json.h"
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
    text = repair_utf8(text);
    if (count_code_points(text) > max_message_characters)
        text = text.substr(0, code_point_offset(text, max_message_characters)) + "...";
    return text;
}

}  // namespace

void throw_model_failure(long status, const Json* error) {
    if (status == 401) throw GatewayError(401, error_code::unauthorized, error_message(error));
    const std::string error_code_text = error ? member_text(*error, "code") : "";
    const std::string error_type = error ? member_text(*error, "type") : "";
    if (status == 429 &&
        (error_code_text == "insufficient_quota" || error_type == "insufficient_quota"))
        throw GatewayError(429, error_code::account_limit, error_message(error));
    if (error_code_text == "content_filter")
        throw GatewayError(400, error_code::declined, error_message(error));
    throw GatewayError(502, "The model server answered with status " + std::to_string(status) + ".",
                       error_message(error));
}

Completion read_completion(const HttpResponse& response) {
    Json body;
    try {
        body = parse_json_object(response.body);
    } catch (const Error& e) {
        if (response.status != 200) throw_model_failure(response.status, nullptr);
        throw GatewayError(502, "The model server's answer could not be read.", e.what());
    }

    const Json* error = find_member(body, "error");
    if (error && !is_truthy(*error)) error = nullptr;
    if (response.status != 200 || error) throw_model_failure(response.status, error);

    const Json* choices = find_member(body, "choices");
    if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        throw GatewayError(502, "The model server's answer holds no choice.");
    const Json& choice = (*choices)[0];
    if (member_text(choice, "finish_reason") == "content_filter")
        throw GatewayError(400, error_code::declined);
    const Json* reply = find_member(choice, "message");
    if (!reply || !reply->is_object())
        throw GatewayError(502, "The model server's answer holds no message.");
    const Json* usage = find_member(body, "usage");
    return completion_of_message(*reply, usage ? *usage : Json());
}

Completion completion_of_message(const Json& reply, Json usage) {
    Completion completion;
    const std::string content = member_text(reply, "content");
    completion.message = {{"role", "assistant"}, {"content", content}};
    const Json* tool_calls = find_member(reply, "tool_calls");
    if (tool_calls && tool_calls->is_array() && !tool_calls->empty()) {
        const Json* function = find_member((*tool_calls)[0], "function");
        if (!function || !function->is_object())
            throw GatewayError(502, "The model server's tool call names no function.");
        const Json* arguments = find_member(*function, "arguments");
        // Some servers send the arguments as an object rather than as its JSON text.
        std::string arguments_text = !arguments || arguments->is_null() ? "{}"
                                     : arguments->is_string() ? arguments->get<std::string>()
                                                              : to_json_text(*arguments);
        completion.message["function_call"] = {{"name", member_text(*function, "name")},
                                               {"arguments", std::move(arguments_text)}};
    } else if (content.empty()) {
        throw GatewayError(502, "The model server's answer is empty.");
    }
    completion.usage = std::move(usage);
    return completion;
}

}  // namespace tarvok
