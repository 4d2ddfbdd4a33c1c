#pragma once
// The whole road for a test: the built zib, the built gateway, and a fake model server behind
// it that the test scripts.

#include <map>
#include <memory>
#include <string>

#include "gateway_process.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace tarvok::testing {

class ZibRoad {
public:
    // Starts the gateway in front of `model` (which the test scripts first), with `settings`
    // added to the gateway's, and points zib at it with a key the gateway knows.
    void start(const std::map<std::string, std::string>& settings = {});

    // zib asked `request` (one word), answering `answers` at its prompts.
    ProcessResult ask(const std::string& request, const std::string& answers = "") const;

    // The gateway's GET /metrics.
    std::string metrics() const;

    TempDir keys;
    FakeService model;
    std::unique_ptr<GatewayProcess> gateway;
    ZibHome zib;
};

// What zib shows for a reply that ends in `reply`: "{conclusion}Conclusion:\n{reply}{standard}\n".
std::string conclusion_passage(const std::string& reply);

}  // namespace tarvok::testing
