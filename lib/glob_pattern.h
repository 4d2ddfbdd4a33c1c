#pragma once
// Glob patterns matched against a whole text: * (any run of characters, slashes included),
// ? (any one character), [abc], [a-z] and [!abc] or [^abc] (one character of, or not of, a
// set), and \ before any character for that character itself. A [ without its ] is a plain [.
// Characters are bytes: a ? or a set matches one byte. The time taken grows with the product of
// the two lengths at worst, never more.

#include <string>
#include <string_view>

namespace tarvok {

// True when `pattern` matches the whole of `text`.
bool glob_match(std::string_view pattern, std::string_view text);

// True when `pattern` holds *, ? or [ outside a \ escape: it may match more than one text.
bool has_glob_characters(std::string_view pattern);

// `text` with *, ?, [ and \ escaped, so that it matches only itself.
std::string glob_escape(std::string_view text);

}  // namespace tarvok
