/*
 * Runs the server on one or more event loops, each on its own thread. Loop 0 accepts every
 * connection and deals them out in turn; work on another loop's connections is posted to that
 * loop, while the connection limits are shared between the threads. A connection is counted in by
 * admit() and counted out by connection_ended(), which also stops a draining loop once its last
 * connection is gone. run() binds if bind() was not called and blocks until all loops have
 * stopped; stop() only starts the shutdown.
 */
#include "gateway/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "gateway/client_connection.h"
#include "gateway/connection_limits.h"
#include "gateway/gateway.h"
#include "lib/error.h"

namespace tarvok {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Without a pause, an accept error that persists would make the accepting loop spin.
constexpr std::chrono::milliseconds accept_pause{100};
// `socket`, served by `loop` from now on.
tcp::socket moved_to(tcp::socket socket, ServerLoop& loop) {
    if (&socket.get_executor().context() == &loop.loop.context()) return socket;
    boost::system::error_code error;
    // The new socket object must be told whether the descriptor is IPv4 or IPv6, and the local
    // endpoint knows.
    const tcp::endpoint local = socket.local_endpoint(error);
    if (error) return socket;  // useless either way: the loop it is on refuses it
    // release() gives up ownership, so from here the descriptor belongs to the socket built below.
    const int fd = socket.release(error);
    if (error) return socket;
    return tcp::socket(loop.loop.context(), local.protocol(), fd);
}

}  // namespace

class GatewayServer::Impl {
public:
    // In the initialisers the bare name `options` is the parameter, already moved from; the later
    // ones therefore read this->options.
    Impl(Gateway& gateway, ServerOptions options, LogSink log)
        : options(std::move(options)),
          recorder(gateway.metrics(), std::move(log)),
          services{gateway, this->options, recorder},
          limits(this->options.max_connections, this->options.max_client_connections) {
        // Zero or a negative thread count still gives one loop, which the rest relies on as
        // loops[0].
        const int count = std::max(1, this->options.threads);
        for (int i = 0; i < count; ++i) {
            loops.push_back(std::make_unique<ServerLoop>());
            loops.back()->connection_ended = [this](ServerLoop& loop, const std::string& peer) {
                connection_ended(loop, peer);
            };
        }
    }

    ~Impl();

    int bind();
    void run();
    void stop();
    void accept();
    void admit(tcp::socket socket, ServerLoop& target);
    void refuse(tcp::socket socket);
    void connection_ended(ServerLoop& loop, const std::string& peer);

    const ServerOptions options;
    RequestRecorder recorder;
    ServerServices services;
    // Before the loops: connections that end when the loops go still count themselves out.
    ConnectionLimits limits;
    std::atomic<bool> stopping{false};
    bool tearing_down = false;
    std::vector<std::unique_ptr<ServerLoop>> loops;
    std::optional<tcp::acceptor> acceptor;
    std::unique_ptr<Operation> accept_pause_timer;
    std::size_t next_loop = 0;
};

GatewayServer::Impl::~Impl() {
    // The loops are going: connections that end with them stop nothing.
    tearing_down = true;
    // Connections still held by a loop's queue end before the upstream clients they use.
    for (auto& loop : loops) {
        // A copy, because abandoning a connection can take it out of the container being walked.
        std::vector<ClientConnection*> left(loop->connections.begin(), loop->connections.end());
        for (ClientConnection* connection : left) connection->abandon();
    }
}

int GatewayServer::Impl::bind() {
    try {
        const asio::ip::address address = asio::ip::make_address(options.address);
        // The acceptor lives on loop 0, so its handlers run on that loop's thread and next_loop
        // needs no lock.
        acceptor.emplace(loops[0]->loop.context());
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
        acceptor->open(endpoint.protocol());
        // Must be set before bind() to have an effect; it lets a restarted server listen again
        // while old connections linger in TIME_WAIT.
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen(asio::socket_base::max_listen_connections);
        // Asked of the socket, since with port 0 the system picks the port.
        return acceptor->local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        // An empty acceptor makes a later run() try to bind again.
        acceptor.reset();
        throw Error("cannot listen on " + options.address + " port " +
                    std::to_string(options.port) + ": " + e.code().message());
    }
}

void GatewayServer::Impl::accept() {
    // The loop is chosen before a connection arrives, because the new socket is created on its
    // context: three loops are served 0, 1, 2, 0.
    ServerLoop& target = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor->async_accept(
        target.loop.context(),
        [this, &target](const boost::system::error_code& error, tcp::socket socket) {
            // Returning without another accept() is what ends the accept chain at shutdown.
            if (error == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (error) {
                // Out of descriptors, most likely: a pause lets connections end meanwhile.
                accept_pause_timer = loops[0]->loop.after(accept_pause, [this] { accept(); });
                return;
            }
            admit(std::move(socket), target);
            accept();
        });
}

// On the accepting thread: counts the connection in and hands it to `target`, or to a loop
// where a connection that waits for its head makes room for it, or refuses it.
void GatewayServer::Impl::admit(tcp::socket socket, ServerLoop& target) {
    std::string peer = peer_address(socket);
    switch (limits.open(peer)) {
        case ConnectionLimits::Verdict::admitted:
            asio::post(target.loop.context(), [this, &target, socket = std::move(socket),
                                               peer = std::move(peer)]() mutable {
                serve_connection(services, target, std::move(socket), std::move(peer));
            });
            return;
        // A client at its own limit is refused outright; making room could cost another client its
        // connection.
        case ConnectionLimits::Verdict::client_full:
            refuse(std::move(socket));
            return;
        case ConnectionLimits::Verdict::full:
            break;
    }
    // Full: the loop with the most connections waiting for a head is asked to make room.
    ServerLoop* roomy = nullptr;
    // The strict comparison keeps the first of equals: waiting counts of 0, 4 and 4 choose the
    // second loop.
    for (const auto& loop : loops)
        if (loop->waiting_count > 0 && (!roomy || loop->waiting_count > roomy->waiting_count))
            roomy = loop.get();
    if (!roomy) {
        refuse(std::move(socket));
        return;
    }
    asio::post(roomy->loop.context(), [this, roomy, socket = moved_to(std::move(socket), *roomy),
                                       peer = std::move(peer)]() mutable {
        // The order matters. By the time this runs the loop may be stopping or its waiting
        // connections gone, and a freed place may have been taken by another; so the limit is
        // asked again, and only after make_room() succeeded, which leaves a refused connection
        // uncounted.
        if (roomy->stopping || !roomy->make_room() ||
            limits.open(peer, true) != ConnectionLimits::Verdict::admitted) {
            refuse(std::move(socket));
            return;
        }
        serve_connection(services, *roomy, std::move(socket), std::move(peer));
    });
}

void GatewayServer::Impl::refuse(tcp::socket socket) {
    recorder.connection_refused();
    refuse_connection(std::move(socket));
}

void GatewayServer::Impl::connection_ended(ServerLoop& loop, const std::string& peer) {
    limits.close(peer);
    // During a drain the last connection to end stops its loop early, ahead of the drain timer.
    if (loop.stopping && loop.connections.empty() && !tearing_down) loop.loop.stop();
}

void GatewayServer::Impl::run() {
    if (!acceptor) bind();
    // Posted, so that accepting begins on loop 0 itself. If stop() came before run(), its handler
    // is ahead in the queue and accept() is never called.
    asio::post(loops[0]->loop.context(), [this] {
        if (!stopping) accept();
    });
    std::vector<std::thread> threads;
    // Loop 0 gets no thread of its own: it runs on the caller's.
    for (std::size_t i = 1; i < loops.size(); ++i)
        threads.emplace_back([loop = loops[i].get()] { loop->loop.run(); });
    loops[0]->loop.run();
    for (std::thread& thread : threads) thread.join();
}

void GatewayServer::Impl::stop() {
    asio::post(loops[0]->loop.context(), [this] {
        // A second stop() ends here, so the drain timers are not started afresh.
        if (stopping.exchange(true)) return;
        boost::system::error_code ignored;
        if (acceptor) acceptor->close(ignored);
        // A retry still pending would call accept() on the closed acceptor.
        accept_pause_timer.reset();
        for (auto& each : loops) {
            ServerLoop* loop = each.get();
            asio::post(loop->loop.context(), [this, loop] {
                loop->stopping = true;
                std::vector<ClientConnection*> all(loop->connections.begin(),
                                                   loop->connections.end());
                for (ClientConnection* connection : all) connection->shut();
                // With no connection left, connection_ended() will not be called to stop this
                // loop, so it is stopped here.
                if (loop->connections.empty()) {
                    loop->loop.stop();
                    return;
                }
                // Connections still open after the drain time are cut off with the loop; the
                // destructor then abandons them.
                loop->drain_timer = loop->loop.after(std::chrono::seconds(options.drain_timeout_s),
                                                     [loop] { loop->loop.stop(); });
            });
        }
    });
}

GatewayServer::GatewayServer(Gateway& gateway, ServerOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(gateway, std::move(options), std::move(log))) {}

// Defined here because unique_ptr can only delete Impl where its type is complete.
GatewayServer::~GatewayServer() = default;

int GatewayServer::bind() { return impl_->bind(); }

void GatewayServer::run() { impl_->run(); }

void GatewayServer::stop() { impl_->stop(); }

}  // namespace tarvok
