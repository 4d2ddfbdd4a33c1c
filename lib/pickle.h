#pragma once
// The history file codec: a subset of the pickle serialisation format, bytes in, bytes out.
// (Grammar of the subset read and written: see the top of pickle.cpp, to be documented here.)

#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

// Reads one pickled object, which must be a list. Throws UnreadableError for anything outside
// the subset, a truncated or hostile stream; never crashes, hangs or allocates beyond bounds.
Json pickle_load(std::string_view bytes);

// Writes `list` as a protocol 4 stream (PROTO 4 ... STOP), appended to `out`.
void pickle_dump(const Json& list, std::string& out);

}  // namespace tarvok
