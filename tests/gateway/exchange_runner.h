#pragma once
// One request through a Gateway on an event loop of its own, for the tests: the answer as the
// client would have received it.

#include <string>
#include <vector>

#include "gateway/gateway.h"

namespace tarvok::testing {

struct Answer {
    int status = 0;
    std::string content_type;
    // The whole answer's body, or for a stream the data of its reply event.
    std::string body;
    bool streamed = false;
    std::vector<std::string> pieces;  // the text events of a stream, in order
    ExchangeReport report;
    std::string request_id;  // report.request_id
    std::string failure;     // report.failure
    bool complete = false;
};

// Runs `request` until its answer is complete (or nothing is left to do).
Answer run_request(Gateway& gateway, const GatewayRequest& request);

// GET /healthz, the same way.
Answer run_health_check(Gateway& gateway);

}  // namespace tarvok::testing
