#include "lib/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/error.h"

namespace tarvok {

namespace {

// A symbolic link in the file's place is not followed: the line would land wherever it leads.
int open_for_append(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Characters of `text`: every byte that does not continue a UTF-8 sequence starts one.
// Counts ill-formed text too, which the logs write as it is.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

RotatingFile::~RotatingFile() { close(); }

void RotatingFile::open(const std::string& path, std::size_t rotation_size) {
    const int fd = open_for_append(path);
    if (fd < 0)
        throw FileError("cannot open " + path + " for appending: " + no_follow_error_text(errno));
    close();
    fd_ = fd;
    path_ = path;
    first_backup_ = path + ".1";
    second_backup_ = path + ".2";
    rotation_size_ = rotation_size;
}

void RotatingFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RotatingFile::write_line(std::string_view line) noexcept {
    if (fd_ < 0) return false;
    struct stat info;
    if (fstat(fd_, &info) == 0 && info.st_size > 0 &&
        static_cast<std::size_t>(info.st_size) + count_characters(line) + 1 >= rotation_size_)
        rotate();

    char line_feed = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&line_feed, 1}};
    std::size_t left = line.size() + 1;
    while (left > 0) {
        const ssize_t written = writev(fd_, parts, 2);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        // A short write: move both parts past what went out and write the rest.
        std::size_t done = static_cast<std::size_t>(written);
        left -= done;
        for (iovec& part : parts) {
            const std::size_t taken = std::min(done, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            done -= taken;
        }
    }
    return true;
}

void RotatingFile::rotate() noexcept {
    // A missing .1 or a rename that fails must not stop the line from being written: the
    // live file is reopened whatever happened, which at worst appends to it again.
    ::rename(first_backup_.c_str(), second_backup_.c_str());
    ::rename(path_.c_str(), first_backup_.c_str());
    const int fd = open_for_append(path_);
    if (fd < 0) return;  // keep writing where we were rather than lose lines
    ::close(fd_);
    fd_ = fd;
}

}  // namespace tarvok
