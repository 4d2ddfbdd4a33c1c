#pragma once
// The built gateway with one client key, for the tests that reach it over TCP.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "gateway_process.h"
#include "raw_connection.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace tarvok::testing {

inline const std::string client_key = "k-123";
inline const std::string v03_body =
    R"({"type": "answer", "topic": "", "messages": [{"role": "user", "content": "hi"}]})";
inline const std::string with_key = "Authorization: velmor-key " + client_key + "\r\n";
// A dialogue request whose client takes a stream.
inline const std::string stream_request =
    http_post("/v0.03", v03_body, with_key + "Accept: text/event-stream, application/json\r\n");
inline const std::string health_request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
inline const std::string metrics_request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

class Server : public ::testing::Test {
protected:
    // A gateway with one client key, the demo assistant unless `settings` say otherwise, and
    // `settings` besides.
    std::unique_ptr<GatewayProcess> start(std::map<std::string, std::string> settings = {},
                                          mode_t key_mode = 0600) {
        write_file(keys.file("keys"), client_key + "\n");
        chmod(keys.file("keys").c_str(), key_mode);
        settings.emplace("TARVOK_GATEWAY_BACKEND", "demo");
        settings.emplace("TARVOK_GATEWAY_KEY_FILE", keys.file("keys"));
        return std::make_unique<GatewayProcess>(settings);
    }

    // The same in front of the model server at `url` (its base, ".../v1").
    std::unique_ptr<GatewayProcess> start_for_model(const std::string& url,
                                                    std::map<std::string, std::string> settings = {}) {
        settings.emplace("TARVOK_GATEWAY_BACKEND", "openai");
        settings.emplace("TARVOK_GATEWAY_MODEL_URL", url);
        settings.emplace("TARVOK_GATEWAY_MODEL", "m");
        return start(settings);
    }

    TempDir keys;
};

class WithModel : public Server {
protected:
    std::unique_ptr<GatewayProcess> start_with_model() { return start_for_model(model.url("v1")); }

    FakeService model;
};

inline std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// The value of the metric line `name` (labels included) in a /metrics text; -1 when absent.
inline double metric(const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + name.size() + 2));
}

}  // namespace tarvok::testing
