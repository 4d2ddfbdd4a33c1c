#pragma once
// Bytes kept for later in bounded memory: what does not fit spills to an anonymous temporary
// file, which vanishes with the buffer (or with the process, however it ends).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/file_descriptor.h"

namespace tarvok {

class SpillBuffer {
public:
    // Keeps up to `memory_limit` bytes in memory; the rest goes to a file without a name in
    // $TMPDIR (or /tmp), created when first needed.
    explicit SpillBuffer(std::size_t memory_limit = 1024 * 1024);
    ~SpillBuffer();
    SpillBuffer(const SpillBuffer&) = delete;
    SpillBuffer& operator=(const SpillBuffer&) = delete;

    // Appends `bytes`. Throws FileError when the file can't be created or written.
    void append(std::string_view bytes);

    // Hands everything appended, in order, to `consumer` in pieces of at most `piece_size`
    // bytes (pieces are not split at characters or lines). May be called more than once.
    // Throws FileError when the file can't be read.
    void replay(const std::function<void(std::string_view)>& consumer,
                std::size_t piece_size = 64 * 1024) const;

    std::uint64_t size() const { return memory_.size() + file_size_; }
    // True once bytes went to the file.
    bool spilled() const { return fd_.is_open(); }

private:
    void open_file();

    std::size_t memory_limit_;
    std::string memory_;  // the first bytes; the file holds what came after
    FileDescriptor fd_;
    std::uint64_t file_size_ = 0;
};

}  // namespace tarvok
