#include "lib/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lib/error.h"
#include "lib/file_system.h"

namespace tarvok {
namespace {

// How often a named temporary is made anew when a cleaner of another run took the first one
// for a leftover (it can between mkostemp and flock): once is already rare.
constexpr int named_attempts = 100;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error_number) {
    throw FileError(what + " " + path + ": " + error_text(error_number));
}

std::string temporary_prefix(const std::string& path) { return path + ".tmp-"; }

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `fd` is still the file named `path` (a cleaner has not removed it).
bool still_named(int fd, const std::string& path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
           same_file(held, named);
}

}  // namespace

void remove_stale_temporaries(const std::string& path) {
    const std::string directory = directory_of(path);
    const std::string prefix = temporary_prefix(path.substr(path.rfind('/') + 1));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(directory.c_str()), closedir);
    if (!listing) return;
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        const std::string leftover = directory + "/" + name;
        FileDescriptor fd(open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held;
        if (!fd.is_open() || fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
            held.st_uid != geteuid())
            continue;
        // A running save holds its temporary locked from creation to the end.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Removed while we hold the lock, so that a writer that made the file just now (and
        // waits for the lock) sees it gone and makes another.
        if (still_named(fd.get(), leftover)) unlink(leftover.c_str());
    }
}

AtomicFile::AtomicFile(std::string path, mode_t mode, Temporary temporary)
    : path_(std::move(path)) {
    remove_stale_temporaries(path_);
    if (temporary == Temporary::named || !create_unnamed(mode)) create_named();
    if (fchmod(fd_.get(), mode) != 0) fail("Cannot set the permissions of the new", path_, errno);
}

AtomicFile::~AtomicFile() {
    // Unlinked before the descriptor (and with it the lock) goes, so that no cleaner takes
    // it for a leftover in between.
    if (!committed_ && !temporary_path_.empty()) unlink(temporary_path_.c_str());
}

bool AtomicFile::create_unnamed(mode_t mode) {
    fd_.reset(open(directory_of(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd_.is_open()) return false;  // the named temporary reports any real failure
    // The name is given through /proc; without it there is no way to give one.
    if (access(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(), F_OK) != 0) {
        fd_.reset();
        return false;
    }
    flock(fd_.get(), LOCK_EX);  // held for the moment it will have a name
    return true;
}

void AtomicFile::create_named() {
    for (int attempt = 1;; ++attempt) {
        fd_.reset();  // the one a cleaner took, before errno of the next one matters
        temporary_path_ = temporary_prefix(path_) + "XXXXXX";
        fd_.reset(mkostemp(temporary_path_.data(), O_CLOEXEC));
        if (!fd_.is_open()) {
            const int error = errno;
            temporary_path_.clear();
            fail("Cannot create a temporary file for", path_, error);
        }
        // Waits while a cleaner holds it; where locks are not supported, no cleaner can
        // take it either.
        while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        if (still_named(fd_.get(), temporary_path_)) return;
        temporary_path_.clear();
        if (attempt == named_attempts) fail("Cannot create a temporary file for", path_, EAGAIN);
    }
}

void AtomicFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", path_, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

std::size_t AtomicFile::copy_from(int fd, std::uint64_t offset, std::size_t size) {
    auto from = static_cast<off_t>(offset);
    std::size_t copied = 0;
    while (copied < size) {
        const ssize_t done = copy_file_range(fd, &from, fd_.get(), nullptr, size - copied, 0);
        if (done < 0) {
            if (errno == EINTR) continue;
            // The file systems or the kernel can't copy between these two files.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EBADF)
                return copied;
            fail("Cannot write", path_, errno);
        }
        if (done == 0) return copied;  // the source ends early
        copied += static_cast<std::size_t>(done);
    }
    return copied;
}

void AtomicFile::start_writeback() {
    // Best effort: where this is not supported, commit() writes everything itself.
    sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void AtomicFile::give_name() {
    const std::string unnamed_file = "/proc/self/fd/" + std::to_string(fd_.get());
    // The process id keeps the names of running processes apart; a name taken by a
    // leftover of an earlier process with the same id is passed over.
    for (int attempt = 0;; ++attempt) {
        std::string name =
            temporary_prefix(path_) + std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (linkat(AT_FDCWD, unnamed_file.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            temporary_path_ = std::move(name);
            return;
        }
        if (errno != EEXIST || attempt == named_attempts) fail("Cannot write", path_, errno);
    }
}

void AtomicFile::commit() {
    if (fsync(fd_.get()) != 0) fail("Cannot write", path_, errno);
    if (unnamed()) give_name();
    if (rename(temporary_path_.c_str(), path_.c_str()) != 0) fail("Cannot replace", path_, errno);
    committed_ = true;
    temporary_path_.clear();
    fd_.reset();
    FileDescriptor directory(open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.is_open()) fsync(directory.get());  // best effort: the content is safe already
}

}  // namespace tarvok
