#pragma once
// Where the gateway's web searches go: a SearXNG instance's JSON API or the Brave Search API.
// A backend says what to ask and how to read the answer; the gateway sends the request on its
// event loop.

#include <string>
#include <string_view>

#include "lib/http_client.h"
#include "lib/json.h"

namespace tarvok {

// The most hits a search gives back.
inline constexpr std::size_t max_search_results = 10;

class SearchBackend {
public:
    virtual ~SearchBackend() = default;

    // The request that searches for `query`.
    virtual HttpRequest request(const std::string& query) const = 0;
    // The hits in the answer's body, best first: a list of mappings with the texts `title`,
    // `description` and `url`, at most max_search_results. Throws GatewayError when the body
    // is no JSON object.
    virtual Json results(std::string_view body) const = 0;
    // The time limit of a search, in seconds.
    virtual long timeout_s() const = 0;
};

// GET {base_url}/search?q=...&format=json; hits from `results` (`title`, `content`, `url`).
class SearxngSearch final : public SearchBackend {
public:
    SearxngSearch(std::string base_url, long timeout_s);
    HttpRequest request(const std::string& query) const override;
    Json results(std::string_view body) const override;
    long timeout_s() const override { return timeout_s_; }

private:
    std::string base_url_;
    long timeout_s_;
};

// GET {base_url}/res/v1/web/search?q=... with the header X-Subscription-Token; hits from
// `web` -> `results` (`title`, `description`, `url`).
class BraveSearch final : public SearchBackend {
public:
    BraveSearch(std::string base_url, std::string key, long timeout_s);
    HttpRequest request(const std::string& query) const override;
    Json results(std::string_view body) const override;
    long timeout_s() const override { return timeout_s_; }

private:
    std::string base_url_;
    std::string key_;
    long timeout_s_;
};

// The hits of a SearXNG or Brave answer body, as SearchBackend::results gives them. A missing
// or non-text member becomes ""; hits that are no mappings are skipped.
Json searxng_results(std::string_view body);
Json brave_results(std::string_view body);

}  // namespace tarvok
