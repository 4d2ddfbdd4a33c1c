#pragma once
// How the gateway's HTTP server frames what it writes: the head of a whole answer or of a
// stream, the chunks of a stream, and the answers the server gives by itself when it refuses a
// request before the gateway sees it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

// The most a request's head (request line and headers) may hold.
inline constexpr std::size_t request_head_limit = 16 * 1024;

std::string_view reason_phrase(int status);

// The status line and headers of a whole answer (Content-Length given) or, with `length`
// nullopt, of a stream; `extra_headers` are whole lines, each ending in CR LF.
std::string response_head(int status, std::string_view content_type,
                          std::optional<std::size_t> length, bool close,
                          std::string_view extra_headers = {});

// `bytes` as one chunk of a chunked body.
std::string chunk(std::string_view bytes);

// The end of a chunked body.
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

// Why the server answers a request itself. Each answer is plain text and closes the
// connection.
enum class Refusal {
    not_found,          // a GET on a path that only takes POST
    get_only,           // another method on /healthz or /metrics
    post_only,          // another method on any other path
    unreadable,         // no HTTP request, or framed in a way that could be read twice
    headers_too_large,  // a head beyond request_head_limit
    body_too_large,     // a body beyond the server's limit
};

struct RefusalAnswer {
    int status;
    std::string text;  // the body: one line, ending in a line feed
    std::string_view extra_headers;
};

// The answer to `refusal`; `max_body_bytes` is the server's limit of a body.
RefusalAnswer refusal_answer(Refusal refusal, std::size_t max_body_bytes);

}  // namespace tarvok
