// A chat-completions model server for the gateway's benchmarks: every POST gets the same short
// answer after a fixed delay, on any number of connections at once (one thread, event-driven,
// keep-alive), so that what is measured is the gateway.
//
//   bench_fake_model PORT_FILE DELAY_MS
// writes its port and a line feed to PORT_FILE once it listens; runs until killed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "lib/descriptor_limit.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const std::string answer_body =
    R"({"id": "bench", "object": "chat.completion", "model": "bench", "choices": [{"index": 0, )"
    R"("message": {"role": "assistant", "content": "Yes, I am here."}, "finish_reason": "stop"}], )"
    R"("usage": {"prompt_tokens": 31, "completion_tokens": 7, "total_tokens": 38}})";
const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(answer_body.size()) + "\r\n\r\n" + answer_body;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::chrono::milliseconds delay)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), delay_(delay) {}

    void read() {
        parser_.emplace();
        parser_->body_limit(std::uint64_t{1} << 30);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](const auto& error, std::size_t) {
                             if (error) return;
                             self->keep_alive_ = self->parser_->get().keep_alive();
                             if (self->delay_.count() == 0) return self->write();
                             self->timer_.expires_after(self->delay_);
                             self->timer_.async_wait([self](const auto&) { self->write(); });
                         });
    }

private:
    void write() {
        asio::async_write(socket_, asio::buffer(answer),
                          [self = shared_from_this()](const auto& error, std::size_t) {
                              if (!error && self->keep_alive_) self->read();
                          });
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::chrono::milliseconds delay_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = true;
};

void accept(tcp::acceptor& acceptor, std::chrono::milliseconds delay) {
    acceptor.async_accept([&acceptor, delay](const auto& error, tcp::socket socket) {
        if (!error) {
            socket.set_option(tcp::no_delay(true));
            std::make_shared<Connection>(std::move(socket), delay)->read();
        }
        accept(acceptor, delay);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_fake_model PORT_FILE DELAY_MS\n");
        return 2;
    }
    tarvok::raise_descriptor_limit();

    asio::io_context context(1);
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept(acceptor, std::chrono::milliseconds(std::stol(argv[2])));
    std::ofstream(argv[1]) << acceptor.local_endpoint().port() << "\n";
    context.run();
}
