#pragma once
// The libcurl functions the programs use, as a table: loaded into the process only when the
// first HTTP exchange or URL resolution needs it (zib: linking it would load its thirty-odd
// libraries into every run, and runs that only show the version, the help or the history must
// start in a few milliseconds), or as linked (the gateway, a long-running service).

#include <curl/curl.h>

namespace tarvok {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
};

// The library's functions, loaded on the first call (libcurl.so.4, as the build linked
// against). Throws HttpError when it can't be loaded.
const CurlLibrary& curl_library();

// The same functions as the program linked them. Only a program that links libcurl may call
// it: an inline function, it names the functions only where it is used.
inline const CurlLibrary& linked_curl_library() {
    static const CurlLibrary library{
        &::curl_global_init, &::curl_easy_init,      &::curl_easy_setopt,  &::curl_easy_perform,
        &::curl_easy_getinfo, &::curl_easy_reset,    &::curl_easy_cleanup, &::curl_easy_strerror,
        &::curl_slist_append, &::curl_slist_free_all, &::curl_url,         &::curl_url_set,
        &::curl_url_get,      &::curl_url_cleanup,   &::curl_url_strerror, &::curl_free};
    return library;
}

}  // namespace tarvok
