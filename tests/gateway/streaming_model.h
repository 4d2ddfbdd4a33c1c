#pragma once
// A fake model server that streams its answer: the first event at once, the rest when the
// test releases them. Meanwhile it writes a comment every few milliseconds, and so notices
// when its client (the gateway) has gone.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace tarvok::testing {

class StreamingModel {
public:
    // `events`: the stream, in pieces of bytes ("data: ...\n\n"); every request gets it.
    // Released once, it streams whole to every later request.
    explicit StreamingModel(std::vector<std::string> events);
    ~StreamingModel();

    void release();
    // True when the gateway closed its connection within ten seconds.
    bool wait_gone();

    std::string url(const std::string& path = "") const { return service_->url(path); }
    std::vector<RecordedRequest> requests() const { return service_->requests(); }

private:
    struct State {
        std::vector<std::string> events;
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        bool gone = false;
    };
    std::shared_ptr<State> state_;
    std::unique_ptr<FakeService> service_;
};

// One chat.completion.chunk event with `delta` (JSON text) and `finish` (JSON text).
std::string chunk_event(const std::string& delta, const std::string& finish = "null");

}  // namespace tarvok::testing
