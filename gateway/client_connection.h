#pragma once
// The transport of the gateway's HTTP server: one client connection, on the event loop that
// accepted it, for as many requests as it sends. It reads each request (Beast's parser) within
// its deadlines, asks the router who answers, frames the answer (whole, or a stream in
// chunks), notices the client leaving, and tells the RequestRecorder what became of each
// request.

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>

#include "gateway/event_loop.h"
#include "gateway/server.h"

namespace tarvok {

class Gateway;
class RequestRecorder;

// What every connection of a server uses.
struct ServerServices {
    Gateway& gateway;
    const ServerOptions& options;
    RequestRecorder& recorder;
};

class ClientConnection {
public:
    virtual ~ClientConnection() = default;
    // The server stops: an idle connection closes now, a busy one after its answer.
    virtual void shut() = 0;
    // The loop is going away: everything ends now, without a word.
    virtual void abandon() = 0;
    // Another connection needs the room of this one, which waits for a request's head: it
    // closes now (and a request begun is logged), unless it has not waited long enough (see
    // ServerLoop::make_room) or bytes it has sent wait to be read (a client that has done its
    // part, on a loop behind with its work). True when it closed.
    virtual bool displace() = 0;
};

// One of the server's event loops with its connections; touched only on the loop's thread.
struct ServerLoop {
    // Everything before the loop outlives it: connections that its queue still holds are
    // destroyed with it, and unregister themselves from here.
    std::unordered_set<ClientConnection*> connections;
    bool stopping = false;
    // Told when a connection from `peer` has ended, after it has left `connections`.
    std::function<void(ServerLoop& loop, const std::string& peer)> connection_ended;

    // The connections waiting for a request or reading its head, the longest waiting first,
    // and how many there are (read by the accepting thread).
    struct Waiting {
        ClientConnection* connection;
        std::chrono::steady_clock::time_point since;
    };
    std::list<Waiting> waiting;
    std::atomic<std::size_t> waiting_count{0};

    // Bytes read from closing connections land here and are forgotten.
    std::array<char, 16384> discard{};

    EventLoop loop;
    std::unique_ptr<Operation> drain_timer;

    // Displaces the connection that has waited longest among those that may be: a head begun
    // and stalled for a second, or a connection on which nothing came for five (a crowd of
    // clients that connect at once, each about to send its request, is not thinned out among
    // itself). True when one was.
    bool make_room();
};

// Serves `socket`, from the client at `peer`, on `loop` until either side ends it.
void serve_connection(ServerServices& server, ServerLoop& loop, boost::asio::ip::tcp::socket socket,
                      std::string peer);

// Answers `socket` with 503 and Retry-After, and closes it: a connection beyond the limit.
void refuse_connection(boost::asio::ip::tcp::socket socket);

// The address of the peer of `socket` (an IPv4 address mapped into IPv6 as IPv4), or "-".
std::string peer_address(const boost::asio::ip::tcp::socket& socket);

}  // namespace tarvok
