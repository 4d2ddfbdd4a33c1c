#pragma once
// One HTTP request prepared for libcurl: the rules every request of both programs follows,
// whether the program loads libcurl at its first request (zib, lib/curl_library) or links it
// (the gateway, linked_curl_library()). The caller owns the easy handle, sets what only it
// knows (where the body goes, progress, private data) and drives the transfer: the easy
// interface (lib/http_client) or the multi interface on an event loop (the gateway).
//
// The rules: only GET and POST, a GET without a body; an absolute http or https URL without
// NUL bytes; header names that are tokens and values without line breaks or NUL bytes (header
// values never go into messages: they carry the keys); no "Expect: 100-continue" wait; TLS
// peers and host names verified against the system's CA store; redirects returned, not
// followed; proxies from the usual environment variables; every content coding libcurl
// decodes; the body bounded. Messages name a request as "METHOD URL" with the URL reduced to
// scheme, host, port and path (url_for_messages).

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "lib/curl_library.h"
#include "lib/http_client.h"

namespace tarvok {

// How the time limit of an exchange is kept.
enum class TimeLimit {
    whole_exchange,  // the exchange ends within timeout_s
    kept_by_caller,  // none is set: the caller keeps its own (a progress callback, a timer)
};

struct CurlLimits {
    long connect_timeout_s = 30;
    long timeout_s = 300;
    TimeLimit time_limit = TimeLimit::whole_exchange;
    std::size_t max_body_bytes = std::size_t{256} << 20;
};

// libcurl's global set-up, once per process: the first call does it, on the first exchange
// (start-up must not pay for the TLS library). Throws HttpError when it fails.
void start_curl(const CurlLibrary& curl);

struct CurlUrlDeleter {
    const CurlLibrary* curl;
    void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// `text` parsed as an absolute URL; null, with the reason, when it is none. A NUL byte counts
// as unusable: libcurl would silently cut the URL there.
CurlUrl parse_url(const CurlLibrary& curl, std::string_view text, CURLUcode& reason);

// The whole text of `url`. Throws HttpError when libcurl can't give it.
std::string url_text(const CurlLibrary& curl, CURLU* url);

// `url` for messages: scheme, host, port and path. User names, passwords, the query and the
// fragment are left out (a key may travel there, and a search's query is the user's text).
// "an unusable URL" when it is none.
std::string url_for_messages(const CurlLibrary& curl, std::string_view url);

// Options set on an easy handle one after another; the first that libcurl refuses is kept,
// and check() reports it.
class CurlOptions {
public:
    CurlOptions(const CurlLibrary& curl, CURL* easy) : curl_(curl), easy_(easy) {}

    template <typename Value>
    CurlOptions& set(CURLoption option, Value value) {
        const CURLcode result = curl_.easy_setopt(easy_, option, value);
        if (first_failure_ == CURLE_OK) first_failure_ = result;
        return *this;
    }
    // Throws HttpError "{where}: cannot set up the request: ..." when an option was refused.
    void check(const std::string& where) const;

private:
    const CurlLibrary& curl_;
    CURL* easy_;
    CURLcode first_failure_ = CURLE_OK;
};

class CurlRequest {
public:
    // Takes `request` over and checks it by the rules above. Throws HttpError, naming where(),
    // when it can't be sent faithfully.
    CurlRequest(const CurlLibrary& curl, HttpRequest request);
    ~CurlRequest();
    // libcurl keeps pointers into it while the transfer runs.
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    // "POST http://host:port/path", for messages.
    const std::string& where() const { return where_; }

    // Sets the request's options on `easy`: the error buffer, the URL, the protocols, no
    // redirects, no signals, TLS verification, the connect timeout, the time limit, the body
    // bound, the content codings, the headers, and the method with its body (a body source is
    // read as libcurl asks for it, and rewound when libcurl sends it again). The request
    // must outlive the transfer. Throws HttpError when libcurl refuses an option.
    void apply(CURL* easy, const CurlLimits& limits);

    // The message for a transfer that failed with `result`: where(), then libcurl's words.
    std::string failure_text(CURLcode result) const;

    // A failure the body source raised while libcurl read it, when there was one; null
    // otherwise. libcurl then fails the transfer.
    std::exception_ptr body_failure() const { return body_failure_; }

private:
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);

    const CurlLibrary& curl_;
    HttpRequest request_;
    std::string where_;
    curl_slist* headers_ = nullptr;
    char error_[CURL_ERROR_SIZE] = "";
    std::exception_ptr body_failure_;
};

}  // namespace tarvok
