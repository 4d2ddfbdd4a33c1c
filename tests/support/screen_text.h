#pragma once
// Texts of the expected screens of rendered answers.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvok::testing {

// `count` times the light rule (or `glyph`).
inline std::string rule(std::size_t count, std::string_view glyph = "\u2500") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += glyph;
    return text;
}

// The parts one after the other. (A literal followed by a temporary string would do the same,
// but g++ 12 then warns of an overlap that is not there.)
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string text;
    (text += ... += parts);
    return text;
}

}  // namespace tarvok::testing
