// Requests on an event loop through libcurl's multi interface: answers, limits, and the time
// limits of transfers that run beside others.

#include "gateway/upstream_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "gateway/event_loop.h"
#include "support/fake_service.h"

namespace tarvok {
namespace {

using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;

// What one transfer reported.
struct Outcome final : UpstreamReceiver {
    long status = 0;
    std::string body;
    bool ended = false;
    std::optional<UpstreamFailureKind> failure;
    std::string message;

    void on_head(long s, std::string_view) override { status = s; }
    bool on_body(std::string_view bytes) override {
        body.append(bytes);
        return true;
    }
    void on_end(const UpstreamFailure* f) override {
        ended = true;
        if (f) {
            failure = f->kind;
            message = f->message;
        }
    }
};

// Runs `loop` until `done`, or for at most `limit` (a failure of the test, not a wait).
template <typename Done>
void run(EventLoop& loop, Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    bool too_long = false;
    auto guard = loop.after(limit, [&too_long] { too_long = true; });
    loop.run_until([&] { return done() || too_long; });
    EXPECT_FALSE(too_long) << "the loop did not get there in time";
}

TEST(UpstreamClient, AnswersAndFailures) {
    FakeService server;
    server.reply(R"({"ok": true})", 201);
    std::string gone;
    {
        FakeService closed;
        gone = closed.url("x");
    }
    struct Case {
        std::string url;
        std::size_t max_body;
        long status;
        std::optional<UpstreamFailureKind> failure;
    };
    const Case cases[] = {
        {server.url("a?key=secret"), 1024, 201, std::nullopt},
        {server.url("b"), 4, 0, UpstreamFailureKind::too_large},  // refused at its length
        {gone, 1024, 0, UpstreamFailureKind::connect},
    };
    EventLoop loop;
    for (const Case& c : cases) {
        Outcome outcome;
        auto transfer = loop.upstream().start(
            {"POST", c.url, {{"Content-Type", "application/json"}}, "{}"},
            UpstreamLimits{.connect_timeout_s = 5, .timeout_s = 5, .max_body_bytes = c.max_body},
            outcome);
        run(loop, [&] { return outcome.ended; });
        EXPECT_EQ(outcome.status, c.status) << c.url;
        EXPECT_EQ(outcome.failure, c.failure) << c.url << ": " << outcome.message;
        if (!c.failure) {
            EXPECT_EQ(outcome.body, R"({"ok": true})");
        } else {
            // The message names the request, never the query.
            EXPECT_TRUE(outcome.message.starts_with("POST http://127.0.0.1:")) << outcome.message;
            EXPECT_THAT(outcome.message, Not(HasSubstr("secret")));
        }
    }
    EXPECT_EQ(loop.upstream().active(), 0u);
}

// A transfer's time limit holds while others come and go on the same loop, and whatever their
// own limits were.
TEST(UpstreamClient, ATimeLimitHoldsBesideShorterTransfers) {
    std::promise<void> give_up;
    std::shared_future<void> released = give_up.get_future().share();
    FakeService slow;
    slow.handle([released](const httplib::Request&, httplib::Response& response) {
        released.wait_for(std::chrono::seconds(30));
        response.set_content("late", "text/plain");
    });
    FakeService quick;
    quick.reply("{}");

    EventLoop loop;
    Outcome waiting;
    auto long_one =
        loop.upstream().start({"GET", slow.url("slow"), {}, ""},
                              UpstreamLimits{.connect_timeout_s = 1, .timeout_s = 2}, waiting);
    for (int i = 0; i < 3; ++i) {
        Outcome short_one;
        auto transfer = loop.upstream().start(
            {"GET", quick.url("quick"), {}, ""},
            UpstreamLimits{.connect_timeout_s = 1, .timeout_s = 1}, short_one);
        run(loop, [&] { return short_one.ended; });
        EXPECT_EQ(short_one.status, 200);
        EXPECT_FALSE(short_one.failure);
    }
    run(loop, [&] { return waiting.ended; });
    EXPECT_EQ(waiting.failure, UpstreamFailureKind::timeout) << waiting.message;
    give_up.set_value();
}

// A silence limit ends a transfer once nothing has come for that long, whether the server went
// quiet before its head or in the middle of its body; its time counts from the last byte.
TEST(UpstreamClient, ASilenceLimitEndsATransferThatGoesQuiet) {
    std::promise<void> give_up;
    std::shared_future<void> released = give_up.get_future().share();
    FakeService server;
    server.handle([released](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/before-head") released.wait_for(std::chrono::seconds(30));
        response.set_chunked_content_provider(
            "text/event-stream", [released](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("data: 1\n\n", 9);
                released.wait_for(std::chrono::seconds(30));
                sink.done();
                return true;
            });
    });

    EventLoop loop;
    for (const char* path : {"/before-head", "/in-the-body"}) {
        SCOPED_TRACE(path);
        Outcome quiet;
        const auto started = std::chrono::steady_clock::now();
        auto transfer = loop.upstream().start(
            {"GET", server.url(path), {}, ""},
            UpstreamLimits{.connect_timeout_s = 5, .timeout_s = 1, .silence_only = true}, quiet);
        run(loop, [&] { return quiet.ended; });
        EXPECT_EQ(quiet.failure, UpstreamFailureKind::timeout) << quiet.message;
        // libcurl's own check, which this replaces, let a silence of a second go on for six
        // (its speed is an average over five seconds, the request's bytes included).
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    }
    give_up.set_value();
}

// A receiver that can't keep up pauses the transfer at every piece and resumes it a moment
// later: nothing comes while it is paused, and the whole body comes, in order.
TEST(UpstreamClient, APausedTransferHandsOnNothingUntilResumed) {
    std::string whole;
    for (int i = 0; whole.size() < (std::size_t{2} << 20); ++i) whole += std::to_string(i) + ",";
    FakeService server;
    server.reply(whole);

    struct Slow final : UpstreamReceiver {
        EventLoop* loop = nullptr;
        UpstreamTransfer* transfer = nullptr;
        std::string body;
        int pieces = 0;
        bool paused = false;
        bool came_while_paused = false;
        bool ended = false;

        void on_head(long, std::string_view) override {}
        bool on_body(std::string_view bytes) override {
            came_while_paused = came_while_paused || paused;
            body.append(bytes);
            ++pieces;
            paused = true;
            transfer->pause();
            boost::asio::post(loop->context(), [this] {
                paused = false;
                transfer->resume();
            });
            return true;
        }
        void on_end(const UpstreamFailure*) override { ended = true; }
    } slow;
    EventLoop loop;
    slow.loop = &loop;
    // Unencoded, so that it comes in many pieces (and the fake server spends no time packing).
    auto transfer =
        loop.upstream().start({"GET", server.url("big"), {{"Accept-Encoding", "identity"}}, ""},
                              UpstreamLimits{.connect_timeout_s = 5, .timeout_s = 20}, slow);
    slow.transfer = transfer.get();
    run(loop, [&] { return slow.ended; });
    EXPECT_FALSE(slow.came_while_paused);
    EXPECT_GT(slow.pieces, 1);
    EXPECT_EQ(slow.body.size(), whole.size());
    EXPECT_TRUE(slow.body == whole);
}

}  // namespace
}  // namespace tarvok
