#pragma once
// The gateway on an HTTP server: a bounded pool of threads, limits on request size and on the
// time a client may take, and one log line per request.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace tarvok {

class Gateway;

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 8470;             // 0: any free port
    int threads = 8;             // requests served at once; further connections wait their turn
    long client_timeout_s = 60;  // reading a request and writing its answer, each
    std::size_t max_body_bytes = std::size_t{64} << 20;
};

// Receives the request log's lines, without a line feed: "{time} {method} {path} {status}
// {milliseconds}ms {request-id}", and ` error="{code}"` for a failed request. No header values,
// no bodies, no query strings.
using LogSink = std::function<void(const std::string& line)>;

class GatewayServer {
public:
    // `gateway` outlives the server. POST on any path goes to the gateway.
    GatewayServer(Gateway& gateway, ServerOptions options, LogSink log);
    ~GatewayServer();
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    // Opens the listening socket and returns its port. Throws Error when it can't.
    int bind();
    // Serves until stop(); requests under way are finished first.
    void run();
    // Ends run(), also when run() has not quite started yet. Callable from any thread.
    void stop();

private:
    Gateway& gateway_;
    ServerOptions options_;
    LogSink log_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> finished_{false};
};

}  // namespace tarvok
