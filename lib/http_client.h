#pragma once
// The network seam: one HTTP exchange at a time through HttpClient. The logic above takes an
// HttpClient& so that tests can hand it a fake; CurlHttpClient is the real one.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvok {

// A request body written while it is sent: its length is known before the first byte, and
// its bytes come piece by piece as the transport asks for them.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::size_t size() const = 0;
    // Writes the next bytes of the body at `buffer` (at most `capacity`, which is not 0) and
    // returns how many; 0 once all size() bytes have been given. May throw Error.
    virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
    // Starts again at the first byte (the body is sent again on a new connection).
    virtual void rewind() = 0;
};

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;     // absolute http:// or https:// URL, query included
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;  // sent as it stands with POST; must be empty with GET
    // With POST, when set, the body instead of `body`, which must then be empty.
    std::shared_ptr<BodySource> body_source = nullptr;
};

// The whole body of `request`: `body`, or everything its body source gives from its first
// byte. For fakes of HttpClient, which keep what was sent.
std::string body_text(const HttpRequest& request);

struct HttpResponse {
    HttpResponse() = default;
    HttpResponse(long status, std::string body, std::string content_type = "")
        : status(status), body(std::move(body)), content_type(std::move(content_type)) {}

    long status = 0;
    std::string body;          // the raw bytes received (after any content coding is undone)
    std::string content_type;  // the Content-Type header's value, "" when none came
};

// Takes the body of a response piece by piece as it arrives, when it chooses to.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once the headers are in: true to take the body through on_body(), false to have
    // it collected into HttpResponse::body as usual.
    virtual bool take_body(long status, std::string_view content_type) = 0;
    // One piece of the body, as it arrived. An exception thrown here ends the exchange and
    // leaves send_streaming().
    virtual void on_body(std::string_view piece) = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Performs one exchange and returns the status and body, whatever the status is. Throws
    // HttpError when no complete response arrives (HttpTimeoutError when a time limit ran
    // out), InterruptedError on Ctrl+C. Exception texts
    // hold no header values and no URL query or credentials.
    virtual HttpResponse send(const HttpRequest& request) = 0;

    // As send(), but a response that `sink` takes is handed to it as it arrives (its `body`
    // then stays empty), and the time limit then bounds every silence (the wait for the first
    // byte and each gap between bytes) instead of the whole exchange, so a long answer that
    // keeps coming is never cut. A client that can't stream collects every body.
    virtual HttpResponse send_streaming(const HttpRequest& request, BodySink& sink) {
        (void)sink;
        return send(request);
    }
};

struct HttpLimits {
    long connect_timeout_s = 30;
    long timeout_s = 300;  // the whole exchange; 0 for none
    std::size_t max_body_bytes = std::size_t{256} << 20;
};

// libcurl behind HttpClient. TLS peers and host names are verified against the system's CA
// store; proxies come from the usual environment variables (http_proxy, https_proxy, ALL_PROXY,
// no_proxy); redirects are returned, not followed; only http and https are spoken. libcurl is
// initialised by the first send(), so constructing one costs nothing at start-up. One
// connection cache for the client's lifetime, so consecutive calls to a service reuse it.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpLimits limits = {});
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    // Also throws HttpError when the response body grows beyond limits.max_body_bytes.
    HttpResponse send(const HttpRequest& request) override;
    // The same bound holds for the bytes a sink takes.
    HttpResponse send_streaming(const HttpRequest& request, BodySink& sink) override;

private:
    HttpResponse perform(const HttpRequest& request, BodySink* sink);

    HttpLimits limits_;
    void* easy_ = nullptr;  // the CURL* easy handle, created by the first send()
};

// Starts loading and initialising libcurl (its thirty-odd libraries and the TLS library) on a
// thread of its own, for a run that is going to make an exchange: the first send() then finds
// it ready, or waits only for what is left. The thread takes no signals. Call it once the
// environment is set (libcurl reads it), and end the process with _exit, not by returning from
// main(), while the thread may still run. Never throws; a failure to load or initialise is
// reported by the first send() as usual.
void load_curl_in_background();

// `reference` resolved against `base` as RFC 3986 says: a base whose path ends in "/" gets a
// relative path appended, otherwise it replaces the base's last path segment; "../" climbs,
// an absolute reference stands alone, and an empty reference gives the base itself (without a
// fragment). Throws HttpError when the base is no absolute URL or the reference is unusable.
std::string resolve_url(std::string_view base, std::string_view reference);

// `value` encoded for an application/x-www-form-urlencoded query: letters, digits and "-._~"
// are kept, a blank becomes "+", every other byte becomes %XX (upper case hexadecimal).
std::string form_encode(std::string_view value);

}  // namespace tarvok
