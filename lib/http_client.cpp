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
#include "lib/error.h"
#include "lib/interrupt.h"

namespace tarvok {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_library().url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_library().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct CurlStringDeleter {
    void operator()(char* text) const { curl_library().free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Parses `text` as an absolute URL. Returns null and the reason when it is none; a NUL byte
// counts as unusable, since libcurl would silently cut the URL there.
UrlHandle parse_url(std::string_view text, CURLUcode& reason) {
    UrlHandle url(curl_library().url());
    if (!url) {
        reason = CURLUE_OUT_OF_MEMORY;
        return nullptr;
    }
    reason = text.find('\0') != std::string_view::npos
                 ? CURLUE_MALFORMED_INPUT
                 : curl_library().url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0);
    if (reason != CURLUE_OK) return nullptr;
    return url;
}

std::string url_text(CURLU* url) {
    char* text = nullptr;
    const CURLUcode code = curl_library().url_get(url, CURLUPART_URL, &text, 0);
    CurlString owned(text);
    if (code != CURLUE_OK)
        throw HttpError(std::string("unusable URL: ") + curl_library().url_strerror(code));
    return owned.get();
}

// The URL for error texts: scheme, host, port and path only. User names, passwords and the
// query (an API key may travel there) are left out.
std::string describe_url(CURLU* url) {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                           CURLUPART_FRAGMENT})
        curl_library().url_set(url, part, nullptr, 0);
    return url_text(url);
}

void ensure_curl_initialised() {
    // Once per process, on the first exchange: start-up must not pay for the TLS library.
    static const CURLcode result = curl_library().global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw HttpError(std::string("cannot initialise libcurl: ") +
                        curl_library().easy_strerror(result));
}

using Clock = std::chrono::steady_clock;

// What the callbacks of one exchange share with perform().
struct Transfer {
    CURL* curl = nullptr;
    BodySource* body_source = nullptr;  // the request body, when it is written while sent
    std::exception_ptr source_failure;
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

// libcurl asks for the next bytes of a request body written while it is sent.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return transfer.body_source->read(buffer, size * count);
    } catch (...) {
        transfer.source_failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// libcurl sends the body again from its start when a connection it reused was gone.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    try {
        transfer.body_source->rewind();
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        transfer.source_failure = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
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

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

// The request's headers as libcurl wants them. Header values never go into the texts of the
// errors: they carry the API keys.
HeaderList make_header_list(const HttpRequest& request, const std::string& where) {
    HeaderList list;
    auto append = [&](const std::string& line) {
        curl_slist* longer = curl_library().slist_append(list.get(), line.c_str());
        if (!longer) throw HttpError(where + ": out of memory");
        list.release();
        list.reset(longer);
    };
    // Without this libcurl holds back a large POST body for up to a second, waiting for a
    // "100 Continue" that many servers never send.
    append("Expect:");
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) throw HttpError(where + ": unusable header name \"" + name + "\"");
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw HttpError(where + ": the value of header \"" + name +
                            "\" holds a line break or NUL byte");
        // "Name:" alone would remove a header; "Name;" is how libcurl sends an empty one.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    return list;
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

    CURLUcode reason = CURLUE_OK;
    const UrlHandle url = parse_url(request.url, reason);
    if (!url)
        throw HttpError(request.method + " request: unusable URL (" +
                        curl_library().url_strerror(reason) + ")");
    const std::string where = request.method + " " + describe_url(url.get());

    const bool is_post = request.method == "POST";
    if (!is_post && request.method != "GET") throw HttpError(where + ": unsupported method");
    if (!is_post && (!request.body.empty() || request.body_source))
        throw HttpError(where + ": a GET request has no body");
    const HeaderList headers = make_header_list(request, where);

    ensure_curl_initialised();
    if (!easy_) {
        easy_ = curl_library().easy_init();
        if (!easy_) throw HttpError(where + ": cannot create a libcurl handle");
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
    char error_text[CURL_ERROR_SIZE] = "";
    CURLcode setup = CURLE_OK;
    auto set = [&setup](CURLcode code) {
        if (setup == CURLE_OK) setup = code;
    };
    set(curl_library().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text));
    set(curl_library().easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
    set(curl_library().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_library().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_library().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_library().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_library().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    // libcurl refuses timeouts beyond INT_MAX milliseconds; anything longer means "very long".
    constexpr long longest_timeout_s = 2'000'000;
    set(curl_library().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                                   std::min(limits_.connect_timeout_s, longest_timeout_s)));
    // A streaming exchange keeps its time limit in on_progress: it bounds silence, not length.
    set(curl_library().easy_setopt(curl, CURLOPT_TIMEOUT,
                                   sink ? 0L : std::min(limits_.timeout_s, longest_timeout_s)));
    // Lets libcurl refuse an announced oversized body before it arrives; on_body catches the
    // rest (chunked bodies, and bodies that grow when decompressed).
    set(curl_library().easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                                   static_cast<curl_off_t>(limits_.max_body_bytes)));
    set(curl_library().easy_setopt(curl, CURLOPT_ACCEPT_ENCODING,
                                   ""));  // every coding libcurl decodes
    set(curl_library().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    if (is_post && request.body_source) {
        transfer.body_source = request.body_source.get();
        set(curl_library().easy_setopt(curl, CURLOPT_POST, 1L));
        set(curl_library().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                       static_cast<curl_off_t>(request.body_source->size())));
        set(curl_library().easy_setopt(curl, CURLOPT_READFUNCTION, on_read));
        set(curl_library().easy_setopt(curl, CURLOPT_READDATA, &transfer));
        set(curl_library().easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek));
        set(curl_library().easy_setopt(curl, CURLOPT_SEEKDATA, &transfer));
    } else if (is_post) {
        set(curl_library().easy_setopt(curl, CURLOPT_POST, 1L));
        set(curl_library().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                       static_cast<curl_off_t>(request.body.size())));
        set(curl_library().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()));
    } else {
        set(curl_library().easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    }
    set(curl_library().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body));
    set(curl_library().easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
    set(curl_library().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    set(curl_library().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress));
    set(curl_library().easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer));
    if (setup != CURLE_OK)
        throw HttpError(where + ": cannot set up libcurl: " + curl_library().easy_strerror(setup));

    const CURLcode result = curl_library().easy_perform(curl);
    if (result != CURLE_OK) {
        if (transfer.interrupted) throw InterruptedError();
        if (transfer.sink_failure) std::rethrow_exception(transfer.sink_failure);
        if (transfer.source_failure) std::rethrow_exception(transfer.source_failure);
        if (transfer.timed_out)
            throw HttpTimeoutError(where + ": " +
                                   (transfer.streaming ? "nothing arrived for " : "no answer in ") +
                                   std::to_string(limits_.timeout_s) + " seconds");
        if (transfer.too_big || result == CURLE_FILESIZE_EXCEEDED)
            throw HttpError(where + ": the response body is larger than " +
                            std::to_string(limits_.max_body_bytes) + " bytes");
        if (result == CURLE_OPERATION_TIMEDOUT)
            throw HttpTimeoutError(
                where + ": " + (error_text[0] ? error_text : curl_library().easy_strerror(result)));
        throw HttpError(where + ": " +
                        (error_text[0] ? error_text : curl_library().easy_strerror(result)));
    }
    long status = 0;
    curl_library().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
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
                ensure_curl_initialised();  // its statics make the first send() wait for the rest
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
    const UrlHandle url = parse_url(base, reason);
    if (!url)
        throw HttpError(std::string("unusable base URL (") + curl_library().url_strerror(reason) +
                        ")");
    // libcurl resolves a reference of only a fragment, or an empty one, against the base's
    // directory instead of the base itself, so these two take the fragment path of RFC 3986.
    if (reference.empty() || reference.front() == '#') {
        const std::string fragment(reference.empty() ? reference : reference.substr(1));
        reason = fragment.find('\0') != std::string::npos
                     ? CURLUE_MALFORMED_INPUT
                     : curl_library().url_set(url.get(), CURLUPART_FRAGMENT,
                                              fragment.empty() ? nullptr : fragment.c_str(), 0);
    } else {
        reason = reference.find('\0') != std::string_view::npos
                     ? CURLUE_MALFORMED_INPUT
                     : curl_library().url_set(url.get(), CURLUPART_URL,
                                              std::string(reference).c_str(), 0);
    }
    if (reason != CURLUE_OK)
        throw HttpError("cannot resolve \"" + std::string(reference) + "\" against the base URL (" +
                        curl_library().url_strerror(reason) + ")");
    return url_text(url.get());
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
