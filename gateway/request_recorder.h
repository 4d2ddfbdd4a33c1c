#pragma once
// What the server reports of its requests and connections: one line of the request log for
// each request, and the metrics, written from what the exchange reported.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "gateway/gateway.h"
#include "gateway/metrics.h"

namespace tarvok {

// Receives the request log's lines, without a line feed:
//   {time} {client address} {method} {path} {status} {milliseconds}ms {request-id}
// and ` error="{code}"` for a failed request, ` detail="{detail}"` when the log knows more
// than the client. The path and the quoted texts have every byte outside printable ASCII
// (and `"`, `\`, and in the path the blank) written as \xHH. No header values, no bodies, no
// query strings. Called from the loops' threads, one line at a time per call.
using LogSink = std::function<void(const std::string& line)>;

// `bytes` for the request log: every byte outside printable ASCII, and `"` and `\`, as \xHH;
// with `quoted` false the blank too.
std::string log_escaped(std::string_view bytes, bool quoted);

// One request as the server saw it: who sent it, what it asked for, when its first byte came.
struct RequestSeen {
    std::string_view peer;
    std::string_view method;  // "-" until the request line has been read
    std::string_view path;    // "-" likewise
    std::chrono::steady_clock::time_point started;
};

// Why the server ends a request that got no answer; the log line's status and error.
enum class RequestEnd {
    timed_out,    // 408: the request did not arrive whole in time
    displaced,    // 408: its head had not arrived when the connection was needed for another
    client_gone,  // 499: the client went away before its answer was complete
};

// Any thread; each call writes whole lines.
class RequestRecorder {
public:
    RequestRecorder(GatewayMetrics& metrics, LogSink log);

    // A request has been read and is being answered: in flight.
    void begun();
    // The answer has gone out (or the client went away, report.status 499): the log line, the
    // request counted by its dialect and status, no longer in flight.
    void answered(const RequestSeen& seen, const ExchangeReport& report);
    // A request in flight ends unlogged (the server stops): no longer in flight.
    void dropped();
    // A request that never arrived whole: the log line alone.
    void ended_unanswered(const RequestSeen& seen, RequestEnd end);

    // The failure text of a request ended as `end`, as its log line and report show it.
    static std::string_view failure_text(RequestEnd end);
    static int status_of(RequestEnd end);

    void connection_opened() { metrics_.connection_opened(); }
    void connection_closed() { metrics_.connection_closed(); }
    // A connection turned away at the limit.
    void connection_refused() { metrics_.connection_refused(); }
    // A connection closed at the limit, to make room for another.
    void connection_displaced() { metrics_.connection_displaced(); }

private:
    void write(const RequestSeen& seen, double seconds, std::string_view request_id, int status,
               std::string_view failure, std::string_view detail);

    GatewayMetrics& metrics_;
    const LogSink log_;
};

}  // namespace tarvok
