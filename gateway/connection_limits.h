#pragma once
// How many client connections the server holds: in all, and from any one client address.
// Counted when a connection is accepted and again when it ends, from any thread.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvok {

class ConnectionLimits {
public:
    // `total`: connections at once; `per_client`: from one address at once.
    ConnectionLimits(std::size_t total, std::size_t per_client);

    enum class Verdict {
        admitted,     // counted
        full,         // not counted: the total is reached
        client_full,  // not counted: the address has its share
    };

    // Counts a connection from `client` if it fits. With `beyond_total` the total does not
    // stop it (a connection for which another is being closed).
    Verdict open(const std::string& client, bool beyond_total = false);
    // Counts out a connection that open() admitted.
    void close(const std::string& client);

    std::size_t open_count() const;

private:
    const std::size_t total_;
    const std::size_t per_client_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::unordered_map<std::string, std::size_t> by_client_;
};

}  // namespace tarvok
