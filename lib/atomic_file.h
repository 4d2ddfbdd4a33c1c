#pragma once
// Replacing a file whole or not at all, and leaving nothing else behind.
//
// The new content goes to a file without a name in the target's directory (O_TMPFILE).
// commit() syncs it, gives it a temporary name beside the target, "{target}.tmp-...", renames
// that over the target and syncs the directory. A crash, a kill or a full disk before commit()
// leaves the previous file as it was, and the unnamed file goes with the process.
//
// Where the file system has no unnamed files, the new content goes to a named temporary file
// "{target}.tmp-XXXXXX" from the start, which a run that dies leaves behind. So every writer
// holds an exclusive lock (flock) on its temporary for as long as it lives, named or not, and
// every AtomicFile first removes the temporaries of its target that no process holds: the
// leftovers of runs that died (also the few microseconds between naming and renaming).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/file_descriptor.h"

namespace tarvok {

class AtomicFile {
public:
    // Where the new content waits for commit(). `unnamed` falls back to `named` where the file
    // system has no unnamed files; `named` is there for tests of that fallback.
    enum class Temporary { unnamed, named };

    // Removes the stale temporaries of `path`, then creates the new, empty content beside
    // `path` with permissions `mode`. Throws FileError.
    AtomicFile(std::string path, mode_t mode, Temporary temporary = Temporary::unnamed);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends `bytes` to the new content. Throws FileError (e.g. no space left).
    void write(std::string_view bytes);

    // Appends `size` bytes of the file open at `fd` from `offset` on, copied by the kernel
    // (copy_file_range) without passing through this process. Returns how many were copied:
    // fewer when the kernel can't copy between these files, or when `fd` ends early; the
    // caller writes the rest. Throws FileError for a failure to write.
    std::size_t copy_from(int fd, std::uint64_t offset, std::size_t size);

    // Asks the system to start writing what has been written so far to the disk now, so that
    // commit() waits for less. Only advice.
    void start_writeback();

    // Syncs the new content and renames it over the target; then syncs the directory so the
    // rename itself survives a crash. Throws FileError; the target is then unchanged.
    void commit();

    const std::string& path() const { return path_; }
    // True while the new content has no name (before commit(), on a file system that has
    // unnamed files).
    bool unnamed() const { return fd_.is_open() && temporary_path_.empty(); }

private:
    bool create_unnamed(mode_t mode);
    void create_named();
    void give_name();

    std::string path_;
    std::string temporary_path_;  // empty while the new content has no name
    FileDescriptor fd_;
    bool committed_ = false;
};

// Removes the temporary files "{path}.tmp-*" of earlier saves of `path` that no process holds
// locked any more: regular files of this user whose writer has died. Never throws; a file
// that can't be looked at is left alone.
void remove_stale_temporaries(const std::string& path);

}  // namespace tarvok
