#pragma once
// Small operations on paths and files that several units need: the directory of a path,
// mkdir -p, and reading a small file whole.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tarvok {

// The directory part of `path`: "." when it has no slash, "/" for a name in the root.
std::string directory_of(const std::string& path);

// Creates the directory `path` and its missing parents, each with permissions `mode` (less the
// umask). A directory that exists is left as it is. Throws FileError ("Cannot create the
// directory {path}: {reason}") when something else has the name or mkdir fails.
void create_directories(const std::string& path, mode_t mode);

// The whole content of the file at `path`, which may hold at most `limit` bytes; nullopt when
// there is no such file (nor the directory it would be in). Throws FileError ("Cannot read
// {path}: {reason}") when it exists but can't be read, or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

}  // namespace tarvok
