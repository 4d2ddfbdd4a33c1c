#include "lib/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/error.h"
#include "lib/interrupt.h"
#include "lib/json.h"
#include "support/interrupt_handler.h"
#include "tests/support/test_support.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A cpp-httplib server on an ephemeral loopback port, serving from its own thread until
// destroyed. Routes are added through server() before start().
template <typename Server = httplib::Server>
class LocalServer {
public:
    template <typename... Args>
    explicit LocalServer(Args&&... args) : server_(std::forward<Args>(args)...) {}

    ~LocalServer() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

    Server& server() { return server_; }

    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is a no-op until the listening loop runs, so wait for it.
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
    }

private:
    Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A TCP socket bound to a loopback port. Without listen() every connection to it is refused;
// with listen() connections complete in the kernel's backlog but nobody ever answers.
class RawSocket {
public:
    explicit RawSocket(bool listening) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        if (listening) {
            EXPECT_EQ(listen(fd_, 8), 0);
        }
        port_ = ntohs(address.sin_port);
    }
    ~RawSocket() {
        if (held_ >= 0) close(held_);
        close(fd_);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
    }

    // Accepts one connection, reads a request without a body, answers it with `response` and
    // returns the request's bytes as they came.
    std::string serve_once(std::string_view response) {
        const int connection = accept(fd_, nullptr, nullptr);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(write(connection, response.data(), response.size()),
                  static_cast<ssize_t>(response.size()));
        close(connection);
        return request;
    }

    // Accepts one connection and reads its request headers, keeping the connection open and
    // unanswered; false when no request has come within 60 s.
    bool await_request() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        auto wait_readable = [&](int fd) {
            for (;;) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left <= 0ms) return false;
                pollfd ready{fd, POLLIN, 0};
                int got = poll(&ready, 1, static_cast<int>(left.count()));
                if (got > 0) return true;
                if (got == 0 || errno != EINTR) return false;
            }
        };
        if (!wait_readable(fd_)) return false;
        held_ = accept(fd_, nullptr, nullptr);
        std::string request;
        char buffer[4096];
        while (held_ >= 0 && request.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(held_)) return false;
            const ssize_t n = read(held_, buffer, sizeof buffer);
            if (n <= 0) return false;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        return held_ >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int held_ = -1;  // the connection await_request() keeps open
};

// What the server saw of one request.
struct Seen {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;
    int count = 0;
};

HttpLimits short_limits() {
    HttpLimits limits;
    limits.connect_timeout_s = 2;
    limits.timeout_s = 2;
    return limits;
}

TEST(CurlHttpClient, PostDeliversMethodPathHeadersAndBodyExactly) {
    Seen seen;
    LocalServer<> local;
    local.server().Post("/api/v0.02", [&](const httplib::Request& req, httplib::Response& res) {
        seen = {req.method, req.target, req.headers, req.body, seen.count + 1};
        res.set_content("{\"ok\": true}", "application/json");
    });
    local.start();

    // Bytes a text-minded transport would mangle, and a body large enough that libcurl would
    // otherwise ask for "100 Continue" first.
    std::string body("{\"a\": \"\xc3\xa9\\u00e9\"}\r\n\0\xff", 18);
    body += std::string(2 << 20, 'x');
    CurlHttpClient client(short_limits());
    HttpResponse response =
        client.send({"POST",
                     local.url("/api/v0.02"),
                     {{"Content-Type", "application/json"}, {"Authorization", "velmor-key k3y"}},
                     body});

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\": true}");
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/v0.02");
    EXPECT_EQ(seen.body, body);
    auto header = [&](const std::string& name) {
        EXPECT_EQ(seen.headers.count(name), 1u) << name;
        auto found = seen.headers.find(name);
        return found == seen.headers.end() ? std::string("<missing>") : found->second;
    };
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Authorization"), "velmor-key k3y");
    EXPECT_EQ(header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(seen.headers.count("Expect"), 0u);
}

TEST(CurlHttpClient, GetSendsQueryStringAndHeaders) {
    Seen seen;
    LocalServer<> local;
    local.server().Get("/res/v1/web/search",
                       [&](const httplib::Request& req, httplib::Response& res) {
                           seen = {req.method, req.target, req.headers, req.body, seen.count + 1};
                           res.set_content("[]", "application/json");
                       });
    local.start();

    CurlHttpClient client(short_limits());
    const std::string target = "/res/v1/web/search?q=" + form_encode("disk full /var & more");
    HttpResponse response =
        client.send({"GET",
                     local.url(target),
                     {{"Accept", "application/json"}, {"X-Subscription-Token", "t"}},
                     ""});

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[]");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/res/v1/web/search?q=disk+full+%2Fvar+%26+more");
    EXPECT_EQ(seen.headers.find("Accept")->second, "application/json");
    EXPECT_EQ(seen.headers.find("X-Subscription-Token")->second, "t");
    EXPECT_EQ(seen.body, "");
}

// The header block byte for byte (cpp-httplib drops headers with empty values, so a raw
// socket stands in for the server here).
TEST(CurlHttpClient, SendsHeadersInOrderAndEmptyValuesAsEmpty) {
    RawSocket raw(true);
    std::string request;
    std::thread server(
        [&] { request = raw.serve_once("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    CurlHttpClient client(short_limits());
    HttpResponse response =
        client.send({"GET",
                     raw.url("/q?q=a+b"),
                     {{"Accept", "application/json"}, {"X-Subscription-Token", ""}},
                     ""});
    server.join();

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(request.rfind("GET /q?q=a+b HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_THAT(request, HasSubstr("\r\nAccept: application/json\r\nX-Subscription-Token:\r\n"));
    EXPECT_THAT(request, Not(HasSubstr("Accept: */*")));
}

TEST(CurlHttpClient, ReturnsEveryStatusWithItsBodyAndFollowsNoRedirect) {
    std::atomic<int> redirected_to = 0;
    LocalServer<> local;
    local.server().Post("/fails", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("Unauthorized", "text/plain");
    });
    local.server().Get("/limited", [](const httplib::Request&, httplib::Response& res) {
        res.status = 429;
        res.set_content("{\"error\": \"slow down\"}", "application/json");
    });
    local.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/elsewhere");
        res.set_content("see elsewhere", "text/plain");
    });
    local.server().Get("/elsewhere",
                       [&](const httplib::Request&, httplib::Response&) { ++redirected_to; });
    local.start();

    CurlHttpClient client(short_limits());
    struct Case {
        const char* method;
        const char* target;
        long status;
        const char* body;
    };
    for (const Case& c :
         {Case{"POST", "/fails", 500, "Unauthorized"},
          Case{"GET", "/limited", 429, "{\"error\": \"slow down\"}"},
          Case{"POST", "/moved", 302, "see elsewhere"}, Case{"GET", "/nowhere", 404, ""}}) {
        const std::string body = std::string_view(c.method) == "POST" ? "{}" : "";
        HttpResponse response = client.send({c.method, local.url(c.target), {}, body});
        EXPECT_EQ(response.status, c.status) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
    }
    EXPECT_EQ(redirected_to, 0);
}

TEST(CurlHttpClient, BodyUpToTheLimitArrivesWhole) {
    LocalServer<> local;
    local.server().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1000, 'b'), "text/plain");
    });
    local.start();

    HttpLimits limits = short_limits();
    limits.max_body_bytes = 1000;
    CurlHttpClient client(limits);
    EXPECT_EQ(client.send({"GET", local.url("/exact"), {}, ""}).body, std::string(1000, 'b'));

    // A time limit beyond what libcurl takes still means "wait long", not "fail".
    limits.timeout_s = limits.connect_timeout_s = std::numeric_limits<long>::max();
    CurlHttpClient patient(limits);
    EXPECT_EQ(patient.send({"GET", local.url("/exact"), {}, ""}).status, 200);
}

// Every way an exchange can fail to complete. Each request carries secrets in its URL and
// headers, which must not show in the error text.
TEST(CurlHttpClient, FailuresThrowHttpErrorWithoutSecrets) {
    LocalServer<> local;
    local.server().Get("/announced-big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1001, 'b'), "text/plain");
    });
    local.server().Get("/chunked-big", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 10; ++i) sink.write(std::string(500, 'c').data(), 500);
            sink.done();
            return true;
        });
    });
    local.server().Get("/cut-short", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
            sink.write("only ten b", 10);
            return false;  // the server drops the connection with 90 bytes still owed
        });
    });
    local.start();
    RawSocket refusing(false);
    RawSocket silent(true);

    struct Case {
        std::string url;
        std::string expected_text;
        bool timeout = false;  // the failure is an HttpTimeoutError
    };
    const std::vector<Case> cases = {
        {refusing.url("/x?key=secret"), "onnect"},
        {silent.url("/x?key=secret"), "timed out", true},
        {local.url("/announced-big?key=secret"), "larger than 1000 bytes"},
        {local.url("/chunked-big?key=secret"), "larger than 1000 bytes"},
        {local.url("/cut-short?key=secret"), "closed"},
        {"http://secret:secret@nonexistent.invalid/x?key=secret", "nonexistent.invalid"},
        {"ftp://127.0.0.1/x?key=secret", "ftp"},
        {"no url at all secret", "unusable URL"},
    };
    for (const Case& c : cases) {
        HttpLimits limits = short_limits();
        limits.max_body_bytes = 1000;
        CurlHttpClient client(limits);
        try {
            client.send({"GET", c.url, {{"Authorization", "velmor-key secret"}}, ""});
            ADD_FAILURE() << "no HttpError for " << c.url;
        } catch (const HttpError& error) {
            const std::string text = error.what();
            EXPECT_THAT(text, HasSubstr(c.expected_text));
            EXPECT_THAT(text, Not(HasSubstr("secret")));
            EXPECT_EQ(dynamic_cast<const HttpTimeoutError*>(&error) != nullptr, c.timeout) << text;
        }
    }
}

TEST(CurlHttpClient, RejectsRequestsItCannotSendFaithfully) {
    CurlHttpClient client(short_limits());
    const std::string url = "http://127.0.0.1:9/x";
    const std::vector<HttpRequest> requests = {
        {"PUT", url, {}, ""},
        {"GET", url, {}, "a body"},
        {"GET", url, {{"Authorization", "velmor-key secret\r\nX-Injected: 1"}}, ""},
        {"GET", url, {{"Bad Name", "v"}}, ""},
        {"GET", std::string("http://127.0.0.1:9/x\0.evil", 26), {}, ""},
    };
    for (const HttpRequest& request : requests) {
        try {
            client.send(request);
            ADD_FAILURE() << "no HttpError for " << request.method << " " << request.url;
        } catch (const HttpError& error) {
            EXPECT_THAT(std::string(error.what()), Not(HasSubstr("secret"))) << error.what();
        }
    }
}

TEST(CurlHttpClient, VerifiesTheServerCertificate) {
    LocalServer<httplib::SSLServer> local(
        TARVOK_TESTS_DIR "/lib/data/test_only_self_signed_cert.pem",
        TARVOK_TESTS_DIR "/lib/data/test_only_self_signed_key.pem");
    ASSERT_TRUE(local.server().is_valid());
    std::atomic<bool> answered = false;
    local.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        answered = true;
        res.set_content("hello", "text/plain");
    });
    local.start();

    std::string url = local.url("/x");
    url.replace(0, 4, "https");
    CurlHttpClient client(short_limits());
    try {
        client.send({"GET", url, {}, ""});
        ADD_FAILURE() << "a self-signed certificate was accepted";
    } catch (const HttpError& error) {
        EXPECT_THAT(std::string(error.what()), HasSubstr("certificate")) << error.what();
    }
    EXPECT_FALSE(answered);
}

// Sets an environment variable for the life of the object; restores the old state after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        had_ = getenv(name) != nullptr;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(CurlHttpClient, GoesThroughTheProxyOfTheEnvironment) {
    Seen seen;
    LocalServer<> proxy;
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        seen = {req.method, req.target, req.headers, req.body, seen.count + 1};
        res.set_content("from the proxy", "text/plain");
    });
    proxy.start();
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    ScopedEnv http_proxy("http_proxy", proxy.url("").c_str());

    CurlHttpClient client(short_limits());
    HttpResponse response = client.send({"GET", "http://service.invalid/v1?x=1", {}, ""});
    EXPECT_EQ(response.body, "from the proxy");
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.target, "http://service.invalid/v1?x=1");
    EXPECT_EQ(seen.headers.find("Host")->second, "service.invalid");
}

// Records what a streaming exchange hands over, taking only event streams.
struct RecordingSink : BodySink {
    bool take_body(long status, std::string_view content_type) override {
        offered = std::string(content_type);
        offered_status = status;
        return content_type == "text/event-stream";
    }
    void on_body(std::string_view piece) override {
        std::lock_guard lock(mutex);
        pieces.emplace_back(piece);
        arrived.notify_all();
    }
    // Waits until `bytes` have arrived in all.
    void wait_for_bytes(std::size_t bytes) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] {
            std::size_t total = 0;
            for (const auto& piece : pieces) total += piece.size();
            return total >= bytes;
        });
    }
    std::string joined() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& piece : pieces) all += piece;
        return all;
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> pieces;
    std::string offered;
    long offered_status = 0;
};

TEST(CurlHttpClient, StreamingHandsTheBodyOverAsItArrives) {
    RecordingSink sink;
    LocalServer<> local;
    local.server().Post("/stream", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream",
                                         [&, step = 0](size_t, httplib::DataSink& out) mutable {
                                             if (step == 0) {
                                                 out.write("first", 5);
                                             } else if (step == 1) {
                                                 // The second piece only goes once the first has
                                                 // reached the sink: nothing waits for the whole
                                                 // body.
                                                 sink.wait_for_bytes(5);
                                                 out.write("second", 6);
                                             } else {
                                                 out.done();
                                             }
                                             ++step;
                                             return true;
                                         });
    });
    local.server().Post("/json", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("{\"a\": 1}", "application/json");
    });
    local.start();

    CurlHttpClient client(short_limits());
    HttpResponse streamed = client.send_streaming({"POST", local.url("/stream"), {}, "x"}, sink);
    EXPECT_EQ(sink.joined(), "firstsecond");
    EXPECT_EQ(streamed.body, "") << "a body the sink takes is not collected as well";
    EXPECT_EQ(streamed.content_type, "text/event-stream");
    EXPECT_EQ(sink.offered_status, 200);

    RecordingSink declining;
    HttpResponse whole = client.send_streaming({"POST", local.url("/json"), {}, "x"}, declining);
    EXPECT_EQ(declining.offered, "application/json");
    EXPECT_TRUE(declining.pieces.empty());
    EXPECT_EQ(whole.status, 500);
    EXPECT_EQ(whole.body, "{\"a\": 1}");
}

TEST(CurlHttpClient, AStreamsTimeLimitBoundsSilenceNotLength) {
    std::atomic<bool> finished = false;
    LocalServer<> local;
    // A byte every 50 ms for three seconds: longer than the limit, never silent for long.
    local.server().Post("/steady", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream",
                                         [step = 0](size_t, httplib::DataSink& out) mutable {
                                             if (step++ == 60) {
                                                 out.done();
                                                 return true;
                                             }
                                             std::this_thread::sleep_for(50ms);
                                             out.write(".", 1);
                                             return true;
                                         });
    });
    // One byte, then silence until the client has given up.
    local.server().Post("/silent", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream",
                                         [&, step = 0](size_t, httplib::DataSink& out) mutable {
                                             if (step++ == 0) {
                                                 out.write(".", 1);
                                                 return true;
                                             }
                                             while (!finished) std::this_thread::sleep_for(10ms);
                                             return false;
                                         });
    });
    local.start();

    HttpLimits limits = short_limits();  // two seconds
    CurlHttpClient client(limits);
    RecordingSink steady;
    client.send_streaming({"POST", local.url("/steady"), {}, "x"}, steady);
    EXPECT_EQ(steady.joined(), std::string(60, '.'));

    RecordingSink silent;
    EXPECT_THROW(client.send_streaming({"POST", local.url("/silent"), {}, "x"}, silent),
                 HttpTimeoutError);
    finished = true;
    EXPECT_EQ(silent.joined(), ".");
}

TEST(CurlHttpClient, ASinksFailureEndsTheExchangeAsItself) {
    struct Refusing : BodySink {
        bool take_body(long, std::string_view) override { return true; }
        void on_body(std::string_view) override { throw std::invalid_argument("refused"); }
    } refusing;
    LocalServer<> local;
    local.server().Post("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("body", "text/plain");
    });
    local.start();
    CurlHttpClient client(short_limits());
    EXPECT_THROW(client.send_streaming({"POST", local.url("/"), {}, "x"}, refusing),
                 std::invalid_argument);
    EXPECT_EQ(client.send({"POST", local.url("/"), {}, "x"}).body, "body")
        << "the client is fine afterwards";
}

// Ctrl+C as the program receives it: a real SIGINT caught by the program's handler. The
// previous disposition of SIGINT is restored afterwards.
using Interrupt = testing::WithInterruptHandler;

TEST_F(Interrupt, RaisedBeforeTheExchangeSendsNothing) {
    std::atomic<int> requests = 0;
    LocalServer<> local;
    local.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++requests; });
    local.start();

    raise(SIGINT);
    CurlHttpClient client(short_limits());
    EXPECT_THROW(client.send({"GET", local.url("/x"), {}, ""}), InterruptedError);
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(interrupt_requested());  // the caller clears it once it has acted on it
}

TEST_F(Interrupt, RaisedWhileWaitingEndsTheExchange) {
    RawSocket silent(true);
    HttpLimits limits;
    limits.timeout_s = 60;  // far beyond the test's own timeout: only the interrupt ends it
    CurlHttpClient client(limits);
    // Ctrl+C once the request has been sent, while the client waits for the answer.
    std::thread ctrl_c([&silent] {
        EXPECT_TRUE(silent.await_request());
        kill(getpid(), SIGINT);
    });
    EXPECT_THROW(client.send({"POST", silent.url("/x"), {}, "{}"}), InterruptedError);
    ctrl_c.join();
}

TEST(ResolveUrl, FollowsRfc3986AndAgreesWithUrljoin) {
    struct Case {
        const char* base;
        const char* reference;
        const char* expected;
        bool urljoin_agrees;  // false where urljoin keeps what RFC 3986 normalises or drops
    };
    const std::vector<Case> cases = {
        {"https://api.example.com/dialogue/", "v0.02", "https://api.example.com/dialogue/v0.02",
         true},
        {"https://api.example.com/dialogue", "v0.02", "https://api.example.com/v0.02", true},
        {"https://api.example.com", "v0.02", "https://api.example.com/v0.02", true},
        {"http://127.0.0.1:8080/api/", "v1/chat", "http://127.0.0.1:8080/api/v1/chat", true},
        {"https://api.example.com/dialogue/", "", "https://api.example.com/dialogue/", true},
        {"https://api.example.com/dialogue", "", "https://api.example.com/dialogue", true},
        {"https://api.example.com/a/b?key=1", "", "https://api.example.com/a/b?key=1", true},
        {"https://api.example.com", "", "https://api.example.com/", false},
        {"https://api.example.com/a/b#part", "", "https://api.example.com/a/b", false},
        {"https://api.example.com/a/b/c", "../x", "https://api.example.com/a/x", true},
        {"https://api.example.com/a/b/", "../x", "https://api.example.com/a/x", true},
        {"https://api.example.com/a/b/", "../../../x", "https://api.example.com/x", true},
        {"https://api.example.com/a/b", "./x/./y", "https://api.example.com/a/x/y", true},
        {"https://api.example.com/a/b?key=1", "v0.02", "https://api.example.com/a/v0.02", true},
        {"https://api.example.com/a/b/?key=1", "v0.03", "https://api.example.com/a/b/v0.03", true},
        {"https://api.example.com/a/b?k=1", "?q=2", "https://api.example.com/a/b?q=2", true},
        {"https://api.example.com/a/b?k=1#f", "#g", "https://api.example.com/a/b?k=1#g", true},
        {"https://api.example.com/a/b", "/root", "https://api.example.com/root", true},
        {"https://api.example.com/a/b", "https://other.example.org/v1/",
         "https://other.example.org/v1/", true},
        {"https://api.example.com/a/b", "//other.example.org/v1", "https://other.example.org/v1",
         true},
    };

    Json pairs = Json::array();
    for (const Case& c : cases) pairs.push_back({c.base, c.reference});
    const Json joined = Json::parse(tarvok::testing::run_python(
        "import json, sys\nfrom urllib.parse import urljoin\n"
        "print(json.dumps([urljoin(b, r) for b, r in json.load(sys.stdin)]))",
        pairs.dump()));
    ASSERT_EQ(joined.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(resolve_url(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
        if (c.urljoin_agrees) {
            EXPECT_EQ(joined[i], c.expected) << c.base << " + " << c.reference;
        }
    }
}

TEST(ResolveUrl, ThrowsWhenBaseOrReferenceIsUnusable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "v0.02"},
        {"api.example.com/dialogue/", "v0.02"},
        {"https://", "v0.02"},
        {"https://api.example.com:99999/", "v0.02"},
        {"https://api.example.com/", "g:h"},
        {std::string("https://api.example.com/\0x", 26), "v0.02"},
        {"https://api.example.com/", std::string("v\0x", 3)},
    };
    for (const auto& [base, reference] : cases)
        EXPECT_THROW(resolve_url(base, reference), HttpError) << base << " + " << reference;
}

TEST(FormEncode, AgreesWithQuotePlus) {
    const std::vector<std::string> cases = {
        "",
        "plain",
        "disk full",
        "  two  blanks  ",
        "AZaz09-._~",
        "a+b=c&d/e?f#g%h",
        "\"'<>\\^`{|}[]!$()*,;:@",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        std::string("\x00\x01\t\n\r\x7f\x80\xff", 8),
    };
    std::string hex_lines;
    for (const std::string& value : cases) {
        for (unsigned char c : value) {
            static constexpr char digits[] = "0123456789abcdef";
            hex_lines += digits[c >> 4];
            hex_lines += digits[c & 0xf];
        }
        hex_lines += '\n';
    }
    const Json quoted = Json::parse(
        tarvok::testing::run_python("import json, sys\nfrom urllib.parse import quote_plus\n"
                                    "print(json.dumps([quote_plus(bytes.fromhex(line)) for line in "
                                    "sys.stdin.read().split('\\n')[:-1]]))",
                                    hex_lines));
    ASSERT_EQ(quoted.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(form_encode(cases[i]), quoted[i].get<std::string>()) << cases[i];
}

}  // namespace
}  // namespace tarvok
