/*
 * Counts open connections in all and per client address under one mutex, so that no other thread
 * comes between a check and its count. Each admitted open() needs one close() with the same client
 * text.
 */
#include "gateway/connection_limits.h"

namespace tarvok {

ConnectionLimits::ConnectionLimits(std::size_t total, std::size_t per_client)
    : total_(total), per_client_(per_client) {}

ConnectionLimits::Verdict ConnectionLimits::open(const std::string& client, bool beyond_total) {
    std::lock_guard lock(mutex_);
    const auto found = by_client_.find(client);
    // Tested before the total, so beyond_total never lifts an address's own limit.
    if (found != by_client_.end() && found->second >= per_client_) return Verdict::client_full;
    if (open_ >= total_ && !beyond_total) return Verdict::full;
    ++open_;
    ++by_client_[client];
    return Verdict::admitted;
}

void ConnectionLimits::close(const std::string& client) {
    std::lock_guard lock(mutex_);
    --open_;
    const auto found = by_client_.find(client);
    // An address leaves the map with its last connection, so the map doesn't grow with past
    // clients.
    if (found != by_client_.end() && --found->second == 0) by_client_.erase(found);
}

std::size_t ConnectionLimits::open_count() const {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace tarvok
