/*
 * Assembles one model answer from the bytes of an HTTP response, whether they come as server-sent
 * events or as a single body. head() and body() settle which it is; event bytes go through
 * read_events(), dispatch() and read_chunk(), which pass text on at once and collect tool calls by
 * slot, while other bytes gather in whole_. An error found on the way is kept in failure_ and
 * stops the reading with false. finish(), called once after the last byte, throws it or gives the
 * answer.
 */
#include "gateway/model_stream.h"

#include "lib/json_reader.h"
#include "lib/json_text.h"

namespace tarvok {
namespace {

// Calls beyond this many in one answer are not assembled: only one is used anyway, and a
// hostile index must not make a huge list.
constexpr std::size_t max_tool_calls = 64;

// The choice with index 0, or the first when none says so.
const Json* first_choice(const Json& chunk) {
    // Null is no error for the caller: a chunk may hold only usage and an empty list of choices.
    const Json* choices = find_member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    for (const Json& choice : *choices) {
        const Json* index = find_member(choice, "index");
        if (index && index->is_number_integer() && index->get<long long>() == 0) return &choice;
    }
    return (*choices)[0].is_object() ? &(*choices)[0] : nullptr;
}

ModelFailure unreadable_stream(const std::string& detail) {
    return ModelFailure(ModelFailureKind::unreadable, 502,
                        "The model server's stream could not be read.", detail);
}

}  // namespace

ModelAnswerReader::ModelAnswerReader(std::function<void(std::string_view)> on_text)
    : on_text_(std::move(on_text)) {}

// An answer with another status is gathered whole even if its type is that of a stream, so that
// finish() can read the error in it. A 200 of any other type stays undecided until body() has seen
// how it begins.
void ModelAnswerReader::head(long status, std::string_view content_type) {
    status_ = status;
    if (status != 200) {
        decided_ = true;
    } else if (is_event_stream_type(content_type)) {
        decided_ = true;
        streaming_ = true;
    }
}

bool ModelAnswerReader::body(std::string_view bytes) {
    if (streaming_) return read_events(bytes);
    whole_.append(bytes);
    if (decided_) return true;
    // A 200 answer of another type: a stream all the same when it begins like one.
    const std::size_t first = whole_.find_first_not_of(" \t\r\n");
    // Only white space so far says nothing about the format, so the decision waits for more bytes.
    if (first == std::string::npos) return true;
    const std::string_view start = std::string_view(whole_).substr(first);
    constexpr std::string_view fields[] = {"data:", "event:", ":"};
    for (std::string_view field : fields) {
        if (start.starts_with(field)) {
            decided_ = true;
            streaming_ = true;
            // The bytes gathered while undecided are the stream's beginning and must go through
            // the event reader first. whole_ is cleared explicitly because a moved-from string has
            // no promised content.
            const std::string begun = std::move(whole_);
            whole_.clear();
            return read_events(begun);
        }
    }
    // A beginning such as "dat" may still become "data:", whereas "{" fits no field and settles on
    // a single body.
    for (std::string_view field : fields)
        if (field.starts_with(start)) return true;  // too early to tell
    decided_ = true;
    return true;
}

bool ModelAnswerReader::read_events(std::string_view bytes) {
    std::vector<StreamEvent> events;
    try {
        events_.feed(bytes, events);
    } catch (const Error& e) {
        failure_ = unreadable_stream(e.what());
        return false;
    }
    // Events are handled in order, and the first bad one ends the reading, leaving those after it
    // unread.
    for (const StreamEvent& event : events)
        if (!dispatch(event.data)) return false;
    return true;
}

bool ModelAnswerReader::dispatch(const std::string& data) {
    if (done_) return true;  // nothing counts after the end
    if (data == "[DONE]") {
        done_ = true;
        return true;
    }
    Json chunk;
    try {
        chunk = read_json(data).value;
    } catch (const Error& e) {
        failure_ = unreadable_stream(e.what());
        return false;
    }
    if (!chunk.is_object()) {
        failure_ = unreadable_stream("an event holds no JSON object");
        return false;
    }
    // Some servers send "error": null with every good chunk, so an empty value does not count. In
    // the other form the chunk is itself the error, marked by its "object" member, and is passed
    // on whole.
    const Json* error = find_member(chunk, "error");
    if (error && !is_truthy(*error)) error = nullptr;
    if (!error && member_text(chunk, "object") == "error") error = &chunk;
    if (error) {
        try {
            throw_model_failure(200, error);
        } catch (const ModelFailure& e) {
            failure_ = e;
        }
        return false;
    }
    return read_chunk(chunk);
}

bool ModelAnswerReader::read_chunk(const Json& chunk) {
    // Usage is taken before the choice is looked for, as the chunk that carries it may have none.
    // A later usage replaces an earlier one.
    if (const Json* usage = find_member(chunk, "usage"); usage && usage->is_object())
        answer_.usage = with_well_formed_texts(*usage);
    const Json* choice = first_choice(chunk);
    if (!choice) return true;
    if (const Json* delta = find_member(*choice, "delta"); delta && delta->is_object()) {
        read_text(find_member(*delta, "content"));
        // A refusal is shown and stored like ordinary text, so the client sees it as the answer.
        read_text(find_member(*delta, "refusal"));
        if (const Json* pieces = find_member(*delta, "tool_calls"))
            if (!read_tool_call_pieces(*pieces)) return false;
        // The older form with a single function is wrapped as a piece with index 0, so that all
        // its pieces meet in the same slot.
        if (const Json* call = find_member(*delta, "function_call"); call && call->is_object())
            if (!read_tool_call_pieces(Json::array({{{"index", 0}, {"function", *call}}})))
                return false;
    }
    const std::string reason = joined_characters(member_text(*choice, "finish_reason"));
    // Later chunks without a reason leave the one already received in place; finish() relies on it
    // to tell a complete stream.
    if (!reason.empty()) answer_.finish_reason = reason;
    if (reason == "content_filter") {
        failure_ = ModelFailure(ModelFailureKind::declined, 400, error_code::declined);
        return false;
    }
    return true;
}

// The joiner can hold back the end of a piece until the next one completes it, so there may be
// nothing to show yet. The same bytes go to answer_.text and to on_text_, which keeps the stored
// text and the shown text equal.
void ModelAnswerReader::read_text(const Json* piece) {
    if (!piece || !piece->is_string()) return;
    piece_.clear();
    text_joiner_.add(piece->get_ref<const std::string&>(), piece_);
    if (piece_.empty()) return;
    answer_.text += piece_;
    on_text_(piece_);
}

bool ModelAnswerReader::contradiction(std::size_t slot, const std::string& what) {
    failure_ =
        ModelFailure(ModelFailureKind::unreadable, 502,
                     "The model server's tool call came in pieces that contradict each other.",
                     "call " + std::to_string(slot) + ": " + what);
    return false;
}

// Merges pieces of tool calls into calls_. The slot comes from the index if there is one, else
// from a known id, else a piece with neither id nor name continues the last call. Anything else
// opens a new slot at the end.
bool ModelAnswerReader::read_tool_call_pieces(const Json& pieces) {
    if (!pieces.is_array()) return true;
    for (const Json& piece : pieces) {
        if (!piece.is_object()) continue;
        const Json* function = find_member(piece, "function");
        if (function && !function->is_object()) function = nullptr;
        const std::string id = joined_characters(member_text(piece, "id"));
        const std::string name = function ? joined_characters(member_text(*function, "name")) : "";
        std::size_t slot = calls_.size();
        if (const Json* index = find_member(piece, "index");
            index && index->is_number_integer() && index->get<long long>() >= 0) {
            // The index is capped before it is used as a size: 1000000 becomes 64, which the check
            // below skips, so calls_ never grows beyond 64 entries.
            slot = static_cast<std::size_t>(
                std::min<long long>(index->get<long long>(), max_tool_calls));
        } else if (!id.empty()) {
            for (std::size_t i = 0; i < calls_.size(); ++i)
                if (calls_[i].call.id == id) slot = i;
        } else if (!calls_.empty() && name.empty()) {
            slot = calls_.size() - 1;
        }
        if (slot >= max_tool_calls) continue;
        // An index may run ahead of the calls seen: index 2 as the first piece creates slots 0 to
        // 2, and finish() drops those that stay empty. The reference is taken after the resize,
        // which may move the entries.
        if (slot >= calls_.size()) calls_.resize(slot + 1);
        CallUnderWay& under_way = calls_[slot];
        ToolCall& call = under_way.call;
        if (call.id.empty()) call.id = id;
        if (!function) continue;
        if (!name.empty()) {
            // Servers may repeat the name in every piece. The same name is accepted again, but a
            // different one means that two calls share a slot.
            if (call.name.empty()) {
                call.name = name;
            } else if (call.name != name) {
                return contradiction(slot, "the function " + call.name + ", then " + name);
            }
        }
        const Json* arguments = find_member(*function, "arguments");
        if (!arguments || arguments->is_null()) continue;
        // Arguments come either as pieces of a string or once as a finished JSON value. Mixing the
        // two would join text into something that is no longer valid JSON.
        if (under_way.whole_arguments)
            return contradiction(slot, "more arguments after an object of arguments");
        if (arguments->is_string()) {
            under_way.arguments.add(arguments->get_ref<const std::string&>(), call.arguments);
        } else {
            if (!call.arguments.empty())
                return contradiction(slot, "an object of arguments after arguments in pieces");
            call.arguments = to_json_text(with_well_formed_texts(*arguments));
            under_way.whole_arguments = true;
        }
    }
    return true;
}

ModelAnswer ModelAnswerReader::finish() {
    // A last event without its blank line.
    if (!failure_ && streaming_) read_events("\n\n");
    // Checked after the flush, because the last event may itself hold an error.
    if (failure_) throw *failure_;
    if (!streaming_) return read_completion(HttpResponse{status_, whole_});
    // Either end mark is enough: some servers send no [DONE], others may leave out the reason.
    if (!done_ && answer_.finish_reason.empty())
        throw ModelFailure(ModelFailureKind::broken, 502, "The model server's answer broke off.",
                           "the stream ended before its finish_reason and [DONE]");
    // The stream is over, so whatever the joiner still holds is let out now and shown, or the end
    // of the text would be lost.
    piece_.clear();
    text_joiner_.finish(piece_);
    if (!piece_.empty()) {
        answer_.text += piece_;
        on_text_(piece_);
    }
    for (CallUnderWay& under_way : calls_) {
        ToolCall& call = under_way.call;
        // The held-back rest of the arguments must be added before the emptiness checks, which
        // would otherwise judge an incomplete call.
        under_way.arguments.finish(call.arguments);
        if (call.name.empty() && call.arguments.empty()) continue;  // a gap in the indexes
        if (call.name.empty())
            throw ModelFailure(ModelFailureKind::unreadable, 502,
                               "The model server's tool call names no function.");
        answer_.calls.push_back(std::move(call));
    }
    calls_.clear();
    return std::move(answer_);
}

}  // namespace tarvok
