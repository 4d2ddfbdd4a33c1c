/*
 * Splits paths, makes directory trees and reads files whole through POSIX calls, turning failures
 * into FileError. create_directories uses directory_of to climb towards the root, then makes the
 * missing levels on the way back down. read_small_file works on its own and keeps absence
 * (nullopt) apart from failure (an exception).
 */
#include "lib/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/error.h"
#include "lib/file_descriptor.h"

namespace tarvok {

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    // "a/b/c" gives "a/b"; a trailing slash counts as a separator, so "a/b/" gives "a/b".
    return path.substr(0, slash);
}

void create_directories(const std::string& path, mode_t mode) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return;
        throw FileError("Cannot create the directory " + path + ": a file of that name exists");
    }
    const std::string parent = directory_of(path);
    // Parents come first because mkdir makes a single level; "." and "/" end the recursion.
    if (parent != path && parent != "." && parent != "/") create_directories(parent, mode);
    // EEXIST: made by someone else in the meantime (a run at the same time), or a trailing
    // slash named the parent just made.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw FileError("Cannot create the directory " + path + ": " + error_text(errno));
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileError("Cannot read " + path + ": " + error_text(errno));
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileError("Cannot read " + path + ": " + error_text(errno));
        if (got == 0) return bytes;
        // Checked before appending, so bytes never outgrows limit and the subtraction can't wrap.
        // With a limit of 10 and 8 held, 2 more pass and 3 throw.
        if (static_cast<std::size_t>(got) > limit - bytes.size())
            throw FileError("Cannot read " + path + ": it is larger than " + std::to_string(limit) +
                            " bytes");
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace tarvok
