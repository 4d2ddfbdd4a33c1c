#pragma once
// libedit, the line-editing library, loaded into the process only when the first line is
// edited. Linking it would load it and the three libraries it needs (terminfo, libbsd, libmd)
// into every run, and runs that never edit a line must start in a few milliseconds.

#include <histedit.h>

namespace tarvok {

struct EditlineLibrary {
    decltype(&::el_init_fd) init_fd;
    decltype(&::el_end) end;
    decltype(&::el_wgets) wgets;
    decltype(&::el_wgetc) wgetc;
    decltype(&::el_wset) wset;
    decltype(&::el_wget) wget;
    decltype(&::el_winsertstr) winsertstr;
    decltype(&::el_wpush) wpush;
    decltype(&::history_winit) history_winit;
    decltype(&::history_wend) history_wend;
    decltype(&::history_w) history_w;
};

// The library's functions, loaded on the first call (libedit.so.2, as the build's headers
// declare them). Throws Error when it can't be loaded.
const EditlineLibrary& editline_library();

}  // namespace tarvok
