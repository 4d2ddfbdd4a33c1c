#include "gateway/gateway.h"

#include <ctime>
#include <random>

#include "gateway/chat_translation.h"
#include "gateway/completion.h"
#include "gateway/demo_backend.h"
#include "gateway/gateway_error.h"
#include "lib/json_text.h"
#include "protocol/reply.h"
#include "protocol/request_body.h"

namespace tarvok {
namespace {

std::string_view last_segment(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string redacted(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

GatewayResponse unauthorized() {
    return {401, "text/plain", std::string(unauthorized_body), "", "Unauthorized"};
}

// 64 random bits, so that request ids differ from those of earlier runs.
std::string random_prefix() {
    std::random_device device;
    const unsigned long long bits = (static_cast<unsigned long long>(device()) << 32) ^ device();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

}  // namespace

std::string utc_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Gateway::Gateway(const GatewayConfig& config, KeyRing keys, std::unique_ptr<ModelBackend> model,
                 std::unique_ptr<SearchBackend> search)
    : model_name_(config.backend == "demo" ? "demo" : config.model),
      model_key_(config.model_key),
      search_key_(config.brave_key),
      allow_bearer_(config.allow_bearer),
      keys_(std::move(keys)),
      model_(std::move(model)),
      search_(std::move(search)),
      tools_(tool_specs()),
      id_prefix_(random_prefix()) {}

GatewayResponse Gateway::handle(const GatewayRequest& request) {
    char counter[24];
    std::snprintf(counter, sizeof counter, "%llx", next_id_.fetch_add(1));
    const std::string request_id = id_prefix_ + "-" + counter;
    try {
        if (last_segment(request.path) == "search") return search(request, request_id);
        return dialogue(request, request_id);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return failure(500, std::string("The gateway failed: ") + e.what(), request_id, "");
    }
}

GatewayResponse Gateway::dialogue(const GatewayRequest& request, const std::string& request_id) {
    const Access access = check_access(request.authorization, keys_, allow_bearer_);
    if (!access.granted) return unauthorized();
    try {
        DialogueRequest dialogue;
        try {
            dialogue = read_dialogue_request(request.path, request.body);
        } catch (const UnreadableRequestError& e) {
            throw GatewayError(400, e.what());
        }
        ChatPlan plan = plan_chat(dialogue, tools_);
        const Json chat = {
            {"model", model_name_}, {"messages", std::move(plan.messages)}, {"tools", tools_}};
        Completion completion = read_completion(
            model_->complete(chat, access.model_key.empty() ? model_key_ : access.model_key));
        const Json reply =
            message_reply({utc_time_stamp(), request_id}, std::move(completion.usage), plan.removed,
                          std::move(completion.message));
        return {200, "application/json", to_json_text(reply), request_id, ""};
    } catch (const GatewayError& e) {
        return failure(e.status(), e.what(), request_id, access.model_key);
    }
}

GatewayResponse Gateway::search(const GatewayRequest& request, const std::string& request_id) {
    // The client always sends its search requests with its client key.
    if (!check_access(request.authorization, keys_, false).granted) return unauthorized();
    try {
        Json body;
        try {
            body = parse_json_object(request.body);
        } catch (const Error& e) {
            throw GatewayError(400,
                               std::string("The request could not be read: ") + e.what() + ".");
        }
        const Json* query = find_member(body, "q");
        if (!query || !query->is_string())
            throw GatewayError(400, "The request could not be read: 'q' is missing or no text.");
        if (!search_) throw GatewayError(503, "No search service is configured.");
        const Json reply = search_reply({utc_time_stamp(), request_id},
                                        search_->search(query->get<std::string>()));
        return {200, "application/json", to_json_text(reply), request_id, ""};
    } catch (const GatewayError& e) {
        return failure(e.status(), e.what(), request_id, "");
    }
}

GatewayResponse Gateway::failure(int status, std::string code, const std::string& request_id,
                                 const std::string& caller_key) const {
    code = redacted(std::move(code), {model_key_, search_key_, caller_key});
    const Json reply = failure_reply({utc_time_stamp(), request_id}, code);
    return {status, "application/json", to_json_text(reply), request_id, std::move(code)};
}

std::unique_ptr<ModelBackend> make_model_backend(const GatewayConfig& config) {
    if (config.backend == "demo") return std::make_unique<DemoBackend>();
    return std::make_unique<ChatCompletionsBackend>(config.model_url, config.model_timeout_s);
}

std::unique_ptr<SearchBackend> make_search_backend(const GatewayConfig& config) {
    if (!config.searxng_url.empty())
        return std::make_unique<SearxngSearch>(config.searxng_url, config.search_timeout_s);
    if (!config.brave_key.empty())
        return std::make_unique<BraveSearch>(config.brave_url, config.brave_key,
                                             config.search_timeout_s);
    return nullptr;
}

}  // namespace tarvok
