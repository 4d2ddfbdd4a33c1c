#pragma once
// A whole file for reading, without a copy: a regular file is mapped into memory read-only;
// anything else (a pipe, a device) is read into memory instead. Reading a big file into a
// buffer of its own costs a fresh page of memory for every 4 KiB of the file, which on some
// machines costs more than decoding it; a mapping reuses the pages the system already caches.
//
// A file that another program truncates in place while it is mapped ends the process with
// SIGBUS when the lost part is read. This program never writes a file in place (see
// AtomicFile), so this concerns only foreign writers.

#include <optional>
#include <string>
#include <string_view>

#include "lib/file_descriptor.h"

namespace tarvok {

class MappedFile {
public:
    // The file at `path`, or nullopt when there is no such file. A symbolic link at `path` is
    // not followed. Throws FileError when it exists but can't be read, a symbolic link
    // included ("Cannot read {what} {path}: {reason}").
    static std::optional<MappedFile> open(const std::string& path, const std::string& what);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // The content; valid while this object lives.
    std::string_view bytes() const { return map_ ? std::string_view(map_, size_) : copy_; }
    // The open file of a mapped content (for copies the kernel makes), -1 for a content read
    // into memory.
    int descriptor() const { return map_ ? fd_.get() : -1; }

private:
    MappedFile() = default;
    void release();

    const char* map_ = nullptr;
    std::size_t size_ = 0;
    FileDescriptor fd_;  // kept open while mapped
    std::string copy_;   // the content of a file that can't be mapped
};

}  // namespace tarvok
