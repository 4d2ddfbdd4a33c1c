#pragma once
// Whether the model server has answered lately, for GET /healthz. "Answered" means an HTTP
// answer of any status: the server is there; a refused connection or a time limit that ran out
// is a failure. Every method may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "gateway/metrics.h"

namespace tarvok {

using HealthClock = std::chrono::steady_clock;

struct HealthReport {
    bool healthy = true;  // no failure since the last answer
    int status = 200;     // 200, or 503 when not healthy
    std::string body;     // {"status": "ok" | "failing", "model_server": "..."}
};

class ModelHealth {
public:
    // How old the news may be before /healthz asks the model server itself.
    static constexpr std::chrono::seconds freshness{30};

    void answered(HealthClock::time_point when = HealthClock::now());
    // A failure without an answer: connect, timeout or broken.
    void failed(ModelFailureKind kind, HealthClock::time_point when = HealthClock::now());

    // True when neither an answer nor a failure is younger than `freshness`.
    bool stale(HealthClock::time_point now = HealthClock::now()) const;
    HealthReport report(HealthClock::time_point now = HealthClock::now()) const;

private:
    static constexpr std::int64_t never = 0;
    std::atomic<std::int64_t> last_answer_{never};  // steady clock, nanoseconds since its epoch
    std::atomic<std::int64_t> last_failure_{never};
    std::atomic<int> failure_kind_{0};
};

}  // namespace tarvok
