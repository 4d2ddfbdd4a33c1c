// Feeds arbitrary bytes to the history file reader. A stream it accepts must be written back
// by the writer, and that stream must read back to a value that is written the same way (bytes
// are compared, not values: NaN is unequal to itself); anything else must end in
// UnreadableError.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/pickle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tarvok::Json history;
    try {
        history = tarvok::pickle_load(bytes);
    } catch (const tarvok::UnreadableError&) {
        return 0;
    }
    if (!history.is_array()) std::abort();
    std::string written;
    tarvok::pickle_dump(history, written);
    std::string rewritten;
    tarvok::pickle_dump(tarvok::pickle_load(written), rewritten);
    if (rewritten != written) std::abort();
    return 0;
}
