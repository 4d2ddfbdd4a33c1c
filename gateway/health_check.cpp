/*
 * Answers health checks from the stored news, or first sends the model server a probe when that
 * news is stale. check() joins the question already under way on its loop or starts one; the
 * callbacks record the outcome in the shared ModelHealth, and on_end() then replies to every sink
 * still waiting. The map holds the questions weakly: the Waiting objects returned to callers own
 * them, so a question goes when its last waiter is destroyed.
 */
#include "gateway/health_check.h"

#include <algorithm>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/upstream_client.h"
#include "lib/error.h"

namespace tarvok {

// One question to the model server on one loop, and the checks that wait for its answer.
class HealthChecks::Question final : public std::enable_shared_from_this<Question>,
                                     private UpstreamReceiver {
public:
    Question(HealthChecks& checks, EventLoop& loop) : checks_(checks), loop_(loop) {}

    // False when there is nothing to ask.
    bool start() {
        probe_ = checks_.model_.probe(loop_, checks_.model_key_, *this);
        return probe_ != nullptr;
    }

    void join(ReplySink& sink) { waiting_.push_back(&sink); }
    void leave(ReplySink& sink) { std::erase(waiting_, &sink); }

private:
    void on_head(long, std::string_view) override {
        answered_ = true;
        checks_.health_.answered();
    }
    bool on_body(std::string_view) override { return true; }
    void on_end(const UpstreamFailure* upstream) override {
        // A transfer that breaks after its head has come is no failure here, since the server did
        // answer. Every kind but a timeout is recorded as connect.
        if (upstream && !answered_)
            checks_.health_.failed(upstream->kind == UpstreamFailureKind::timeout
                                       ? ModelFailureKind::timeout
                                       : ModelFailureKind::connect);
        {
            // Later checks find the news fresh, or ask anew.
            std::lock_guard lock(checks_.mutex_);
            const auto found = checks_.questions_.find(&loop_);
            if (found != checks_.questions_.end() && found->second.lock().get() == this)
                checks_.questions_.erase(found);
        }
        const auto keep = shared_from_this();  // a waiting check may let go of it when answered
        probe_.reset();
        // answer() may lead to the end of the sink's Waiting, whose destructor calls leave() and
        // changes waiting_. So each sink is taken out first and the vector is looked at afresh
        // each round, with no iterator kept.
        while (!waiting_.empty()) {
            ReplySink* sink = waiting_.back();
            waiting_.pop_back();
            checks_.answer(*sink);
        }
    }

    HealthChecks& checks_;
    EventLoop& loop_;
    bool answered_ = false;
    std::vector<ReplySink*> waiting_;
    std::unique_ptr<Operation> probe_;
};

namespace {

// One check waiting for its loop's question.
class Waiting final : public Operation {
public:
    Waiting(std::shared_ptr<HealthChecks::Question> question, ReplySink& sink)
        : question_(std::move(question)), sink_(sink) {
        question_->join(sink_);
    }
    ~Waiting() override { question_->leave(sink_); }

private:
    std::shared_ptr<HealthChecks::Question> question_;
    ReplySink& sink_;
};

}  // namespace

HealthChecks::HealthChecks(ModelHealth& health, ModelBackend& model, std::string model_key)
    : health_(health), model_(model), model_key_(std::move(model_key)) {}

HealthChecks::~HealthChecks() = default;

std::unique_ptr<Operation> HealthChecks::check(EventLoop& loop, ReplySink& sink) {
    if (health_.stale()) {
        std::shared_ptr<Question> question;
        {
            std::lock_guard lock(mutex_);
            // An expired entry, or the empty one that [] creates for a new loop, gives null, and a
            // new question is started.
            question = questions_[&loop].lock();
        }
        if (question) return std::make_unique<Waiting>(std::move(question), sink);
        question = std::make_shared<Question>(*this, loop);
        try {
            if (question->start()) {
                {
                    // Stored only once the probe runs, so a question that could not start is never
                    // joined.
                    std::lock_guard lock(mutex_);
                    questions_[&loop] = question;
                }
                return std::make_unique<Waiting>(std::move(question), sink);
            }
        } catch (const HttpError&) {
            // Recorded before the fall-through to answer(), so that this reply already takes the
            // failure into account.
            health_.failed(ModelFailureKind::connect);
        }
    }
    answer(sink);
    return nullptr;
}

void HealthChecks::answer(ReplySink& sink) const {
    const HealthReport report = health_.report();
    sink.reply({report.status, "application/json", report.body},
               {"", "healthz", report.status, "", ""});
}

}  // namespace tarvok
