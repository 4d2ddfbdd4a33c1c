#pragma once
// GET /healthz: what ModelHealth knows, after asking the model server itself when that news is
// stale. However many checks come meanwhile, each loop asks one question at a time, and every
// check waiting on that loop gets its answer; the answer then stays fresh for
// ModelHealth::freshness, so that unauthenticated clients can't make the gateway call the
// model server (with its key) at their pace.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/event_loop.h"
#include "gateway/health.h"
#include "gateway/model_backend.h"

namespace tarvok {

class ReplySink;

class HealthChecks {
public:
    // `health` and `model` outlive this; `model_key` is the key for the model server.
    HealthChecks(ModelHealth& health, ModelBackend& model, std::string model_key);
    ~HealthChecks();

    // Answers one check on `loop` through `sink`: at once when the news is fresh (null is
    // returned then), otherwise when the loop's question to the model server has its answer.
    // Destroying the result stops waiting; the question ends when nobody waits for it.
    std::unique_ptr<Operation> check(EventLoop& loop, ReplySink& sink);

    class Question;

private:
    void answer(ReplySink& sink) const;

    ModelHealth& health_;
    ModelBackend& model_;
    const std::string model_key_;
    // The question under way on each loop; each entry is used on its own loop's thread alone.
    std::mutex mutex_;
    std::unordered_map<EventLoop*, std::weak_ptr<Question>> questions_;
};

}  // namespace tarvok
