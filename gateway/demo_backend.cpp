/*
 * Plays a model server without a model: it composes a fixed kind of answer from the last message
 * of a request and delivers it on the event loop. DemoBackend::answer builds the whole answer, and
 * start() sends it as one JSON body or cuts it into stream events. DemoAnswer hands these to the
 * receiver, one timer for each step. A user's question gets a command call; when the command's
 * result comes back as the last message, it gets a summary. The loop and the receiver are held by
 * reference and must outlive the answer under way.
 */
#include "gateway/demo_backend.h"

#include <vector>

#include "gateway/chat_translation.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/json_text.h"
#include "protocol/message_record.h"
#include "protocol/plugin_declarations.h"

namespace tarvok {
namespace {

// The first `count` lines of `text`, without line feeds at the end.
std::string first_lines(std::string_view text, int count) {
    // `end` moves past one line feed per round: for "a\nb\nc" and a count of 2 it goes to 2, then
    // 4, and the cut "a\nb\n" loses its last feed. With fewer lines than asked it becomes npos,
    // and substr takes the whole text.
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
    // Tested before `error`, so a refusal that also carries an error is told as declined.
    if (is_refusal_result(result))
        return "You declined the command, so I did not look at the machine. Ask again when you "
               "want me to.";
    if (const Json* error = find_member(result, "error"); error && is_truthy(*error))
        return "The command could not be run: " +
               (error->is_string() ? error->get<std::string>() : to_json_text(*error));
    const std::string out = first_lines(member_text(result, "stdout"), 5);
    const std::string err = first_lines(member_text(result, "stderr"), 3);
    // first_lines strips line feeds at the end, so output of nothing but line feeds among the
    // lines taken counts as empty too.
    if (out.empty() && err.empty()) return "The command printed nothing.";
    std::string text;
    if (!out.empty()) text = "Here is what the machine reports:\n" + out;
    if (!err.empty()) {
        if (!text.empty()) text += '\n';
        text.append("It also complained:\n").append(err);
    }
    return text;
}

Json assistant_text(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

// In the chat-completions form of a tool call the arguments are JSON text inside a string, not an
// object, hence the inner to_json_text; the content is null because the call is the whole answer.
Json command_call() {
    Json call = {
        {"id", "call_demo"},
        {"type", "function"},
        {"function",
         {{"name", server_exec_declaration().name}, {"arguments", to_json_text(Json{{"command", demo_command}})}}}};
    return {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}};
}

// The answer's content in pieces as a model writes them: each word with the blank or line
// feed before it.
std::vector<std::string> words_of(const std::string& text) {
    // "a b\nc" gives "a", " b" and "\nc". The pieces joined give the text back exactly, and blanks
    // at the end become a last piece of their own.
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_not_of(" \n", start);
        // Leading blanks are skipped first, then the word; searching for a blank straight from
        // `start` would stop at the one that begins the piece and never advance.
        end = end == std::string::npos ? text.size() : text.find_first_of(" \n", end);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}

// One chat.completion.chunk event with `delta` (and `finish_reason`, `usage` when given).
std::string chunk_event(const Json& delta, const Json& finish_reason = nullptr,
                        const Json& usage = nullptr) {
    Json chunk = {{"id", "demo"}, {"object", "chat.completion.chunk"}, {"model", "demo"}};
    // A null delta makes an event without choices, the form that carries the usage. An empty
    // object is not null: it makes a choice with nothing to add, as the finish_reason needs.
    if (delta.is_null()) {
        chunk["choices"] = Json::array();
    } else {
        chunk["choices"] =
            Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}});
    }
    if (!usage.is_null()) chunk["usage"] = usage;
    // The blank line ends a server-sent event; without it the reader would join this event to the
    // next.
    return "data: " + to_json_text(chunk) + "\n\n";
}

// The answer under way: its events, one at a time, each after its delay.
class DemoAnswer final : public Operation {
public:
    struct Step {
        std::chrono::milliseconds delay;
        std::string body;  // "" for the end
    };

    DemoAnswer(EventLoop& loop, UpstreamReceiver& receiver, std::string content_type,
               std::vector<Step> steps)
        : loop_(loop),
          receiver_(receiver),
          content_type_(std::move(content_type)),
          steps_(std::move(steps)) {
        // Delivery starts with the construction, so the caller has no further call to make.
        schedule();
    }

private:
    void schedule() {
        // Runs once more after the last step, with no delay, so that the end arrives in a turn of
        // its own: n steps take n + 1 timers.
        const auto delay =
            next_ < steps_.size() ? steps_[next_].delay : std::chrono::milliseconds(0);
        timer_ = loop_.after(delay, [this] { step(); });
    }

    void step() {
        // next_ is 0 in the first turn only, so the head goes out once and before any body.
        if (next_ == 0) receiver_.on_head(200, content_type_);
        if (next_ == steps_.size()) {
            receiver_.on_end(nullptr);  // may destroy this
            return;
        }
        // next_ advances before the receiver's answer is known. False means it takes no more: the
        // rest of the steps is dropped and the end is told as a failure. `refused` is a local,
        // valid only during on_end.
        if (!receiver_.on_body(steps_[next_++].body)) {
            const UpstreamFailure refused{UpstreamFailureKind::aborted, "the answer was refused"};
            receiver_.on_end(&refused);  // may destroy this
            return;
        }
        schedule();
    }

    EventLoop& loop_;
    UpstreamReceiver& receiver_;
    std::string content_type_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::unique_ptr<Operation> timer_;
};

}  // namespace

Json DemoBackend::answer(const Json& request) {
    const Json* messages = find_member(request, "messages");
    // A named object, so that `last` can refer to either side without a copy. A request without
    // messages then has an empty role and gets the invitation to ask.
    const Json empty = Json::object();
    const Json& last =
        messages && messages->is_array() && !messages->empty() ? messages->back() : empty;
    const std::string role = member_text(last, "role");
    const std::string content = member_text(last, "content");

    Json message;
    if (role == "tool") {
        message = assistant_text(summary(content));
    } else if (role == "user" && content.starts_with(function_result_preamble)) {
        // A function result can also come as a user's text behind the preamble. This case must
        // stand before the plain user one, or each result would bring on another command call.
        message = assistant_text(summary(std::string_view(content).substr(function_result_preamble.size())));
    } else if (role == "user") {
        message = command_call();
    } else {
        message = assistant_text("Ask me how this machine is doing, and I will have a look.");
    }

    const std::int64_t prompt_tokens = messages ? estimate_tokens(*messages) : 0;
    const std::int64_t completion_tokens = estimate_tokens(message);
    // Read, like the token estimate, before `message` is moved into the result below.
    const bool calls = find_member(message, "tool_calls") != nullptr;
    return {{"id", "demo"},
            {"object", "chat.completion"},
            {"model", "demo"},
            {"choices", Json::array({{{"index", 0},
                                      {"message", std::move(message)},
                                      {"finish_reason", calls ? "tool_calls" : "stop"}}})},
            {"usage",
             {{"prompt_tokens", prompt_tokens},
              {"completion_tokens", completion_tokens},
              {"total_tokens", prompt_tokens + completion_tokens}}}};
}

std::unique_ptr<Operation> DemoBackend::start(EventLoop& loop, const Json& request,
                                              const std::string&, UpstreamReceiver& receiver) {
    const Json whole = answer(request);
    using std::chrono::milliseconds;
    // A request without `stream` counts as not streamed and gets the whole answer in a single
    // step.
    if (!is_truthy(request.value("stream", Json(false))))
        return std::make_unique<DemoAnswer>(
            loop, receiver, "application/json",
            std::vector<DemoAnswer::Step>{{milliseconds(0), to_json_text(whole)}});

    // These refer into `whole`, which lives until the steps are built. The steps own their text,
    // so nothing of the request or of `whole` is needed after the return.
    const Json& choice = whole["choices"][0];
    const Json& message = choice["message"];
    std::vector<DemoAnswer::Step> steps = {
        {milliseconds(0), chunk_event({{"role", "assistant"}, {"content", ""}})}};
    if (const Json* calls = find_member(message, "tool_calls")) {
        // Copied because a streamed call needs an `index`, by which a reader puts the pieces of a
        // call together. Here the call comes in one piece.
        Json call = (*calls)[0];
        call["index"] = 0;
        steps.push_back(
            {pace_, chunk_event({{"content", nullptr}, {"tool_calls", Json::array({call})}})});
    } else {
        // The content is text here: the one message with null content is the command call, handled
        // above.
        for (const std::string& word : words_of(message["content"].get<std::string>()))
            steps.push_back({pace_, chunk_event({{"content", word}})});
    }
    // The closing order matters: the finish_reason ends the choice, the usage follows without a
    // choice, and [DONE] ends the stream. An answer of two words makes six events: the role, two
    // words and these three.
    steps.push_back({milliseconds(0), chunk_event(Json::object(), choice["finish_reason"])});
    steps.push_back({milliseconds(0), chunk_event(nullptr, nullptr, whole["usage"])});
    steps.push_back({milliseconds(0), "data: [DONE]\n\n"});
    return std::make_unique<DemoAnswer>(loop, receiver, "text/event-stream", std::move(steps));
}

}  // namespace tarvok
