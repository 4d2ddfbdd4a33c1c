#pragma once
// Reading the client keys' file, at start-up and again on SIGHUP.

#include <optional>
#include <string>
#include <vector>

#include "gateway/access.h"

namespace tarvok {

struct KeyFileLoad {
    // The keys; nullopt when there is no file at the path. At start-up no client key is then
    // accepted; a reload keeps the keys it had (a file taken away, or not yet renamed into
    // place, is no order to refuse everyone).
    std::optional<KeyRing> keys;
    // Lines for the log: a file without a key, a file that group or others may read.
    std::vector<std::string> warnings;
};

// Reads the key file at `path` (at most a mebibyte). Throws FileError when it exists and
// can't be read.
KeyFileLoad load_key_file(const std::string& path);

}  // namespace tarvok
