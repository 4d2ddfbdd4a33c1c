#pragma once
// How a caller proves who it is to the dialogue and search services: the Authorization header.
//
//   velmor-key KEY   a client key of the service's operator (always for searches)
//   Bearer KEY       the caller's own key for the model server, written by the client as
//                    TARVOK_KEY=OAI_KEY

#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

// The Authorization value of a dialogue request for the configured key: "Bearer " and the
// rest of a key that begins with "OAI_", "velmor-key " and the whole key otherwise.
std::string dialogue_authorization(std::string_view key);

// The Authorization value of a search request: always the client-key scheme.
std::string search_authorization(std::string_view key);

struct Credential {
    enum class Scheme { client_key, bearer };
    Scheme scheme;
    std::string key;  // may be empty
};

// The credential in an Authorization value, or nullopt when it uses neither scheme.
std::optional<Credential> read_authorization(std::string_view value);

}  // namespace tarvok
