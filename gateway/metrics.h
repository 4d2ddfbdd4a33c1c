#pragma once
// What the gateway has done since it started, for GET /metrics in the Prometheus text format
// (version 0.0.4). Every method may be called from any thread.
//
//   tarvok_gateway_requests_total{dialect,status}      counter: answered requests
//   tarvok_gateway_request_duration_seconds            histogram: from the request's first
//                                                      byte to the answer's last
//   tarvok_gateway_requests_in_flight                  gauge: read, not yet answered
//   tarvok_gateway_model_duration_seconds              histogram: model server exchanges
//   tarvok_gateway_model_failures_total{kind}          counter: failed model exchanges
//   tarvok_gateway_tokens_total{direction="in"|"out"}  counter: the model server's usage
//   tarvok_gateway_connections_open                    gauge
//   tarvok_gateway_connections_refused_total           counter: answered 503 at a limit
//   tarvok_gateway_connections_displaced_total         counter: closed at the limit, still
//                                                      waiting for a request's head, to make
//                                                      room for another

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tarvok {

// Why an exchange with the model server failed.
enum class ModelFailureKind {
    connect,       // no connection
    timeout,       // no answer in time
    broken,        // the answer broke off, or was too large
    status,        // an answer with a status other than 200
    unreadable,    // an answer that is no chat completion, holds nothing, or contradicts itself
    declined,      // content rated non-compliant
    reported,      // a failure reported inside an answer of status 200 (an error event, ...)
    cut,           // the answer reached the model's length limit inside a tool call
    unknown_tool,  // the model kept calling tools that were not offered
};
inline constexpr std::size_t model_failure_kinds =
    static_cast<std::size_t>(ModelFailureKind::unknown_tool) + 1;

class Histogram {
public:
    void observe(double seconds);
    // Appends the _bucket, _sum and _count lines of `name`.
    void render(const std::string& name, std::string& out) const;

private:
    static constexpr std::array<double, 16> bounds = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 60, 300};
    std::array<std::atomic<std::uint64_t>, bounds.size() + 1> counts_{};
    std::atomic<std::uint64_t> sum_microseconds_{0};
};

class GatewayMetrics {
public:
    // `dialect`: "v0.02", "v0.03", "full", "search", "healthz", "metrics", or "unknown" when
    // the request was refused before its dialect was known. `status`: the reply's status
    // (for a stream, the one its reply would have had as JSON; 499 when the client left).
    void count_request(const std::string& dialect, int status, double seconds);
    void request_started() { ++in_flight_; }
    void request_ended() { --in_flight_; }
    void model_exchange(double seconds) { model_duration_.observe(seconds); }
    void model_failure(ModelFailureKind kind);
    void tokens(std::int64_t in, std::int64_t out);
    void connection_opened() { ++connections_open_; }
    void connection_closed() { --connections_open_; }
    void connection_refused() { ++connections_refused_; }
    void connection_displaced() { ++connections_displaced_; }

    // Everything in the Prometheus text format.
    std::string render() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    Histogram request_duration_;
    Histogram model_duration_;
    std::atomic<std::int64_t> in_flight_{0};
    std::array<std::atomic<std::uint64_t>, model_failure_kinds> model_failures_{};
    std::atomic<std::uint64_t> tokens_in_{0};
    std::atomic<std::uint64_t> tokens_out_{0};
    std::atomic<std::int64_t> connections_open_{0};
    std::atomic<std::uint64_t> connections_refused_{0};
    std::atomic<std::uint64_t> connections_displaced_{0};
};

}  // namespace tarvok
