/*
 * Checks an HTTP request up front and turns it into options on a libcurl handle. The constructor
 * refuses unusable URLs, methods and headers and builds the header list; apply() then sets
 * everything on an easy handle. libcurl keeps pointers to the body, the header list, the error
 * buffer and the CurlRequest itself, so the object must stay alive and in place until the transfer
 * is over. When the body source throws during the transfer, the callbacks store the exception in
 * body_failure_ and return an error code, because an exception must not unwind through libcurl's C
 * code.
 */
#include "lib/curl_request.h"

#include <algorithm>

#include "lib/error.h"

namespace tarvok {
namespace {

// libcurl refuses timeouts beyond INT_MAX milliseconds; anything longer means "very long".
constexpr long longest_timeout_s = 2'000'000;

// Accepts visible ASCII without a colon, since a colon would end the name early and a line break
// would start another header.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

// Text that libcurl allocates must go back to libcurl's own free, which is reached through the
// table.
struct CurlStringDeleter {
    const CurlLibrary* curl;
    void operator()(char* text) const { curl->free(text); }
};

}  // namespace

// The initialisation runs once per process, with the table of the first caller. Its result is
// kept, so a failure is thrown again on every later call and not retried.
void start_curl(const CurlLibrary& curl) {
    static const CURLcode result = curl.global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw HttpError(std::string("cannot initialise libcurl: ") + curl.easy_strerror(result));
}

CurlUrl parse_url(const CurlLibrary& curl, std::string_view text, CURLUcode& reason) {
    CurlUrl url(curl.url(), CurlUrlDeleter{&curl});
    if (!url) {
        reason = CURLUE_OUT_OF_MEMORY;
        return nullptr;
    }
    // c_str() would end at a NUL byte and libcurl would then accept just the part before it, so
    // such text is refused here. With flags 0 a URL without a scheme is refused too.
    reason = text.find('\0') != std::string_view::npos
                 ? CURLUE_MALFORMED_INPUT
                 : curl.url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0);
    if (reason != CURLUE_OK) return nullptr;
    return url;
}

std::string url_text(const CurlLibrary& curl, CURLU* url) {
    char* text = nullptr;
    const CURLUcode code = curl.url_get(url, CURLUPART_URL, &text, 0);
    // Takes ownership before the code is checked, so the text is also freed when the next line
    // throws.
    const std::unique_ptr<char, CurlStringDeleter> owned(text, CurlStringDeleter{&curl});
    if (code != CURLUE_OK)
        throw HttpError(std::string("unusable URL: ") + curl.url_strerror(code));
    return owned.get();
}

// Leaves scheme, host, port and path: setting a part to nullptr removes it, so "/a?key=1#x" ends
// as "/a" and a user name or password is gone. Text that doesn't parse is not quoted at all.
std::string url_for_messages(const CurlLibrary& curl, std::string_view text) {
    CURLUcode reason = CURLUE_OK;
    const CurlUrl url = parse_url(curl, text, reason);
    if (!url) return "an unusable URL";
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                           CURLUPART_FRAGMENT})
        curl.url_set(url.get(), part, nullptr, 0);
    return url_text(curl, url.get());
}

CurlRequest::CurlRequest(const CurlLibrary& curl, HttpRequest request)
    : curl_(curl), request_(std::move(request)) {
    CURLUcode reason = CURLUE_OK;
    // where_ is still empty here, so the message names only the method and the reason, not the
    // URL.
    if (!parse_url(curl_, request_.url, reason))
        throw HttpError(request_.method + " request: unusable URL (" + curl_.url_strerror(reason) +
                        ")");
    where_ = request_.method + " " + url_for_messages(curl_, request_.url);

    const bool is_post = request_.method == "POST";
    if (!is_post && request_.method != "GET") throw HttpError(where_ + ": unsupported method");
    if (!is_post && (!request_.body.empty() || request_.body_source))
        throw HttpError(where_ + ": a GET request has no body");

    auto append = [this](const std::string& line) {
        // On failure the old list is untouched, so headers_ is overwritten only after the check
        // and the handler below can still free it.
        curl_slist* longer = curl_.slist_append(headers_, line.c_str());
        if (!longer) throw HttpError(where_ + ": out of memory");
        headers_ = longer;
    };
    try {
        // Without this libcurl holds back a large POST body for up to a second, waiting for a
        // "100 Continue" that many servers never send.
        append("Expect:");
        for (const auto& [name, value] : request_.headers) {
            if (!is_token(name))
                throw HttpError(where_ + ": unusable header name \"" + name + "\"");
            // The explicit length 3 is needed: without it the view would end before the NUL and
            // not search for it. A line break in a value would let it add headers of its own.
            if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                throw HttpError(where_ + ": the value of header \"" + name +
                                "\" holds a line break or NUL byte");
            // "Name:" alone would remove a header; "Name;" is how libcurl sends an empty one.
            append(value.empty() ? name + ";" : name + ": " + value);
        }
    } catch (...) {
        // The destructor doesn't run for an object whose constructor throws, so the list is freed
        // here.
        if (headers_) curl_.slist_free_all(headers_);
        throw;
    }
}

CurlRequest::~CurlRequest() {
    if (headers_) curl_.slist_free_all(headers_);
}

// apply() calls this after its last option, so one check covers the whole chain and a refused
// option stops the request before it is sent.
void CurlOptions::check(const std::string& where) const {
    if (first_failure_ != CURLE_OK)
        throw HttpError(where + ": cannot set up the request: " +
                        curl_.easy_strerror(first_failure_));
}

// Redirects are not followed; the caller gets the redirect response itself. CURLOPT_NOSIGNAL keeps
// libcurl from using signals for timeouts, which would disturb other threads.
void CurlRequest::apply(CURL* easy, const CurlLimits& limits) {
    CurlOptions options(curl_, easy);
    options.set(CURLOPT_ERRORBUFFER, error_)
        .set(CURLOPT_URL, request_.url.c_str())
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_CONNECTTIMEOUT, std::min(limits.connect_timeout_s, longest_timeout_s));
    // 3,000,000 seconds become 2,000,000, which is 2,000,000,000 milliseconds and just below
    // INT_MAX (2,147,483,647).
    const long timeout_s = std::min(limits.timeout_s, longest_timeout_s);
    switch (limits.time_limit) {
        case TimeLimit::whole_exchange:
            options.set(CURLOPT_TIMEOUT, timeout_s);
            break;
        case TimeLimit::kept_by_caller:
            // 0 means no limit on the whole transfer; the connect timeout above still holds.
            options.set(CURLOPT_TIMEOUT, 0L);
            break;
    }
    // Lets libcurl refuse an announced oversized body before it arrives; the caller's write
    // callback catches the rest (chunked bodies, and bodies that grow when decompressed).
    options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes))
        .set(CURLOPT_ACCEPT_ENCODING, "")  // every coding libcurl decodes
        .set(CURLOPT_HTTPHEADER, headers_);
    if (request_.method != "POST") {
        options.set(CURLOPT_HTTPGET, 1L);
    } else if (request_.body_source) {
        // A body source wins over request_.body. Its size is announced before the first read, so
        // it has to deliver exactly that many bytes.
        options.set(CURLOPT_POST, 1L)
            .set(CURLOPT_POSTFIELDSIZE_LARGE,
                 static_cast<curl_off_t>(request_.body_source->size()))
            .set(CURLOPT_READFUNCTION, &CurlRequest::on_read)
            .set(CURLOPT_READDATA, this)
            .set(CURLOPT_SEEKFUNCTION, &CurlRequest::on_seek)
            .set(CURLOPT_SEEKDATA, this);
    } else {
        // The size is given because the body may hold NUL bytes. libcurl doesn't copy the data, so
        // request_.body must not change during the transfer.
        options.set(CURLOPT_POST, 1L)
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()))
            .set(CURLOPT_POSTFIELDS, request_.body.data());
    }
    options.check(where_);
}

std::string CurlRequest::failure_text(CURLcode result) const {
    // libcurl's error buffer is more specific than the general text for the code, but it can be
    // empty.
    return where_ + ": " + (error_[0] ? error_ : curl_.easy_strerror(result));
}

std::size_t CurlRequest::on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto& request = *static_cast<CurlRequest*>(self);
    try {
        // May return less than size * count; 0 tells libcurl that the body has ended.
        return request.request_.body_source->read(buffer, size * count);
    } catch (...) {
        request.body_failure_ = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// libcurl sends the body again from its start when a connection it reused was gone.
int CurlRequest::on_seek(void* self, curl_off_t offset, int origin) {
    auto& request = *static_cast<CurlRequest*>(self);
    // The source can only go back to its start, so any other position is reported as impossible,
    // not as a failure.
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    try {
        request.request_.body_source->rewind();
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        request.body_failure_ = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
}

}  // namespace tarvok
