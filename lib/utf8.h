#pragma once
// UTF-8 helpers: validation, repair and counting in code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvok {

// Number of code points in valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart (as the reference interpreter's "replace" error handler does).
std::string repair_utf8(std::string_view text);

// The byte offset just past the first `n` code points of valid UTF-8 text (its size when
// it holds fewer).
std::size_t code_point_offset(std::string_view text, std::size_t n);

}  // namespace tarvok
