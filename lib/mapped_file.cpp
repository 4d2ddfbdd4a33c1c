/*
 * Gives a file's content as one stretch of bytes: mapped for a regular file that isn't empty, read
 * into a string otherwise. A failed mapping isn't an error, as control then falls through to the
 * read loop. The mapping and its descriptor pass on by move, and release() gives both back on
 * destruction or before an assignment overwrites them.
 */
#include "lib/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/error.h"
#include "lib/file_descriptor.h"

namespace tarvok {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error_number) {
    throw FileError("Cannot read " + what + " " + path + ": " + error_text(error_number));
}

}  // namespace

std::optional<MappedFile> MappedFile::open(const std::string& path, const std::string& what) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.is_open()) {
        if (errno == ENOENT) return std::nullopt;
        throw FileError("Cannot read " + what + " " + path + ": " + no_follow_error_text(errno));
    }
    MappedFile file;
    struct stat info;
    if (fstat(fd.get(), &info) != 0) fail(what, path, errno);
    // mmap refuses a length of 0, and some files, such as those in /proc, report size 0 yet have
    // content; both kinds are read below.
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        const auto size = static_cast<std::size_t>(info.st_size);
        // MAP_POPULATE maps the cached pages in one go instead of one fault at a time.
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
        if (map != MAP_FAILED) {
            madvise(map, size, MADV_SEQUENTIAL);
            file.map_ = static_cast<const char*>(map);
            file.size_ = size;
            file.fd_ = std::move(fd);
            return file;
        }
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(what, path, errno);
        if (got == 0) break;
        file.copy_.append(buffer, static_cast<std::size_t>(got));
    }
    return file;
}

// Nulling the source's pointer leaves its destructor nothing to unmap; otherwise the mapping would
// be undone twice.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::move(other.fd_)),
      copy_(std::move(other.copy_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::move(other.fd_);
        copy_ = std::move(other.copy_);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

// Leaves map_ and size_ as they were, so a caller must overwrite them or be the destructor.
void MappedFile::release() {
    if (map_) munmap(const_cast<char*>(map_), size_);
    fd_.reset();
}

}  // namespace tarvok
