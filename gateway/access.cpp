/*
 * Turns the text of a key file into a list of keys and decides from an Authorization header
 * whether a request is granted. parse fills the ring once; check_access splits the header with
 * read_authorization, then looks a client key up in the ring or hands a bearer key back in the
 * Access.
 */
#include "gateway/access.h"

#include "protocol/authorization.h"

namespace tarvok {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Runs through all of `offered` whatever it holds; `known` is never empty.
bool equal_in_constant_time(std::string_view offered, std::string_view known) {
    // Differing lengths leave bits set that no later OR clears: "abab" matches "ab" at each
    // wrapped index, yet 4 ^ 2 = 6 keeps them unequal.
    std::size_t difference = offered.size() ^ known.size();
    for (std::size_t i = 0; i < offered.size(); ++i)
        difference |= static_cast<unsigned char>(offered[i] ^ known[i % known.size()]);
    return difference == 0;
}

}  // namespace

KeyRing KeyRing::parse(std::string_view bytes) {
    KeyRing ring;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view line = trimmed(bytes.substr(0, end));
        // Without the npos case a last line lacking its newline would wrap end + 1 to 0, and the
        // loop would never finish.
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (!line.empty() && line.front() != '#') ring.keys_.emplace_back(line);
    }
    return ring;
}

bool KeyRing::contains(std::string_view key) const {
    bool found = false;
    for (const std::string& known : keys_) found |= equal_in_constant_time(key, known);
    return found;
}

Access check_access(const std::optional<std::string>& authorization, const KeyRing& keys,
                    bool allow_bearer) {
    if (!authorization) return {};
    const std::optional<Credential> credential = read_authorization(*authorization);
    if (!credential) return {};
    if (credential->scheme == Credential::Scheme::client_key)
        return {!credential->key.empty() && keys.contains(credential->key), ""};
    if (allow_bearer && !credential->key.empty()) return {true, credential->key};
    return {};
}

}  // namespace tarvok
