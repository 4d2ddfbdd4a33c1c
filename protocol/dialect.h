#pragma once
// The dialects of the dialogue service. The client names its dialect with the exact text of
// TARVOK_DIALOGUE_API_VER, which is also the relative part of the service's URL, so that the
// service can tell the dialect from the path's last segment.

#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

enum class Dialect {
    v0_02,  // `messages` only: the records from index 2 on, no topic and no budget
    v0_03,  // `type`, `topic`, `messages`
    full,   // `type`, `os_type`, `max_request_tokens`, `topic`, `messages`
};

// "v0.02", "v0.03", and "full" for the dialect that has no name of its own.
std::string_view dialect_name(Dialect dialect);

// The dialect a client setting names: "v0.02" and "v0.03" exactly; any other text, or none,
// is the full dialect.
Dialect dialect_named(const std::optional<std::string>& setting);

// What comes after the last "/" of a request path (the whole path when it has none).
std::string_view last_path_segment(std::string_view path);

// The dialect a request path names by its last segment, "v0.02" or "v0.03"; nullopt for any
// other path, where the body tells.
std::optional<Dialect> path_dialect(std::string_view path);

// The last segment of the search service's path.
inline constexpr std::string_view search_path_segment = "search";

// True when a request path is the search service's.
bool is_search_path(std::string_view path);

}  // namespace tarvok
