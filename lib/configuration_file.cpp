#include "lib/configuration_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "lib/error.h"
#include "lib/file_system.h"

namespace tarvok {

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

ConfigurationLoad load_configuration_file(const std::string& path) {
    ConfigurationLoad load;
    load.path = path;
    std::optional<std::string> bytes;
    try {
        bytes = read_small_file(path, configuration_size_limit);
    } catch (const FileError& e) {
        load.failure = e.what();
        return load;
    }
    if (!bytes) return load;  // no file: all defaults
    load.found = true;

    EnvFile file = parse_env_file(*bytes, environment_value);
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
            load.problems.push_back(
                {entry.line, "the variable could not be set: " + error_text(errno)});
        }
    }
    return load;
}

}  // namespace tarvok
