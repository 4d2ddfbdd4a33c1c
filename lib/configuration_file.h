#pragma once
// A configuration file in the environment-file form (lib/env_file), loaded into the
// environment: the settings of both programs come from the environment, filled from a file.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lib/env_file.h"

namespace tarvok {

// The largest configuration file we read: far beyond any real one, which holds a few dozen
// short lines. Within it, a line that is too long is skipped like any other line that can't
// be read (lib/env_file.h).
inline constexpr std::size_t configuration_size_limit = 32 * 1024 * 1024;

// What loading the configuration did, for the diagnostic log (which opens later). Holds
// names only, never values.
struct ConfigurationLoad {
    std::string path;
    bool found = false;   // the file existed and was read
    std::string failure;  // why an existing file could not be read (naming it); empty otherwise
    std::vector<std::string> applied;      // names set into the environment from the file
    std::vector<std::string> kept;         // names the environment already had; the file left them
    std::vector<EnvFileProblem> problems;  // skipped lines
};

// The value of the environment variable `name`, or nullopt when it is unset.
std::optional<std::string> environment_value(const std::string& name);

// Loads the configuration file at `path` into the environment. A variable that is set before
// loading is never replaced; within the file the last entry for a name wins. A missing file is
// no failure. Never throws for the file's sake.
ConfigurationLoad load_configuration_file(const std::string& path);

}  // namespace tarvok
