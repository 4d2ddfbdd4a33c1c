// The load generator of the gateway's benchmarks: HTTP/1.1 POSTs of a short dialogue request,
// on one event-driven thread, with each request's latency. Prints one JSON object.
//
//   bench_load burst  PORT PATH N            N requests at once, each on a connection of its
//                                            own (latency from the moment it was first sent); a
//                                            503 is sent again after its Retry-After, as a
//                                            client that honours it would
//   bench_load rate   PORT PATH RPS SECONDS  open loop: a request every 1/RPS seconds on a pool
//                                            of kept-alive connections; latency from the
//                                            moment it was due, so a stall counts in full
//   bench_load closed PORT PATH CONNS SECONDS  closed loop: each connection sends its next
//                                            request as soon as its answer came
//   bench_load upload PORT PATH COUNT MIB    COUNT uploads at once of MIB mebibytes with a
//                                            wrong key; each stops sending at the answer
//   bench_load stalled PORT PATH COUNT SECONDS  COUNT requests for a stream whose clients read
//                                            the answer's head and then nothing, for SECONDS
//   bench_load slowheads PORT PATH HEADS ADDRESSES SECONDS  HEADS connections from ADDRESSES
//                                            loopback addresses (127.1.x.y) that send a head a
//                                            line every 5 s and connect again when cut off;
//                                            once they are all open, valid requests one after
//                                            another, each on a new connection from 127.0.0.1,
//                                            for SECONDS
// The requests go to 127.0.0.1:PORT with the key "bench-key".

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/descriptor_limit.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string body =
    R"({"type": "answer", "topic": "", "messages": [{"role": "user", "content": "Are you there?"}]})";

std::string request_bytes(const std::string& path, const std::string& key, std::size_t length,
                          bool with_body, const std::string& headers = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: velmor-key " + key +
           "\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n" + (with_body ? body : "");
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

struct Results {
    std::vector<double> latencies_ms;
    std::map<int, int> statuses;  // 0: no answer
    Clock::time_point start = Clock::now();
    Clock::time_point end{};

    void print(const char* extra = "") {
        if (end == Clock::time_point{}) end = Clock::now();
        std::sort(latencies_ms.begin(), latencies_ms.end());
        const auto at = [this](double quantile) {
            if (latencies_ms.empty()) return 0.0;
            const std::size_t index = std::min(
                latencies_ms.size() - 1, static_cast<std::size_t>(quantile * latencies_ms.size()));
            return latencies_ms[index];
        };
        const double seconds = std::chrono::duration<double>(end - start).count();
        std::printf(
            "{\"count\": %zu, \"seconds\": %.3f, \"rps\": %.1f, \"p50_ms\": %.3f, "
            "\"p90_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, \"statuses\": {",
            latencies_ms.size(), seconds, latencies_ms.size() / seconds, at(0.5), at(0.9), at(0.99),
            latencies_ms.empty() ? 0.0 : latencies_ms.back());
        bool first = true;
        for (const auto& [status, count] : statuses) {
            std::printf("%s\"%d\": %d", first ? "" : ", ", status, count);
            first = false;
        }
        std::printf("}%s}\n", extra);
    }
};

// One connection that sends requests and reads their answers, one at a time.
class Client : public std::enable_shared_from_this<Client> {
public:
    using Done = std::function<void(int status)>;  // 0: the connection failed

    explicit Client(asio::io_context& context) : socket_(context) {}

    // Connects from the loopback address `from` (any port), or from wherever the system picks.
    void connect(const tcp::endpoint& endpoint, std::function<void(bool)> done,
                 const std::optional<asio::ip::address_v4>& from = std::nullopt) {
        if (from) {
            boost::system::error_code error;
            socket_.open(tcp::v4(), error);
            if (!error) socket_.bind(tcp::endpoint(*from, 0), error);
            if (error) return done(false);
        }
        socket_.async_connect(endpoint, [self = shared_from_this(), done](const auto& error) {
            if (!error) self->socket_.set_option(tcp::no_delay(true));
            done(!error);
        });
    }

    // Sends `bytes` and reads one answer.
    void exchange(const std::string& bytes, Done done) {
        done_ = std::move(done);
        asio::async_write(socket_, asio::buffer(bytes),
                          [self = shared_from_this()](const auto& error, std::size_t) {
                              if (error) return self->fail();
                              self->read();
                          });
    }

    // Reads one answer while `send_more` keeps writing (an upload that may be refused early).
    void read_answer(Done done) {
        done_ = std::move(done);
        read();
    }

    tcp::socket& socket() { return socket_; }
    bool answered() const { return answered_; }
    // The Retry-After of the last answer, in seconds; 0 when it had none.
    int retry_after() const { return retry_after_; }

private:
    void read() {
        if (parse()) return;
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](const auto& error, std::size_t got) {
                                    if (error) return self->fail();
                                    self->in_.append(self->chunk_.data(), got);
                                    self->read();
                                });
    }

    // True when a whole answer is in `in_` (and handed on).
    bool parse() {
        const std::size_t head_end = in_.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::size_t length = 0;
        if (const std::size_t at = in_.find("Content-Length: ");
            at != std::string::npos && at < head_end)
            length = std::stoul(in_.substr(at + 16));
        if (in_.size() < head_end + 4 + length) return false;
        const int status = std::stoi(in_.substr(9, 3));
        retry_after_ = 0;
        if (const std::size_t at = in_.find("Retry-After: ");
            at != std::string::npos && at < head_end)
            retry_after_ = std::stoi(in_.substr(at + 13));
        in_.erase(0, head_end + 4 + length);
        answered_ = true;
        Done done = std::move(done_);
        done_ = nullptr;
        if (done) done(status);
        return true;
    }

    void fail() {
        Done done = std::move(done_);
        done_ = nullptr;
        if (done) done(0);
    }

    tcp::socket socket_;
    std::string in_;
    std::array<char, 16384> chunk_{};
    Done done_;
    bool answered_ = false;
    int retry_after_ = 0;
};

tcp::endpoint endpoint_of(int port) {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Sends `bytes` on a new connection; `done` gets the client and the answer's status (0 when
// the connection or the exchange failed).
void exchange_on_new_connection(asio::io_context& context, int port, const std::string& bytes,
                                std::function<void(std::shared_ptr<Client>, int)> done) {
    auto client = std::make_shared<Client>(context);
    client->connect(endpoint_of(port), [client, &bytes, done](bool connected) {
        if (!connected) return done(client, 0);
        client->exchange(bytes, [client, done](int status) { done(client, status); });
    });
}

void burst(int port, const std::string& path, int count) {
    asio::io_context context(1);
    Results results;
    const std::string bytes = request_bytes(path, "bench-key", body.size(), true);
    int retried = 0;
    std::function<void(Clock::time_point)> send = [&](Clock::time_point start) {
        exchange_on_new_connection(
            context, port, bytes, [&, start](std::shared_ptr<Client> client, int status) {
                if (status == 503 && client->retry_after() > 0) {
                    ++retried;
                    auto timer = std::make_shared<asio::steady_timer>(
                        context, std::chrono::seconds(client->retry_after()));
                    timer->async_wait([&, start, timer](const auto&) { send(start); });
                    return;
                }
                ++results.statuses[status];
                if (status != 0) results.latencies_ms.push_back(milliseconds(Clock::now() - start));
            });
    };
    for (int i = 0; i < count; ++i) send(Clock::now());
    context.run();
    char extra[64];
    std::snprintf(extra, sizeof extra, ", \"retried\": %d", retried);
    results.print(extra);
}

void stalled(int port, const std::string& path, int count, double seconds) {
    asio::io_context context(1);
    Results results;
    const std::string bytes =
        request_bytes(path, "bench-key", body.size(), true, "Accept: text/event-stream\r\n");
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        exchange_on_new_connection(
            context, port, bytes, [&, start](std::shared_ptr<Client> client, int status) {
                // The head of the stream has come: read no more.
                ++results.statuses[status];
                results.latencies_ms.push_back(milliseconds(Clock::now() - start));
                clients.push_back(std::move(client));
            });
    }
    asio::steady_timer hold(context, std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(seconds)));
    hold.async_wait([&](const auto&) {
        for (auto& client : clients) {
            boost::system::error_code ignored;
            client->socket().close(ignored);
        }
    });
    context.run();
    results.print();
}

// A connection that sends a request's head a line every 5 s and never ends it; when the
// server cuts it off, it connects again at once (after 100 ms), and when the server refuses it
// with 503, after the Retry-After.
class SlowHead : public std::enable_shared_from_this<SlowHead> {
public:
    struct Counts {
        int open = 0;       // connected and dripping now
        int connected = 0;  // connections made, in all
        int cut = 0;        // closed or refused by the server
        int failed = 0;     // connections that could not be made
    };

    SlowHead(asio::io_context& context, int port, asio::ip::address_v4 from, std::string path,
             Counts& counts)
        : context_(context), port_(port), from_(from), path_(std::move(path)), counts_(counts) {}

    void start() {
        client_ = std::make_shared<Client>(context_);
        client_->connect(
            endpoint_of(port_),
            [self = shared_from_this()](bool connected) {
                if (!connected) {
                    ++self->counts_.failed;
                    return self->again(std::chrono::milliseconds(100));
                }
                ++self->counts_.connected;
                ++self->counts_.open;
                self->line_ = 0;
                self->drip("POST " + self->path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                self->client_->read_answer([self, client = self->client_](int status) {
                    // An answer (503) or the end: either way the server let go of it.
                    if (client != self->client_) return;
                    --self->counts_.open;
                    ++self->counts_.cut;
                    self->again(status == 503 ? std::chrono::milliseconds(
                                                    1000 * std::max(1, client->retry_after()))
                                              : std::chrono::milliseconds(100));
                });
            },
            from_);
    }

private:
    void drip(std::string line) {
        auto bytes = std::make_shared<std::string>(std::move(line));
        asio::async_write(
            client_->socket(), asio::buffer(*bytes),
            [self = shared_from_this(), client = client_, bytes](const auto& error, std::size_t) {
                if (error || client != self->client_) return;
                auto timer =
                    std::make_shared<asio::steady_timer>(self->context_, std::chrono::seconds(5));
                timer->async_wait([self, client, timer](const auto& error) {
                    if (error || client != self->client_) return;
                    self->drip("X-Drip: " + std::to_string(++self->line_) + "\r\n");
                });
            });
    }

    // Connects again after `pause`: at once, but for a refusal, which says when.
    void again(std::chrono::milliseconds pause) {
        boost::system::error_code ignored;
        client_->socket().close(ignored);
        auto timer = std::make_shared<asio::steady_timer>(context_, pause);
        timer->async_wait([self = shared_from_this(), timer](const auto&) { self->start(); });
    }

    asio::io_context& context_;
    int port_;
    asio::ip::address_v4 from_;
    std::string path_;
    Counts& counts_;
    std::shared_ptr<Client> client_;
    int line_ = 0;
};

void slowheads(int port, const std::string& path, int heads, int addresses, double seconds) {
    asio::io_context context(1);
    SlowHead::Counts counts;
    std::vector<std::shared_ptr<SlowHead>> dripping;
    for (int i = 0; i < heads; ++i) {
        const int n = i % std::max(1, addresses);
        const asio::ip::address_v4 from(0x7f010000u | static_cast<unsigned>((n / 250) << 8) |
                                        static_cast<unsigned>(n % 250 + 1));
        dripping.push_back(std::make_shared<SlowHead>(context, port, from, path, counts));
        dripping.back()->start();
    }
    // Until every one has been connected once, and a while longer, as an attack that has been
    // going on for some time.
    while (counts.connected + counts.failed < heads && context.run_one() > 0) {
    }
    const int open_before = counts.open;
    asio::steady_timer settle(context, std::chrono::milliseconds(1500));
    bool settled = false;
    settle.async_wait([&](const auto&) { settled = true; });
    while (!settled && context.run_one() > 0) {
    }

    Results results;
    const std::string bytes = request_bytes(path, "bench-key", body.size(), true);
    const Clock::time_point stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(seconds));
    bool done = false;
    std::function<void()> next = [&] {
        if (Clock::now() >= stop) {
            done = true;
            return;
        }
        const Clock::time_point start = Clock::now();
        exchange_on_new_connection(
            context, port, bytes, [&, start](std::shared_ptr<Client> client, int status) {
                ++results.statuses[status];
                if (status != 0) results.latencies_ms.push_back(milliseconds(Clock::now() - start));
                boost::system::error_code ignored;
                client->socket().close(ignored);
                next();
            });
    };
    results.start = Clock::now();
    next();
    while (!done && context.run_one() > 0) {
    }
    results.end = Clock::now();
    char extra[160];
    std::snprintf(extra, sizeof extra,
                  ", \"heads_open_before\": %d, \"heads_open_after\": %d, \"heads_cut\": %d, "
                  "\"heads_failed\": %d",
                  open_before, counts.open, counts.cut, counts.failed);
    results.print(extra);
}

void rate(int port, const std::string& path, double per_second, double seconds) {
    asio::io_context context(1);
    Results results;
    const std::string bytes = request_bytes(path, "bench-key", body.size(), true);
    std::vector<std::shared_ptr<Client>> idle;
    // A pool opened beforehand: the connections' set-up is not what is measured.
    int connecting = 64;
    for (int i = 0; i < 64; ++i) {
        auto client = std::make_shared<Client>(context);
        client->connect(endpoint_of(port), [&, client](bool connected) {
            if (connected) idle.push_back(client);
            --connecting;
        });
    }
    while (connecting > 0) context.run_one();
    context.restart();  // it ran out of work once the pool was open

    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / per_second));
    const long total = static_cast<long>(per_second * seconds);
    long sent = 0;
    results.start = Clock::now();
    asio::steady_timer timer(context);
    std::function<void()> tick = [&] {
        const Clock::time_point now = Clock::now();
        while (sent < total && results.start + sent * interval <= now) {
            const Clock::time_point due = results.start + sent * interval;
            ++sent;
            const auto answered = [&, due](std::shared_ptr<Client> client, int status) {
                ++results.statuses[status];
                if (status == 0) return;
                results.latencies_ms.push_back(milliseconds(Clock::now() - due));
                idle.push_back(client);
            };
            if (idle.empty()) {
                exchange_on_new_connection(context, port, bytes, answered);
                continue;
            }
            std::shared_ptr<Client> client = idle.back();
            idle.pop_back();
            client->exchange(bytes, [client, answered](int status) { answered(client, status); });
        }
        if (sent < total) {
            timer.expires_at(results.start + sent * interval);
            timer.async_wait([&](const auto&) { tick(); });
        }
    };
    tick();
    while (static_cast<long>(results.latencies_ms.size() + results.statuses[0]) < total &&
           context.run_one() > 0) {
    }
    results.end = Clock::now();
    results.print();
}

void closed(int port, const std::string& path, int connections, double seconds) {
    asio::io_context context(1);
    Results results;
    const std::string bytes = request_bytes(path, "bench-key", body.size(), true);
    const Clock::time_point stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(seconds));
    std::function<void(std::shared_ptr<Client>)> next = [&](std::shared_ptr<Client> client) {
        if (Clock::now() >= stop) return;
        const Clock::time_point start = Clock::now();
        client->exchange(bytes, [&, client, start](int status) {
            ++results.statuses[status];
            if (status == 0) return;
            results.latencies_ms.push_back(milliseconds(Clock::now() - start));
            next(client);
        });
    };
    for (int i = 0; i < connections; ++i) {
        auto client = std::make_shared<Client>(context);
        client->connect(endpoint_of(port), [&, client](bool connected) {
            if (connected) next(client);
        });
    }
    context.run();
    results.end = Clock::now();
    results.print();
}

void upload(int port, const std::string& path, int count, std::size_t mebibytes) {
    asio::io_context context(1);
    Results results;
    const std::size_t size = mebibytes << 20;
    const std::string head = request_bytes(path, "wrong-key", size, false);
    static const std::string piece(256 * 1024, 'x');
    std::size_t sent_total = 0;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_shared<Client>(context);
        const Clock::time_point start = Clock::now();
        client->connect(endpoint_of(port), [&, client, start](bool connected) {
            if (!connected) {
                ++results.statuses[0];
                return;
            }
            // Writing and reading at once: the answer may come before the body has gone.
            auto left = std::make_shared<std::size_t>(size);
            auto send = std::make_shared<std::function<void()>>();
            *send = [&, client, left, send] {
                if (*left == 0 || client->answered()) return;
                const std::size_t now = std::min(*left, piece.size());
                asio::async_write(client->socket(), asio::buffer(piece.data(), now),
                                  // The client goes with the socket the write uses.
                                  [&, client, left, send, now](const auto& error, std::size_t) {
                                      if (error) return;
                                      *left -= now;
                                      sent_total += now;
                                      if (*send) (*send)();
                                  });
            };
            asio::async_write(client->socket(), asio::buffer(head),
                              [client, send](const auto& error, std::size_t) {
                                  if (!error && *send) (*send)();
                              });
            client->read_answer([&, client, start, send](int status) {
                ++results.statuses[status];
                results.latencies_ms.push_back(milliseconds(Clock::now() - start));
                boost::system::error_code ignored;
                client->socket().close(ignored);
                *send = nullptr;
            });
        });
    }
    context.run();
    char extra[64];
    std::snprintf(extra, sizeof extra, ", \"body_mib_sent\": %.1f",
                  static_cast<double>(sent_total) / (1 << 20));
    results.print(extra);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: bench_load burst|rate|closed|upload|stalled|slowheads PORT PATH "
                     "ARGS...\n");
        return 2;
    }
    tarvok::raise_descriptor_limit();

    const std::string mode = argv[1];
    const int port = std::stoi(argv[2]);
    const std::string path = argv[3];
    if (mode == "burst") burst(port, path, std::stoi(argv[4]));
    if (mode == "rate" && argc > 5) rate(port, path, std::stod(argv[4]), std::stod(argv[5]));
    if (mode == "closed" && argc > 5) closed(port, path, std::stoi(argv[4]), std::stod(argv[5]));
    if (mode == "upload" && argc > 5) upload(port, path, std::stoi(argv[4]), std::stoul(argv[5]));
    if (mode == "stalled" && argc > 5) stalled(port, path, std::stoi(argv[4]), std::stod(argv[5]));
    if (mode == "slowheads" && argc > 6)
        slowheads(port, path, std::stoi(argv[4]), std::stoi(argv[5]), std::stod(argv[6]));
}
