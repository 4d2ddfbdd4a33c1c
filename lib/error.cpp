#include "lib/error.h"

#include <cerrno>
#include <cstring>

namespace tarvok {

std::string error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    return strerror_r(error_number, buffer, sizeof buffer);
}

std::string no_follow_error_text(int error_number) {
    if (error_number == ELOOP) return "it is a symbolic link, which is not followed";
    return error_text(error_number);
}

}  // namespace tarvok
