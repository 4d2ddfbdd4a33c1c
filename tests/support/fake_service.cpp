/*
 * Runs an httplib server on a thread of its own and sends its GET and POST requests to on_request,
 * which records each one and then answers it from the handler, if one is set, or else from the
 * script. Tests add replies and read the record from their own thread, so mutex_ guards the
 * record, the script and the handler. The lock is let go before a handler runs or a stream is
 * sent, because both may block, for instance at a Gate.
 */
#include "support/fake_service.h"

#include <chrono>
#include <stdexcept>

namespace tarvok::testing {

// An absent header and an empty one both give ""; has_header tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const {
    return headers.find(name) != headers.end();
}

FakeService::FakeService() {
    auto callback = [this](const httplib::Request& request, httplib::Response& response) {
        on_request(request, response);
    };
    server_.Get(".*", callback);
    server_.Post(".*", callback);
    // The system picks a free port, so services can run side by side. Binding before the thread
    // starts means port_ is set before any request or call of url.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake service can't bind");
    // The constructor returns only once the server runs, so a test can send its first request at
    // once.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A gate stays open: a wait that comes after open returns immediately, so the order of the two
// does not matter.
void Gate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
}

void Gate::wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
}

FakeService::~FakeService() {
    {
        // A stream still waiting at a gate would keep the server from stopping.
        std::lock_guard lock(mutex_);
        for (const ScriptedReply& reply : script_)
            for (const StreamStep& step : reply.steps)
                if (step.gate) step.gate->open();
    }
    // listen_after_bind returns only after the stop, so joining first would hang.
    server_.stop();
    thread_.join();
}

std::string FakeService::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void FakeService::reply(std::string body, int status) {
    std::lock_guard lock(mutex_);
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    script_.push_back(std::move(reply));
}

void FakeService::stream(std::vector<StreamStep> steps, std::string content_type) {
    std::lock_guard lock(mutex_);
    ScriptedReply reply;
    reply.content_type = std::move(content_type);
    reply.steps = std::move(steps);
    script_.push_back(std::move(reply));
}

void FakeService::handle(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeService::on_request(const httplib::Request& request, httplib::Response& response) {
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
    {
        std::lock_guard lock(mutex_);
        RecordedRequest recorded{request.method, request.path, "", request.headers, request.body};
        // The path has lost its query, so this is taken from the raw target: "/a?b=1&c=2" records
        // "b=1&c=2".
        auto target = request.target;
        if (auto q = target.find('?'); q != std::string::npos)
            recorded.query = target.substr(q + 1);
        requests_.push_back(std::move(recorded));
        // Copied so that it can run after the lock is released; a handler that calls requests()
        // would otherwise deadlock.
        handler = handler_;
        if (!handler) {
            if (script_.empty()) {
                response.status = 500;
                response.set_content("no scripted reply", "text/plain");
                return;
            }
            // With two replies in the script, three requests get entries 0, 1 and 1.
            const ScriptedReply& reply = script_[std::min(next_, script_.size() - 1)];
            ++next_;
            response.status = reply.status;
            if (reply.steps.empty()) {
                response.set_content(reply.body, reply.content_type.c_str());
                return;
            }
            // The provider runs after this method has returned and the lock is gone, so it owns a
            // copy of the steps and its own position. Each call handles one step.
            response.set_chunked_content_provider(
                reply.content_type, [steps = reply.steps, next = std::size_t{0}](
                                        std::size_t, httplib::DataSink& sink) mutable {
                    if (next == steps.size()) {
                        sink.done();
                        return true;
                    }
                    const StreamStep& step = steps[next++];
                    if (step.gate) step.gate->wait();
                    // Returning false without done() ends the connection before the closing chunk,
                    // so the client sees a body cut short.
                    if (step.cut) return false;
                    return sink.write(step.bytes.data(), step.bytes.size());
                });
            return;
        }
    }
    handler(request, response);
}

}  // namespace tarvok::testing
