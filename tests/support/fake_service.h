#pragma once
// An in-process HTTP service on 127.0.0.1 for end-to-end tests: it records every request and
// answers with scripted replies, in order (the last one repeats when the script runs out),
// whole or streamed step by step.

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvok::testing {

struct RecordedRequest {
    std::string method;
    std::string path;          // without the query
    std::string query;         // the raw query string, "" when none
    httplib::Headers headers;  // names compared without regard to case
    std::string body;

    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// Where a streamed reply waits until the test opens it (having seen what came before).
class Gate {
public:
    void open();
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// One step of a streamed reply: wait at `gate` (when set), then send `bytes`; or, with `cut`,
// drop the connection there, in the middle of the body.
struct StreamStep {
    StreamStep(std::string bytes, std::shared_ptr<Gate> gate = nullptr)
        : bytes(std::move(bytes)), gate(std::move(gate)) {}
    static StreamStep cut_here() {
        StreamStep step("");
        step.cut = true;
        return step;
    }

    std::string bytes;
    std::shared_ptr<Gate> gate;
    bool cut = false;
};

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<StreamStep> steps;  // a streamed reply when not empty
};

class FakeService {
public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:PORT/" followed by `path`.
    std::string url(const std::string& path = "") const;

    // Appends replies to the script.
    void reply(std::string body, int status = 200);
    // Appends a reply streamed as `content_type`, step by step.
    void stream(std::vector<StreamStep> steps, std::string content_type = "text/event-stream");
    // Replaces the answer for every request with a handler of one's own.
    void handle(std::function<void(const httplib::Request&, httplib::Response&)> handler);

    std::vector<RecordedRequest> requests() const;

private:
    void on_request(const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::vector<ScriptedReply> script_;
    std::size_t next_ = 0;
    std::function<void(const httplib::Request&, httplib::Response&)> handler_;
};

}  // namespace tarvok::testing
