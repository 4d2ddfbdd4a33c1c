/*
 * Turns the end of a request into a log line and its metrics. A request announced with begun()
 * must end in exactly one of answered() or dropped(), or the in-flight count drifts;
 * ended_unanswered() leaves the metrics alone and so suits requests that never began. The metrics
 * are held by reference and must outlive the recorder.
 */
#include "gateway/request_recorder.h"

#include <cstdio>

namespace tarvok {

std::string log_escaped(std::string_view bytes, bool quoted) {
    std::string text;
    text.reserve(bytes.size());
    // Unsigned, so that bytes from 0x80 up compare and print as two digits: "é" in UTF-8 becomes
    // \xc3\xa9. The backslash is escaped too, which keeps a client's own "\x41" distinct from an
    // escape.
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || (!quoted && c == ' ')) {
            // Room for the backslash, the x, two digits and the terminating null.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

RequestRecorder::RequestRecorder(GatewayMetrics& metrics, LogSink log)
    : metrics_(metrics), log_(std::move(log)) {}

void RequestRecorder::begun() { metrics_.request_started(); }

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void RequestRecorder::answered(const RequestSeen& seen, const ExchangeReport& report) {
    const double seconds = seconds_since(seen.started);
    // "-" stands in for an empty id so that the line keeps its columns.
    write(seen, seconds, report.request_id.empty() ? "-" : report.request_id, report.status,
          report.failure, report.detail);
    metrics_.count_request(report.dialect, report.status, seconds);
    metrics_.request_ended();
}

void RequestRecorder::dropped() { metrics_.request_ended(); }

void RequestRecorder::ended_unanswered(const RequestSeen& seen, RequestEnd end) {
    write(seen, seconds_since(seen.started), "-", status_of(end), failure_text(end), "");
}

std::string_view RequestRecorder::failure_text(RequestEnd end) {
    switch (end) {
        case RequestEnd::timed_out:
            return "the request did not arrive in time";
        case RequestEnd::displaced:
            return "the request had not arrived when its connection was needed";
        case RequestEnd::client_gone:
            return "the client went away";
    }
    return "";
}

int RequestRecorder::status_of(RequestEnd end) {
    switch (end) {
        case RequestEnd::timed_out:
        case RequestEnd::displaced:
            return 408;
        case RequestEnd::client_gone:
            return 499;
    }
    return 499;
}

void RequestRecorder::write(const RequestSeen& seen, double seconds, std::string_view request_id,
                            int status, std::string_view failure, std::string_view detail) {
    // Cut, not rounded: 0.0129 seconds is logged as 12ms.
    const auto milliseconds = static_cast<long long>(seconds * 1000);
    std::string line = utc_time_stamp() + " ";
    line.append(seen.peer).append(" ");
    line.append(log_escaped(seen.method, false)).append(" ");
    line.append(log_escaped(seen.path, false)).append(" ");
    line.append(std::to_string(status)).append(" ");
    line.append(std::to_string(milliseconds)).append("ms ");
    line.append(request_id);
    if (!failure.empty()) line.append(" error=\"").append(log_escaped(failure, true)).append("\"");
    if (!detail.empty()) line.append(" detail=\"").append(log_escaped(detail, true)).append("\"");
    // The line is handed over whole and without a lock, so the sink must cope with calls from
    // several threads at once.
    log_(line);
}

}  // namespace tarvok
