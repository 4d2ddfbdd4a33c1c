#include "lib/configuration_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

namespace tarvok {

namespace {

// Reads the whole file at `path` into `bytes`. Returns 0, or the errno of the failure
// (EFBIG for a file beyond the size limit).
int read_small_file(const std::string& path, std::string& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int failure = 0;
    char buffer[8192];
    while (true) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (got == 0) break;
        if (bytes.size() + static_cast<std::size_t>(got) > configuration_size_limit) {
            failure = EFBIG;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return failure;
}

}  // namespace

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

ConfigurationLoad load_configuration_file(const std::string& path) {
    ConfigurationLoad load;
    load.path = path;
    std::string bytes;
    if (const int failure = read_small_file(path, bytes); failure != 0) {
        if (failure == ENOENT || failure == ENOTDIR) return load;  // no file: all defaults
        load.failure = failure == EFBIG ? "the file is larger than 1 MiB" : std::strerror(failure);
        return load;
    }
    load.found = true;

    EnvFile file = parse_env_file(bytes, environment_value);
    load.problems = std::move(file.problems);

    // The environment as it was before loading wins; among the file's own entries the last
    // one wins, as it would when the file is sourced by a shell.
    std::set<std::string> preset;
    for (const EnvEntry& entry : file.entries)
        if (std::getenv(entry.name.c_str())) preset.insert(entry.name);
    auto note = [](std::vector<std::string>& names, const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const EnvEntry& entry : file.entries) {
        if (preset.count(entry.name)) {
            note(load.kept, entry.name);
        } else if (setenv(entry.name.c_str(), entry.value.c_str(), 1) == 0) {
            note(load.applied, entry.name);
        } else {
            load.problems.push_back({entry.line, std::string("the variable could not be set: ") +
                                                     std::strerror(errno)});
        }
    }
    return load;
}

}  // namespace tarvok
