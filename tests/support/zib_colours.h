#pragma once
// What zib writes around its passages on a terminal with the default colours, and its generic
// failure text: the bytes the end-to-end tests expect.

#include <string>

namespace tarvok::testing {

inline const std::string esc = "\x1b";
inline const std::string standard = esc + "[0m";
inline const std::string conclusion = esc + "[1;33m";
inline const std::string request_colour = esc + "[1;32m";
inline const std::string output_colour = esc + "[2;3;37m";
inline const std::string generic_failure = "Something went wrong. Check ~/.tarvok/tarvok.log";

}  // namespace tarvok::testing
