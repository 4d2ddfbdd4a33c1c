/*
 * Runs handlers on a Boost.Asio io_context and hands out timers as operations that cancel
 * themselves when destroyed. The upstream client is built on the same context, so its work and the
 * timers' handlers share one queue, which run() or run_until() drains on the calling thread.
 */
#include "gateway/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gateway/upstream_client.h"

namespace tarvok {
namespace asio = boost::asio;
namespace {

class LoopTimer final : public Operation {
public:
    LoopTimer(asio::io_context& context, std::chrono::milliseconds delay,
              std::function<void()> action)
        : timer_(context, delay), live_(std::make_shared<bool>(true)) {
        // The flag covers a timer that has already expired, whose handler is queued when the
        // timer is destroyed: cancel() can no longer stop that one.
        timer_.async_wait([live = live_, action = std::move(action)](const auto& error) {
            if (!error && *live) action();
        });
    }
    ~LoopTimer() override {
        *live_ = false;
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> live_;
};

}  // namespace

EventLoop::EventLoop()
    : context_(std::make_unique<asio::io_context>(1)),
      upstream_(std::make_unique<UpstreamClient>(*context_)) {}

EventLoop::~EventLoop() = default;

asio::io_context& EventLoop::context() { return *context_; }

UpstreamClient& EventLoop::upstream() { return *upstream_; }

std::unique_ptr<Operation> EventLoop::after(std::chrono::milliseconds delay,
                                            std::function<void()> action) {
    return std::make_unique<LoopTimer>(*context_, delay, std::move(action));
}

void EventLoop::run() {
    // Without the guard, run() would return as soon as no handler or timer was pending.
    auto work = asio::make_work_guard(*context_);
    context_->run();
}

void EventLoop::stop() { context_->stop(); }

void EventLoop::run_until(const std::function<bool()>& done) {
    // A context that ran out of work or was stopped stays stopped, and run_one() would then return
    // 0 at once; restart() clears that state.
    context_->restart();
    while (!done() && context_->run_one() > 0) {
    }
}

}  // namespace tarvok
