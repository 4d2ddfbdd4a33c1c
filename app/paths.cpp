#include "app/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvok {

std::string home_directory() {
    if (const char* home = std::getenv("HOME")) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string tarvok_directory() { return home_directory() + "/.tarvok"; }
std::string history_path() { return tarvok_directory() + "/conversation_history.pickle"; }
std::string diagnostic_log_path() { return tarvok_directory() + "/tarvok.log"; }
std::string billing_log_path() { return tarvok_directory() + "/tarvok.bill"; }

std::string shown_path(const std::string& path) {
    std::string home = home_directory();
    if (!home.empty() && home != "/" && path.starts_with(home) &&
        (path.size() == home.size() || path[home.size()] == '/')) {
        std::string shown = "~";
        shown.append(path, home.size());
        return shown;
    }
    return path;
}

}  // namespace tarvok
