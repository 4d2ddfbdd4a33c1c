#include "gateway/server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "gateway/gateway.h"
#include "lib/error.h"
#include "protocol/stream_events.h"

namespace tarvok {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t header_limit = 16 * 1024;
// How long a closing connection is given to take its answer before the socket goes: bytes
// still arriving (a refused upload) are read and dropped meanwhile, so that closing does not
// reset the connection under the answer.
constexpr std::chrono::seconds linger_time{2};
constexpr std::chrono::milliseconds accept_pause{100};

const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

// The status line and headers of a whole answer (Content-Length given) or, with `length`
// nullopt, of a stream.
std::string response_head(int status, std::string_view content_type,
                          std::optional<std::size_t> length, bool close,
                          std::string_view extra_headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    head.append("Content-Type: ").append(content_type).append("\r\n");
    if (length) head.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    head.append(close ? "Connection: close\r\n" : "Connection: keep-alive\r\n");
    head.append(extra_headers);
    head.append("\r\n");
    return head;
}

// `bytes` as one chunk of a chunked body.
std::string chunk(std::string_view bytes) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string text = size;
    text.append(bytes).append("\r\n");
    return text;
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

bool equal_ignoring_case(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::string log_escaped(std::string_view bytes, bool quoted) {
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || (!quoted && c == ' ')) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

class Connection;

class GatewayServer::Impl {
public:
    struct Loop {
        // Declared before the loop: connections that its queue still holds are destroyed with
        // it, and unregister themselves from here.
        std::unordered_set<Connection*> connections;
        EventLoop loop;
        bool stopping = false;
        std::unique_ptr<Operation> drain_timer;
        // Bytes read from closing connections land here and are forgotten.
        std::array<char, 16384> discard{};
    };

    Impl(Gateway& gateway, ServerOptions options, LogSink log)
        : gateway(gateway), options(std::move(options)), log(std::move(log)) {
        const int count = std::max(1, this->options.threads);
        for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
    }

    ~Impl();

    int bind();
    void run();
    void stop();
    void accept();
    void refuse(tcp::socket socket);
    void connection_ended(Loop& loop);

    Gateway& gateway;
    const ServerOptions options;
    const LogSink log;
    // Before the loops: connections that end when the loops go still count themselves out.
    std::atomic<std::size_t> open{0};
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<Loop>> loops;
    std::optional<tcp::acceptor> acceptor;
    std::unique_ptr<Operation> accept_pause_timer;
    std::size_t next_loop = 0;
};

// One client connection, on the loop that accepted it, for as many requests as it sends.
class Connection final : public std::enable_shared_from_this<Connection>, public ReplySink {
public:
    Connection(GatewayServer::Impl& server, GatewayServer::Impl::Loop& loop, tcp::socket socket)
        : server_(server),
          loop_(loop),
          socket_(std::move(socket)),
          timer_(loop.loop.context()),
          peer_(peer_address(socket_)) {
        loop_.connections.insert(this);
        server_.gateway.metrics().connection_opened();
    }

    ~Connection() override {
        exchange_.reset();
        server_.gateway.metrics().connection_closed();
        if (in_flight_) server_.gateway.metrics().request_ended();
        loop_.connections.erase(this);
        server_.connection_ended(loop_);
    }

    void start() { wait_for_request(); }

    // The server stops: an idle connection closes now, a busy one after its answer.
    void shut() {
        if (phase_ == Phase::idle) {
            close();
        } else {
            close_after_ = true;
        }
    }

    // The loop is going away: everything ends now, without a word.
    void abandon() {
        exchange_.reset();
        close();
    }

    void reply(const GatewayResponse& response, const ExchangeReport& report) override {
        report_ = report;
        answer_complete_ = true;
        const bool closing = closing_after_answer();
        out_.push_back(
            response_head(response.status, response.content_type, response.body.size(), closing) +
            response.body);
        flush();
    }

    void begin_stream() override {
        streaming_ = true;
        chunked_ = version_ >= 11;
        const bool closing = closing_after_answer() || !chunked_;
        close_after_ = closing;
        out_.push_back(response_head(200, "text/event-stream", std::nullopt, closing,
                                     chunked_ ? "Cache-Control: no-cache\r\n"
                                                "X-Accel-Buffering: no\r\n"
                                                "Transfer-Encoding: chunked\r\n"
                                              : "Cache-Control: no-cache\r\n"
                                                "X-Accel-Buffering: no\r\n"));
        flush();
    }

    void stream_text(std::string_view piece) override {
        const std::string event = text_event(piece);
        out_.push_back(chunked_ ? chunk(event) : event);
        flush();
    }

    void end_stream(const Json& reply, const ExchangeReport& report) override {
        report_ = report;
        answer_complete_ = true;
        const std::string event = reply_event(reply);
        out_.push_back(chunked_ ? chunk(event) + "0\r\n\r\n" : event);
        flush();
    }

private:
    enum class Phase { idle, reading, answering, closing };

    const ServerOptions& options() const { return server_.options; }

    bool closing_after_answer() {
        close_after_ = close_after_ || !keep_alive_ || loop_.stopping;
        return close_after_;
    }

    // Deadlines: one timer, re-armed for each phase; a handler of an earlier arming does nothing.
    void arm(std::chrono::steady_clock::duration limit) {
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

    void wait_for_request() {
        phase_ = Phase::idle;
        if (loop_.stopping) {
            close();
            return;
        }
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
        arm(std::chrono::seconds(options().request_timeout_s));
        parser_.emplace();
        parser_->header_limit(header_limit);
        // The size is judged after the key: a refused request is refused whatever its size.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](const auto& error, std::size_t) {
                                    self->on_header(error);
                                });
    }

    void on_header(const boost::system::error_code& error) {
        if (error) {
            on_read_error(error);
            return;
        }
        const auto& request = parser_->get();
        method_ = std::string(request.method_string());
        const std::string_view target = request.target();
        std::string_view path = target.substr(0, target.find_first_of("?#"));
        if (!path.starts_with('/')) {  // absolute form: http://host/path
            const std::size_t scheme = path.find("://");
            const std::size_t slash =
                scheme == std::string_view::npos ? path.npos : path.find('/', scheme + 3);
            path = slash == std::string_view::npos ? "/" : path.substr(slash);
        }
        path_ = std::string(path);
        version_ = request.version();
        keep_alive_ = request.keep_alive();
        const bool body_pending = !parser_->is_done();

        if (path_ == "/healthz" || path_ == "/metrics") {
            if (request.method() != http::verb::get) {
                answer_at_once(405, "Only GET is answered here.\n", "Allow: GET\r\n");
                return;
            }
            close_after_ = body_pending;  // a GET body is not read
            request_read();
            if (path_ == "/healthz") {
                keep(server_.gateway.check_health(loop_.loop, *this));
            } else {
                reply({200, "text/plain; version=0.0.4; charset=utf-8",
                       server_.gateway.metrics().render()},
                      {"", "metrics", 200, "", ""});
            }
            return;
        }
        if (request.method() != http::verb::post) {
            if (request.method() == http::verb::get)
                answer_at_once(404, "Nothing here: the gateway answers POST requests.\n");
            else
                answer_at_once(405, "The gateway answers POST requests.\n", "Allow: POST\r\n");
            return;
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
            too_large();
            return;
        }
        parser_->body_limit(options().max_body_bytes);
        if (body_pending) {
            if (const auto expect = request.find(http::field::expect);
                expect != request.end() && equal_ignoring_case(expect->value(), "100-continue")) {
                out_.push_back("HTTP/1.1 100 Continue\r\n\r\n");
                flush();
            }
        }
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](const auto& error, std::size_t) { self->on_body(error); });
    }

    void on_body(const boost::system::error_code& error) {
        if (error == http::error::body_limit) {
            too_large();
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

    // The request has been read: now the answer.
    void request_read() {
        disarm();
        phase_ = Phase::answering;
        ++request_number_;
        in_flight_ = true;
        server_.gateway.metrics().request_started();
    }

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

    void too_large() {
        answer_at_once(413, "The request is larger than " +
                                std::to_string(options().max_body_bytes) + " bytes.\n");
    }

    // A refusal from the server itself; the connection closes after it.
    void answer_at_once(int status, const std::string& text, std::string_view extra = {}) {
        close_after_ = true;
        if (phase_ != Phase::answering) request_read();
        std::string failure = text;
        while (!failure.empty() && failure.back() == '\n') failure.pop_back();
        report_ = {"", dialect_of_path(path_).empty() ? "unknown" : dialect_of_path(path_), status,
                   failure, ""};
        answer_complete_ = true;
        out_.push_back(
            response_head(status, "text/plain; charset=utf-8", text.size(), true, extra) + text);
        flush();
    }

    void on_read_error(const boost::system::error_code& error) {
        if (timed_out_ && (buffer_.size() > 0 || (parser_ && parser_->got_some()))) {
            log_line("-", 408, "the request did not arrive in time", "", seconds_since(started_));
            close();
            return;
        }
        if (error == http::error::header_limit) {
            answer_at_once(431, "The request's headers are larger than " +
                                    std::to_string(header_limit) + " bytes.\n");
            return;
        }
        const bool malformed =
            &error.category() == &http::make_error_code(http::error::end_of_stream).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message;
        if (malformed) {
            answer_at_once(400, "The request could not be read.\n");
            return;
        }
        close();  // the client went away, or the connection broke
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

    void client_gone() {
        if (phase_ == Phase::answering && !logged_) {
            report_.status = 499;
            report_.failure = "the client went away";
            complete_request();
        }
        abandon();
    }

    void flush() {
        if (writing_ || out_.empty() || !socket_.is_open()) return;
        writing_ = true;
        sending_ = std::move(out_);
        out_.clear();
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(sending_.size());
        for (const std::string& text : sending_) buffers.emplace_back(text.data(), text.size());
        if (phase_ != Phase::reading) arm(std::chrono::seconds(options().request_timeout_s));
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](const auto& error, std::size_t) {
                              self->on_written(error);
                          });
    }

    void on_written(const boost::system::error_code& error) {
        writing_ = false;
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
        if (!answer_complete_ || phase_ == Phase::reading) return;
        complete_request();
        exchange_.reset();
        answer_complete_ = false;
        streaming_ = false;
        logged_ = false;
        if (close_after_ || loop_.stopping) {
            linger_close();
        } else {
            wait_for_request();
        }
    }

    void complete_request() {
        logged_ = true;
        const double seconds = seconds_since(started_);
        log_line(report_.request_id.empty() ? "-" : report_.request_id, report_.status,
                 report_.failure, report_.detail, seconds);
        server_.gateway.metrics().count_request(report_.dialect, report_.status, seconds);
        if (in_flight_) server_.gateway.metrics().request_ended();
        in_flight_ = false;
    }

    void log_line(const std::string& request_id, int status, const std::string& failure,
                  const std::string& detail, double seconds) {
        std::string line = utc_time_stamp() + " " + peer_ + " " + log_escaped(method_, false) +
                           " " + log_escaped(path_, false) + " " + std::to_string(status) + " " +
                           std::to_string(static_cast<long long>(seconds * 1000)) + "ms " +
                           request_id;
        if (!failure.empty()) line += " error=\"" + log_escaped(failure, true) + "\"";
        if (!detail.empty()) line += " detail=\"" + log_escaped(detail, true) + "\"";
        server_.log(line);
    }

    void linger_close() {
        phase_ = Phase::closing;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(linger_time);
        drain(socket_, asio::buffer(loop_.discard), shared_from_this(), [this] { close(); });
    }

    void close() {
        phase_ = Phase::closing;
        disarm();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    GatewayServer::Impl& server_;
    GatewayServer::Impl::Loop& loop_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const std::string peer_;
    unsigned generation_ = 0;
    Phase phase_ = Phase::idle;
    bool timed_out_ = false;

    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Clock::time_point started_{};
    std::string method_ = "-";
    std::string path_ = "-";
    std::optional<std::string> authorization_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    unsigned request_number_ = 0;

    std::unique_ptr<Operation> exchange_;
    ExchangeReport report_;
    bool in_flight_ = false;
    bool answer_complete_ = false;
    bool logged_ = false;
    bool streaming_ = false;
    bool chunked_ = true;
    bool close_after_ = false;

    std::deque<std::string> out_;
    std::deque<std::string> sending_;
    bool writing_ = false;
};

// A connection beyond the limit: 503 and Retry-After, then closed.
class Refusal final : public std::enable_shared_from_this<Refusal> {
public:
    explicit Refusal(tcp::socket socket)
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

GatewayServer::Impl::~Impl() {
    // Connections still held by a loop's queue end before the upstream clients they use.
    for (auto& loop : loops) {
        std::vector<Connection*> left(loop->connections.begin(), loop->connections.end());
        for (Connection* connection : left) connection->abandon();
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
    Loop& target = *loops[next_loop];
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
                gateway.metrics().connection_refused();
                refuse(std::move(socket));
            } else {
                asio::post(target.loop.context(),
                           [this, &target, socket = std::move(socket)]() mutable {
                               auto connection =
                                   std::make_shared<Connection>(*this, target, std::move(socket));
                               connection->start();
                           });
            }
            accept();
        });
}

void GatewayServer::Impl::refuse(tcp::socket socket) {
    std::make_shared<Refusal>(std::move(socket))->start();
}

void GatewayServer::Impl::connection_ended(Loop& loop) {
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
            Loop* loop = each.get();
            asio::post(loop->loop.context(), [this, loop] {
                loop->stopping = true;
                std::vector<Connection*> all(loop->connections.begin(), loop->connections.end());
                for (Connection* connection : all) connection->shut();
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
