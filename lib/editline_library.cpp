/*
 * Opens the shared library with dlopen and looks up each function by name, filling a table of
 * typed pointers. The accessor at the end runs load(), which calls resolve() once for each field.
 * A step that fails throws Error, so no caller receives a table with gaps.
 */
#include "lib/editline_library.h"

#include <dlfcn.h>

#include <string>

#include "lib/error.h"

namespace tarvok {
namespace {

static_assert(LIBEDIT_MAJOR == 2, "the library name below follows the headers' major version");
constexpr const char* library_name = "libedit.so.2";

// The cast takes its type from the field passed in and checks nothing, so the name and the field
// in each call must belong together.
template <typename Function>
void resolve(void* handle, const char* name, Function& function) {
    void* symbol = dlsym(handle, name);
    if (!symbol) throw Error(std::string(library_name) + " lacks " + name);
    function = reinterpret_cast<Function>(symbol);
}

EditlineLibrary load() {
    // Never unloaded: nothing is gained by it, and a line editor may be made again.
    void* handle = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        throw Error(std::string("cannot load ") + library_name + ": " +
                    (reason ? reason : "unknown reason"));
    }
    EditlineLibrary library{};
    resolve(handle, "el_init_fd", library.init_fd);
    resolve(handle, "el_end", library.end);
    resolve(handle, "el_wgets", library.wgets);
    resolve(handle, "el_wgetc", library.wgetc);
    resolve(handle, "el_wset", library.wset);
    resolve(handle, "el_wget", library.wget);
    resolve(handle, "el_winsertstr", library.winsertstr);
    resolve(handle, "el_wpush", library.wpush);
    resolve(handle, "history_winit", library.history_winit);
    resolve(handle, "history_wend", library.history_wend);
    resolve(handle, "history_w", library.history_w);
    return library;
}

}  // namespace

const EditlineLibrary& editline_library() {
    // When load() throws, the static stays uninitialized, so the next call tries again.
    static const EditlineLibrary library = load();
    return library;
}

}  // namespace tarvok
