#pragma once
// The process's limit of open file descriptors, for programs that hold many connections.

#include <cstdint>

namespace tarvok {

// Raises the soft limit of open files to the hard limit and returns the soft limit then in
// force (UINT64_MAX for no limit, 0 when it can't be read).
std::uint64_t raise_descriptor_limit();

}  // namespace tarvok
