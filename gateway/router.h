#pragma once
// Which part of the gateway answers a request, from its method and path alone: POST on any
// path goes to the Gateway (a dialogue request or a search); GET /healthz and GET /metrics are
// the server's own, without a key; everything else is refused.

#include <string>
#include <string_view>

namespace tarvok {

enum class Route {
    exchange,   // POST on any path but /healthz and /metrics
    health,     // GET /healthz
    metrics,    // GET /metrics
    get_only,   // another method on /healthz or /metrics
    not_found,  // GET on any other path
    post_only,  // any other method on any other path
};

// `method` as the request line has it (case matters: "get" is not GET).
Route route(std::string_view method, std::string_view path);

// The path of a request target: without its query and fragment; the absolute form
// (http://host/path) gives its path, or "/" when it has none.
std::string request_path(std::string_view target);

}  // namespace tarvok
