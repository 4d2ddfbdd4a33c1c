#include "lib/error.h"

#include <cstring>

namespace tarvok {

std::string error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    return strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace tarvok
