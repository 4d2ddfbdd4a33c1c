/*
 * Sorts a path by one stat() call, whose errno or file mode decides the answer.
 */
#include "lib/path_kind.h"

#include <sys/stat.h>

#include <cerrno>

namespace tarvok {

PathKind path_kind(const std::string& path) {
    struct stat info;
    // ENOTDIR counts as missing: nothing can stand below a non-directory.
    if (stat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::missing : PathKind::unknown;
    if (S_ISREG(info.st_mode)) return PathKind::regular;
    if (S_ISDIR(info.st_mode)) return PathKind::directory;
    if (S_ISBLK(info.st_mode)) return PathKind::block_device;
    return PathKind::other;
}

}  // namespace tarvok
