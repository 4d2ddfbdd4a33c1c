#pragma once
// The gateway's HTTP server: a few event loops, each on its own thread, serving any number of
// connections; limits that make slow and hostile clients cheap; one log line per request.
//
// Routes (gateway/router): POST on any path goes to the Gateway (dialogue or search); GET
// /healthz and GET /metrics need no key. Limits: a request's head must arrive within
// head_timeout_s of its first byte, and the whole request (head and body) within
// request_timeout_s; a connection without a request is closed after idle_timeout_s. Beyond
// max_client_connections from one address, a connection gets 503 with Retry-After; so it does
// beyond max_connections, unless a connection that waits for its request's head can be
// closed to make room (ServerLoop::make_room says which), the longest waiting first. The key is checked from the headers, so a refused request's body is never read; a
// body announced larger than max_body_bytes gets 413. Either refusal closes the connection.
//
// The units: this one accepts connections and keeps the limits; gateway/client_connection is
// the transport of each connection; gateway/router decides who answers; gateway/http_response
// frames what is written; gateway/request_recorder writes the request log and the metrics.

#include <cstddef>
#include <memory>
#include <string>

#include "gateway/request_recorder.h"

namespace tarvok {

class Gateway;

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 8470;              // 0: any free port
    int threads = 2;              // event loops, each on a thread of its own
    long request_timeout_s = 60;  // reading one whole request; also each write of an answer
    long head_timeout_s = 10;     // reading a request's head
    long idle_timeout_s = 30;     // an open connection between requests
    std::size_t max_connections = 4096;
    std::size_t max_client_connections = 1024;  // from one client address
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // What may wait to be written to a client: beyond it, its stream's source is paused until
    // the client has taken all of it.
    std::size_t max_queued_bytes = std::size_t{256} << 10;
    long drain_timeout_s = 30;  // how long stop() lets requests under way finish
};

class GatewayServer {
public:
    // `gateway` outlives the server.
    GatewayServer(Gateway& gateway, ServerOptions options, LogSink log);
    ~GatewayServer();
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    // Opens the listening socket and returns its port. Throws Error when it can't.
    int bind();
    // Serves until stop(), on options.threads threads (the calling one among them). Requests
    // under way are finished first, for at most drain_timeout_s.
    void run();
    // Ends run(), also when run() has not started yet. Callable from any thread.
    void stop();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvok
