#pragma once

namespace tarvok::exit_code {

inline constexpr int ok = 0;             // every orderly end, failure replies included
inline constexpr int failure = 1;        // the program could not start (logs, configuration)
inline constexpr int interrupted = 130;  // Ctrl+C: 128 + SIGINT, as shells report it

}  // namespace tarvok::exit_code
