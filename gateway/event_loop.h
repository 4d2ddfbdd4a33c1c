#pragma once
// One event loop of the gateway: an I/O context run by one thread, with the upstream client
// that sends this loop's requests to the model server and the search service. Everything a
// connection does happens on the loop that accepted it, so nothing here needs a lock.

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace tarvok {

class UpstreamClient;

// Something under way on a loop (an upstream exchange, a timer, a whole dialogue request).
// Destroying it abandons it: nothing it would have called is called any more.
class Operation {
public:
    virtual ~Operation() = default;
    // Holds back what it delivers, for a receiver that can't keep up, until resume(): what
    // arrives meanwhile waits where it is (at its sender, in the kernel). An operation that
    // delivers little ignores both. resume() is not called from within the operation's own
    // callbacks; pause() may be.
    virtual void pause() {}
    virtual void resume() {}
};

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    boost::asio::io_context& context();
    UpstreamClient& upstream();

    // Calls `action` on this loop after `delay`, unless the result is destroyed first.
    std::unique_ptr<Operation> after(std::chrono::milliseconds delay, std::function<void()> action);

    // Runs the loop on the calling thread until stop(), even while it has nothing to do.
    void run();
    // Ends run(), also when it has not started yet. Callable from any thread.
    void stop();
    // Runs the loop on the calling thread until `done` holds (checked after every handler),
    // or until it has nothing left to do. For the tests.
    void run_until(const std::function<bool()>& done);

private:
    std::unique_ptr<boost::asio::io_context> context_;
    std::unique_ptr<UpstreamClient> upstream_;
};

}  // namespace tarvok
