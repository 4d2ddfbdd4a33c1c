// A chat-completions model server for the gateway's benchmarks: every POST gets the same short
// answer after a fixed delay, on any number of connections at once (one thread, event-driven,
// keep-alive), so that what is measured is the gateway.
//
//   bench_fake_model PORT_FILE DELAY_MS [STREAM_MIB]
// writes its port and a line feed to PORT_FILE once it listens; runs until killed. With
// STREAM_MIB, a request that asks for a stream gets one of STREAM_MIB mebibytes of content
// instead, in events of 16 KiB of it, written as fast as its reader takes them.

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

constexpr std::size_t piece_bytes = 16 * 1024;
const std::string stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
const std::string stream_piece =
    R"(data: {"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {"content": ")" +
    std::string(piece_bytes, 'x') + "\"}, \"finish_reason\": null}]}\n\n";
const std::string stream_end =
    R"(data: {"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {}, )"
    R"("finish_reason": "stop"}], "usage": {"prompt_tokens": 31, "completion_tokens": 7}})"
    "\n\ndata: [DONE]\n\n";

// Pieces in a stream; 0: answer whole.
std::size_t stream_pieces = 0;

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
                             if (stream_pieces > 0 && self->parser_->get().body().find(
                                                          "\"stream\": true") != std::string::npos)
                                 return self->stream(0);
                             if (self->delay_.count() == 0) return self->write();
                             self->timer_.expires_after(self->delay_);
                             self->timer_.async_wait([self](const auto&) { self->write(); });
                         });
    }

private:
    // Writes the stream's head (`sent` 0), its pieces, then its end, and closes.
    void stream(std::size_t sent) {
        const std::string& next = sent == 0               ? stream_head
                                  : sent <= stream_pieces ? stream_piece
                                                          : stream_end;
        asio::async_write(socket_, asio::buffer(next),
                          [self = shared_from_this(), sent](const auto& error, std::size_t) {
                              if (error) return;
                              if (sent <= stream_pieces) return self->stream(sent + 1);
                              boost::system::error_code ignored;
                              self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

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
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: bench_fake_model PORT_FILE DELAY_MS [STREAM_MIB]\n");
        return 2;
    }
    if (argc == 4) stream_pieces = (std::stoul(argv[3]) << 20) / piece_bytes;
    tarvok::raise_descriptor_limit();

    asio::io_context context(1);
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept(acceptor, std::chrono::milliseconds(std::stol(argv[2])));
    std::ofstream(argv[1]) << acceptor.local_endpoint().port() << "\n";
    context.run();
}
