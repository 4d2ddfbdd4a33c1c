#pragma once
// An in-process HTTP service on 127.0.0.1 for end-to-end tests: it records every request and
// answers with scripted replies, in order (the last one repeats when the script runs out).

#include <httplib.h>

#include <functional>
#include <map>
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

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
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
