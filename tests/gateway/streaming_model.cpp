/*
 * Streams the same list of events to each request, stopping after the first one until the test
 * calls `release()`. The constructor installs the handler, which meets the test's thread only in
 * the shared `State`: the mutex guards `released` and `gone`, and the condition variable announces
 * a change of either. `events` is filled before the handler is installed and only read afterwards,
 * so reading it needs no lock. It must hold at least one event.
 */
#include "streaming_model.h"

#include <chrono>

namespace tarvok::testing {

StreamingModel::StreamingModel(std::vector<std::string> events)
    : state_(std::make_shared<State>()), service_(std::make_unique<FakeService>()) {
    state_->events = std::move(events);
    service_->handle([state = state_](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "text/event-stream", [state](std::size_t, httplib::DataSink& sink) {
                // Takes the mutex itself, so it may only be called while `lock` is not held. The
                // false it returns ends the response.
                const auto gone = [&state] {
                    std::lock_guard lock(state->mutex);
                    state->gone = true;
                    state->changed.notify_all();
                    return false;
                };
                if (!sink.write(state->events[0].data(), state->events[0].size())) return gone();
                std::unique_lock lock(state->mutex);
                while (!state->released) {
                    // The write happens outside the lock, since a slow client would otherwise hold
                    // up `release()` and `wait_gone()`.
                    lock.unlock();
                    const std::string comment = ": waiting\n\n";
                    if (!sink.write(comment.data(), comment.size())) return gone();
                    lock.lock();
                    state->changed.wait_for(lock, std::chrono::milliseconds(5));
                }
                lock.unlock();
                for (std::size_t i = 1; i < state->events.size(); ++i)
                    if (!sink.write(state->events[i].data(), state->events[i].size()))
                        return gone();
                sink.done();
                return true;
            });
    });
}

StreamingModel::~StreamingModel() {
    // A handler still in its waiting loop would otherwise go on as long as its client stays
    // connected.
    release();
    service_.reset();  // while the state its handlers use is there
}

void StreamingModel::release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

bool StreamingModel::wait_gone() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                    [this] { return state_->gone; });
}

std::string chunk_event(const std::string& delta, const std::string& finish) {
    return R"(data: {"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": )" +
           delta + R"(, "finish_reason": )" + finish + "}]}\n\n";
}

}  // namespace tarvok::testing
