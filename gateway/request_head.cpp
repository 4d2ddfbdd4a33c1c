/*
 * Judges a request's framing in two independent checks: one scans the raw head bytes, the other
 * weighs what a parser already reported. Neither keeps state.
 */
#include "gateway/request_head.h"

#include <cctype>

namespace tarvok {

bool has_folded_line(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    // Keeping two bytes past `end` leaves the last header's CRLF but cuts the empty line, so a
    // body that begins with a blank is not taken for a fold.
    const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end + 2);
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
        const char next = head[at + 1];
        if (next == ' ' || next == '\t') return true;
    }
    return false;
}

bool framing_unambiguous(const BodyFraming& framing) {
    if (framing.transfer_encodings == 0) return true;
    if (framing.transfer_encodings > 1 || framing.content_length || framing.version < 11)
        return false;
    std::string_view value = framing.transfer_encoding;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    constexpr std::string_view chunked = "chunked";
    if (value.size() != chunked.size()) return false;
    // The sizes are equal here, so both indexes stay in range; "Chunked" passes.
    for (std::size_t i = 0; i < chunked.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != chunked[i]) return false;
    return true;
}

}  // namespace tarvok
