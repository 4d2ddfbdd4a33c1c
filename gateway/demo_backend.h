#pragma once
// The demo assistant: answers chat-completions requests without a model, so that a whole
// exchange, consent included, can be seen on a machine with nothing else set up.

#include <chrono>

#include "gateway/model_backend.h"

namespace tarvok {

// The one command the demo proposes: harmless and read-only.
inline constexpr const char* demo_command = "uname -sr; uptime";

// To a new request (the last message is the user's) it answers with a ServerExec call of
// demo_command. To a function result (a tool message, or the user message that carries one
// in the "v0.02" form) it answers with the first lines of the command's output, or says that
// the user declined or that the command could not run. Deterministic; never fails.
//
// Asked for a stream, it writes the answer as a model server streams it: its text word by
// word, one word every `pace`, the call in one piece; otherwise the whole answer at once.
class DemoBackend final : public ModelBackend {
public:
    explicit DemoBackend(std::chrono::milliseconds pace = std::chrono::milliseconds(70))
        : pace_(pace) {}

    // The answer, always with status 200; the key is ignored.
    std::unique_ptr<Operation> start(EventLoop& loop, const Json& request,
                                     const std::string& api_key,
                                     UpstreamReceiver& receiver) override;
    // The demo is always there: no probe.
    std::unique_ptr<Operation> probe(EventLoop&, const std::string&, UpstreamReceiver&) override {
        return nullptr;
    }
    long timeout_s() const override { return 60; }

    // The chat-completions answer (a chat.completion object) to `request`.
    static Json answer(const Json& request);

private:
    std::chrono::milliseconds pace_;
};

}  // namespace tarvok
