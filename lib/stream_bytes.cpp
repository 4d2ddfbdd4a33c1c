/*
 * Serves ranges of a stream either straight from borrowed memory or, when a descriptor is open,
 * from one heap buffer that slides over the file. view() clamps the range, answers from the buffer
 * when it covers the range, and otherwise has reserve() grow it and read_into() fill what is
 * missing. These const calls change the shared window, so one object can't serve two threads at
 * once.
 */
#include "lib/stream_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "lib/error.h"
#include "lib/huge_pages.h"

namespace tarvok {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

StreamBytes::StreamBytes(FileDescriptor fd, std::size_t size, std::size_t window)
    : size_(size), fd_(std::move(fd)), window_(std::max<std::size_t>(window, 1)) {}

StreamBytes::~StreamBytes() { std::free(buffer_); }

// Emptying the source's buffer, capacity and held count leaves the block with one owner, so it is
// freed once.
StreamBytes::StreamBytes(StreamBytes&& other) noexcept
    : memory_(other.memory_),
      size_(other.size_),
      fd_(std::move(other.fd_)),
      window_(other.window_),
      buffer_(std::exchange(other.buffer_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      base_(other.base_),
      held_(std::exchange(other.held_, 0)) {}

StreamBytes& StreamBytes::operator=(StreamBytes&& other) noexcept {
    if (this != &other) {
        std::free(buffer_);
        memory_ = other.memory_;
        size_ = other.size_;
        fd_ = std::move(other.fd_);
        window_ = other.window_;
        buffer_ = std::exchange(other.buffer_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        base_ = other.base_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

std::string_view StreamBytes::view(std::size_t offset, std::size_t length) const {
    // The offset is clamped first so that the subtraction can't wrap: with 100 bytes, view(90, 20)
    // gives 10 bytes and view(120, 5) none.
    offset = std::min(offset, size_);
    length = std::min(length, size_ - offset);
    if (!fd_.is_open()) return memory_.substr(offset, length);
    if (offset >= base_ && offset + length <= base_ + held_)
        return {buffer_ + (offset - base_), length};
    // A new window from `offset` on: what the old one holds of it moves to the front, the
    // rest is read.
    const std::size_t wanted = std::min(std::max(length, window_), size_ - offset);
    std::size_t kept = 0;
    // With bytes 0 to 99 held and a window of 100, view(80, 30) in a long file keeps 20 bytes and
    // reads 80 from offset 100. The range wasn't fully held, so kept stays below wanted.
    if (offset >= base_ && offset < base_ + held_) kept = base_ + held_ - offset;
    if (wanted > capacity_) {
        char* old = buffer_;
        const std::size_t old_base = base_;
        buffer_ = nullptr;
        held_ = 0;
        reserve(wanted);
        if (kept > 0) std::memcpy(buffer_, old + (offset - old_base), kept);
        std::free(old);
    } else if (kept > 0) {
        // Source and destination can overlap, which memcpy doesn't allow.
        std::memmove(buffer_, buffer_ + (offset - base_), kept);
    }
    base_ = offset;
    // If the read throws, the window counts as empty instead of claiming bytes that never arrived.
    held_ = 0;
    read_into(buffer_ + kept, offset + kept, wanted - kept);
    held_ = wanted;
    return {buffer_, length};
}

bool StreamBytes::holds(std::size_t offset, std::string_view bytes) const {
    if (offset > size_ || bytes.size() > size_ - offset) return false;
    if (!fd_.is_open() || (offset >= base_ && offset + bytes.size() <= base_ + held_))
        return view(offset, bytes.size()) == bytes;
    char small[64];
    // Longer patterns go through view(), which can move the window and invalidate an earlier view.
    if (bytes.size() > sizeof small) return view(offset, bytes.size()) == bytes;
    read_into(small, offset, bytes.size());
    return std::string_view(small, bytes.size()) == bytes;
}

void StreamBytes::reserve(std::size_t capacity) const {
    // A window of more than a few pages in whole huge pages: one fault for 2 MiB costs less
    // than a fault for each of 64 small pages.
    const bool big = capacity > huge_page / 8;
    const std::size_t unit = big ? huge_page : 4096;
    // aligned_alloc wants a multiple of the alignment: 5000 bytes become 8192, 300 KiB become 2
    // MiB.
    capacity = (capacity + unit - 1) / unit * unit;
    void* memory = std::aligned_alloc(unit, capacity);
    if (!memory) throw std::bad_alloc();
    if (big) advise_huge_pages(memory, capacity);
    buffer_ = static_cast<char*>(memory);
    capacity_ = capacity;
}

void StreamBytes::read_into(char* out, std::size_t offset, std::size_t length) const {
    while (length > 0) {
        const ssize_t got = pread(fd_.get(), out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileError("Cannot read the file: " + error_text(errno));
        // Callers ask only for bytes below size_, so an end of file here means the file shrank.
        if (got == 0) throw FileError("The file became shorter while it was read");
        out += got;
        offset += static_cast<std::size_t>(got);
        length -= static_cast<std::size_t>(got);
    }
}

}  // namespace tarvok
