/*
 * Keeps appended bytes in memory up to a limit and the rest in a temporary file without a name,
 * then hands them back in order. An open fd_ marks the switch: from then on append leaves memory_
 * alone and writes at the file's end, so replay gives memory_ first and the file second. Each
 * replay starts from the first byte.
 */
#include "lib/spill_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/error.h"

namespace tarvok {
namespace {

std::string temporary_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

}  // namespace

SpillBuffer::SpillBuffer(std::size_t memory_limit) : memory_limit_(memory_limit) {}

SpillBuffer::~SpillBuffer() = default;

void SpillBuffer::open_file() {
    const std::string dir = temporary_directory();
    // Opened for reading too, since replay uses the same descriptor; any failure here leads to the
    // named file.
    fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_.is_open()) return;
    // Some file systems have no unnamed files: make a named one and take its name away.
    std::string path = dir + "/zib-spill-XXXXXX";
    fd_.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd_.is_open())
        throw FileError("cannot create a temporary file in " + dir + ": " + error_text(errno));
    ::unlink(path.c_str());
}

void SpillBuffer::append(std::string_view bytes) {
    if (!fd_.is_open()) {
        // append keeps memory_ within the limit, so this can't wrap. With a limit of 10 and 8
        // bytes held, appending 5 puts 2 in memory and 3 in the file.
        const std::size_t room = memory_limit_ - memory_.size();
        if (bytes.size() <= room) {
            memory_.append(bytes);
            return;
        }
        memory_.append(bytes.substr(0, room));
        bytes.remove_prefix(room);
        open_file();
    }
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(file_size_));
        if (written < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno and could repeat for ever, so it is reported as a full disk.
        if (written <= 0)
            throw FileError("cannot write a temporary file: " +
                            error_text(written < 0 ? errno : ENOSPC));
        file_size_ += static_cast<std::uint64_t>(written);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void SpillBuffer::replay(const std::function<void(std::string_view)>& consumer,
                         std::size_t piece_size) const {
    // A step of 0 would keep the loop below from advancing.
    piece_size = std::max<std::size_t>(piece_size, 1);
    for (std::size_t pos = 0; pos < memory_.size(); pos += piece_size)
        consumer(std::string_view(memory_).substr(pos, piece_size));
    if (!fd_.is_open()) return;
    std::vector<char> piece(piece_size);
    std::uint64_t offset = 0;
    while (offset < file_size_) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, file_size_ - offset));
        const ssize_t got = ::pread(fd_.get(), piece.data(), wanted, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0)
            throw FileError("cannot read a temporary file: " +
                            (got < 0 ? error_text(errno) : std::string("it ended early")));
        // The next read overwrites this buffer, so the consumer must copy what it keeps; a piece
        // may be shorter than piece_size.
        consumer(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
    }
}

}  // namespace tarvok
