#pragma once
// HTTP requests to the model server and the search service, any number at once, on one event
// loop: libcurl's multi interface, with its sockets and its timer driven by the loop. Proxies
// (the usual environment variables), TLS and connection reuse are libcurl's.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/event_loop.h"
#include "lib/http_client.h"

namespace tarvok {

struct UpstreamLimits {
    long connect_timeout_s = 30;
    // The whole exchange; with `silence_only` the longest time without a byte instead, so that
    // a streamed answer may go on as long as it keeps coming.
    long timeout_s = 300;
    bool silence_only = false;
    std::size_t max_body_bytes = std::size_t{64} << 20;
};

enum class UpstreamFailureKind {
    connect,    // no connection: refused, unreachable, no such host, TLS handshake
    timeout,    // the time limit ran out
    too_large,  // the body grew beyond max_body_bytes
    aborted,    // the receiver refused the body
    transfer,   // anything else: the connection broke, the answer was no HTTP, ...
};

struct UpstreamFailure {
    UpstreamFailureKind kind;
    // What happened, naming the method and the URL without its query: for the log only.
    std::string message;
};

// The events of one exchange, in this order: on_head once (unless the exchange fails before an
// answer starts), on_body for each piece of the body as it arrives, on_end once.
class UpstreamReceiver {
public:
    virtual ~UpstreamReceiver() = default;
    // The answer begins: its status and Content-Type ("" when it has none).
    virtual void on_head(long status, std::string_view content_type) = 0;
    // A piece of the body. False abandons the exchange (on_end then reports `aborted`).
    virtual bool on_body(std::string_view bytes) = 0;
    // The end: `failure` is null when the whole answer arrived. The transfer may be destroyed
    // here; on_head and on_body must not destroy it.
    virtual void on_end(const UpstreamFailure* failure) = 0;
};

class UpstreamClient;

// One exchange under way. Destroying it abandons the exchange: its connection is closed, and
// its receiver hears nothing more. It must not outlive its client.
class UpstreamTransfer final : public Operation {
public:
    struct State;
    explicit UpstreamTransfer(std::unique_ptr<State> state);
    ~UpstreamTransfer() override;
    UpstreamTransfer(const UpstreamTransfer&) = delete;
    UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;

    // The answer's body stops at the next piece (libcurl holds that one and stops reading the
    // socket) until resume(), which hands it on, possibly before it returns. A paused transfer
    // is not timed for silence.
    void pause() override;
    void resume() override;

private:
    std::unique_ptr<State> state_;
};

class UpstreamClient {
public:
    // Every call, callback and destruction happens on the thread that runs `context`.
    explicit UpstreamClient(boost::asio::io_context& context);
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    // Starts `request` ("GET" or "POST", http or https); `receiver` outlives the transfer. TLS
    // peers are verified, redirects are not followed. Throws HttpError when the request can't
    // be made at all (an unusable URL or header); every later failure goes to on_end.
    std::unique_ptr<UpstreamTransfer> start(const HttpRequest& request,
                                            const UpstreamLimits& limits,
                                            UpstreamReceiver& receiver);

    // Exchanges under way.
    std::size_t active() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// libcurl's global set-up, once per process; main() calls it before any thread starts (the
// clients call it too, for the tests).
void initialise_curl();

}  // namespace tarvok
