#include "lib/process_secrets.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "lib/file_system.h"
#include "lib/number_text.h"

extern char** environ;

namespace tarvok {
namespace {

struct AddressRange {
    std::uintptr_t begin;
    std::uintptr_t end;  // just past the range
};

// Where the environment block that the kernel set up at exec lies: the fields env_start and
// env_end of /proc/self/stat. nullopt when they can't be read.
std::optional<AddressRange> initial_environment_block() {
    constexpr int env_start_field = 50;  // counted from 1, as proc(5) counts them
    constexpr int env_end_field = 51;
    std::optional<std::string> stat;
    try {
        stat = read_small_file("/proc/self/stat", 4096);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!stat) return std::nullopt;
    // The second field, the command's name in parentheses, may hold blanks and parentheses
    // itself: the fields after it are counted from its last ")".
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(name_end + 1);
    std::optional<std::uintptr_t> begin, end;
    for (int field = 3; field <= env_end_field && !rest.empty(); ++field) {
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        const std::size_t length = std::min(rest.find_first_of(" \n"), rest.size());
        if (field == env_start_field || field == env_end_field) {
            const std::optional<long> value = parse_whole_number(rest.substr(0, length));
            if (!value || *value <= 0) return std::nullopt;
            (field == env_start_field ? begin : end) = static_cast<std::uintptr_t>(*value);
        }
        rest.remove_prefix(length);
    }
    if (!begin || !end || *begin >= *end) return std::nullopt;
    return AddressRange{*begin, *end};
}

}  // namespace

void erase_from_environment(std::string_view name) {
    const std::string variable(name);
    if (const std::optional<AddressRange> block = initial_environment_block()) {
        for (char** entry = environ; entry && *entry; ++entry) {
            char* text = *entry;
            if (std::strncmp(text, variable.c_str(), variable.size()) != 0 ||
                text[variable.size()] != '=')
                continue;
            // Only the initial block is written: a value that setenv stored elsewhere is no
            // business of /proc/PID/environ, and the C library may still use its bytes.
            char* value = text + variable.size() + 1;
            const std::size_t length = std::strlen(value);
            const auto start = reinterpret_cast<std::uintptr_t>(text);
            const auto stop = reinterpret_cast<std::uintptr_t>(value + length);
            if (start >= block->begin && stop <= block->end) explicit_bzero(value, length);
        }
    }
    unsetenv(variable.c_str());
}

void make_undumpable() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace tarvok
