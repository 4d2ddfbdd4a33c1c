#pragma once
// A file or standard input attached to a request (`zib -f FILE`): read to its end, cut to its
// last lines when it is longer than one request can carry (logs grow at the end), and set off
// in the request so that the model can tell where it starts and ends:
//
//   {words}
//
//   Attached: {name}[ (the first N of M lines are left out; only the last fit in the request)]
//   ```
//   {text}
//   ```
//
// The fence is a run of backquotes longer than any in the text.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace tarvok {

// An attachment that can't be sent: what() is the one line the user sees.
class AttachmentError : public Error {
public:
    using Error::Error;
};

struct Attachment {
    std::string name;                 // the file's name as given, or "standard input"
    std::string text;                 // well-formed UTF-8 (invalid bytes became U+FFFD)
    std::int64_t lines = 0;           // lines in all, those left out included
    std::int64_t lines_left_out = 0;  // the first lines, not in `text`
};

// Takes an attachment's bytes as they are read and keeps its end: never more than
// `keep_bytes` and the rest of a line beyond them, so memory stays bounded whatever the size.
class AttachmentReader {
public:
    explicit AttachmentReader(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}

    // Throws AttachmentError naming `name` when the bytes hold a NUL: binary data.
    void add(std::string_view bytes, std::string_view name);
    // The attachment read.
    Attachment finish(std::string name);

private:
    std::size_t keep_bytes_;
    std::string kept_;
    std::int64_t lines_dropped_ = 0;
};

// Reads the file at `path`, or standard input for "-", to its end. Throws AttachmentError for
// a file that is missing, unreadable, not a regular file, or binary.
Attachment read_attachment(const std::string& path, std::size_t keep_bytes);

// Leaves out the first lines of `attachment` until its text, set off as above, takes at most
// `max_characters` characters and, by the token estimate of protocol/budget, `max_tokens`
// tokens (either may be 0 or less: then no line fits).
void keep_last_lines(Attachment& attachment, std::int64_t max_characters, std::int64_t max_tokens);

// The request text: `words` (when not empty), then the attachment set off as above.
std::string request_with_attachment(std::string_view words, const Attachment& attachment);

// The line that tells the user what was left out; "" when nothing was.
std::string left_out_notice(const Attachment& attachment);

}  // namespace tarvok
