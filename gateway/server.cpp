#include "gateway/server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "gateway/client_connection.h"
#include "gateway/gateway.h"
#include "lib/error.h"

namespace tarvok {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds accept_pause{100};

}  // namespace

class GatewayServer::Impl {
public:
    Impl(Gateway& gateway, ServerOptions options, LogSink log)
        : options(std::move(options)),
          recorder(gateway.metrics(), std::move(log)),
          services{gateway, this->options, recorder} {
        const int count = std::max(1, this->options.threads);
        for (int i = 0; i < count; ++i) {
            loops.push_back(std::make_unique<ServerLoop>());
            loops.back()->connection_ended = [this](ServerLoop& loop, const std::string&) {
                connection_ended(loop);
            };
        }
    }

    ~Impl();

    int bind();
    void run();
    void stop();
    void accept();
    void connection_ended(ServerLoop& loop);

    const ServerOptions options;
    RequestRecorder recorder;
    ServerServices services;
    // Before the loops: connections that end when the loops go still count themselves out.
    std::atomic<std::size_t> open{0};
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<ServerLoop>> loops;
    std::optional<tcp::acceptor> acceptor;
    std::unique_ptr<Operation> accept_pause_timer;
    std::size_t next_loop = 0;
};

GatewayServer::Impl::~Impl() {
    // Connections still held by a loop's queue end before the upstream clients they use.
    for (auto& loop : loops) {
        std::vector<ClientConnection*> left(loop->connections.begin(), loop->connections.end());
        for (ClientConnection* connection : left) connection->abandon();
    }
}

int GatewayServer::Impl::bind() {
    try {
        const asio::ip::address address = asio::ip::make_address(options.address);
        acceptor.emplace(loops[0]->loop.context());
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
        acceptor->open(endpoint.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen(asio::socket_base::max_listen_connections);
        return acceptor->local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        acceptor.reset();
        throw Error("cannot listen on " + options.address + " port " +
                    std::to_string(options.port) + ": " + e.code().message());
    }
}

void GatewayServer::Impl::accept() {
    ServerLoop& target = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor->async_accept(
        target.loop.context(),
        [this, &target](const boost::system::error_code& error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (error) {
                // Out of descriptors, most likely: a pause lets connections end meanwhile.
                accept_pause_timer = loops[0]->loop.after(accept_pause, [this] { accept(); });
                return;
            }
            if (open.fetch_add(1) >= options.max_connections) {
                --open;
                recorder.connection_refused();
                refuse_connection(std::move(socket));
            } else {
                asio::post(
                    target.loop.context(), [this, &target, socket = std::move(socket)]() mutable {
                        std::string peer = peer_address(socket);
                        serve_connection(services, target, std::move(socket), std::move(peer));
                    });
            }
            accept();
        });
}

void GatewayServer::Impl::connection_ended(ServerLoop& loop) {
    --open;
    if (loop.stopping && loop.connections.empty()) loop.loop.stop();
}

void GatewayServer::Impl::run() {
    if (!acceptor) bind();
    asio::post(loops[0]->loop.context(), [this] {
        if (!stopping) accept();
    });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops.size(); ++i)
        threads.emplace_back([loop = loops[i].get()] { loop->loop.run(); });
    loops[0]->loop.run();
    for (std::thread& thread : threads) thread.join();
}

void GatewayServer::Impl::stop() {
    asio::post(loops[0]->loop.context(), [this] {
        if (stopping.exchange(true)) return;
        boost::system::error_code ignored;
        if (acceptor) acceptor->close(ignored);
        accept_pause_timer.reset();
        for (auto& each : loops) {
            ServerLoop* loop = each.get();
            asio::post(loop->loop.context(), [this, loop] {
                loop->stopping = true;
                std::vector<ClientConnection*> all(loop->connections.begin(),
                                                   loop->connections.end());
                for (ClientConnection* connection : all) connection->shut();
                if (loop->connections.empty()) {
                    loop->loop.stop();
                    return;
                }
                loop->drain_timer = loop->loop.after(std::chrono::seconds(options.drain_timeout_s),
                                                     [loop] { loop->loop.stop(); });
            });
        }
    });
}

GatewayServer::GatewayServer(Gateway& gateway, ServerOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(gateway, std::move(options), std::move(log))) {}

GatewayServer::~GatewayServer() = default;

int GatewayServer::bind() { return impl_->bind(); }

void GatewayServer::run() { impl_->run(); }

void GatewayServer::stop() { impl_->stop(); }

}  // namespace tarvok
