/*
 * Builds and parses Authorization values by plain prefix matching, with the same scheme constants
 * on both sides so that the two directions agree.
 */
#include "protocol/authorization.h"

namespace tarvok {
namespace {

// The trailing space belongs to each scheme: writers add no separator, and the reader strips
// exactly this length.
constexpr std::string_view client_key_scheme = "velmor-key ";
constexpr std::string_view bearer_scheme = "Bearer ";
constexpr std::string_view own_key_prefix = "OAI_";

}  // namespace

std::string dialogue_authorization(std::string_view key) {
    if (key.starts_with(own_key_prefix))
        return std::string(bearer_scheme) + std::string(key.substr(own_key_prefix.size()));
    return search_authorization(key);
}

std::string search_authorization(std::string_view key) {
    return std::string(client_key_scheme) + std::string(key);
}

std::optional<Credential> read_authorization(std::string_view value) {
    // Matching is case-sensitive: "Bearer abc" gives the key "abc", "Bearer " an empty key, and
    // "bearer abc" nullopt.
    if (value.starts_with(client_key_scheme))
        return Credential{Credential::Scheme::client_key,
                          std::string(value.substr(client_key_scheme.size()))};
    if (value.starts_with(bearer_scheme))
        return Credential{Credential::Scheme::bearer,
                          std::string(value.substr(bearer_scheme.size()))};
    return std::nullopt;
}

}  // namespace tarvok
