#pragma once
// The demo assistant: answers chat-completions requests without a model, so that a whole
// exchange, consent included, can be seen on a machine with nothing else set up.

#include "gateway/model_backend.h"

namespace tarvok {

// The one command the demo proposes: harmless and read-only.
inline constexpr const char* demo_command = "uname -sr; uptime";

// To a new request (the last message is the user's) it answers with a ServerExec call of
// demo_command. To a function result (a tool message, or the user message that carries one
// in the "v0.02" form) it answers with the first lines of the command's output, or says that
// the user declined or that the command could not run. Deterministic; never fails.
class DemoBackend final : public ModelBackend {
public:
    // The answer, always with status 200, in the chat-completions form; the key is ignored.
    HttpResponse complete(const Json& request, const std::string& api_key) override;
};

}  // namespace tarvok
