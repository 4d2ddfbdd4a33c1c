#include "gateway/client_connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/http_response.h"
#include "gateway/request_head.h"
#include "gateway/request_recorder.h"
#include "gateway/router.h"
#include "protocol/stream_events.h"

namespace tarvok {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a closing connection is given to take its answer before the socket goes: bytes
// still arriving (a refused upload) are read and dropped meanwhile, so that closing does not
// reset the connection under the answer.
constexpr std::chrono::seconds linger_time{2};

constexpr std::string_view stream_headers =
    "Cache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\n";

// Reads what still arrives on `socket` into `into` and forgets it, until the peer closes or the
// socket is closed; then `done`. `owner` keeps the socket's owner meanwhile.
void drain(tcp::socket& socket, asio::mutable_buffer into, std::shared_ptr<void> owner,
           std::function<void()> done) {
    socket.async_read_some(into, [&socket, into, owner, done = std::move(done)](
                                     const boost::system::error_code& error, std::size_t) mutable {
        if (error) return done();
        drain(socket, into, std::move(owner), std::move(done));
    });
}

// How long a connection must have waited for a request's head before it may be displaced: a
// head begun and stalled, or nothing at all.
constexpr std::chrono::seconds displaceable_begun{1};
constexpr std::chrono::seconds displaceable_silent{5};

// How much a read of a request's head asks for at most.
constexpr std::size_t read_size = 16 * 1024;

BodyFraming framing_of(const http::request<http::string_body>& request) {
    BodyFraming framing;
    framing.version = request.version();
    const auto encodings = request.equal_range(http::field::transfer_encoding);
    for (auto it = encodings.first; it != encodings.second; ++it) {
        ++framing.transfer_encodings;
        framing.transfer_encoding = it->value();
    }
    framing.content_length = request.count(http::field::content_length) > 0;
    return framing;
}

// What a parser's error says about the request that was being read.
std::optional<Refusal> refusal_for(const boost::system::error_code& error) {
    if (error == http::error::header_limit) return Refusal::headers_too_large;
    // Beast's own errors but those of a connection that ended: a request that can't be read.
    const bool beast_error =
        &error.category() == &http::make_error_code(http::error::end_of_stream).category();
    if (beast_error && error != http::error::end_of_stream && error != http::error::partial_message)
        return Refusal::unreadable;
    return std::nullopt;  // the client went away, or the connection broke
}

class Connection final : public ClientConnection,
                         public ReplySink,
                         public std::enable_shared_from_this<Connection> {
public:
    Connection(ServerServices& server, ServerLoop& loop, tcp::socket socket, std::string peer)
        : server_(server),
          loop_(loop),
          socket_(std::move(socket)),
          timer_(loop.loop.context()),
          peer_(std::move(peer)) {
        loop_.connections.insert(this);
        server_.recorder.connection_opened();
    }

    ~Connection() override {
        stop_waiting();
        exchange_.reset();
        server_.recorder.connection_closed();
        if (in_flight_) server_.recorder.dropped();
        loop_.connections.erase(this);
        loop_.connection_ended(loop_, peer_);
    }

    void start() { wait_for_request(); }

    void shut() override {
        if (phase_ == Phase::idle) {
            close();
        } else {
            close_after_ = true;
        }
    }

    void abandon() override {
        exchange_.reset();
        close();
    }

    bool displace() override {
        const bool begun = phase_ == Phase::reading && buffer_.size() > 0;
        if (!waiting_ ||
            Clock::now() - (*waiting_)->since < (begun ? displaceable_begun : displaceable_silent))
            return false;
        int unread = 0;
        if (::ioctl(socket_.native_handle(), FIONREAD, &unread) == 0 && unread > 0) return false;
        server_.recorder.connection_displaced();
        if (begun) server_.recorder.ended_unanswered(seen(), RequestEnd::displaced);
        close();
        return true;
    }

    // --- ReplySink: the answer, framed ---

    void reply(const GatewayResponse& response, const ExchangeReport& report) override {
        report_ = report;
        answer_complete_ = true;
        const bool closing = closing_after_answer();
        queue(response_head(response.status, response.content_type, response.body.size(), closing) +
              response.body);
    }

    void begin_stream() override {
        chunked_ = version_ >= 11;
        close_after_ = closing_after_answer() || !chunked_;
        std::string headers(stream_headers);
        if (chunked_) headers += "Transfer-Encoding: chunked\r\n";
        queue(response_head(200, "text/event-stream", std::nullopt, close_after_, headers));
    }

    void stream_text(std::string_view piece) override {
        const std::string event = text_event(piece);
        queue(chunked_ ? chunk(event) : event);
    }

    void end_stream(const Json& reply, const ExchangeReport& report) override {
        report_ = report;
        answer_complete_ = true;
        const std::string event = reply_event(reply);
        queue(chunked_ ? chunk(event).append(last_chunk) : event);
    }

private:
    enum class Phase { idle, reading, answering, closing };

    const ServerOptions& options() const { return server_.options; }
    Clock::duration head_limit() const { return std::chrono::seconds(options().head_timeout_s); }
    Clock::duration request_limit() const {
        return std::chrono::seconds(options().request_timeout_s);
    }

    RequestSeen seen() const { return {peer_, method_, path_, started_}; }

    bool closing_after_answer() {
        close_after_ = close_after_ || !keep_alive_ || loop_.stopping;
        return close_after_;
    }

    // --- Deadlines: one timer, re-armed for each phase; a handler of an earlier arming does
    // nothing ---

    void arm(Clock::duration limit) {
        const unsigned generation = ++generation_;
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), generation](const auto& error) {
            if (!error && generation == self->generation_) self->on_deadline();
        });
    }

    void disarm() {
        ++generation_;
        timer_.cancel();
    }

    // --- Waiting for a request's head: the connections that may be displaced ---

    void start_waiting() {
        if (waiting_) return;
        waiting_ = loop_.waiting.insert(loop_.waiting.end(), {this, Clock::now()});
        ++loop_.waiting_count;
    }

    void stop_waiting() {
        if (!waiting_) return;
        loop_.waiting.erase(*waiting_);
        waiting_.reset();
        --loop_.waiting_count;
    }

    void on_deadline() {
        timed_out_ = true;
        switch (phase_) {
            case Phase::reading:
                if (!parser_ || !parser_->got_some()) {
                    close();  // a connection that never sent anything
                    return;
                }
                break;
            case Phase::answering:
                if (!answer_complete_ && !writing_) return;  // waiting for the model is fine
                client_gone();  // a write that takes too long: the client does not read
                return;
            default:
                break;
        }
        close();
    }

    // --- Reading a request ---

    void wait_for_request() {
        phase_ = Phase::idle;
        if (loop_.stopping) {
            close();
            return;
        }
        start_waiting();
        if (buffer_.size() > 0) {
            read_request();
            return;
        }
        arm(std::chrono::seconds(options().idle_timeout_s));
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& error) {
                               if (!error && self->phase_ == Phase::idle) self->read_request();
                           });
    }

    void read_request() {
        phase_ = Phase::reading;
        started_ = Clock::now();
        method_ = "-";
        path_ = "-";
        close_after_ = false;
        keep_alive_ = false;
        arm(std::min(head_limit(), request_limit()));
        parser_.emplace();
        parser_->header_limit(request_head_limit);
        // The size is judged after the key: a refused request is refused whatever its size.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        read_head();
    }

    // Reads until the parser has the whole head. The parser takes a head only whole, so the
    // bytes of the head are all in the buffer when it does, and can be checked first for what
    // the parser would let through.
    void read_head() {
        if (buffer_.size() > 0) {
            const auto bytes = buffer_.data();
            if (has_folded_line({static_cast<const char*>(bytes.data()), bytes.size()})) {
                refuse(Refusal::unreadable);
                return;
            }
            boost::system::error_code error;
            buffer_.consume(parser_->put(bytes, error));
            if (error != http::error::need_more) {
                on_header(error);
                return;
            }
        }
        socket_.async_read_some(buffer_.prepare(read_size),
                                [self = shared_from_this()](const auto& error, std::size_t got) {
                                    if (error) {
                                        self->on_read_error(error);
                                        return;
                                    }
                                    self->buffer_.commit(got);
                                    self->read_head();
                                });
    }

    void on_header(const boost::system::error_code& error) {
        stop_waiting();
        if (error) {
            on_read_error(error);
            return;
        }
        const auto& request = parser_->get();
        method_ = std::string(request.method_string());
        path_ = request_path(request.target());
        version_ = request.version();
        keep_alive_ = request.keep_alive();
        if (!framing_unambiguous(framing_of(request))) {
            refuse(Refusal::unreadable);
            return;
        }
        const bool body_pending = !parser_->is_done();

        const Route to = route(method_, path_);
        switch (to) {
            case Route::health:
            case Route::metrics:
                close_after_ = body_pending;  // a GET body is not read
                request_read();
                if (to == Route::health) {
                    keep(server_.gateway.check_health(loop_.loop, *this));
                } else {
                    reply({200, "text/plain; version=0.0.4; charset=utf-8",
                           server_.gateway.metrics().render()},
                          {"", "metrics", 200, "", ""});
                }
                return;
            case Route::get_only:
                refuse(Refusal::get_only);
                return;
            case Route::not_found:
                refuse(Refusal::not_found);
                return;
            case Route::post_only:
                refuse(Refusal::post_only);
                return;
            case Route::exchange:
                break;
        }

        if (const auto found = request.find(http::field::authorization); found != request.end())
            authorization_ = std::string(found->value());
        else
            authorization_.reset();
        if (!server_.gateway.admits(path_, authorization_)) {
            // Answered from the headers alone: the body is never read.
            close_after_ = body_pending;
            request_read();
            keep(server_.gateway.start({path_, authorization_, "", false}, loop_.loop, *this));
            return;
        }
        if (const auto length = parser_->content_length();
            length && *length > options().max_body_bytes) {
            refuse(Refusal::body_too_large);
            return;
        }
        parser_->body_limit(options().max_body_bytes);
        // The head is in: the rest of the request has what is left of the whole's time.
        arm(std::max(Clock::duration::zero(), started_ + request_limit() - Clock::now()));
        if (body_pending) {
            if (const auto expect = request.find(http::field::expect);
                expect != request.end() && beast::iequals(expect->value(), "100-continue"))
                queue("HTTP/1.1 100 Continue\r\n\r\n");
        }
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](const auto& error, std::size_t) { self->on_body(error); });
    }

    void on_body(const boost::system::error_code& error) {
        if (error == http::error::body_limit) {
            refuse(Refusal::body_too_large);
            return;
        }
        if (error) {
            on_read_error(error);
            return;
        }
        auto& request = parser_->get();
        GatewayRequest forwarded{path_, authorization_, std::move(request.body()), false};
        if (const auto accept = request.find(http::field::accept); accept != request.end())
            forwarded.accepts_stream = accepts_event_stream(accept->value());
        request_read();
        keep(server_.gateway.start(forwarded, loop_.loop, *this));
    }

    void on_read_error(const boost::system::error_code& error) {
        if (timed_out_ && (buffer_.size() > 0 || (parser_ && parser_->got_some()))) {
            server_.recorder.ended_unanswered(seen(), RequestEnd::timed_out);
            close();
            return;
        }
        if (const std::optional<Refusal> refusal = refusal_for(error)) {
            refuse(*refusal);
            return;
        }
        close();  // the client went away, or the connection broke
    }

    // The request has been read: now the answer.
    void request_read() {
        disarm();
        phase_ = Phase::answering;
        ++request_number_;
        in_flight_ = true;
        server_.recorder.begun();
    }

    // A refusal from the server itself; the connection closes after it.
    void refuse(Refusal refusal) {
        const RefusalAnswer answer = refusal_answer(refusal, options().max_body_bytes);
        close_after_ = true;
        if (phase_ != Phase::answering) request_read();
        std::string failure = answer.text;
        while (!failure.empty() && failure.back() == '\n') failure.pop_back();
        const std::string dialect = dialect_of_path(path_);
        report_ = {"", dialect.empty() ? "unknown" : dialect, answer.status, failure, ""};
        answer_complete_ = true;
        queue(response_head(answer.status, "text/plain; charset=utf-8", answer.text.size(), true,
                            answer.extra_headers) +
              answer.text);
    }

    // --- While the answer is under way ---

    // Holds what answers the request, and watches for the client leaving meanwhile.
    void keep(std::unique_ptr<Operation> exchange) {
        if (!exchange || answer_complete_) return;
        exchange_ = std::move(exchange);
        watch_client();
    }

    void watch_client() {
        const unsigned request = request_number_;
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), request](
                                                       const boost::system::error_code& error) {
            if (error || request != self->request_number_ || !self->exchange_) return;
            char probe = 0;
            const ssize_t got =
                ::recv(self->socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0 ||
                (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                self->client_gone();
            } else if (got < 0) {
                self->watch_client();
            }
            // Bytes of a next request: they wait in the socket for their turn.
        });
    }

    void client_gone() {
        if (phase_ == Phase::answering && !logged_) {
            report_.status = RequestRecorder::status_of(RequestEnd::client_gone);
            report_.failure = RequestRecorder::failure_text(RequestEnd::client_gone);
            complete_request();
        }
        abandon();
    }

    // --- Writing ---

    void queue(std::string bytes) {
        queued_ += bytes.size();
        out_.push_back(std::move(bytes));
        flush();
        if (queued_ > options().max_queued_bytes && exchange_ && !held_back_) {
            // The client falls behind: what it has not taken stays with the model server.
            held_back_ = true;
            exchange_->pause();
        }
    }

    // Everything queued has been written: what was held back may come again.
    void caught_up() {
        if (!held_back_ || !exchange_) return;
        held_back_ = false;
        exchange_->resume();
    }

    void flush() {
        if (writing_ || out_.empty() || !socket_.is_open()) return;
        writing_ = true;
        sending_ = std::move(out_);
        out_.clear();
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(sending_.size());
        for (const std::string& text : sending_) buffers.emplace_back(text.data(), text.size());
        if (phase_ != Phase::reading) arm(request_limit());
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](const auto& error, std::size_t) {
                              self->on_written(error);
                          });
    }

    void on_written(const boost::system::error_code& error) {
        writing_ = false;
        for (const std::string& text : sending_) queued_ -= text.size();
        sending_.clear();
        if (phase_ != Phase::reading) disarm();
        if (error) {
            client_gone();
            return;
        }
        if (!out_.empty()) {
            flush();
            return;
        }
        if (!answer_complete_ || phase_ == Phase::reading) {
            caught_up();
            return;
        }
        complete_request();
        exchange_.reset();
        answer_complete_ = false;
        logged_ = false;
        held_back_ = false;
        if (close_after_ || loop_.stopping) {
            linger_close();
        } else {
            wait_for_request();
        }
    }

    void complete_request() {
        logged_ = true;
        in_flight_ = false;
        server_.recorder.answered(seen(), report_);
    }

    // --- Closing ---

    void linger_close() {
        phase_ = Phase::closing;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(linger_time);
        drain(socket_, asio::buffer(loop_.discard), shared_from_this(), [this] { close(); });
    }

    void close() {
        phase_ = Phase::closing;
        stop_waiting();
        disarm();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    ServerServices& server_;
    ServerLoop& loop_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const std::string peer_;
    unsigned generation_ = 0;
    Phase phase_ = Phase::idle;
    bool timed_out_ = false;
    // Its place in loop_.waiting while it waits for a request's head.
    std::optional<std::list<ServerLoop::Waiting>::iterator> waiting_;

    // The request being read.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Clock::time_point started_{};
    std::string method_ = "-";
    std::string path_ = "-";
    std::optional<std::string> authorization_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    unsigned request_number_ = 0;

    // Its answer.
    std::unique_ptr<Operation> exchange_;
    ExchangeReport report_;
    bool in_flight_ = false;
    bool answer_complete_ = false;
    bool logged_ = false;
    bool chunked_ = true;
    bool close_after_ = false;

    std::deque<std::string> out_;
    std::deque<std::string> sending_;
    std::size_t queued_ = 0;  // bytes in out_ and sending_
    bool writing_ = false;
    bool held_back_ = false;  // the exchange is paused until the client catches up
};

// A connection beyond the limit: 503 and Retry-After, then closed.
class RefusedConnection final : public std::enable_shared_from_this<RefusedConnection> {
public:
    explicit RefusedConnection(tcp::socket socket)
        : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void start() {
        static const std::string text =
            "The gateway serves as many connections as it may; try again in a moment.\n";
        static const std::string answer = response_head(503, "text/plain; charset=utf-8",
                                                        text.size(), true, "Retry-After: 1\r\n") +
                                          text;
        timer_.expires_after(linger_time);
        timer_.async_wait([self = shared_from_this()](const auto&) {
            boost::system::error_code ignored;
            self->socket_.close(ignored);
        });
        asio::async_write(socket_, asio::buffer(answer),
                          [self = shared_from_this()](const auto& error, std::size_t) {
                              if (error) {
                                  self->finish();
                                  return;
                              }
                              boost::system::error_code ignored;
                              self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                              drain(self->socket_, asio::buffer(self->discard_), self,
                                    [self] { self->finish(); });
                          });
    }

private:
    void finish() {
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::array<char, 4096> discard_{};
};

}  // namespace

bool ServerLoop::make_room() {
    // A few of the longest waiting are looked at: beyond them, a loop that far behind has no
    // room to make.
    constexpr int looked_at = 64;
    const Clock::time_point latest = Clock::now() - displaceable_begun;
    int looked = 0;
    for (auto it = waiting.begin();
         it != waiting.end() && it->since <= latest && looked < looked_at; ++looked) {
        ClientConnection* candidate = (it++)->connection;  // displacing it erases its entry
        if (candidate->displace()) return true;
    }
    return false;
}

void serve_connection(ServerServices& server, ServerLoop& loop, tcp::socket socket,
                      std::string peer) {
    std::make_shared<Connection>(server, loop, std::move(socket), std::move(peer))->start();
}

void refuse_connection(tcp::socket socket) {
    std::make_shared<RefusedConnection>(std::move(socket))->start();
}

std::string peer_address(const tcp::socket& socket) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return "-";
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

}  // namespace tarvok
