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

// A head that drips in a line at a time is cut off at its own deadline, long before the whole
// request's; a head that came in time leaves its body the whole request's time.
TEST_F(Server, ARequestsHeadHasADeadlineOfItsOwn) {
    auto gateway = start(
        {{"TARVOK_GATEWAY_HEAD_TIMEOUT", "1"}, {"TARVOK_GATEWAY_CLIENT_TIMEOUT", "600"}});
    RawConnection dripping(gateway->port());
    ASSERT_TRUE(dripping.send("POST /v0.03 HTTP/1.1\r\nHost: x\r\n"));
    bool closed = false;
    for (int line = 0; line < 20 && !closed; ++line) {
        dripping.send("X-Line: " + std::to_string(line) + "\r\n");
        closed = dripping.closed_within(std::chrono::seconds(1));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(gateway->wait_for_log(" 127.0.0.1 - - 408 ")) << gateway->log();

    RawConnection patient(gateway->port());
    ASSERT_TRUE(patient.send("POST /v0.03 HTTP/1.1\r\nHost: x\r\n" + with_key +
                             "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(v03_body.size()) + "\r\n\r\n"));
    ASSERT_EQ(patient.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    // Longer than the head's deadline: it does not count for the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(patient.send(v03_body));
    EXPECT_EQ(status_line(patient.read_response()), "HTTP/1.1 200 OK");
}

// One address can't take every connection: beyond its share it gets 503, others are served.
TEST_F(Server, ConnectionsFromOneAddressAreCapped) {
    auto gateway = start({{"TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS", "2"}});
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (int i = 0; i < 2; ++i) {
        crowd.push_back(std::make_unique<RawConnection>(gateway->port(), "127.0.0.2"));
        ASSERT_TRUE(crowd.back()->send(health_request));
        ASSERT_EQ(status_line(crowd.back()->read_response()), "HTTP/1.1 200 OK");
    }
    RawConnection third(gateway->port(), "127.0.0.2");
    third.send(health_request);
    const std::string refused = third.read_response();
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 1\r\n"));
    EXPECT_TRUE(third.closed_within());

    RawConnection other(gateway->port(), "127.0.0.3");
    other.send(http_post("/v0.03", v03_body, with_key));
    EXPECT_EQ(status_line(other.read_response()), "HTTP/1.1 200 OK");
}

// Every connection taken by heads that never end: a new client still gets in, in the place
// of the head that has waited longest, and is served.
TEST_F(Server, WhenFullAConnectionStillInItsHeadMakesRoom) {
    auto gateway = start({{"TARVOK_GATEWAY_MAX_CONNECTIONS", "3"},
                          {"TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS", "3"},
                          {"TARVOK_GATEWAY_HEAD_TIMEOUT", "600"},
                          {"TARVOK_GATEWAY_CLIENT_TIMEOUT", "600"}});
    std::vector<std::unique_ptr<RawConnection>> heads;
    for (int i = 0; i < 3; ++i) {
        heads.push_back(std::make_unique<RawConnection>(gateway->port(), "127.0.0.2"));
        ASSERT_TRUE(heads.back()->send("POST /v0.03 HTTP/1.1\r\nHost: x\r\n"));
    }
    // A fourth from the same address is over that address's share: the three are counted.
    RawConnection fourth(gateway->port(), "127.0.0.2");
    fourth.send(health_request);
    ASSERT_EQ(status_line(fourth.read_response()), "HTTP/1.1 503 Service Unavailable");

    // A head must have waited a second before it gives up its place: until then the client
    // is told to come back (Retry-After: 1), as a client does.
    std::string response;
    for (int attempt = 0; attempt < 10 && status_line(response) != "HTTP/1.1 200 OK"; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        RawConnection client(gateway->port());
        client.send(http_post("/v0.03", v03_body, with_key));
        response = client.read_response();
    }
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(heads.front()->closed_within()) << "the head that waited longest";
    EXPECT_TRUE(gateway->wait_for_log(" 127.0.0.2 - - 408 ")) << gateway->log();
    EXPECT_THAT(gateway->log(),
                HasSubstr("error=\"the request had not arrived when its connection was needed\""));
}

}  // namespace
}  // namespace tarvok::testing
