#pragma once
// The bytes of a stream that is read piece by piece: held in memory, or read from a file
// through a window that moves along with the reader. Reading a big file through one window
// reuses the same few pages of memory, where a mapping or a whole copy takes a fresh page for
// every 4 KiB of the file (which on some virtual machines costs more than decoding it).

#include <cstddef>
#include <string_view>

#include "lib/file_descriptor.h"

namespace tarvok {

class StreamBytes {
public:
    // The pieces read from a file at once, at least: 2 MiB, one huge page.
    static constexpr std::size_t default_window = std::size_t{2} << 20;

    // No bytes.
    StreamBytes() = default;
    // `bytes`, borrowed: they must outlive this object.
    explicit StreamBytes(std::string_view bytes) : memory_(bytes), size_(bytes.size()) {}
    // The first `size` bytes of the file open at `fd`, read `window` bytes or more at a time.
    StreamBytes(FileDescriptor fd, std::size_t size, std::size_t window = default_window);
    ~StreamBytes();
    StreamBytes(StreamBytes&&) noexcept;
    StreamBytes& operator=(StreamBytes&&) noexcept;
    StreamBytes(const StreamBytes&) = delete;
    StreamBytes& operator=(const StreamBytes&) = delete;

    std::size_t size() const { return size_; }
    // The open file, -1 for bytes in memory.
    int descriptor() const { return fd_.get(); }

    // The bytes [offset, offset + length), cut at the end of the stream. Valid until the next
    // call to view() of this object. Throws FileError when the file can't be read or is
    // shorter than it was.
    std::string_view view(std::size_t offset, std::size_t length) const;
    // True when the stream holds `bytes` at `offset`. Leaves the window where it is: for a
    // look at a few bytes.
    bool holds(std::size_t offset, std::string_view bytes) const;
    // The bytes of the file may have changed (it was written to): read them again when asked.
    void forget_window() const { held_ = 0; }

private:
    void reserve(std::size_t capacity) const;
    void read_into(char* out, std::size_t offset, std::size_t length) const;

    std::string_view memory_;
    std::size_t size_ = 0;
    FileDescriptor fd_;
    std::size_t window_ = default_window;
    // The window: the bytes [base_, base_ + held_) of the file.
    mutable char* buffer_ = nullptr;
    mutable std::size_t capacity_ = 0;
    mutable std::size_t base_ = 0;
    mutable std::size_t held_ = 0;
};

}  // namespace tarvok
