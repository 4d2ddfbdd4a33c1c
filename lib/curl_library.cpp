/*
 * Loads libcurl at run time and hands out its functions as one table. The first call of
 * curl_library() runs load(), which opens the shared library and has resolve() look up each entry;
 * later calls return the same table. A library that can't be opened or lacks a function ends in
 * HttpError, so callers don't get a table with gaps.
 */
#include "lib/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "lib/error.h"

namespace tarvok {
namespace {

constexpr const char* library_name = "libcurl.so.4";

// The cast takes its type from the field passed in, and the compiler can't check that against the
// name, which is only text. A wrong pairing would compile and fail when called, so name and field
// must be changed together.
template <typename Function>
void resolve(void* handle, const char* name, Function& function) {
    void* symbol = dlsym(handle, name);
    if (!symbol) throw HttpError(std::string(library_name) + " lacks " + name);
    function = reinterpret_cast<Function>(symbol);
}

CurlLibrary load() {
    // Never unloaded: the handles it makes live until the process ends.
    void* handle = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        throw HttpError(std::string("cannot load ") + library_name + ": " +
                        (reason ? reason : "unknown reason"));
    }
    CurlLibrary library{};
    resolve(handle, "curl_global_init", library.global_init);
    resolve(handle, "curl_easy_init", library.easy_init);
    resolve(handle, "curl_easy_setopt", library.easy_setopt);
    resolve(handle, "curl_easy_perform", library.easy_perform);
    resolve(handle, "curl_easy_getinfo", library.easy_getinfo);
    resolve(handle, "curl_easy_reset", library.easy_reset);
    resolve(handle, "curl_easy_cleanup", library.easy_cleanup);
    resolve(handle, "curl_easy_strerror", library.easy_strerror);
    resolve(handle, "curl_slist_append", library.slist_append);
    resolve(handle, "curl_slist_free_all", library.slist_free_all);
    resolve(handle, "curl_url", library.url);
    resolve(handle, "curl_url_set", library.url_set);
    resolve(handle, "curl_url_get", library.url_get);
    resolve(handle, "curl_url_cleanup", library.url_cleanup);
    resolve(handle, "curl_url_strerror", library.url_strerror);
    resolve(handle, "curl_free", library.free);
    return library;
}

}  // namespace

// The static is initialised once, even when threads call at the same time. If load() throws, it
// stays uninitialised and the next call tries again.
const CurlLibrary& curl_library() {
    static const CurlLibrary library = load();
    return library;
}

}  // namespace tarvok
