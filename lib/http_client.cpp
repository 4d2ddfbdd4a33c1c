#include "lib/http_client.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "lib/curl_library.h"
#include "lib/curl_request.h"
#include "lib/error.h"
#include "lib/interrupt.h"

namespace tarvok {
namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks of one exchange share with perform().
struct Transfer {
    CURL* curl = nullptr;
    std::size_t max_body_bytes = 0;
    std::string body;
    std::size_t received = 0;  // body bytes, collected or handed to the sink
    bool too_big = false;
    bool interrupted = false;

    // A streaming exchange (sink set): the sink decides at the first body byte whether it takes
    // the body; its failure waits here until libcurl has returned. The time limit is checked
    // by on_progress: for the whole exchange until the sink takes the body, then for silence.
    BodySink* sink = nullptr;
    bool decided = false;
    bool streaming = false;
    std::exception_ptr sink_failure;
    long timeout_s = 0;
    Clock::time_point start{};
    Clock::time_point last_activity{};
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool timed_out = false;
};

std::string content_type_of(CURL* curl) {
    char* type = nullptr;
    curl_library().easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    return type ? type : "";
}

// Hands a piece of the body to the sink, deciding first whether it takes the body at all.
// Returns false when the sink failed.
bool offer_to_sink(Transfer& transfer, std::string_view piece) {
    try {
        if (!transfer.decided) {
            long status = 0;
            curl_library().easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
            transfer.streaming = transfer.sink->take_body(status, content_type_of(transfer.curl));
            transfer.decided = true;
        }
        if (transfer.streaming) transfer.sink->on_body(piece);
        return true;
    } catch (...) {
        transfer.sink_failure = std::current_exception();
        return false;
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;  // size is always 1
    if (length > transfer.max_body_bytes - transfer.received) {
        transfer.too_big = true;
        return 0;  // anything short of `length` makes libcurl fail the exchange
    }
    transfer.received += length;
    if (transfer.sink) {
        if (!offer_to_sink(transfer, std::string_view(data, length))) return 0;
        if (transfer.streaming) return length;
    }
    transfer.body.append(data, length);
    return length;
}

// libcurl calls this at least once a second while it waits, which bounds how long Ctrl+C
// takes to end an exchange, and how late a streaming exchange notices a silence too long.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (interrupt_requested()) {
        transfer.interrupted = true;
        return 1;
    }
    if (!transfer.sink || transfer.timeout_s <= 0) return 0;
    const Clock::time_point now = Clock::now();
    if (down != transfer.last_down || up != transfer.last_up) {
        transfer.last_down = down;
        transfer.last_up = up;
        transfer.last_activity = now;
    }
    const Clock::time_point since = transfer.streaming ? transfer.last_activity : transfer.start;
    if (now - since < std::chrono::seconds(transfer.timeout_s)) return 0;
    transfer.timed_out = true;
    return 1;
}

}  // namespace

CurlHttpClient::CurlHttpClient(HttpLimits limits) : limits_(limits) {}

CurlHttpClient::~CurlHttpClient() {
    if (easy_) curl_library().easy_cleanup(static_cast<CURL*>(easy_));
}

HttpResponse CurlHttpClient::send(const HttpRequest& request) { return perform(request, nullptr); }

HttpResponse CurlHttpClient::send_streaming(const HttpRequest& request, BodySink& sink) {
    return perform(request, &sink);
}

HttpResponse CurlHttpClient::perform(const HttpRequest& request, BodySink* sink) {
    throw_if_interrupted();
    const CurlLibrary& library = curl_library();
    CurlRequest prepared(library, request);
    start_curl(library);
    if (!easy_) {
        easy_ = library.easy_init();
        if (!easy_) throw HttpError(prepared.where() + ": cannot create a libcurl handle");
    }
    CURL* const curl = static_cast<CURL*>(easy_);
    // Every exchange sets all its options afresh; resetting afterwards also drops libcurl's
    // pointers to this call's buffers. The connection cache survives the reset.
    struct ResetAfterwards {
        CURL* curl;
        ~ResetAfterwards() { curl_library().easy_reset(curl); }
    } reset_afterwards{curl};

    Transfer transfer;
    transfer.curl = curl;
    transfer.max_body_bytes = limits_.max_body_bytes;
    transfer.sink = sink;
    transfer.timeout_s = limits_.timeout_s;
    transfer.start = transfer.last_activity = Clock::now();
    // A streaming exchange keeps its time limit in on_progress: it bounds silence, not length.
    prepared.apply(curl, CurlLimits{.connect_timeout_s = limits_.connect_timeout_s,
                                    .timeout_s = limits_.timeout_s,
                                    .time_limit = sink ? TimeLimit::kept_by_caller
                                                       : TimeLimit::whole_exchange,
                                    .max_body_bytes = limits_.max_body_bytes});
    CurlOptions(library, curl)
        .set(CURLOPT_WRITEFUNCTION, on_body)
        .set(CURLOPT_WRITEDATA, &transfer)
        .set(CURLOPT_NOPROGRESS, 0L)
        .set(CURLOPT_XFERINFOFUNCTION, on_progress)
        .set(CURLOPT_XFERINFODATA, &transfer)
        .check(prepared.where());

    const CURLcode result = library.easy_perform(curl);
    if (result != CURLE_OK) {
        if (transfer.interrupted) throw InterruptedError();
        if (transfer.sink_failure) std::rethrow_exception(transfer.sink_failure);
        if (prepared.body_failure()) std::rethrow_exception(prepared.body_failure());
        if (transfer.timed_out)
            throw HttpTimeoutError(prepared.where() + ": " +
                                   (transfer.streaming ? "nothing arrived for " : "no answer in ") +
                                   std::to_string(limits_.timeout_s) + " seconds");
        if (transfer.too_big || result == CURLE_FILESIZE_EXCEEDED)
            throw HttpError(prepared.where() + ": the response body is larger than " +
                            std::to_string(limits_.max_body_bytes) + " bytes");
        if (result == CURLE_OPERATION_TIMEDOUT)
            throw HttpTimeoutError(prepared.failure_text(result));
        throw HttpError(prepared.failure_text(result));
    }
    long status = 0;
    library.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return {status, std::move(transfer.body), content_type_of(curl)};
}

void load_curl_in_background() {
    // Signals stay with the thread that handles them: a Ctrl+C while standard input is read
    // must interrupt that read, not this thread. The new thread inherits the mask.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread([] {
            try {
                // Its statics make the first send() wait for the rest.
                start_curl(curl_library());
            } catch (const Error&) {
                // The first send() meets the failure again and reports it.
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the first send() loads it.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::string body_text(const HttpRequest& request) {
    if (!request.body_source) return request.body;
    BodySource& source = *request.body_source;
    source.rewind();
    std::string body(source.size(), '\0');
    std::size_t filled = 0;
    while (filled < body.size()) {
        const std::size_t got = source.read(body.data() + filled, body.size() - filled);
        if (got == 0) throw Error("the request body ended before its announced length");
        filled += got;
    }
    char extra = 0;
    if (source.read(&extra, 1) != 0) throw Error("the request body runs past its announced length");
    return body;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
    CURLUcode reason = CURLUE_OK;
    const CurlLibrary& curl = curl_library();
    const CurlUrl url = parse_url(curl, base, reason);
    if (!url)
        throw HttpError(std::string("unusable base URL (") + curl.url_strerror(reason) +
                        ")");
    // libcurl resolves a reference of only a fragment, or an empty one, against the base's
    // directory instead of the base itself, so these two take the fragment path of RFC 3986.
    if (reference.empty() || reference.front() == '#') {
        const std::string fragment(reference.empty() ? reference : reference.substr(1));
        reason = fragment.find('\0') != std::string::npos
                     ? CURLUE_MALFORMED_INPUT
                     : curl.url_set(url.get(), CURLUPART_FRAGMENT,
                                              fragment.empty() ? nullptr : fragment.c_str(), 0);
    } else {
        reason = reference.find('\0') != std::string_view::npos
                     ? CURLUE_MALFORMED_INPUT
                     : curl.url_set(url.get(), CURLUPART_URL,
                                              std::string(reference).c_str(), 0);
    }
    if (reason != CURLUE_OK)
        throw HttpError("cannot resolve \"" + std::string(reference) + "\" against the base URL (" +
                        curl.url_strerror(reason) + ")");
    return url_text(curl, url.get());
}

std::string form_encode(std::string_view value) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += hex_digits[c >> 4];
            encoded += hex_digits[c & 0x0f];
        }
    }
    return encoded;
}

}  // namespace tarvok
