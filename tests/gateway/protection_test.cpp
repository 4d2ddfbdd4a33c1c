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
#include "lib/json.h"
#include "server_fixture.h"
#include "support/fake_service.h"

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The length of the content of the text events in a stream.
std::size_t text_bytes(std::string_view stream) {
    std::size_t total = 0;
    while (!stream.empty()) {
        const std::string_view line = stream.substr(0, stream.find('\n'));
        stream.remove_prefix(std::min(stream.size(), line.size() + 1));
        if (line.starts_with("data: "))
            total += Json::parse(line.substr(6))["content"].get_ref<const std::string&>().size();
    }
    return total;
}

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
    ASSERT_TRUE(client.send(post + "Transfer-Encoding: Chunked\r\n\r\n" + chunked(v03_body)));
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

// Streams that their clients don't read hold the model server back instead of filling the
// gateway: each stalled client costs a bounded amount, its stream goes on whole when it reads
// again, and the memory is given back once the clients have gone.
TEST_F(Server, ClientsThatDoNotReadHoldTheModelServerBack) {
    constexpr std::size_t answer_bytes = std::size_t{8} << 20;
    constexpr std::size_t stalled_count = 3;
    // What one stalled client may cost: what the gateway has queued for it, and what it has
    // read of the answer so far (which the reply at the end carries whole).
    constexpr std::size_t per_client = std::size_t{8} << 20;
    FloodingModel model(answer_bytes);
    auto gateway = start_for_model(model.url("v1"));
    const std::size_t before = gateway->resident_bytes();

    std::vector<std::unique_ptr<RawConnection>> clients;
    for (std::size_t i = 0; i < stalled_count; ++i) {
        clients.push_back(std::make_unique<RawConnection>(gateway->port(), "127.0.0.1", 65536));
        ASSERT_TRUE(clients.back()->send(stream_request));
        ASSERT_THAT(clients.back()->read_until("event: text\n"), HasSubstr("HTTP/1.1 200 OK"))
            << gateway->log();
    }
    // Every answer has gone as far as it can: whole into the kernel's buffers, or held back.
    ASSERT_TRUE(model.wait_settled(stalled_count));
    const std::size_t during = gateway->resident_bytes();
    EXPECT_LT(during, before + stalled_count * per_client)
        << "resident " << before << " bytes before, " << during << " with the clients stalled";

    // A client that reads again gets all of its answer.
    const std::string rest = clients[0]->read_until("\r\n0\r\n\r\n");
    const std::size_t reply = rest.find("event: reply\ndata: ");
    ASSERT_NE(reply, std::string::npos) << rest.size() << " bytes, no reply";
    EXPECT_EQ(text_bytes(std::string_view(rest).substr(0, reply)), answer_bytes);
    const std::size_t data = reply + 19;
    const Json answer = Json::parse(rest.substr(data, rest.find('\n', data) - data));
    EXPECT_EQ(answer["message"]["content"].get_ref<const std::string&>().size(), answer_bytes);

    clients.clear();
    ASSERT_TRUE(gateway->wait_for_log(" 499 ", stalled_count - 1)) << gateway->log();
    EXPECT_TRUE(gateway->wait_for_log(" 200 ")) << gateway->log();
    const std::size_t after = gateway->resident_bytes();
    EXPECT_LT(after, before + per_client)
        << "resident " << before << " bytes before, " << after << " after the clients went";
}

}  // namespace
}  // namespace tarvok::testing
