#pragma once
// An append-only text file that is rotated by size, keeping two backups: before a line
// would make the file reach the size limit, NAME.1 replaces NAME.2, NAME becomes NAME.1 and
// a new empty NAME takes the line.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvok {

inline constexpr std::size_t default_rotation_size = 1024 * 1024;

class RotatingFile {
public:
    RotatingFile() = default;
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Opens `path` for appending, creating it with mode 0600 when missing; closes the file
    // that was open before. A symbolic link at `path` is not followed (nor when the file is
    // reopened after a rotation). Throws FileError naming the path and the reason.
    void open(const std::string& path, std::size_t rotation_size = default_rotation_size);

    void close() noexcept;
    bool is_open() const noexcept { return fd_ >= 0; }
    const std::string& path() const noexcept { return path_; }

    // Appends `line` and a line feed, in one write so that concurrent runs don't interleave.
    // Rotates first when the file's size in bytes plus the line's length in characters
    // (line feed included) would reach the rotation size; an empty file is never rotated,
    // so one oversized line doesn't push a real backup out. Returns false when the line
    // could not be written (nothing open, disk full, ...). Never throws.
    bool write_line(std::string_view line) noexcept;

private:
    void rotate() noexcept;

    std::string path_;
    std::string first_backup_;
    std::string second_backup_;
    std::size_t rotation_size_ = default_rotation_size;
    int fd_ = -1;
};

}  // namespace tarvok
