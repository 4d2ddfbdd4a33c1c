#pragma once
// The lines typed at a prompt, kept so that the line editor can bring them back (Up and Down),
// and their file. The file holds one entry a line, the oldest first:
//
//   file   = { entry LF } [ entry ]
//   entry  = { char | "\\" "\\" | "\\" "n" }     "\\" stands for a backslash, "\n" for a line feed
//
// so that an entry of several lines stays one entry. A backslash before any other character
// stands for itself, bytes that are not UTF-8 are read as U+FFFD, and empty lines are skipped:
// any file reads as some history, never as an error.
//
// Bounded three ways: at most `capacity` entries (the oldest go first), no entry longer than
// line_history_entry_limit bytes (a longer line is not kept), and a file of at most
// line_history_file_limit bytes (a save keeps the newest entries that fit).

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tarvok {

inline constexpr std::size_t line_history_capacity = 1000;
inline constexpr std::size_t line_history_entry_limit = 16 * 1024;
inline constexpr std::size_t line_history_file_limit = 1024 * 1024;

class LineHistory {
public:
    explicit LineHistory(std::size_t capacity = line_history_capacity) : capacity_(capacity) {}

    // Adds `line` as the newest entry, unless it is blank (nothing but blanks and line ends),
    // longer than line_history_entry_limit bytes, or the same as the newest entry. Drops the
    // oldest entry beyond the capacity.
    void add(std::string line);

    // The entries, the oldest first.
    const std::deque<std::string>& entries() const { return entries_; }

private:
    std::size_t capacity_;
    std::deque<std::string> entries_;
};

// The history that the file content `bytes` holds (see the format above), at most `capacity`
// entries: the newest.
LineHistory parse_line_history(std::string_view bytes,
                               std::size_t capacity = line_history_capacity);

// The file content for `history`: the newest entries whose lines fit in
// line_history_file_limit bytes.
std::string line_history_text(const LineHistory& history);

// The history in the file at `path`; empty when there is no such file. Throws FileError when
// it can't be read or is larger than line_history_file_limit.
LineHistory load_line_history(const std::string& path,
                              std::size_t capacity = line_history_capacity);

// Replaces the file at `path` with `history` (mode 0600: what was typed can hold anything),
// whole or not at all (AtomicFile). Throws FileError.
void save_line_history(const std::string& path, const LineHistory& history);

}  // namespace tarvok
