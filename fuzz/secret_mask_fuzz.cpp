// Feeds arbitrary text to the secret masking and checks its promises: it never fails, its
// output is valid UTF-8 and within its growth bound, it counts a marker for each value it
// masked, and masking its output again changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/secret_mask.h"
#include "lib/utf8.h"

namespace {

std::size_t markers_in(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("[masked: "); at != std::string_view::npos;
         at = text.find("[masked: ", at + 1))
        ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The masking takes UTF-8, which is what every caller hands it.
    const std::string text =
        tarvok::is_valid_utf8(bytes) ? std::string(bytes) : tarvok::repair_utf8(bytes);

    const tarvok::MaskedText once = tarvok::mask_secrets(text);
    if (!tarvok::is_valid_utf8(once.text)) std::abort();
    if (once.text.size() > text.size() * tarvok::max_growth_factor) std::abort();
    if (markers_in(once.text) < once.counts.total()) std::abort();
    if (once.counts.empty() != tarvok::masked_summary(once.counts).empty()) std::abort();

    const tarvok::MaskedText twice = tarvok::mask_secrets(once.text);
    if (twice.text != once.text || !twice.counts.empty()) std::abort();

    // The same text as a JSON value, as plugin results are masked.
    tarvok::Json value = {{"stdout", text}, {"password", text}};
    tarvok::MaskCounts counts;
    tarvok::mask_secrets_in(value, counts);
    tarvok::MaskCounts again;
    tarvok::mask_secrets_in(value, again);
    if (!again.empty()) std::abort();
    return 0;
}
