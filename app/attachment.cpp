#include "app/attachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/error.h"
#include "lib/file_descriptor.h"
#include "lib/utf8.h"
#include "protocol/budget.h"

namespace tarvok {
namespace {

// Characters the attachment adds to the request besides its text: the blank line after the
// words, the label line with its note, the two fences and their line ends. Generous, so that a
// kept text never pushes the request past its limit.
constexpr std::int64_t framing_characters = 256;

std::int64_t count_lines(std::string_view text) {
    const auto feeds = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The characters of `line` (with its line end) in the compact JSON text a service estimates
// tokens from: each character once, quotes, backslashes and control characters as escapes.
std::int64_t json_characters(std::string_view line) {
    std::int64_t escapes = 0;
    for (unsigned char c : line) {
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
            escapes += 1;
        else if (c < 0x20)
            escapes += 5;
    }
    return static_cast<std::int64_t>(count_well_formed_code_points(line)) + escapes;
}

std::string fence_for(std::string_view text) {
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

}  // namespace

void AttachmentReader::add(std::string_view bytes, std::string_view name) {
    if (bytes.find('\0') != std::string_view::npos)
        throw AttachmentError("Cannot attach " + std::string(name) +
                              ": it holds NUL bytes, so it is binary data, not text. Nothing "
                              "was sent.");
    kept_.append(bytes);
    if (kept_.size() <= 2 * keep_bytes_) return;
    // Drop whole lines from the front, down to about keep_bytes_; of a line longer than that,
    // which no request could carry whole, only its beginning.
    std::size_t cut = kept_.size() - keep_bytes_;
    if (const std::size_t feed = kept_.rfind('\n', cut); feed != std::string::npos) cut = feed + 1;
    lines_dropped_ +=
        std::count(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(cut), '\n');
    kept_.erase(0, cut);
}

Attachment AttachmentReader::finish(std::string name) {
    Attachment attachment;
    attachment.name = std::move(name);
    attachment.text = repair_utf8(kept_);
    attachment.lines_left_out = lines_dropped_;
    attachment.lines = lines_dropped_ + count_lines(attachment.text);
    return attachment;
}

Attachment read_attachment(const std::string& path, std::size_t keep_bytes) {
    const bool standard_input = path == "-";
    const std::string name = standard_input ? "standard input" : path;
    int fd = STDIN_FILENO;
    FileDescriptor file;  // standard input stays open
    if (!standard_input) {
        file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!file.is_open())
            throw AttachmentError("Cannot attach " + path + ": " + error_text(errno) + ".");
        fd = file.get();
        // Opened without blocking so that a FIFO or a device can't hold us before this check.
        struct stat info;
        if (fstat(fd, &info) != 0)
            throw AttachmentError("Cannot attach " + path + ": " + error_text(errno) + ".");
        if (!S_ISREG(info.st_mode))
            throw AttachmentError(
                "Cannot attach " + path + ": " +
                (S_ISDIR(info.st_mode) ? "it is a directory" : "it is not a regular file") + ".");
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    AttachmentReader reader(keep_bytes);
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw AttachmentError("Cannot attach " + name + ": " + error_text(errno) + ".");
        }
        if (got == 0) break;
        reader.add(std::string_view(buffer, static_cast<std::size_t>(got)), name);
    }
    return reader.finish(name);
}

void keep_last_lines(Attachment& attachment, std::int64_t max_characters, std::int64_t max_tokens) {
    max_characters -= framing_characters;
    const std::int64_t max_json = characters_for_tokens(max_tokens);
    std::int64_t characters = 0, json = 0, kept_lines = 0;
    const std::string& text = attachment.text;
    std::size_t start = text.size();
    // Whole lines from the end, as long as they fit. The line that ends at `start` (with its
    // line feed) begins after the line feed before it.
    while (start > 0) {
        const std::size_t before = start >= 2 ? text.rfind('\n', start - 2) : std::string::npos;
        const std::size_t line_start = before == std::string::npos ? 0 : before + 1;
        const std::string_view line(text.data() + line_start, start - line_start);
        const std::int64_t line_characters =
            static_cast<std::int64_t>(count_well_formed_code_points(line));
        const std::int64_t line_json = json_characters(line);
        if (characters + line_characters > max_characters || json + line_json > max_json) break;
        characters += line_characters;
        json += line_json;
        ++kept_lines;
        start = line_start;
    }
    if (start == 0) return;
    attachment.text.erase(0, start);
    attachment.lines_left_out = attachment.lines - kept_lines;
}

std::string request_with_attachment(std::string_view words, const Attachment& attachment) {
    std::string request(words);
    if (!request.empty()) request += "\n\n";
    request += "Attached: " + attachment.name;
    if (attachment.lines_left_out > 0)
        request += " (the first " + std::to_string(attachment.lines_left_out) + " of " +
                   std::to_string(attachment.lines) +
                   " lines are left out; only the last fit in the request)";
    const std::string fence = fence_for(attachment.text);
    request += "\n" + fence + "\n" + attachment.text;
    if (!attachment.text.empty() && attachment.text.back() != '\n') request += '\n';
    request += fence;
    return request;
}

std::string left_out_notice(const Attachment& attachment) {
    if (attachment.lines_left_out == 0) return "";
    return "The attachment " + attachment.name + " is too long for one request: its first " +
           std::to_string(attachment.lines_left_out) + " of " + std::to_string(attachment.lines) +
           " lines are left out.";
}

}  // namespace tarvok
