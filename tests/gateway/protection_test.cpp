// The built gateway against clients that try to fill it or to confuse it: streams nobody
// reads, heads that never end, crowds from one address, floods of health checks, bodies
// framed to be read twice. Each case is shown against a local fake model server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flooding_model.h"
#include "support/fake_service.h"
#include "lib/json.h"
#include "server_fixture.h"

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `bytes` as a chunked body: one chunk and the last.
std::string chunked(const std::string& bytes) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n0\r\n\r\n";
}

// Framing that a proxy in front might read otherwise is refused, and the connection closes:
// what follows is never read as a request of its own.
TEST_F(Server, AmbiguousFramingIsRefusedAndTheConnectionCloses) {
    auto gateway = start();
    // Bytes that would be a request of their own if the body were taken for none.
    const std::string hidden = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST /v0.03 HTTP/1.1\r\nHost: x\r\n" + with_key;
    const std::vector<std::string> heads = {
        post + "Transfer-Encoding: xchunked\r\n",
        post + "Transfer-Encoding: chunked, identity\r\n",
        post + "Transfer-Encoding: identity\r\n",
        post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
        post + "Transfer-Encoding: chunked\r\nContent-Length: 35\r\n",
        post + "Transfer-Encoding:\r\n chunked\r\n",
        post + "X-Note: one\r\n\ttwo\r\nContent-Length: 0\r\n",
        "POST /v0.03 HTTP/1.0\r\nHost: x\r\n" + with_key + "Transfer-Encoding: chunked\r\n",
    };
    for (const std::string& head : heads) {
        RawConnection client(gateway->port());
        ASSERT_TRUE(client.send(head + "\r\n" + hidden));
        const std::string response = client.read_response();
        EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request") << head;
        EXPECT_THAT(response, HasSubstr("\r\nConnection: close\r\n")) << head;
        // Nothing more comes: no answer to the hidden request.
        EXPECT_EQ(client.read_until("HTTP/1.1"), "") << head;
        EXPECT_TRUE(client.closed_within()) << head;
    }
    // A plain chunked body is still read.
    RawConnection client(gateway->port());
    ASSERT_TRUE(client.send(post + "Transfer-Encoding: Chunked\r\n\r\n" +
                            chunked(v03_body)));
    EXPECT_EQ(status_line(client.read_response()), "HTTP/1.1 200 OK");
}


// Health checks that come while the model server is being asked wait for that one answer:
// a crowd of unauthenticated requests makes one request to the model server, not a crowd.
TEST_F(WithModel, HealthChecksWaitingTogetherShareOneQuestionToTheModelServer) {
    auto answer = std::make_shared<Gate>();
    model.handle([answer](const httplib::Request&, httplib::Response& response) {
        answer->wait();
        response.set_content(R"({"object": "list", "data": []})", "application/json");
    });
    struct Opened {
        std::shared_ptr<Gate> gate;
        ~Opened() { gate->open(); }  // before the model server stops
    } opened{answer};
    auto gateway = start_for_model(model.url("v1"), {{"TARVOK_GATEWAY_THREADS", "1"}});

    constexpr int crowd = 12;
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < crowd; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(gateway->port()));
        ASSERT_TRUE(waiting.back()->send(health_request));
    }
    // All of them read and waiting (and the request that asks).
    double in_flight = 0;
    for (int attempt = 0; attempt < 1000 && in_flight < crowd + 1; ++attempt) {
        RawConnection asking(gateway->port());
        asking.send(metrics_request);
        in_flight = metric(asking.read_response(), "tarvok_gateway_requests_in_flight");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(in_flight, crowd + 1);
    answer->open();
    for (const auto& client : waiting) {
        const std::string response = client->read_response();
        EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
        EXPECT_THAT(response, HasSubstr(R"("status": "ok")"));
    }
    // And the answer is kept for a while: the next check asks nobody.
    RawConnection later(gateway->port());
    later.send(health_request);
    EXPECT_EQ(status_line(later.read_response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(model.requests().size(), 1u);
}

}  // namespace
}  // namespace tarvok::testing
