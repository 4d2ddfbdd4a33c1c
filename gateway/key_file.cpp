/*
 * Reads the client keys' file, parses it into a key ring and collects warnings about its contents
 * and permissions; a missing file gives an empty result without warnings.
 */
#include "gateway/key_file.h"

#include <sys/stat.h>

#include "gateway/gateway_config.h"
#include "lib/file_system.h"

namespace tarvok {
namespace {

constexpr std::size_t key_file_limit = 1024 * 1024;

}  // namespace

KeyFileLoad load_key_file(const std::string& path) {
    KeyFileLoad load;
    const std::optional<std::string> bytes = read_small_file(path, key_file_limit);
    if (!bytes) return load;
    load.keys = KeyRing::parse(*bytes);
    if (load.keys->size() == 0) load.warnings.push_back(path + " holds no key");
    struct stat status {};
    // A failed stat only skips this warning. Mode 0640 triggers it, as the group's read bit is
    // set.
    if (stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0)
        load.warnings.push_back(path + " can be read by group or others; the keys in it are " +
                                "secrets: chmod 600 " + path);
    return load;
}

}  // namespace tarvok
