/*
 * Maps dialects to their names and back. Settings and request paths are compared with the same two
 * versioned names, and only what follows a failed match differs: a setting falls back to the full
 * dialect, while a path gives nullopt so that the caller can decide by other means.
 */
#include "protocol/dialect.h"

namespace tarvok {
namespace {

// The dialect named exactly `name`, "v0.02" or "v0.03".
std::optional<Dialect> dialect_with_name(std::string_view name) {
    // `full` is left out, so a path ending in "/full" names no dialect.
    for (Dialect dialect : {Dialect::v0_02, Dialect::v0_03})
        if (name == dialect_name(dialect)) return dialect;
    return std::nullopt;
}

}  // namespace

std::string_view dialect_name(Dialect dialect) {
    switch (dialect) {
        case Dialect::v0_02:
            return "v0.02";
        case Dialect::v0_03:
            return "v0.03";
        case Dialect::full:
            break;
    }
    return "full";
}

Dialect dialect_named(const std::optional<std::string>& setting) {
    if (!setting) return Dialect::full;
    return dialect_with_name(*setting).value_or(Dialect::full);
}

std::string_view last_path_segment(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<Dialect> path_dialect(std::string_view path) {
    return dialect_with_name(last_path_segment(path));
}

bool is_search_path(std::string_view path) {
    return last_path_segment(path) == search_path_segment;
}

}  // namespace tarvok
