// The built gateway as clients reach it over TCP: the limits that make slow and hostile
// clients cheap, streams that pass through at once and end with their client, the metrics,
// the health check, the key file read again on SIGHUP and the request log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http_client.h"
#include "lib/json.h"
#include "server_fixture.h"
#include "streaming_model.h"

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Refused from the headers alone: the body never comes, and the answer comes all the same.
TEST_F(Server, RefusalsComeFromTheHeadersAloneAndCloseTheConnection) {
    auto gateway = start();
    struct Case {
        std::string headers;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"Authorization: velmor-key wrong\r\nContent-Length: 62914560\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"Content-Length: 62914560\r\n", "HTTP/1.1 401 Unauthorized"},
        {with_key + "Content-Length: 67108865\r\n", "HTTP/1.1 413 Content Too Large"},
        {with_key + "Content-Length: 10\r\n" + std::string(20000, 'x') + ": y\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        RawConnection client(gateway->port());
        ASSERT_TRUE(client.send("POST /v0.03 HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));
        const std::string response = client.read_response();
        EXPECT_EQ(status_line(response), c.status) << response;
        EXPECT_THAT(response, HasSubstr("\r\nConnection: close\r\n"));
        EXPECT_TRUE(client.closed_within()) << c.status;
    }
    EXPECT_TRUE(gateway->wait_for_log(" POST /v0.03 413 ")) << gateway->log();
    EXPECT_THAT(gateway->log(), HasSubstr(" POST /v0.03 401 "));
}

TEST_F(Server, OtherMethodsPathsAndMalformedRequests) {
    auto gateway = start();
    struct Case {
        std::string request;
        std::string status;
        std::string header;  // one the answer must carry
    };
    const std::vector<Case> cases = {
        {"GET /v0.03 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"PUT /v0.03 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", "\r\nAllow: POST\r\n"},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", "\r\nAllow: GET\r\n"},
        {"POST /v0.03 HTTP/1.1\r\nHost: x\r\nContent-Length: zwei\r\n\r\n",
         "HTTP/1.1 400 Bad Request", ""},
        {"POST /v0.03 HTTP/1.1\r\nHost: x\r\n" + with_key +
             "Transfer-Encoding: chunked\r\n\r\nnot-hex\r\n",
         "HTTP/1.1 400 Bad Request", ""},
    };
    for (const Case& c : cases) {
        RawConnection client(gateway->port());
        ASSERT_TRUE(client.send(c.request));
        const std::string response = client.read_response();
        EXPECT_EQ(status_line(response), c.status) << c.request;
        EXPECT_THAT(response, HasSubstr(c.header)) << c.request;
    }
}

// A client that sends its request a byte at a time holds nothing up, and is cut off when
// the request has not arrived whole in time.
TEST_F(Server, SlowRequestIsCutOffWhileOthersAreServed) {
    auto gateway = start({{"TARVOK_GATEWAY_CLIENT_TIMEOUT", "2"}});
    RawConnection slow(gateway->port());
    ASSERT_TRUE(slow.send("POST /v0.03 HTTP/1.1\r\nHost: x\r\n"));

    RawConnection other(gateway->port());
    ASSERT_TRUE(other.send(http_post("/v0.03", v03_body, with_key)));
    EXPECT_EQ(status_line(other.read_response()), "HTTP/1.1 200 OK");

    slow.send("C");  // still dripping
    EXPECT_TRUE(slow.closed_within());
    EXPECT_TRUE(gateway->wait_for_log(" - - 408 ")) << gateway->log();
    EXPECT_THAT(gateway->log(), HasSubstr("error=\"the request did not arrive in time\""));
}

// Connections without a request are closed after the idle limit: fresh ones and kept-alive
// ones alike.
TEST_F(Server, IdleConnectionsAreClosed) {
    auto gateway = start({{"TARVOK_GATEWAY_IDLE_TIMEOUT", "1"}});
    RawConnection fresh(gateway->port());
    RawConnection kept(gateway->port());
    ASSERT_TRUE(kept.send(http_post("/v0.03", v03_body, with_key)));
    const std::string response = kept.read_response();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_THAT(response, HasSubstr("\r\nConnection: keep-alive\r\n"));
    EXPECT_TRUE(fresh.closed_within());
    EXPECT_TRUE(kept.closed_within());
}

TEST_F(Server, ConnectionsBeyondTheLimitGet503WithRetryAfter) {
    auto gateway = start(
        {{"TARVOK_GATEWAY_MAX_CONNECTIONS", "2"}, {"TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS", "2"}});
    // Two connections whose requests' heads are in (the gateway asks for their bodies): both
    // open and counted, and neither waiting for a head that it might give up its place to.
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<RawConnection>(gateway->port()));
        ASSERT_TRUE(open.back()->send("POST /v0.03 HTTP/1.1\r\nHost: x\r\n" + with_key +
                                      "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
        ASSERT_EQ(open.back()->read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    RawConnection third(gateway->port());
    third.send(health_request);
    const std::string refused = third.read_response();
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 1\r\n"));
    EXPECT_TRUE(third.closed_within());

    // Once one of the two has gone, a new connection is served again (as soon as the
    // gateway has seen it go).
    open.pop_back();
    std::string metrics;
    for (int attempt = 0; attempt < 1000 && status_line(metrics) != "HTTP/1.1 200 OK"; ++attempt) {
        RawConnection next(gateway->port());
        next.send(metrics_request);
        metrics = next.read_response();
    }
    EXPECT_EQ(status_line(metrics), "HTTP/1.1 200 OK");
    EXPECT_THAT(metrics, HasSubstr("\ntarvok_gateway_connections_refused_total "));
    EXPECT_THAT(metrics,
                ::testing::Not(HasSubstr("\ntarvok_gateway_connections_refused_total 0\n")));
}

// The log shows the path as harmless text and names the client, so a path can't forge lines.
TEST_F(Server, RequestLogEscapesThePathAndNamesTheClient) {
    auto gateway = start();
    RawConnection client(gateway->port());
    ASSERT_TRUE(client.send(
        http_post("/a\"b\\c\xff/v0.03?secret=1", v03_body, "Authorization: velmor-key wrong\r\n")));
    EXPECT_EQ(status_line(client.read_response()), "HTTP/1.1 401 Unauthorized");
    EXPECT_TRUE(gateway->wait_for_log(" 127.0.0.1 POST /a\\x22b\\x5cc\\xff/v0.03 401 "))
        << gateway->log();
    EXPECT_THAT(gateway->log(), ::testing::Not(HasSubstr("secret")));
}

TEST_F(Server, SighupReadsTheKeyFileAgainAndLooseModesAreReported) {
    auto gateway = start({}, 0644);
    EXPECT_THAT(gateway->log(), HasSubstr(keys.file("keys") + " can be read by group or others"));
    const auto status_with = [&](const std::string& key) {
        RawConnection client(gateway->port());
        client.send(http_post("/v0.03", v03_body, "Authorization: velmor-key " + key + "\r\n"));
        return status_line(client.read_response());
    };
    EXPECT_EQ(status_with(client_key), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_with("k-new"), "HTTP/1.1 401 Unauthorized");

    write_file(keys.file("keys.new"), "# rotated\nk-new\nk-other\n");
    chmod(keys.file("keys.new").c_str(), 0600);
    ASSERT_EQ(rename(keys.file("keys.new").c_str(), keys.file("keys").c_str()), 0);
    gateway->signal(SIGHUP);
    ASSERT_TRUE(gateway->wait_for_log("SIGHUP: 2 client keys from " + keys.file("keys")))
        << gateway->log();
    EXPECT_EQ(status_with("k-new"), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_with(client_key), "HTTP/1.1 401 Unauthorized");
    // The rotated file is private: no second warning.
    const std::string log = gateway->log();
    EXPECT_EQ(log.find("can be read by group"), log.rfind("can be read by group")) << log;

    // A file that can't be read leaves the keys as they were.
    ASSERT_EQ(unlink(keys.file("keys").c_str()), 0);
    ASSERT_EQ(mkdir(keys.file("keys").c_str(), 0700), 0);
    gateway->signal(SIGHUP);
    ASSERT_TRUE(gateway->wait_for_log("the client keys stay as they were")) << gateway->log();
    EXPECT_EQ(status_with("k-other"), "HTTP/1.1 200 OK");

    // So does a file that is missing (taken away, or not yet renamed into place).
    ASSERT_EQ(rmdir(keys.file("keys").c_str()), 0);
    gateway->signal(SIGHUP);
    ASSERT_TRUE(gateway->wait_for_log("the client keys stay as they were", 2))
        << gateway->log();
    EXPECT_THAT(gateway->log(), HasSubstr("SIGHUP: no key file at " + keys.file("keys") +
                                          "; the client keys stay as they were"));
    EXPECT_EQ(status_with("k-other"), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_with("k-new"), "HTTP/1.1 200 OK");
}

// --- With a model server ---

TEST_F(WithModel, MetricsCountKnownRequests) {
    model.reply(R"({"choices": [{"message": {"content": "ok"}}],)"
                R"( "usage": {"prompt_tokens": 31, "completion_tokens": 7}})");
    model.reply(R"({"error": {"message": "overloaded"}})", 500);
    auto gateway = start_with_model();
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/v0.03", with_key},
        {"/v0.03", "Authorization: velmor-key wrong\r\n"},
        {"/", with_key},
    };
    for (const auto& [path, headers] : requests) {
        RawConnection client(gateway->port());
        client.send(http_post(path,
                              path == "/" ? R"({"type": "answer", "os_type": "X", "topic": "", )"
                                            R"("messages": [{"role": "user", "content": "hi"}]})"
                                          : v03_body,
                              headers));
        client.read_response();
    }
    ASSERT_TRUE(gateway->wait_for_log(" POST / 502 ")) << gateway->log();
    // The gateway sees the earlier clients' connections close a moment after they do: ask
    // until only the asking connection is open.
    std::string text;
    int earlier_asks = 0;  // each is a request of its own, counted once it is answered
    for (; earlier_asks < 500; ++earlier_asks) {
        RawConnection client(gateway->port());
        client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        text = client.read_response();
        if (metric(text, "tarvok_gateway_connections_open") == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(text, HasSubstr("\r\nContent-Type: text/plain; version=0.0.4"));
    const std::map<std::string, double> expected = {
        {R"(tarvok_gateway_requests_total{dialect="v0.03",status="200"})", 1},
        {R"(tarvok_gateway_requests_total{dialect="v0.03",status="401"})", 1},
        {R"(tarvok_gateway_requests_total{dialect="full",status="502"})", 1},
        {R"(tarvok_gateway_request_duration_seconds_count)", 3 + earlier_asks},
        {R"(tarvok_gateway_request_duration_seconds_bucket{le="+Inf"})", 3 + earlier_asks},
        {R"(tarvok_gateway_model_duration_seconds_count)", 2},
        {R"(tarvok_gateway_model_failures_total{kind="status"})", 1},
        {R"(tarvok_gateway_model_failures_total{kind="connect"})", 0},
        {R"(tarvok_gateway_tokens_total{direction="in"})", 31},
        {R"(tarvok_gateway_tokens_total{direction="out"})", 7},
        // This request itself, and its connection.
        {"tarvok_gateway_requests_in_flight", 1},
        {"tarvok_gateway_connections_open", 1},
        {"tarvok_gateway_connections_refused_total", 0},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(metric(text, name), value) << name;
    for (const char* type : {"# TYPE tarvok_gateway_requests_total counter",
                             "# TYPE tarvok_gateway_request_duration_seconds histogram",
                             "# TYPE tarvok_gateway_requests_in_flight gauge"})
        EXPECT_THAT(text, HasSubstr(type));
}

TEST_F(WithModel, HealthSaysWhetherTheModelServerAnsweredLately) {
    model.reply(R"({"object": "list", "data": []})");
    auto gateway = start_with_model();
    RawConnection client(gateway->port());
    client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string response = client.read_response();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_THAT(response, HasSubstr(R"({"status": "ok", "model_server": "answered 0 s ago"})"));
    ASSERT_FALSE(model.requests().empty());
    EXPECT_EQ(model.requests().back().path, "/v1/models");  // asked, as nothing had happened

    // A model server that is gone: the next dialogue request fails, and health says so.
    std::string model_url;
    {
        FakeService gone;
        model_url = gone.url("v1");
    }
    auto without = start_for_model(model_url);
    RawConnection asking(without->port());
    asking.send(http_post("/v0.03", v03_body, with_key));
    EXPECT_EQ(status_line(asking.read_response()), "HTTP/1.1 502 Bad Gateway");
    RawConnection checking(without->port());
    checking.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    response = checking.read_response();
    EXPECT_EQ(status_line(response), "HTTP/1.1 503 Service Unavailable");
    EXPECT_THAT(response,
                HasSubstr(R"({"status": "failing", "model_server": "could not be reached)"));
}

TEST_F(Server, StreamedPiecesReachTheClientBeforeTheModelHasFinished) {
    StreamingModel model({chunk_event(R"({"role": "assistant", "content": "Hel"})"),
                          chunk_event(R"({"content": "lo world"})"), chunk_event("{}", "\"stop\""),
                          "data: {\"choices\": [], \"usage\": {\"total_tokens\": 5}}\n\ndata: "
                          "[DONE]\n\n"});
    auto gateway = start_for_model(model.url("v1"));
    RawConnection client(gateway->port());
    ASSERT_TRUE(client.send(stream_request));
    const std::string head = client.read_until("\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    for (const char* header :
         {"\r\nContent-Type: text/event-stream\r\n", "\r\nCache-Control: no-cache\r\n",
          "\r\nX-Accel-Buffering: no\r\n", "\r\nTransfer-Encoding: chunked\r\n"})
        EXPECT_THAT(head, HasSubstr(header));
    // The model is still writing: the first piece has come through all the same.
    const std::string first = client.read_until("\n\n");
    EXPECT_THAT(first, HasSubstr("event: text\ndata: {\"content\": \"Hel\"}\n\n"));
    model.release();
    const std::string rest = client.read_until("\r\n0\r\n\r\n");
    EXPECT_THAT(rest, HasSubstr("event: text\ndata: {\"content\": \"lo world\"}\n\n"));
    const std::size_t reply = rest.find("event: reply\ndata: ");
    ASSERT_NE(reply, std::string::npos) << rest;
    const Json answer =
        Json::parse(rest.substr(reply + 19, rest.find('\n', reply + 19) - reply - 19));
    EXPECT_EQ(answer["message"], Json::parse(R"({"role": "assistant", "content": "Hello world"})"));
    EXPECT_EQ(answer["usage"], Json::parse(R"({"total_tokens": 5})"));

    // The model server was asked for a stream with usage.
    const Json sent = Json::parse(model.requests().at(0).body);
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["stream_options"], Json::parse(R"({"include_usage": true})"));
    EXPECT_EQ(model.requests().at(0).header("Accept"), "text/event-stream");
}

TEST_F(Server, AClientThatLeavesEndsTheModelServersRequest) {
    StreamingModel model({chunk_event(R"({"role": "assistant", "content": "Long"})"),
                          chunk_event("{}", "\"stop\"")});
    auto gateway = start_for_model(model.url("v1"));
    RawConnection client(gateway->port());
    ASSERT_TRUE(client.send(stream_request));
    EXPECT_THAT(client.read_until("{\"content\": \"Long\"}"), HasSubstr("event: text"));
    client.close();
    EXPECT_TRUE(model.wait_gone());
    EXPECT_TRUE(gateway->wait_for_log(" 499 ")) << gateway->log();
    EXPECT_THAT(gateway->log(), HasSubstr("error=\"the client went away\""));
}

}  // namespace
}  // namespace tarvok::testing
