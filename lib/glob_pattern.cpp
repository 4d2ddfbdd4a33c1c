/*
 * Matches glob patterns byte by byte, without recursion or allocation. glob_match walks the
 * pattern and the text with an index each, asks match_set about a bracket set, and returns to the
 * latest star when a step fails. has_glob_characters and glob_escape keep to the same backslash
 * rule, so an escaped text shows no glob characters.
 */
#include "lib/glob_pattern.h"

namespace tarvok {
namespace {

// Matches the set that begins at pattern[p] ("[") against `c`. Returns the position after its
// "]", or p when the set has no "]" (then the "[" is a plain character).
std::size_t match_set(std::string_view pattern, std::size_t p, char c, bool& matched) {
    std::size_t i = p + 1;
    bool negated = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negated = true;
        ++i;
    }
    bool found = false;
    // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
    bool first = true;
    while (i < pattern.size() && (pattern[i] != ']' || first)) {
        first = false;
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
        char high = low;
        // A "-" just before the closing "]" is no range, so "[a-]" holds "a" and "-".
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            if (high == '\\' && i + 3 < pattern.size()) {
                high = pattern[i + 3];
                // The extra step covers the backslash, so that "a-\z" is consumed whole.
                ++i;
            }
            i += 2;
        }
        // Compared unsigned, or bytes from 0x80 up would sort below ASCII where char is signed.
        const auto u = static_cast<unsigned char>(c);
        if (u >= static_cast<unsigned char>(low) && u <= static_cast<unsigned char>(high))
            found = true;
        ++i;
    }
    if (i >= pattern.size()) return p;
    matched = found != negated;
    return i + 1;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // The usual two-pointer match: on a mismatch, go back to just after the last *, which
    // then takes one more character of the text. Earlier stars never need to be retried.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                star = ++p;
                star_text = t;
                continue;
            }
            if (c == '?') {
                ++p;
                ++t;
                continue;
            }
            if (c == '[') {
                bool matched = false;
                const std::size_t after = match_set(pattern, p, text[t], matched);
                // A closed set always ends beyond p, so p itself can only mean a "[" without its
                // "]".
                if (after != p) {
                    if (matched) {
                        p = after;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else {
                std::size_t q = p;
                char literal = c;
                // A backslash that ends the pattern has nothing to escape and stands for itself.
                if (c == '\\' && p + 1 < pattern.size()) literal = pattern[++q];
                if (literal == text[t]) {
                    p = q + 1;
                    ++t;
                    continue;
                }
            }
        }
        // Also reached when the pattern is used up but text remains.
        if (star == std::string_view::npos) return false;
        p = star;
        // "*ab" on "aab": "b" fails against the second "a", so the star takes the first "a" and
        // "ab" matches from index 1.
        t = ++star_text;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool has_glob_characters(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\')
            ++i;
        else if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[')
            return true;
    }
    return false;
}

std::string glob_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // "]" needs no escape, being plain outside a set: "a*[b]" becomes "a\*\[b]".
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tarvok
