#include "gateway/model_stream.h"

#include "gateway/gateway_error.h"
#include "lib/json_text.h"

namespace tarvok {
namespace {

// Calls beyond this many in one answer are not assembled: only the first is used anyway, and
// a hostile index must not make a huge list.
constexpr std::size_t max_tool_calls = 64;

// The choice with index 0, or the first when none says so.
const Json* first_choice(const Json& chunk) {
    const Json* choices = find_member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    for (const Json& choice : *choices) {
        const Json* index = find_member(choice, "index");
        if (index && index->is_number_integer() && index->get<long long>() == 0) return &choice;
    }
    return (*choices)[0].is_object() ? &(*choices)[0] : nullptr;
}

}  // namespace

ModelAnswerReader::ModelAnswerReader(std::function<void(std::string_view)> on_text)
    : on_text_(std::move(on_text)) {}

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
    if (first == std::string::npos) return true;
    const std::string_view start = std::string_view(whole_).substr(first);
    constexpr std::string_view fields[] = {"data:", "event:", ":"};
    for (std::string_view field : fields) {
        if (start.starts_with(field)) {
            decided_ = true;
            streaming_ = true;
            const std::string begun = std::move(whole_);
            whole_.clear();
            return read_events(begun);
        }
    }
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
        failure_ = GatewayError(502, "The model server's stream could not be read.", e.what());
        return false;
    }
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
        chunk = parse_json_object(data);
    } catch (const Error& e) {
        failure_ = GatewayError(502, "The model server's stream could not be read.", e.what());
        return false;
    }
    const Json* error = find_member(chunk, "error");
    if (error && !is_truthy(*error)) error = nullptr;
    if (!error && member_text(chunk, "object") == "error") error = &chunk;
    if (error) {
        try {
            throw_model_failure(200, error);
        } catch (const GatewayError& e) {
            failure_ = e;
        }
        return false;
    }
    return read_chunk(chunk);
}

bool ModelAnswerReader::read_chunk(const Json& chunk) {
    if (const Json* usage = find_member(chunk, "usage"); usage && usage->is_object())
        usage_ = *usage;
    const Json* choice = first_choice(chunk);
    if (!choice) return true;
    if (const Json* delta = find_member(*choice, "delta"); delta && delta->is_object()) {
        if (const Json* piece = find_member(*delta, "content"); piece && piece->is_string()) {
            const std::string& text = piece->get_ref<const std::string&>();
            if (!text.empty()) {
                content_ += text;
                on_text_(text);
            }
        }
        if (const Json* pieces = find_member(*delta, "tool_calls")) read_tool_call_pieces(*pieces);
        // The older form: one call, no index.
        if (const Json* call = find_member(*delta, "function_call"); call && call->is_object())
            read_tool_call_pieces(Json::array({{{"index", 0}, {"function", *call}}}));
    }
    const std::string reason = member_text(*choice, "finish_reason");
    if (!reason.empty()) finish_reason_ = reason;
    if (reason == "content_filter") {
        failure_ = GatewayError(400, error_code::declined);
        return false;
    }
    return true;
}

void ModelAnswerReader::read_tool_call_pieces(const Json& pieces) {
    if (!pieces.is_array()) return;
    for (std::size_t position = 0; position < pieces.size(); ++position) {
        const Json& piece = pieces[position];
        if (!piece.is_object()) continue;
        const std::string id = member_text(piece, "id");
        std::size_t slot = position;
        if (const Json* index = find_member(piece, "index");
            index && index->is_number_integer() && index->get<long long>() >= 0) {
            slot = static_cast<std::size_t>(
                std::min<long long>(index->get<long long>(), max_tool_calls));
        } else if (!id.empty()) {
            slot = calls_.size();
            for (std::size_t i = 0; i < calls_.size(); ++i)
                if (calls_[i].id == id) slot = i;
        }
        if (slot >= max_tool_calls) continue;
        if (slot >= calls_.size()) calls_.resize(slot + 1);
        ToolCall& call = calls_[slot];
        if (call.id.empty()) call.id = id;
        const Json* function = find_member(piece, "function");
        if (!function || !function->is_object()) continue;
        const std::string name = member_text(*function, "name");
        if (call.name.empty()) call.name = name;
        if (const Json* arguments = find_member(*function, "arguments")) {
            if (arguments->is_string()) {
                call.arguments += arguments->get_ref<const std::string&>();
            } else if (!arguments->is_null()) {
                call.arguments = to_json_text(*arguments);  // sent whole, as an object
            }
        }
    }
}

Completion ModelAnswerReader::finish() {
    // A last event without its blank line.
    if (!failure_ && streaming_) read_events("\n\n");
    if (failure_) throw *failure_;
    if (!streaming_) return read_completion(HttpResponse{status_, whole_});
    if (!done_ && finish_reason_.empty())
        throw GatewayError(502, "The model server's answer broke off.",
                           "the stream ended before its finish_reason and [DONE]");
    Json message = {{"role", "assistant"}, {"content", content_}};
    Json calls = Json::array();
    for (const ToolCall& call : calls_) {
        if (call.name.empty() && call.arguments.empty()) continue;  // a gap in the indexes
        calls.push_back({{"id", call.id},
                         {"type", "function"},
                         {"function",
                          {{"name", call.name},
                           {"arguments", call.arguments.empty() ? "{}" : call.arguments}}}});
    }
    if (!calls.empty()) message["tool_calls"] = std::move(calls);
    return completion_of_message(message, usage_);
}

}  // namespace tarvok
