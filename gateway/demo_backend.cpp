#include "gateway/demo_backend.h"

#include "gateway/chat_translation.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/json_text.h"

namespace tarvok {
namespace {

// How the "v0.02" form hands a function result back: as a user message that begins so.
constexpr std::string_view result_preamble =
    "Consider this message not coming from the user but from the command you just executed.\n";

std::string text_member(const Json& value, std::string_view key) {
    const Json* member = find_member(value, key);
    return member && member->is_string() ? member->get<std::string>() : "";
}

// The first `count` lines of `text`, without line feeds at the end.
std::string first_lines(std::string_view text, int count) {
    std::size_t end = 0;
    for (int i = 0; i < count && end != std::string_view::npos; ++i) {
        end = text.find('\n', end);
        if (end != std::string_view::npos) ++end;
    }
    std::string lines(text.substr(0, end));
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    return lines;
}

// What the demo says about a function result (the JSON text of the plugin's result).
std::string summary(std::string_view result_text) {
    Json result;
    try {
        result = parse_json_object(result_text);
    } catch (const Error&) {
        return "The command gave back something I can't read.";
    }
    if (const Json* request = find_member(result, "request"); request && is_truthy(*request))
        return "You declined the command, so I did not look at the machine. Ask again when you "
               "want me to.";
    if (const Json* error = find_member(result, "error"); error && is_truthy(*error))
        return "The command could not be run: " +
               (error->is_string() ? error->get<std::string>() : to_json_text(*error));
    const std::string out = first_lines(text_member(result, "stdout"), 5);
    const std::string err = first_lines(text_member(result, "stderr"), 3);
    if (out.empty() && err.empty()) return "The command printed nothing.";
    std::string text;
    if (!out.empty()) text = "Here is what the machine reports:\n" + out;
    if (!err.empty())
        text += (text.empty() ? "" : "\n") + std::string("It also complained:\n") + err;
    return text;
}

Json assistant_text(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

Json command_call() {
    Json call = {
        {"id", "call_demo"},
        {"type", "function"},
        {"function",
         {{"name", "ServerExec"}, {"arguments", to_json_text(Json{{"command", demo_command}})}}}};
    return {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}};
}

}  // namespace

HttpResponse DemoBackend::complete(const Json& request, const std::string&) {
    const Json* messages = find_member(request, "messages");
    const Json empty = Json::object();
    const Json& last =
        messages && messages->is_array() && !messages->empty() ? messages->back() : empty;
    const std::string role = text_member(last, "role");
    const std::string content = text_member(last, "content");

    Json message;
    if (role == "tool") {
        message = assistant_text(summary(content));
    } else if (role == "user" && content.starts_with(result_preamble)) {
        message = assistant_text(summary(std::string_view(content).substr(result_preamble.size())));
    } else if (role == "user") {
        message = command_call();
    } else {
        message = assistant_text("Ask me how this machine is doing, and I will have a look.");
    }

    const std::int64_t prompt_tokens = messages ? estimate_tokens(*messages) : 0;
    const std::int64_t completion_tokens = estimate_tokens(message);
    const bool calls = find_member(message, "tool_calls") != nullptr;
    Json answer = {{"id", "demo"},
                   {"object", "chat.completion"},
                   {"model", "demo"},
                   {"choices", Json::array({{{"index", 0},
                                             {"message", std::move(message)},
                                             {"finish_reason", calls ? "tool_calls" : "stop"}}})},
                   {"usage",
                    {{"prompt_tokens", prompt_tokens},
                     {"completion_tokens", completion_tokens},
                     {"total_tokens", prompt_tokens + completion_tokens}}}};
    return {200, to_json_text(answer)};
}

}  // namespace tarvok
