// Feeds arbitrary bytes to the configuration file reader, with an environment that answers
// some references, and checks the promises the reader makes about what it returns.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const tarvok::EnvLookup environment =
        [](const std::string& name) -> std::optional<std::string> {
        if (name == "A") return std::string("value");
        if (name == "EMPTY") return std::string();
        return std::nullopt;
    };
    const tarvok::EnvFile file = tarvok::parse_env_file(bytes, environment);
    std::size_t total = 0;
    for (const tarvok::EnvEntry& entry : file.entries) {
        if (!tarvok::is_env_name(entry.name)) std::abort();
        if (entry.value.find('\0') != std::string::npos) std::abort();
        if (entry.value.size() > tarvok::env_value_limit) std::abort();
        total += entry.value.size();
    }
    if (total > tarvok::env_file_values_limit) std::abort();
    return 0;
}
