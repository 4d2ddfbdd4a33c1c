#include "lib/descriptor_limit.h"

#include <sys/resource.h>

#include <optional>
#include <string>

#include "lib/file_system.h"
#include "lib/number_text.h"

namespace tarvok {
namespace {

// The most descriptors the system lets any process have, or 0 when it can't be read.
rlim_t system_ceiling() {
    const std::optional<std::string> text = read_small_file("/proc/sys/fs/nr_open", 64);
    if (!text) return 0;
    std::string digits = *text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.pop_back();
    const std::optional<long> ceiling = parse_whole_number(digits);
    return ceiling && *ceiling > 0 ? static_cast<rlim_t>(*ceiling) : 0;
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (const rlim_t ceiling = system_ceiling();
        limit.rlim_max != RLIM_INFINITY && ceiling > limit.rlim_max) {
        // Refused (EPERM) unless the process may raise its hard limits; then nothing changes.
        const rlimit raised{ceiling, ceiling};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

}  // namespace tarvok
