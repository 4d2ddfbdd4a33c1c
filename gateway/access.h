#pragma once
// Who may use the gateway: the client keys of the key file ("velmor-key"), and, when the
// gateway allows it, callers who bring their own key for the model server ("Bearer").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

class KeyRing {
public:
    KeyRing() = default;

    // Reads a key file: one key a line, blanks around it ignored; empty lines and lines that
    // begin with "#" are skipped.
    static KeyRing parse(std::string_view bytes);

    // True when `key` is one of the keys. Compares with every key, each in time that depends
    // only on the length of `key`, so the time taken tells nothing about the keys.
    bool contains(std::string_view key) const;

    std::size_t size() const { return keys_.size(); }

private:
    std::vector<std::string> keys_;
};

struct Access {
    bool granted = false;
    // The caller's own key for the model server ("Bearer K"); empty for a client key.
    std::string model_key;
};

// Decides on the value of a request's Authorization header (nullopt when it has none):
// "velmor-key K" is granted when the ring holds K; "Bearer K" with a non-empty K when
// `allow_bearer` is set, K then being the caller's key for the model server. Nothing else is
// granted.
Access check_access(const std::optional<std::string>& authorization, const KeyRing& keys,
                    bool allow_bearer);

}  // namespace tarvok
