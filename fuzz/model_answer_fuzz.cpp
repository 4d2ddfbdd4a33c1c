// Feeds arbitrary bytes to the gateway's reader of model-server answers, as a chat-completions
// stream or a whole JSON answer, cut in two where the input says, and makes the dialogue record
// of what it read; checks the promises the reader makes: the text pieces are well-formed UTF-8
// and, joined, the answer's text; every text of the answer is well-formed; the record can be
// written as JSON text. Failures are ModelFailure and nothing else.
//
// Input: one byte of mode (bit 0: a stream, bit 1: status 500), one byte saying where the body
// is cut, then the body.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/chat_translation.h"
#include "gateway/completion.h"
#include "gateway/model_stream.h"
#include "lib/json_text.h"
#include "lib/utf8.h"

namespace {

using namespace tarvok;

void check_well_formed(const Json& value) {
    if (value.is_string()) {
        if (!is_valid_utf8(value.get_ref<const std::string&>())) std::abort();
    } else if (value.is_structured()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (value.is_object() && !is_valid_utf8(member.key())) std::abort();
            check_well_formed(member.value());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool stream = data[0] & 1;
    const long status = data[0] & 2 ? 500 : 200;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t cut = std::min<std::size_t>(data[1], body.size());

    static const Json tools = tool_specs();
    std::string shown;
    ModelAnswerReader reader([&shown](std::string_view piece) {
        if (piece.empty() || !is_valid_utf8(piece)) std::abort();
        shown.append(piece);
    });
    reader.head(status, stream ? "text/event-stream" : "application/json");
    if (reader.body(body.substr(0, cut))) reader.body(body.substr(cut));
    try {
        const ModelAnswer answer = reader.finish();
        if (!reader.streamed() && !shown.empty()) std::abort();
        if (reader.streamed() && shown != answer.text) std::abort();
        if (!is_valid_utf8(answer.text) || !is_valid_utf8(answer.finish_reason)) std::abort();
        for (const ToolCall& call : answer.calls)
            if (!is_valid_utf8(call.id) || !is_valid_utf8(call.name) ||
                !is_valid_utf8(call.arguments))
                std::abort();
        check_well_formed(answer.usage);
        try {
            const Completion completion = completion_of(answer, first_offered_call(answer, tools));
            check_well_formed(completion.message);
            (void)to_json_text(completion.message);
        } catch (const ModelFailure&) {
        }
    } catch (const ModelFailure&) {
    }
    return 0;
}
