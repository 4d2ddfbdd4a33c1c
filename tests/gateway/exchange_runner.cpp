/*
 * Plays the client's side of one exchange: a sink copies what the gateway delivers into an Answer
 * while a fresh event loop runs until that Answer is marked complete. A whole reply fills status,
 * type and body in one call; a stream sets status and type first, gathers its pieces, and gets its
 * body at the end.
 */
#include "exchange_runner.h"

#include <memory>

#include "lib/json_text.h"

namespace tarvok::testing {
namespace {

class CollectingSink final : public ReplySink {
public:
    explicit CollectingSink(Answer& answer) : answer_(answer) {}

    void reply(const GatewayResponse& response, const ExchangeReport& report) override {
        answer_.status = response.status;
        answer_.content_type = response.content_type;
        answer_.body = response.body;
        finish(report);
    }
    void begin_stream() override {
        answer_.status = 200;
        answer_.content_type = "text/event-stream";
        answer_.streamed = true;
    }
    void stream_text(std::string_view piece) override { answer_.pieces.emplace_back(piece); }
    void end_stream(const Json& reply, const ExchangeReport& report) override {
        answer_.body = to_json_text(reply);
        finish(report);
    }

private:
    // Both kinds of answer end here. The stop condition in run() tests `complete`, so it is set
    // last, once the report is in place.
    void finish(const ExchangeReport& report) {
        answer_.report = report;
        answer_.request_id = report.request_id;
        answer_.failure = report.failure;
        answer_.complete = true;
    }

    Answer& answer_;
};

template <typename Start>
Answer run(Start start) {
    Answer answer;
    EventLoop loop;
    CollectingSink sink(answer);
    // The operation refers to the sink and the loop, so both are declared before it.
    std::unique_ptr<Operation> under_way = start(loop, sink);
    loop.run_until([&answer] { return answer.complete; });
    under_way.reset();  // before the loop goes
    return answer;
}

}  // namespace

Answer run_request(Gateway& gateway, const GatewayRequest& request) {
    return run(
        [&](EventLoop& loop, ReplySink& sink) { return gateway.start(request, loop, sink); });
}

Answer run_health_check(Gateway& gateway) {
    return run([&](EventLoop& loop, ReplySink& sink) { return gateway.check_health(loop, sink); });
}

}  // namespace tarvok::testing
