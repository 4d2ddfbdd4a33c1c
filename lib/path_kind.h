#pragma once
// What stands at a path, as stat() sees it (symbolic links followed).

#include <string>

namespace tarvok {

enum class PathKind {
    missing,       // nothing (or a link to nothing)
    regular,       // a regular file
    directory,
    block_device,  // a disk, a partition
    other,         // a character device, a pipe, a socket
    unknown,       // it can't be looked at (no permission to search a directory on the way)
};

PathKind path_kind(const std::string& path);

}  // namespace tarvok

namespace tarvok {

// Looks up what stands at a path: the real file system, or a fake in tests.
class PathProbe {
public:
    virtual ~PathProbe() = default;
    virtual PathKind kind(const std::string& path) const = 0;
};

// path_kind() on this machine.
class SystemPathProbe final : public PathProbe {
public:
    PathKind kind(const std::string& path) const override { return path_kind(path); }
};

}  // namespace tarvok
