/*
 * Builds the text the server writes on a connection, without doing any input or output itself. A
 * whole answer is response_head() with a length, followed by the body; a stream is a head without
 * one, followed by chunk() pieces and last_chunk. refusal_answer() supplies the status, body and
 * extra header lines for a refused request, in the form response_head() takes them.
 */
#include "gateway/http_response.h"

#include <cstdio>

namespace tarvok {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

std::string response_head(int status, std::string_view content_type,
                          std::optional<std::size_t> length, bool close,
                          std::string_view extra_headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head.append(reason_phrase(status)).append("\r\n");
    head.append("Content-Type: ").append(content_type).append("\r\n");
    // Without a length no framing header is written here, so a caller that sends chunks has to
    // name the transfer encoding in extra_headers.
    if (length) head.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    head.append(close ? "Connection: close\r\n" : "Connection: keep-alive\r\n");
    head.append(extra_headers);
    head.append("\r\n");
    return head;
}

// The size line is hexadecimal: 26 bytes give "1a". Empty input gives the same text as last_chunk
// and would end the body early, so callers have to skip empty pieces.
std::string chunk(std::string_view bytes) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string text = size;
    text.append(bytes).append("\r\n");
    return text;
}

RefusalAnswer refusal_answer(Refusal refusal, std::size_t max_body_bytes) {
    switch (refusal) {
        case Refusal::not_found:
            return {404, "Nothing here: the gateway answers POST requests.\n", ""};
        case Refusal::get_only:
            return {405, "Only GET is answered here.\n", "Allow: GET\r\n"};
        case Refusal::post_only:
            return {405, "The gateway answers POST requests.\n", "Allow: POST\r\n"};
        case Refusal::unreadable:
            return {400, "The request could not be read.\n", ""};
        case Refusal::headers_too_large:
            return {431,
                    "The request's headers are larger than " + std::to_string(request_head_limit) +
                        " bytes.\n",
                    ""};
        case Refusal::body_too_large:
            return {413,
                    "The request is larger than " + std::to_string(max_body_bytes) + " bytes.\n",
                    ""};
    }
    // Reached only by a value outside the enum, as the switch returns for each enumerator.
    return {500, "The gateway failed.\n", ""};
}

}  // namespace tarvok
