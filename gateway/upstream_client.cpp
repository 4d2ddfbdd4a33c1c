#include "gateway/upstream_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/curl_request.h"
#include "lib/error.h"

namespace tarvok {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace {

UpstreamFailureKind failure_kind(CURLcode result) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            return UpstreamFailureKind::timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return UpstreamFailureKind::connect;
        default:
            return UpstreamFailureKind::transfer;
    }
}

}  // namespace

void initialise_curl() { start_curl(linked_curl_library()); }

struct UpstreamTransfer::State {
    UpstreamClient::Impl* client = nullptr;
    UpstreamReceiver* receiver = nullptr;  // null once abandoned
    CURL* easy = nullptr;
    std::unique_ptr<CurlRequest> request;  // libcurl sends it from here
    std::size_t max_body_bytes = 0;
    std::size_t received = 0;
    bool head_sent = false;
    bool too_large = false;
    bool refused = false;
    bool in_multi = false;
    bool paused = false;  // the receiver can't take more
    bool held = false;    // libcurl holds a piece back for it
    // With a silence limit: the longest time without a byte, when the last came (or the
    // request started), and the timer that watches it.
    std::chrono::seconds silence_limit{0};
    Clock::time_point heard{};
    std::unique_ptr<asio::steady_timer> silence;
    // Handlers queued on the loop for this transfer check it: it may be gone when they run.
    std::shared_ptr<bool> alive = std::make_shared<bool>();

    ~State() {
        if (easy) curl_easy_cleanup(easy);
    }
};

class UpstreamClient::Impl {
public:
    explicit Impl(asio::io_context& context)
        : context_(context), timer_(context), alive_(std::make_shared<bool>(true)) {
        initialise_curl();
        multi_ = curl_multi_init();
        if (!multi_) throw HttpError("cannot create a libcurl multi handle");
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    ~Impl() {
        *alive_ = false;
        timer_.cancel();
        while (!watches_.empty()) forget(watches_.begin()->first);
        doomed_.clear();
        curl_multi_cleanup(multi_);
    }

    std::unique_ptr<UpstreamTransfer> start(const HttpRequest& request,
                                            const UpstreamLimits& limits,
                                            UpstreamReceiver& receiver);
    void abandon(std::unique_ptr<UpstreamTransfer::State> state);
    void resume(UpstreamTransfer::State& state);
    // Waits for the end of `state`'s silence limit, and ends the transfer then unless a byte
    // came meanwhile or the receiver holds it back.
    void watch_silence(UpstreamTransfer::State& state);
    std::size_t active() const { return active_; }

private:
    // One socket that libcurl asked us to watch.
    struct Watch {
        Watch(asio::io_context& context, int fd) : descriptor(context, fd) {}
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
        bool read_armed = false;
        bool write_armed = false;
        bool action_posted = false;
    };

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
    static int on_timer(CURLM*, long timeout_ms, void* self);
    void set_timer(Clock::time_point when);
    void run_timeouts();
    static int on_close_socket(void* self, curl_socket_t fd);
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* state);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* state);

    void watch(curl_socket_t fd, int what);
    void forget(curl_socket_t fd);
    bool current(curl_socket_t fd, const std::shared_ptr<Watch>& watch) const;
    void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch);
    void act(curl_socket_t fd, int events);
    void collect_finished();
    static void send_head(UpstreamTransfer::State& state);
    void finish(UpstreamTransfer::State& state, CURLcode result);

    asio::io_context& context_;
    CURLM* multi_ = nullptr;
    asio::steady_timer timer_;
    bool timer_armed_ = false;
    std::optional<Clock::time_point> requested_;  // the time libcurl named last
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    // Greater than zero while libcurl runs one of our calls: it must not be re-entered, so
    // transfers abandoned then are cleaned up afterwards.
    int depth_ = 0;
    std::size_t active_ = 0;
    std::vector<std::unique_ptr<UpstreamTransfer::State>> doomed_;
    // Handlers queued on the loop check it: they may run after this client is gone.
    std::shared_ptr<bool> alive_;
};

UpstreamTransfer::UpstreamTransfer(std::unique_ptr<State> state) : state_(std::move(state)) {}

UpstreamTransfer::~UpstreamTransfer() {
    if (state_) state_->client->abandon(std::move(state_));
}

void UpstreamTransfer::pause() { state_->paused = true; }

void UpstreamTransfer::resume() { state_->client->resume(*state_); }

std::unique_ptr<UpstreamTransfer> UpstreamClient::Impl::start(const HttpRequest& request,
                                                              const UpstreamLimits& limits,
                                                              UpstreamReceiver& receiver) {
    auto state = std::make_unique<UpstreamTransfer::State>();
    state->client = this;
    state->receiver = &receiver;
    state->max_body_bytes = limits.max_body_bytes;
    state->request = std::make_unique<CurlRequest>(linked_curl_library(), request);
    const std::string& where = state->request->where();

    state->easy = curl_easy_init();
    if (!state->easy) throw HttpError(where + ": cannot create a libcurl handle");
    CURL* const curl = state->easy;
    // A silence is timed here rather than by libcurl's low-speed check, which averages over
    // several seconds and counts the request's own bytes: with a limit of 3 s, a server silent
    // for 8 s went on unnoticed.
    state->request->apply(
        curl, CurlLimits{.connect_timeout_s = limits.connect_timeout_s,
                         .timeout_s = limits.timeout_s,
                         .time_limit = limits.silence_only ? TimeLimit::kept_by_caller
                                                           : TimeLimit::whole_exchange,
                         .max_body_bytes = limits.max_body_bytes});
    CurlOptions(linked_curl_library(), curl)
        .set(CURLOPT_PRIVATE, state.get())
        .set(CURLOPT_WRITEFUNCTION, &Impl::on_write)
        .set(CURLOPT_WRITEDATA, state.get())
        .set(CURLOPT_HEADERFUNCTION, &Impl::on_header)
        .set(CURLOPT_HEADERDATA, state.get())
        .set(CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket)
        .set(CURLOPT_CLOSESOCKETDATA, this)
        .check(where);

    if (const CURLMcode added = curl_multi_add_handle(multi_, curl); added != CURLM_OK)
        throw HttpError(where + ": cannot start the request: " + curl_multi_strerror(added));
    state->in_multi = true;
    ++active_;
    if (limits.silence_only) {
        state->silence_limit = std::chrono::seconds(std::max(limits.timeout_s, 1L));
        state->heard = Clock::now();
        state->silence = std::make_unique<asio::steady_timer>(context_);
        watch_silence(*state);
    }
    return std::make_unique<UpstreamTransfer>(std::move(state));
}

void UpstreamClient::Impl::watch_silence(UpstreamTransfer::State& state) {
    state.silence->expires_at(state.heard + state.silence_limit);
    state.silence->async_wait([this, &state, alive = std::weak_ptr<bool>(state.alive)](
                                  const boost::system::error_code& error) {
        if (error || alive.expired() || !state.in_multi || !state.receiver) return;
        const Clock::time_point now = Clock::now();
        // A transfer held back for its receiver is not silent.
        if (state.paused || state.held) state.heard = now;
        if (now < state.heard + state.silence_limit) {
            watch_silence(state);
            return;
        }
        ++depth_;
        curl_multi_remove_handle(multi_, state.easy);
        --depth_;
        state.in_multi = false;
        --active_;
        finish(state, CURLE_OPERATION_TIMEDOUT);  // may destroy the state
    });
}

void UpstreamClient::Impl::abandon(std::unique_ptr<UpstreamTransfer::State> state) {
    state->receiver = nullptr;
    if (depth_ > 0) {
        doomed_.push_back(std::move(state));
        asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.expired() || depth_ > 0) return;
            auto doomed = std::move(doomed_);
            for (auto& state : doomed) abandon(std::move(state));
        });
        return;
    }
    if (state->in_multi) {
        ++depth_;
        curl_multi_remove_handle(multi_, state->easy);
        --depth_;
        state->in_multi = false;
        --active_;
    }
}

void UpstreamClient::Impl::resume(UpstreamTransfer::State& state) {
    state.paused = false;
    state.heard = Clock::now();
    if (!state.held || !state.in_multi) return;
    if (depth_ > 0) {  // libcurl must not be re-entered: once this call is over
        asio::post(context_, [this, &state, alive = std::weak_ptr<bool>(state.alive)] {
            if (!alive.expired() && !state.paused) resume(state);
        });
        return;
    }
    state.held = false;
    ++depth_;
    // Hands on the piece held back, and makes libcurl read the socket again.
    curl_easy_pause(state.easy, CURLPAUSE_CONT);
    --depth_;
}

int UpstreamClient::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto& client = *static_cast<Impl*>(self);
    try {
        if (what == CURL_POLL_REMOVE) {
            client.forget(fd);
        } else {
            client.watch(fd, what);
        }
        return 0;
    } catch (const std::exception&) {
        return -1;  // libcurl fails the transfers on this socket
    }
}

int UpstreamClient::Impl::on_timer(CURLM*, long timeout_ms, void* self) {
    auto& client = *static_cast<Impl*>(self);
    // Setting the loop's timer costs a system call (timerfd_settime), and libcurl names a new
    // time at nearly every step of a transfer. "At once" needs no timer. A timer already set
    // for an earlier time stays: firing early does no harm, but libcurl does not name a time
    // twice, so after an early firing the timer is set again for the time last named.
    if (timeout_ms < 0) {
        client.requested_.reset();
    } else if (timeout_ms == 0) {
        client.requested_ = Clock::now();
        asio::post(client.context_, [&client, alive = std::weak_ptr<bool>(client.alive_)] {
            if (!alive.expired()) client.run_timeouts();
        });
    } else {
        client.requested_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
        client.set_timer(*client.requested_);
    }
    return 0;
}

void UpstreamClient::Impl::set_timer(Clock::time_point when) {
    if (timer_armed_ && timer_.expiry() <= when) return;
    timer_armed_ = true;
    timer_.expires_at(when);
    timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const auto& error) {
        if (error || alive.expired()) return;
        timer_armed_ = false;
        run_timeouts();
        if (!timer_armed_ && requested_ && *requested_ > Clock::now()) set_timer(*requested_);
    });
}

void UpstreamClient::Impl::run_timeouts() {
    int running = 0;
    ++depth_;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    --depth_;
    collect_finished();
}

int UpstreamClient::Impl::on_close_socket(void* self, curl_socket_t fd) {
    // libcurl tells us of most sockets it stops using, but not always of one that it closes:
    // the loop must let go of it first, or it would watch a number that a new socket reuses.
    static_cast<Impl*>(self)->forget(fd);
    return close(fd);
}

std::size_t UpstreamClient::Impl::on_write(char* data, std::size_t size, std::size_t count,
                                           void* user) {
    auto& state = *static_cast<UpstreamTransfer::State*>(user);
    const std::size_t length = size * count;  // size is always 1
    if (!state.receiver) return 0;
    if (state.silence) state.heard = Clock::now();
    if (state.paused) {
        state.held = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the piece and hands it on at resume()
    }
    if (length > state.max_body_bytes - state.received) {
        state.too_large = true;
        return 0;  // anything short of `length` makes libcurl fail the exchange
    }
    state.received += length;
    if (!state.head_sent) send_head(state);
    if (!state.receiver || !state.receiver->on_body(std::string_view(data, length))) {
        state.refused = true;
        return 0;
    }
    return length;
}

std::size_t UpstreamClient::Impl::on_header(char*, std::size_t size, std::size_t count,
                                            void* user) {
    auto& state = *static_cast<UpstreamTransfer::State*>(user);
    if (state.silence) state.heard = Clock::now();
    return size * count;
}

void UpstreamClient::Impl::watch(curl_socket_t fd, int what) {
    std::shared_ptr<Watch>& watch = watches_[fd];
    if (!watch) watch = std::make_shared<Watch>(context_, fd);
    watch->wanted = what;
    arm(fd, watch);
}

void UpstreamClient::Impl::forget(curl_socket_t fd) {
    const auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    boost::system::error_code ignored;
    found->second->descriptor.cancel(ignored);
    found->second->descriptor.release();  // the socket is libcurl's to close
    watches_.erase(found);
}

bool UpstreamClient::Impl::current(curl_socket_t fd, const std::shared_ptr<Watch>& watch) const {
    const auto found = watches_.find(fd);
    return found != watches_.end() && found->second == watch;
}

void UpstreamClient::Impl::arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    if (watch->action_posted) return;
    // The loop reports readiness when it begins (edge-triggered); libcurl may leave bytes
    // unread or room unwritten after a call. A socket that is ready already is acted on at
    // once, as a level-triggered poll would.
    pollfd probe{fd, 0, 0};
    if (watch->wanted & CURL_POLL_IN) probe.events |= POLLIN;
    if (watch->wanted & CURL_POLL_OUT) probe.events |= POLLOUT;
    if (::poll(&probe, 1, 0) > 0 && probe.revents != 0) {
        int events = 0;
        if (probe.revents & (POLLIN | POLLHUP | POLLERR)) events |= CURL_CSELECT_IN;
        if (probe.revents & POLLOUT) events |= CURL_CSELECT_OUT;
        if (probe.revents & POLLERR) events |= CURL_CSELECT_ERR;
        watch->action_posted = true;
        asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_), fd, watch, events] {
            if (alive.expired()) return;
            watch->action_posted = false;
            if (current(fd, watch)) act(fd, events);
        });
        return;
    }
    const auto on_ready = [this, alive = std::weak_ptr<bool>(alive_), fd, watch](int event) {
        return [this, alive, fd, watch, event](const boost::system::error_code& error) {
            (event == CURL_CSELECT_IN ? watch->read_armed : watch->write_armed) = false;
            if (error || alive.expired() || !current(fd, watch)) return;
            const int wanted = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
            if (watch->wanted & wanted) {
                act(fd, event);
            } else {
                arm(fd, watch);
            }
        };
    };
    if ((watch->wanted & CURL_POLL_IN) && !watch->read_armed) {
        watch->read_armed = true;
        watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     on_ready(CURL_CSELECT_IN));
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->write_armed) {
        watch->write_armed = true;
        watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                     on_ready(CURL_CSELECT_OUT));
    }
}

void UpstreamClient::Impl::act(curl_socket_t fd, int events) {
    int running = 0;
    ++depth_;
    curl_multi_socket_action(multi_, fd, events, &running);
    --depth_;
    collect_finished();
    if (const auto found = watches_.find(fd); found != watches_.end()) {
        const std::shared_ptr<Watch> watch = found->second;
        arm(fd, watch);
    }
}

void UpstreamClient::Impl::collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message does not survive the removal of its handle.
        CURL* const easy = message->easy_handle;
        const CURLcode result = message->data.result;
        UpstreamTransfer::State* state = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &state);
        ++depth_;
        curl_multi_remove_handle(multi_, easy);
        --depth_;
        state->in_multi = false;
        --active_;
        finish(*state, result);  // may destroy the state
    }
}

void UpstreamClient::Impl::send_head(UpstreamTransfer::State& state) {
    state.head_sent = true;
    long status = 0;
    curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
    const char* content_type = nullptr;
    curl_easy_getinfo(state.easy, CURLINFO_CONTENT_TYPE, &content_type);
    state.receiver->on_head(status, content_type ? content_type : "");
}

void UpstreamClient::Impl::finish(UpstreamTransfer::State& state, CURLcode result) {
    if (!state.receiver) return;
    if (result == CURLE_OK) {
        if (!state.head_sent) send_head(state);
        if (state.receiver) state.receiver->on_end(nullptr);
        return;
    }
    UpstreamFailure failure{failure_kind(result), ""};
    const std::string& where = state.request->where();
    if (state.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        failure.kind = UpstreamFailureKind::too_large;
        failure.message =
            where + ": the answer is larger than " + std::to_string(state.max_body_bytes) + " bytes";
    } else if (state.refused) {
        failure.kind = UpstreamFailureKind::aborted;
        failure.message = where + ": the answer was refused";
    } else {
        failure.message = state.request->failure_text(result);
    }
    state.receiver->on_end(&failure);
}

UpstreamClient::UpstreamClient(asio::io_context& context)
    : impl_(std::make_unique<Impl>(context)) {}

UpstreamClient::~UpstreamClient() = default;

std::unique_ptr<UpstreamTransfer> UpstreamClient::start(const HttpRequest& request,
                                                        const UpstreamLimits& limits,
                                                        UpstreamReceiver& receiver) {
    return impl_->start(request, limits, receiver);
}

std::size_t UpstreamClient::active() const { return impl_->active(); }

}  // namespace tarvok
