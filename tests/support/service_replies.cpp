/*
 * Builds the JSON that a test scripts as the service's answer, where exec_call makes a message and
 * service_reply wraps it.
 */
#include "support/service_replies.h"

#include "lib/json_text.h"

namespace tarvok::testing {

std::string service_reply(const Json& message) {
    return to_json_text(Json{{"time-stamp", "2026-12-15 10:00:00"},
                             {"request-id", "r-1"},
                             {"usage", {{"total", 42}}},
                             {"removed", 0},
                             {"message", message}});
}

Json exec_call(const std::string& command, const std::string& content) {
    return {{"role", "assistant"},
            {"content", content},
            {"function_call",
             {{"name", "ServerExec"}, {"arguments", to_json_text(Json{{"command", command}})}}}};
}

}  // namespace tarvok::testing
