/*
 * Turns a list of typed lines into file text and back. Loading reads the file, splits it at line
 * feeds, undoes the escapes and passes each entry through LineHistory::add, so a file's entries
 * meet the same limits as typed ones. Saving escapes the entries, picks those that fit and
 * replaces the file through AtomicFile.
 */
#include "lib/line_history.h"

#include <algorithm>
#include <vector>

#include "lib/atomic_file.h"
#include "lib/file_system.h"
#include "lib/utf8.h"

namespace tarvok {
namespace {

constexpr mode_t history_file_mode = 0600;

bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The backslash must be escaped as well as the line feed: otherwise a typed backslash followed by
// n would be read back as a line feed.
std::string encoded(std::string_view entry) {
    std::string line;
    line.reserve(entry.size() + 1);
    for (char c : entry) {
        if (c == '\\')
            line += "\\\\";
        else if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    line += '\n';
    return line;
}

std::string decoded(std::string_view line) {
    std::string entry;
    entry.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Pairs are taken left to right and skipped whole, so two backslashes and an n give one
        // backslash and an n, not a line feed. A lone backslash at the end is kept.
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
            entry += line[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            entry += line[i];
        }
    }
    return repair_utf8(entry);
}

}  // namespace

void LineHistory::add(std::string line) {
    if (is_blank(line) || line.size() > line_history_entry_limit) return;
    // Only the newest entry is compared, so a line may occur again further back.
    if (!entries_.empty() && entries_.back() == line) return;
    entries_.push_back(std::move(line));
    while (entries_.size() > capacity_) entries_.pop_front();
}

LineHistory parse_line_history(std::string_view bytes, std::size_t capacity) {
    LineHistory history(capacity);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // A last line without a line feed still counts; start then passes the size and the loop
        // ends.
        if (end == std::string_view::npos) end = bytes.size();
        history.add(decoded(bytes.substr(start, end - start)));
        start = end + 1;
    }
    return history;
}

std::string line_history_text(const LineHistory& history) {
    // The newest entries that fit, found from the end; then written oldest first.
    std::vector<std::string> lines;
    std::size_t size = 0;
    const auto& entries = history.entries();
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        std::string line = encoded(*entry);
        // size never exceeds the limit, so the subtraction cannot wrap. Stopping at the first
        // entry that does not fit, rather than skipping it, leaves no gap in the saved history.
        if (line.size() > line_history_file_limit - size) break;
        size += line.size();
        lines.push_back(std::move(line));
    }
    std::string text;
    text.reserve(size);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) text += *line;
    return text;
}

LineHistory load_line_history(const std::string& path, std::size_t capacity) {
    const auto bytes = read_small_file(path, line_history_file_limit);
    if (!bytes) return LineHistory(capacity);
    return parse_line_history(*bytes, capacity);
}

void save_line_history(const std::string& path, const LineHistory& history) {
    AtomicFile file(path, history_file_mode);
    file.write(line_history_text(history));
    file.commit();
}

}  // namespace tarvok
