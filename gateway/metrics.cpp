/*
 * Counts what the gateway does and writes the totals as Prometheus text. Request counts live in a
 * map under a mutex; the other numbers are updated without it. Histograms sort each duration into
 * one bucket when it is observed and add the buckets up only when rendered. render() takes the
 * mutex just for the map, so the numbers of one page can come from slightly different moments.
 */
#include "gateway/metrics.h"

#include <cstdio>

namespace tarvok {
namespace {

// model_failure() uses the kind's numeric value as an index, and render() pairs that index with
// this text, so the order has to follow the enum's. The assertion below checks the number of
// entries, not their order.
constexpr const char* failure_kinds[] = {"connect",  "timeout",    "broken",
                                         "status",   "unreadable", "declined",
                                         "reported", "cut",        "unknown_tool"};
static_assert(std::size(failure_kinds) == model_failure_kinds);

// A number as Prometheus reads it: the shortest text that round-trips.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    // Seventeen significant digits bring a double back exactly, but print 0.1 as
    // 0.10000000000000001. The loop takes the first shorter precision that reads back as the same
    // value, here "0.1".
    for (int precision = 1; precision < 17; ++precision) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
        if (std::strtod(shorter, nullptr) == value) return shorter;
    }
    return text;
}

void header(std::string& out, const char* name, const char* type, const char* help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

void Histogram::observe(double seconds) {
    // Bounds are inclusive: a value equal to a bound stays in that bucket. Past the last bound the
    // index is bounds.size(), the +Inf bucket, so counts_ needs one entry more than bounds.
    std::size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
    ++counts_[bucket];
    // The cast cuts off the fraction, so 0.5 is added to round to the nearest microsecond: 1.7
    // becomes 2.2 and is stored as 2. Zero and negative durations add nothing to the sum.
    sum_microseconds_ += static_cast<std::uint64_t>(seconds > 0 ? seconds * 1e6 + 0.5 : 0);
}

void Histogram::render(const std::string& name, std::string& out) const {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        // Prometheus buckets include all smaller ones: counts of 3, 1 and 2 are written as 3, 4
        // and 6. The last total also serves as _count, which therefore equals the +Inf bucket.
        cumulative += counts_[i];
        const std::string bound = i < bounds.size() ? number(bounds[i]) : "+Inf";
        out += name + "_bucket{le=\"" + bound + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += name + "_sum " + number(static_cast<double>(sum_microseconds_) / 1e6) + "\n";
    out += name + "_count " + std::to_string(cumulative) + "\n";
}

void GatewayMetrics::count_request(const std::string& dialect, int status, double seconds) {
    {
        std::lock_guard lock(mutex_);
        ++requests_[{dialect, status}];
    }
    request_duration_.observe(seconds);
}

void GatewayMetrics::model_failure(ModelFailureKind kind) {
    ++model_failures_[static_cast<std::size_t>(kind)];
}

void GatewayMetrics::tokens(std::int64_t in, std::int64_t out) {
    // Converted to unsigned, a count of -1 would add 2^64 - 1 to the total, so only positive
    // counts are taken.
    if (in > 0) tokens_in_ += static_cast<std::uint64_t>(in);
    if (out > 0) tokens_out_ += static_cast<std::uint64_t>(out);
}

std::string GatewayMetrics::render() const {
    std::string out;
    header(out, "tarvok_gateway_requests_total", "counter",
           "Requests answered, by dialect and status.");
    {
        std::lock_guard lock(mutex_);
        // A pair of dialect and status has no line until count_request() has created its entry.
        for (const auto& [key, count] : requests_)
            out += "tarvok_gateway_requests_total{dialect=\"" + key.first + "\",status=\"" +
                   std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
    }
    header(out, "tarvok_gateway_request_duration_seconds", "histogram",
           "Time from a request's first byte to its answer's last.");
    request_duration_.render("tarvok_gateway_request_duration_seconds", out);
    header(out, "tarvok_gateway_requests_in_flight", "gauge",
           "Requests read and not yet answered.");
    out += "tarvok_gateway_requests_in_flight " + std::to_string(in_flight_.load()) + "\n";
    header(out, "tarvok_gateway_model_duration_seconds", "histogram",
           "Time of each exchange with the model server.");
    model_duration_.render("tarvok_gateway_model_duration_seconds", out);
    header(out, "tarvok_gateway_model_failures_total", "counter",
           "Failed exchanges with the model server, by kind.");
    // Each kind gets its line even while its count is still 0.
    for (std::size_t i = 0; i < model_failures_.size(); ++i)
        out += std::string("tarvok_gateway_model_failures_total{kind=\"") + failure_kinds[i] +
               "\"} " + std::to_string(model_failures_[i].load()) + "\n";
    header(out, "tarvok_gateway_tokens_total", "counter",
           "Tokens the model server counted: in (prompts) and out (answers).");
    out +=
        "tarvok_gateway_tokens_total{direction=\"in\"} " + std::to_string(tokens_in_.load()) + "\n";
    out += "tarvok_gateway_tokens_total{direction=\"out\"} " + std::to_string(tokens_out_.load()) +
           "\n";
    header(out, "tarvok_gateway_connections_open", "gauge", "Client connections open.");
    out += "tarvok_gateway_connections_open " + std::to_string(connections_open_.load()) + "\n";
    header(out, "tarvok_gateway_connections_refused_total", "counter",
           "Connections answered 503 because a limit of open connections was reached.");
    out += "tarvok_gateway_connections_refused_total " +
           std::to_string(connections_refused_.load()) + "\n";
    header(out, "tarvok_gateway_connections_displaced_total", "counter",
           "Connections still waiting for a request's head, closed at the limit to make room.");
    out += "tarvok_gateway_connections_displaced_total " +
           std::to_string(connections_displaced_.load()) + "\n";
    return out;
}

}  // namespace tarvok
