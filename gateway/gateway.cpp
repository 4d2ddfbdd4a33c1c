/*
 * Checks a caller's key, reads the body as a search or a dialogue request, and starts an exchange
 * on the caller's loop that later delivers one answer to the sink. A dialogue goes through
 * plan_chat() and a ModelExchange, whose callbacks stream text or build the final reply; a search
 * is a single upstream transfer, collected and then converted. Failures on either way are turned
 * into an error reply with the known keys blotted out. The exchanges refer to the gateway's shared
 * state and to the sink without owning them, so both must outlive whatever start() returns.
 */
#include "gateway/gateway.h"

#include <ctime>
#include <random>

#include "gateway/chat_translation.h"
#include "gateway/completion.h"
#include "gateway/demo_backend.h"
#include "gateway/gateway_error.h"
#include "gateway/health_check.h"
#include "gateway/model_exchange.h"
#include "lib/json_text.h"
#include "protocol/reply.h"
#include "protocol/dialect.h"
#include "protocol/dialogue_request.h"
#include "protocol/search.h"

namespace tarvok {

// Kept behind a pointer, so that the references the exchanges hold stay valid for as long as the
// Gateway lives.
struct Gateway::Shared {
    explicit Shared(ModelStreamMode model_stream) : streaming(model_stream) {}

    std::string model_name;
    // Sent to the model server when the caller brought no model key of its own; the health checks
    // get it too.
    std::string model_key;
    std::string search_key;
    std::unique_ptr<ModelBackend> model;
    std::unique_ptr<SearchBackend> search;
    Json tools;
    GatewayMetrics metrics;
    ModelHealth health;
    ModelStreaming streaming;
    // Built from the health record and the model backend above; as the last member it is destroyed
    // before them.
    std::unique_ptr<HealthChecks> health_checks;
};

namespace {

using Clock = std::chrono::steady_clock;

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string redacted(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes behind the three asterisks just written, so a secret that itself
        // consists of asterisks can't match its own replacement for ever. With the secret "abc",
        // "key abc!" becomes "key ***!" and the search goes on at index 7.
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

// 64 random bits, so that request ids differ from those of earlier runs.
std::string random_prefix() {
    std::random_device device;
    const unsigned long long bits = (static_cast<unsigned long long>(device()) << 32) ^ device();
    // Sixteen hex digits, zero-padded, and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

// A failed request's reply and report, with every key the gateway knows blotted out of the
// code and the detail.
struct Failure {
    Json reply;
    ExchangeReport report;
};

// Takes the report by value and overwrites its status, code and detail, so the caller's copy keeps
// its own. The reply is built from the code after redaction and leaves the detail out: that goes
// into the report alone. An empty key, as a search passes for the caller's, is skipped by
// redacted().
Failure failure(const Gateway::Shared& shared, ExchangeReport report, int status,
                const std::string& code, const std::string& detail, const std::string& caller_key) {
    const auto secrets = {std::string_view(shared.model_key), std::string_view(shared.search_key),
                          std::string_view(caller_key)};
    report.status = status;
    report.failure = redacted(code, secrets);
    report.detail = redacted(detail, secrets);
    Json reply = failure_reply({utc_time_stamp(), report.request_id}, report.failure);
    return {std::move(reply), std::move(report)};
}

void reply_failure(ReplySink& sink, const Failure& failure) {
    sink.reply({failure.report.status, "application/json", to_json_text(failure.reply)},
               failure.report);
}

// A count that is missing or is no integer counts as 0, so a model server that reports no usage
// doesn't fail the answer.
std::int64_t usage_count(const Json& usage, std::string_view key) {
    const Json* count = find_member(usage, key);
    return count && count->is_number_integer() ? count->get<std::int64_t>() : 0;
}

// One dialogue request from the model server's request to the reply: the answer's text streamed
// on when the client takes a stream.
class DialogueExchange final : public Operation, private ModelListener {
public:
    DialogueExchange(Gateway::Shared& shared, ReplySink& sink, ExchangeReport report,
                     std::int64_t removed, bool stream, std::string caller_key)
        : shared_(shared),
          sink_(sink),
          report_(std::move(report)),
          removed_(removed),
          stream_(stream),
          caller_key_(std::move(caller_key)),
          model_({*shared.model, shared.streaming, shared.metrics, shared.health}, *this) {}

    // Separate from the constructor, so that the exchange is complete before the model exchange
    // can call back into it.
    void start(EventLoop& loop, Json chat, std::string api_key) {
        model_.start(loop, std::move(chat), std::move(api_key), stream_);
    }

    // The sink's client falls behind, or has caught up: the model server's answer waits.
    void pause() override { model_.pause(); }
    void resume() override { model_.resume(); }

private:
    // From here on the answer must end with end_stream(), even if the model server fails later;
    // streaming_ records that for finish().
    void answer_begins() override {
        if (!stream_) return;
        streaming_ = true;
        sink_.begin_stream();
    }

    // Without a stream the pieces are dropped: the completion passed to answered() holds the whole
    // message.
    void answer_text(std::string_view piece) override {
        if (streaming_) sink_.stream_text(piece);
    }

    // The counting and the building of the reply come before finish(), after which this object may
    // be gone.
    void answered(Completion completion) override {
        shared_.metrics.tokens(usage_count(completion.usage, "prompt_tokens"),
                               usage_count(completion.usage, "completion_tokens"));
        report_.detail = model_.note();
        const Json reply =
            message_reply({utc_time_stamp(), report_.request_id}, std::move(completion.usage),
                          removed_, std::move(completion.message));
        finish(reply, report_);
    }

    // The model exchange's note, if there is one, goes in front of the failure's own detail, as
    // "note; detail". If the stream has already begun, the client has seen status 200: a 502 then
    // shows only in the report, and the error reply travels as the stream's last event.
    void failed(const ModelFailure& e) override {
        const std::string note = model_.note();
        const Failure failed =
            failure(shared_, report_, e.status(), e.what(),
                    note.empty() ? e.detail() : note + "; " + e.detail(), caller_key_);
        finish(failed.reply, failed.report);
    }

    // May destroy this exchange: nothing may follow it.
    void finish(const Json& reply, const ExchangeReport& report) {
        if (streaming_) {
            sink_.end_stream(reply, report);
        } else {
            sink_.reply({report.status, "application/json", to_json_text(reply)}, report);
        }
    }

    Gateway::Shared& shared_;
    ReplySink& sink_;
    ExchangeReport report_;
    std::int64_t removed_;
    // Whether the client takes a stream; streaming_ tells whether one has actually begun. A
    // failure before the first answer leaves streaming_ false and so gets a plain JSON reply.
    bool stream_;
    // Kept to blot it out of a failure's code and detail.
    std::string caller_key_;
    bool streaming_ = false;
    // Declared last, so it is destroyed first: the model exchange ends while the members its
    // callbacks use still exist.
    ModelExchange model_;
};

// One search: the search service's answer, read whole.
class SearchExchange final : public Operation, private UpstreamReceiver {
public:
    SearchExchange(Gateway::Shared& shared, ReplySink& sink, ExchangeReport report)
        : shared_(shared), sink_(sink), report_(std::move(report)) {}

    void start(EventLoop& loop, const std::string& query) {
        const SearchBackend& search = *shared_.search;
        // Connecting gets at most 30 s of the whole time allowed: a search timeout of 120 s gives
        // 30 s for connecting, one of 10 s gives all 10.
        transfer_ = loop.upstream().start(
            search.request(query),
            UpstreamLimits{.connect_timeout_s = std::min(search.timeout_s(), 30L),
                           .timeout_s = search.timeout_s(),
                           .max_body_bytes = max_answer_bytes},
            *this);
    }

private:
    static constexpr std::size_t max_answer_bytes = std::size_t{16} << 20;

    // Only recorded here; on_end() judges the status once the transfer is over.
    void on_head(long status, std::string_view) override { status_ = status; }

    bool on_body(std::string_view bytes) override {
        body_.append(bytes);
        return true;
    }

    // Turns the end of the transfer into exactly one reply. A timeout becomes 504; other transfer
    // failures, and any status but 200, become 502; the body is parsed only after these checks.
    // The transfer is released before the sink is called, because the sink may destroy this
    // exchange in answer, and no member may be touched after that.
    void on_end(const UpstreamFailure* upstream) override {
        const SearchBackend& search = *shared_.search;
        std::string reply;
        try {
            if (upstream && upstream->kind == UpstreamFailureKind::timeout)
                throw GatewayError(504,
                                   "The search service did not answer within " +
                                       std::to_string(search.timeout_s()) + " s.",
                                   upstream->message);
            if (upstream)
                throw GatewayError(502, "The search service could not be reached.",
                                   upstream->message);
            if (status_ != 200)
                throw GatewayError(502, "The search service answered with status " +
                                            std::to_string(status_) + ".");
            reply = to_json_text(
                search_reply({utc_time_stamp(), report_.request_id}, search.results(body_)));
        } catch (const GatewayError& e) {
            transfer_.reset();
            reply_failure(sink_, failure(shared_, report_, e.status(), e.what(), e.detail(), ""));
            return;
        }
        transfer_.reset();
        sink_.reply({200, "application/json", reply}, report_);
    }

    Gateway::Shared& shared_;
    ReplySink& sink_;
    ExchangeReport report_;
    long status_ = 0;
    std::string body_;
    std::unique_ptr<Operation> transfer_;
};

}  // namespace

std::string utc_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, where gmtime would share one static buffer between
    // the threads.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string dialect_of_path(std::string_view path) {
    if (is_search_path(path)) return std::string(search_path_segment);
    const std::optional<Dialect> dialect = path_dialect(path);
    return dialect ? std::string(dialect_name(*dialect)) : "";
}

Gateway::Gateway(const GatewayConfig& config, KeyRing keys, std::unique_ptr<ModelBackend> model,
                 std::unique_ptr<SearchBackend> search)
    : shared_(std::make_unique<Shared>(config.model_stream)),
      allow_bearer_(config.allow_bearer),
      keys_(std::make_shared<const KeyRing>(std::move(keys))),
      id_prefix_(random_prefix()) {
    // The demo backend has no configured model, so requests to it carry the fixed name "demo".
    shared_->model_name = config.backend == "demo" ? "demo" : config.model;
    shared_->model_key = config.model_key;
    shared_->search_key = config.brave_key;
    shared_->model = std::move(model);
    shared_->search = std::move(search);
    shared_->tools = tool_specs();
    // Comes last because it dereferences the model backend, which must be in place by then.
    shared_->health_checks =
        std::make_unique<HealthChecks>(shared_->health, *shared_->model, shared_->model_key);
}

Gateway::~Gateway() = default;

GatewayMetrics& Gateway::metrics() { return shared_->metrics; }

// The returned pointer keeps its key ring alive while the caller uses it, even if replace_keys()
// swaps in another meanwhile.
std::shared_ptr<const KeyRing> Gateway::keys() const { return keys_.load(); }

void Gateway::replace_keys(KeyRing keys) {
    keys_.store(std::make_shared<const KeyRing>(std::move(keys)));
}

std::size_t Gateway::key_count() const { return keys()->size(); }

std::string Gateway::next_request_id() {
    char counter[24];
    // fetch_add returns the value before the increment, so ids start at 1 and no two threads get
    // the same one. The counter is in hex: the 26th request's id ends in "-1a".
    std::snprintf(counter, sizeof counter, "%llx", next_id_.fetch_add(1));
    return id_prefix_ + "-" + counter;
}

bool Gateway::admits(std::string_view path, const std::optional<std::string>& authorization) const {
    // The client always sends its search requests with its client key.
    const bool search = is_search_path(path);
    return check_access(authorization, *keys(), allow_bearer_ && !search).granted;
}

// Access is checked before an id is given out or the body is read, so a refused request is
// reported with an empty id. Until the body has been read, a dialect the path doesn't tell is
// reported as "unknown". Null means that the sink has had its reply already.
std::unique_ptr<Operation> Gateway::start(const GatewayRequest& request, EventLoop& loop,
                                          ReplySink& sink) {
    const std::string path_dialect = dialect_of_path(request.path);
    ExchangeReport report{.request_id = "",
                          .dialect = path_dialect.empty() ? "unknown" : path_dialect,
                          .status = 200,
                          .failure = "",
                          .detail = ""};
    const bool search = is_search_path(request.path);
    const Access access = check_access(request.authorization, *keys(), allow_bearer_ && !search);
    if (!access.granted) {
        report.status = 401;
        report.failure = "Unauthorized";
        sink.reply({401, "text/plain", std::string(unauthorized_body)}, report);
        return nullptr;
    }
    report.request_id = next_request_id();
    try {
        // Two nested blocks, because an exception thrown in a handler isn't caught by the other
        // handlers of the same try. The inner one turns an HttpError into a GatewayError with
        // status 502, and the outer one turns that into the reply.
        try {
            if (search) {
                std::string query;
                try {
                    query = read_search_request(request.body);
                } catch (const UnreadableRequestError& e) {
                    throw GatewayError(400, e.what());
                }
                // Checked after the body is read: a malformed search gets 400 even where no search
                // service is configured, a well-formed one 503.
                if (!shared_->search) throw GatewayError(503, "No search service is configured.");
                auto exchange = std::make_unique<SearchExchange>(*shared_, sink, report);
                exchange->start(loop, query);
                return exchange;
            }
            DialogueRequest dialogue;
            try {
                dialogue = read_dialogue_request(request.path, request.body);
            } catch (const UnreadableRequestError& e) {
                throw GatewayError(400, e.what());
            }
            report.dialect = dialect_name(dialogue.dialect);
            ChatPlan plan = plan_chat(dialogue, shared_->tools);
            Json chat = {{"model", shared_->model_name},
                         {"messages", std::move(plan.messages)},
                         {"tools", shared_->tools}};
            // One call at a time: the client runs one, with the user's consent.
            if (!shared_->tools.empty()) chat["parallel_tool_calls"] = false;
            // The exchange gets a copy of the report, so the handlers below can still use this one
            // if start() throws.
            auto exchange = std::make_unique<DialogueExchange>(
                *shared_, sink, report, plan.removed, request.accepts_stream, access.model_key);
            exchange->start(loop, std::move(chat),
                            access.model_key.empty() ? shared_->model_key : access.model_key);
            return exchange;
        } catch (const HttpError& e) {
            throw GatewayError(502,
                               search ? "The search service could not be reached."
                                      : "The model server could not be reached.",
                               e.what());
        }
    } catch (const GatewayError& e) {
        reply_failure(
            sink, failure(*shared_, report, e.status(), e.what(), e.detail(), access.model_key));
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception handler, which would otherwise catch it and try to
        // build a reply with no memory left.
        throw;
    } catch (const std::exception& e) {
        reply_failure(sink, failure(*shared_, report, 500, "The gateway failed.", e.what(),
                                    access.model_key));
    }
    return nullptr;
}

std::unique_ptr<Operation> Gateway::check_health(EventLoop& loop, ReplySink& sink) {
    return shared_->health_checks->check(loop, sink);
}

std::unique_ptr<ModelBackend> make_model_backend(const GatewayConfig& config) {
    if (config.backend == "demo") return std::make_unique<DemoBackend>();
    // Stands for "openai": read_gateway_config() lets no other name but "demo" through.
    return std::make_unique<ChatCompletionsBackend>(config.model_url, config.model_timeout_s);
}

std::unique_ptr<SearchBackend> make_search_backend(const GatewayConfig& config) {
    // SearXNG is asked first and so wins when both services are configured.
    if (!config.searxng_url.empty())
        return std::make_unique<SearxngSearch>(config.searxng_url, config.search_timeout_s);
    if (!config.brave_key.empty())
        return std::make_unique<BraveSearch>(config.brave_url, config.brave_key,
                                             config.search_timeout_s);
    return nullptr;
}

}  // namespace tarvok
