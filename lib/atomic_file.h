#pragma once
// Replacing a file whole or not at all: the new content goes to a uniquely named temporary
// file beside the target, is flushed to disk, and is renamed over the target on commit().
// A crash, a kill or a full disk before commit() leaves the previous file as it was.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarvok {

class AtomicFile {
public:
    // Creates the temporary file beside `path` with permissions `mode`. Throws FileError.
    AtomicFile(std::string path, mode_t mode);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends `bytes` to the new content. Throws FileError (e.g. no space left).
    void write(std::string_view bytes);

    // Syncs the new content and renames it over the target; then syncs the directory so the
    // rename itself survives a crash. Throws FileError; the target is then unchanged.
    void commit();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string temporary_path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Creates `path` and its missing parents with permissions `mode`. Throws FileError.
void create_directories(const std::string& path, mode_t mode);

// The text of errno `error_number` ("No space left on device").
std::string error_text(int error_number);

// The same for a failed open with O_NOFOLLOW, where ELOOP means that the path is a symbolic
// link: "it is a symbolic link, which is not followed".
std::string no_follow_error_text(int error_number);

}  // namespace tarvok
