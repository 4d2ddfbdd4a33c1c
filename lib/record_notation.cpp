#include "lib/record_notation.h"

namespace tarvok {

// Placeholder until the real notation lands.
void write_record_notation(const Json& value, std::string& out) { out += value.dump(); }

std::string to_record_notation(const Json& value) {
    std::string out;
    write_record_notation(value, out);
    return out;
}

}  // namespace tarvok
