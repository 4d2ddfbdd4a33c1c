#include "lib/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/error.h"

namespace tarvok {
namespace {

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error_number) {
    throw FileError(what + " " + path + ": " + error_text(error_number));
}

}  // namespace

std::string error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    return strerror_r(error_number, buffer, sizeof buffer);
}

std::string no_follow_error_text(int error_number) {
    if (error_number == ELOOP) return "it is a symbolic link, which is not followed";
    return error_text(error_number);
}

AtomicFile::AtomicFile(std::string path, mode_t mode) : path_(std::move(path)) {
    temporary_path_ = path_ + ".tmp-XXXXXX";
    fd_ = mkostemp(temporary_path_.data(), O_CLOEXEC);
    if (fd_ < 0) fail("Cannot create a temporary file for", path_, errno);
    if (fchmod(fd_, mode) != 0) fail("Cannot set the permissions of", temporary_path_, errno);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(temporary_path_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", path_, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void AtomicFile::commit() {
    if (fsync(fd_) != 0) fail("Cannot write", path_, errno);
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) fail("Cannot write", path_, errno);
    if (rename(temporary_path_.c_str(), path_.c_str()) != 0) fail("Cannot replace", path_, errno);
    committed_ = true;
    int directory = open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);  // best effort: the content itself is already safe
        close(directory);
    }
}

void create_directories(const std::string& path, mode_t mode) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return;
        throw FileError("Cannot create the directory " + path + ": a file of that name exists");
    }
    std::string parent = directory_of(path);
    if (parent != path && parent != "." && parent != "/") create_directories(parent, 0755);
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        fail("Cannot create the directory", path, errno);
}

}  // namespace tarvok
