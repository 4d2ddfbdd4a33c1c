#pragma once
// The framing rules the gateway's server holds a request's head to, beyond what its parser
// checks: whatever a proxy in front could read differently is refused, so that no request
// can hide another in its body.
//
// Refused: a header line folded onto the next (obs-fold: a line that begins with a blank or a
// tab), a Transfer-Encoding other than exactly one "chunked", Transfer-Encoding beside
// Content-Length, and Transfer-Encoding in an HTTP/1.0 request.

#include <cstddef>
#include <string_view>

namespace tarvok {

// Whether the head at the start of `bytes` (up to its empty line, or all of `bytes` while it
// is incomplete) holds a folded header line.
bool has_folded_line(std::string_view bytes);

// What the parsed head says about the framing of its body.
struct BodyFraming {
    unsigned version = 11;               // 10 or 11
    std::size_t transfer_encodings = 0;  // Transfer-Encoding header lines
    std::string_view transfer_encoding;  // the value of the only one
    bool content_length = false;         // a Content-Length header line
};

// Whether a body framed so can only be read one way.
bool framing_unambiguous(const BodyFraming& framing);

}  // namespace tarvok
