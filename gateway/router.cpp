/*
 * Sorts requests by comparing method and path exactly, and cuts a request target down to the path
 * that such a comparison needs.
 */
#include "gateway/router.h"

namespace tarvok {

Route route(std::string_view method, std::string_view path) {
    // The fixed paths come before the method: POST /healthz is get_only, not an exchange.
    if (path == "/healthz" || path == "/metrics") {
        if (method != "GET") return Route::get_only;
        return path == "/healthz" ? Route::health : Route::metrics;
    }
    if (method == "POST") return Route::exchange;
    return method == "GET" ? Route::not_found : Route::post_only;
}

std::string request_path(std::string_view target) {
    // Cut first, so a "://" inside the query is never taken for a scheme.
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (!path.starts_with('/')) {
        const std::size_t scheme = path.find("://");
        const std::size_t slash =
            scheme == std::string_view::npos ? path.npos : path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? "/" : path.substr(slash);
    }
    return std::string(path);
}

}  // namespace tarvok
