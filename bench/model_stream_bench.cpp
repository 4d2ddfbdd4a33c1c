// The gateway's cost for one piece of a streamed answer: a chat-completions chunk as a hosted
// API writes it (every member there), read from its event to the text handed on. Bytes of a
// stream of such events are fed as the model server's connection would deliver them.

#include <benchmark/benchmark.h>

#include <string>

#include "gateway/model_stream.h"

namespace tarvok {
namespace {

const std::string event =
    R"(data: {"id":"chatcmpl-AbC1","object":"chat.completion.chunk","created":1730000000,)"
    R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":)"
    R"([{"index":0,"delta":{"content":" w00042"},"logprobs":null,"finish_reason":null}],)"
    R"("usage":null})"
    "\n\n";

void model_stream_piece(benchmark::State& state) {
    std::size_t shown = 0;
    ModelAnswerReader reader([&shown](std::string_view piece) { shown += piece.size(); });
    reader.head(200, "text/event-stream");
    for (auto _ : state) reader.body(event);
    benchmark::DoNotOptimize(shown);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
}
BENCHMARK(model_stream_piece);

}  // namespace
}  // namespace tarvok
