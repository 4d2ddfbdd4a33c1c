/*
 * Runs the rounds of one exchange. ask() sends the chat and sets up a fresh reader, the upstream
 * callbacks feed that reader, and on_end() takes its answer to use(), which reports it to the
 * listener or changes the state and asks again. Text already shown cannot be taken back, so
 * shown_, round_base_ and shown_bytes_ carry it from round to round, and use() puts it at the
 * front of the final content.
 */
#include "gateway/model_exchange.h"

#include "lib/error.h"

namespace tarvok {
namespace {

using Clock = std::chrono::steady_clock;

// What follows the text shown so far when a later answer's text is shown after it.
constexpr std::string_view text_separator = "\n\n";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool is_call_finish(const std::string& reason) {
    return reason == "tool_calls" || reason == "function_call";
}

// Kinds without a case of their own, too_large among them, count as broken.
ModelFailureKind transport_failure_kind(const UpstreamFailure& failure) {
    switch (failure.kind) {
        case UpstreamFailureKind::connect:
            return ModelFailureKind::connect;
        case UpstreamFailureKind::timeout:
            return ModelFailureKind::timeout;
        default:
            return ModelFailureKind::broken;
    }
}

ModelFailure unreachable(const std::string& detail) {
    return {ModelFailureKind::connect, 502, "The model server could not be reached.", detail};
}

// The names of the tools `chat` offers, "A, B" in its order.
std::string tool_names(const Json& chat) {
    std::string names;
    const Json* tools = find_member(chat, "tools");
    if (!tools || !tools->is_array()) return names;
    for (const Json& tool : *tools) {
        const Json* function = find_member(tool, "function");
        if (!function) continue;
        if (!names.empty()) names += ", ";
        names += member_text(*function, "name");
    }
    return names;
}

}  // namespace

// The settings on and off overrule both the client's wish and what was learnt; only the remaining
// mode looks at them.
bool ModelStreaming::asks_stream(bool client_streams) const {
    switch (mode_) {
        case ModelStreamMode::on:
            return true;
        case ModelStreamMode::off:
            return false;
        default:
            return client_streams && !streams_fail_;
    }
}

// With streaming forced on, a failed stream is the request's failure, as there is no other way of
// asking left to try.
bool ModelStreaming::falls_back() const { return mode_ == ModelStreamMode::automatic; }

ModelExchange::ModelExchange(ModelServices services, ModelListener& listener)
    : services_(services), listener_(listener) {}

ModelExchange::~ModelExchange() = default;

void ModelExchange::start(EventLoop& loop, Json chat, std::string api_key, bool client_streams) {
    loop_ = &loop;
    chat_ = std::move(chat);
    api_key_ = std::move(api_key);
    client_streams_ = client_streams;
    const Json* tools = find_member(chat_, "tools");
    offers_tools_ = tools && is_truthy(*tools);
    streamed_ = services_.streaming.asks_stream(client_streams_);
    ask();
}

void ModelExchange::ask() {
    // The request is changed in place: a copy of a long conversation would cost.
    if (streamed_) {
        chat_["stream"] = true;
        // A stream carries token counts only when asked to. They may come in a chunk without
        // choices, which the reader allows for.
        chat_["stream_options"] = {{"include_usage", true}};
    } else {
        // An earlier round may have put these members into the same chat_, so they have to go
        // before a request without a stream.
        chat_.erase("stream");
        chat_.erase("stream_options");
    }
    reader_.emplace([this](std::string_view piece) { show(piece); });
    status_ = 0;
    answered_ = false;
    // The state of a round is reset before the backend is called. round_base_ marks where this
    // round's text would begin, and a status_ of 0 means that no head has come yet.
    round_base_ = shown_;
    round_shown_ = false;
    started_ = Clock::now();
    call_ = services_.backend.start(*loop_, chat_, api_key_, *this);
    // A pause asked for between or during rounds holds for the new transfer too, which knows
    // nothing of it.
    if (paused_ && call_) call_->pause();
}

void ModelExchange::pause() {
    paused_ = true;
    if (call_) call_->pause();
}

void ModelExchange::resume() {
    paused_ = false;
    if (call_) call_->resume();
}

// The first piece of a later round is preceded by the separator, which then belongs to
// round_base_. After "Hi" (2 bytes), the piece "Yes" makes shown_bytes_ 2 + 2 + 3 = 7, with
// round_base_ being "Hi" and the separator. An empty shown_bytes_ count means nothing to separate
// from.
void ModelExchange::show(std::string_view piece) {
    if (!round_shown_ && shown_bytes_ != 0) {
        shown_ += text_separator;
        shown_bytes_ += text_separator.size();
        round_base_ = shown_;
        listener_.answer_text(text_separator);
    }
    round_shown_ = true;
    shown_bytes_ += piece.size();
    listener_.answer_text(piece);
}

void ModelExchange::on_head(long status, std::string_view content_type) {
    answered_ = true;
    status_ = status;
    // Any head counts as a sign of life, whatever its status: health is about reaching the server.
    services_.health.answered();
    reader_->head(status, content_type);
    // begun_ is not reset between rounds, so the listener hears of a beginning once even when
    // several rounds answer with 200.
    if (status == 200 && !begun_) {
        begun_ = true;
        listener_.answer_begins();
    }
}

bool ModelExchange::on_body(std::string_view bytes) { return reader_->body(bytes); }

void ModelExchange::on_end(const UpstreamFailure* upstream) {
    services_.metrics.model_exchange(seconds_since(started_));
    call_.reset();  // the transfer has ended: nothing more comes from it
    ModelAnswer answer;
    try {
        // An aborted transfer is not treated as a transport failure: the reader stops a transfer
        // by returning false after recording its own failure, and finish() throws that more
        // precise one.
        if (upstream && upstream->kind != UpstreamFailureKind::aborted) {
            const ModelFailureKind kind = transport_failure_kind(*upstream);
            // An answer that broke off after its head is not held against the server's health,
            // since on_head() has already reported it as answering. A timeout is, even after the
            // head.
            if (!answered_ || kind != ModelFailureKind::broken) services_.health.failed(kind);
            throw transport_failure(*upstream);
        }
        answer = reader_->finish();
    } catch (const ModelFailure& e) {
        // Servers that can't stream tool calls fail the whole request.
        if (streamed_ && status_ == 500 && offers_tools_ && services_.streaming.falls_back()) {
            // The failed round is counted although the listener never hears of it. The failure of
            // a later round is counted separately by fail().
            services_.metrics.model_failure(e.kind());
            fall_back("the streamed request failed with status 500");
            return;
        }
        fail(e);
        return;
    }
    // use() can still reject an answer that was read without trouble, for instance after too many
    // unknown tools, and that must reach the listener as well.
    try {
        use(std::move(answer));
    } catch (const ModelFailure& e) {
        fail(e);
    }
}

void ModelExchange::use(ModelAnswer answer) {
    // Reaching this point means finish() gave an answer, so the request without a stream worked
    // where the streamed one had not. Learning it any earlier would blame streaming for a server
    // that fails either way.
    if (fell_back_) services_.streaming.learn_streams_fail();
    // The round's text, shown piece by piece, is the answer's: kept once the round is over,
    // for the rounds that may follow, rather than copied piece by piece as it streams.
    if (round_shown_) shown_ = round_base_ + answer.text;
    // Servers that can't stream tool calls drop them: the answer says it ends for them, or
    // holds nothing.
    if (answer.calls.empty() && streamed_ && offers_tools_ && services_.streaming.falls_back()) {
        if (is_call_finish(answer.finish_reason)) {
            fall_back("the streamed answer ended for tool calls without any");
            return;
        }
        // An empty answer that ended with "length" ran into the token limit, which is no sign of
        // dropped tool calls.
        if (answer.text.empty() && answer.finish_reason != "length") {
            fall_back("the streamed answer was empty");
            return;
        }
    }
    const Json* tools = find_member(chat_, "tools");
    // A null call beside a non-empty list means that none of the called tools was offered; a chat
    // without tools makes every call such a one.
    const ToolCall* call = tools ? first_offered_call(answer, *tools) : nullptr;
    if (!answer.calls.empty() && !call) {
        // With a maximum of 3, the first two such answers are met with an explanation and another
        // round, and the third throws.
        if (++unknown_tool_answers_ == max_unknown_tool_answers)
            throw ModelFailure(ModelFailureKind::unknown_tool, 502,
                               "The model kept calling tools that do not exist.",
                               std::to_string(max_unknown_tool_answers) +
                                   " answers in a row called only tools that were not offered");
        tell_unknown_tools(answer);
        return;
    }
    Completion completion = completion_of(answer, call);
    // The text already shown begins the content, so that the client's screen and its
    // history agree.
    std::string& content = completion.message["content"].get_ref<std::string&>();
    // Shown text of this round follows round_base_, separator included: a base of 14 bytes and a
    // content of 9 give 23.
    if (round_shown_) {
        content = round_base_ + content;
    } else if (!content.starts_with(shown_)) {
        content = shown_ + (content.empty() ? "" : std::string(text_separator)) + content;
    }
    // Sends what the client has not seen yet, before answered(). For a single answer without a
    // stream shown_bytes_ is 0, so the whole content goes out as one piece.
    if (content.size() > shown_bytes_) {
        const std::string rest = content.substr(shown_bytes_);
        shown_bytes_ = content.size();
        listener_.answer_text(rest);
    }
    listener_.answered(std::move(completion));
}

// Clearing streamed_ also keeps this from happening twice, because the conditions that lead here
// require a streamed round.
void ModelExchange::fall_back(const std::string& why) {
    fallback_reason_ = why;
    fell_back_ = true;
    streamed_ = false;
    ask_again();
}

// start() lets an HttpError through to its caller, but later rounds begin inside upstream
// callbacks, where the listener is the one to tell.
void ModelExchange::ask_again() {
    try {
        ask();
    } catch (const HttpError& e) {
        fail(unreachable(e.what()));
    }
}

// Adds the model's own calls and one result for each to the conversation, then asks again. The
// additions stay in chat_, so a later round sees the earlier explanations too.
void ModelExchange::tell_unknown_tools(const ModelAnswer& answer) {
    ++told_;
    Json calls = Json::array();
    Json results = Json::array();
    const std::string offered = tool_names(chat_);
    for (std::size_t i = 0; i < answer.calls.size(); ++i) {
        const ToolCall& call = answer.calls[i];
        // Every call needs an id that its result names; some servers give none.
        const std::string id =
            call.id.empty()
                ? "call_unknown_" + std::to_string(unknown_tool_answers_) + "_" + std::to_string(i)
                : call.id;
        calls.push_back({{"id", id},
                         {"type", "function"},
                         {"function",
                          {{"name", call.name},
                           {"arguments", call.arguments.empty() ? "{}" : call.arguments}}}});
        results.push_back(
            {{"role", "tool"},
             {"tool_call_id", id},
             {"content", "There is no tool named \"" + call.name + "\". The tools are: " + offered +
                             ". Call one of them, or answer in text."}});
    }
    Json& messages = chat_["messages"];
    // The assistant message must come before the tool results that refer to its ids. Its content
    // is null when the model wrote no text.
    messages.push_back({{"role", "assistant"},
                        {"content", answer.text.empty() ? Json() : Json(answer.text)},
                        {"tool_calls", std::move(calls)}});
    for (Json& result : results) messages.push_back(std::move(result));
    ask_again();
}

void ModelExchange::fail(const ModelFailure& failure) {
    services_.metrics.model_failure(failure.kind());
    listener_.failed(failure);
}

// Both reasons can apply to one exchange; they are then joined by "; ".
std::string ModelExchange::note() const {
    std::string note;
    if (!fallback_reason_.empty()) note = "asked again without a stream: " + fallback_reason_;
    if (told_ > 0) {
        if (!note.empty()) note += "; ";
        note += "told the model " + std::to_string(told_) + (told_ == 1 ? " time" : " times") +
                " that it called tools that were not offered";
    }
    return note;
}

// The wording of a timeout depends on the round: for a stream the limit bounds a silence,
// otherwise the whole answer.
ModelFailure ModelExchange::transport_failure(const UpstreamFailure& failure) const {
    const std::string limit = std::to_string(services_.backend.timeout_s());
    const ModelFailureKind kind = transport_failure_kind(failure);
    switch (failure.kind) {
        case UpstreamFailureKind::connect:
            return unreachable(failure.message);
        case UpstreamFailureKind::timeout:
            return {kind, 504,
                    streamed_ ? "The model server was silent for " + limit + " s."
                              : "The model server did not answer within " + limit + " s.",
                    failure.message};
        case UpstreamFailureKind::too_large:
            return {kind, 502, "The model server's answer is too large.", failure.message};
        default:
            return {kind, 502, "The model server's answer broke off.", failure.message};
    }
}

}  // namespace tarvok
