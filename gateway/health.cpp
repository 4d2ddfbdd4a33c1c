/*
 * Keeps the times of the model server's latest answer and latest failure and turns them into a
 * health report. answered() and failed() store clock ticks in atomics, stale() tests the later of
 * the two against the freshness limit, and report() compares them, so that the more recent event
 * decides the outcome.
 */
#include "gateway/health.h"

#include "lib/json_text.h"

namespace tarvok {
namespace {

std::int64_t ticks(HealthClock::time_point when) {
    // Never 0, which stands for "never".
    return std::max<std::int64_t>(1, when.time_since_epoch().count());
}

std::string ago(std::int64_t then, HealthClock::time_point now) {
    const auto elapsed = now - HealthClock::time_point(HealthClock::duration(then));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return std::to_string(std::max<long long>(0, seconds)) + " s ago";
}

const char* failure_text(int kind) {
    switch (static_cast<ModelFailureKind>(kind)) {
        case ModelFailureKind::connect:
            return "could not be reached";
        case ModelFailureKind::timeout:
            return "did not answer in time";
        default:
            return "broke off its answer";
    }
}

}  // namespace

void ModelHealth::answered(HealthClock::time_point when) { last_answer_ = ticks(when); }

void ModelHealth::failed(ModelFailureKind kind, HealthClock::time_point when) {
    // The kind is stored before the time: report() loads the time first, so once it sees this
    // failure it can't pair it with the kind of an earlier one.
    failure_kind_ = static_cast<int>(kind);
    last_failure_ = ticks(when);
}

bool ModelHealth::stale(HealthClock::time_point now) const {
    const std::int64_t latest = std::max(last_answer_.load(), last_failure_.load());
    return latest == never || now - HealthClock::time_point(HealthClock::duration(latest)) >
                                  HealthClock::duration(freshness);
}

HealthReport ModelHealth::report(HealthClock::time_point now) const {
    const std::int64_t answer = last_answer_;
    const std::int64_t failure = last_failure_;
    HealthReport report;
    std::string model_server;
    // A tie counts as a failure. With a timeout 5 s ago and an answer 40 s ago the text is "did
    // not answer in time 5 s ago; last answered 40 s ago".
    if (failure != never && failure >= answer) {
        report.healthy = false;
        report.status = 503;
        model_server = std::string(failure_text(failure_kind_)) + " " + ago(failure, now);
        if (answer != never) model_server += "; last answered " + ago(answer, now);
    } else if (answer != never) {
        model_server = "answered " + ago(answer, now);
    } else {
        model_server = "not asked yet";
    }
    report.body = to_json_text(
        Json{{"status", report.healthy ? "ok" : "failing"}, {"model_server", model_server}});
    return report;
}

}  // namespace tarvok
