#pragma once
// The process's limit of open file descriptors, for programs that hold many connections.

#include <cstdint>

namespace tarvok {

// Raises the limit of open files as far as the process may: a privileged process raises the
// hard limit to the system's ceiling (fs.nr_open) first; then the soft limit goes up to the
// hard one. Returns the soft limit then in force (UINT64_MAX for no limit, 0 when it can't be
// read).
std::uint64_t raise_descriptor_limit();

}  // namespace tarvok
