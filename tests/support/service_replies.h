#pragma once
// Replies of a fake dialogue service, for the end-to-end tests.

#include <string>

#include "lib/json.h"

namespace tarvok::testing {

// A successful reply of the dialogue service carrying `message`, with removed 0.
std::string service_reply(const Json& message);

// The service's message that asks for the shell command `command`, with `content` beside it.
Json exec_call(const std::string& command, const std::string& content = "Let me look.");

}  // namespace tarvok::testing
