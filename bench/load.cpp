// The load generator of the gateway's benchmarks: HTTP/1.1 POSTs of a short dialogue request,
// on one event-driven thread, with each request's latency. Prints one JSON object.
//
//   bench_load burst  PORT PATH N            N requests at once, each on a connection of its
//                                            own (latency from the moment it was sent)
//   bench_load rate   PORT PATH RPS SECONDS  open loop: a request every 1/RPS seconds on a pool
//                                            of kept-alive connections; latency from the
//                                            moment it was due, so a stall counts in full
//   bench_load closed PORT PATH CONNS SECONDS  closed loop: each connection sends its next
//                                            request as soon as its answer came
//   bench_load upload PORT PATH COUNT MIB    COUNT uploads at once of MIB mebibytes with a
//                                            wrong key; each stops sending at the answer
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
                          bool with_body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: velmor-key " + key +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + (with_body ? body : "");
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

    void connect(const tcp::endpoint& endpoint, std::function<void(bool)> done) {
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
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        exchange_on_new_connection(
            context, port, bytes, [&, start](std::shared_ptr<Client>, int status) {
                ++results.statuses[status];
                if (status != 0) results.latencies_ms.push_back(milliseconds(Clock::now() - start));
            });
    }
    context.run();
    results.print();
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
        std::fprintf(stderr, "usage: bench_load burst|rate|closed|upload PORT PATH ARGS...\n");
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
}
