/*
 * Builds the paths of the program's files, checks a directory's owner and mode, and shortens paths
 * for display. The path functions all start from home_directory(). Nothing is cached, so a changed
 * HOME counts from the next call.
 */
#include "app/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/error.h"

namespace tarvok {

std::string home_directory() {
    if (const char* home = std::getenv("HOME")) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string tarvok_directory() { return home_directory() + "/.tarvok"; }
std::string history_path() { return tarvok_directory() + "/conversation_history.pickle"; }
std::string input_history_path() { return tarvok_directory() + "/input_history"; }

void check_private_directory(const std::string& dir) {
    // Does not return: the checks below rely on its exception to stop them.
    const auto refuse = [&](const std::string& why) {
        throw FileError("Refusing to use " + dir + ": " + why);
    };
    const uid_t user = geteuid();
    struct stat info;
    // lstat() describes a link itself, so its owner is checked before it is followed. The later
    // stat() refills `info` with the target, which the remaining checks then judge.
    if (lstat(dir.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        refuse(error_text(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        if (info.st_uid != user)
            refuse("it is a symbolic link of another user (uid " + std::to_string(info.st_uid) +
                   ").");
        if (stat(dir.c_str(), &info) != 0) {
            if (errno == ENOENT) refuse("it is a symbolic link to nothing.");
            refuse(error_text(errno));
        }
    }
    if (!S_ISDIR(info.st_mode)) refuse("it is not a directory.");
    if (info.st_uid != user)
        refuse("it belongs to another user (uid " + std::to_string(info.st_uid) + ").");
    // Mode 0775 has the group's write bit and is refused; 0755 passes.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        refuse("it is writable by group or others (mode " + std::string(mode) +
               "). Make it private with: chmod 700 " + dir);
    }
}

std::string shown_path(const std::string& path) {
    std::string home = home_directory();
    // The slash test keeps /home/alba from being shown as ~ba when the home directory is /home/al.
    if (!home.empty() && home != "/" && path.starts_with(home) &&
        (path.size() == home.size() || path[home.size()] == '/')) {
        std::string shown = "~";
        shown.append(path, home.size());
        return shown;
    }
    return path;
}

}  // namespace tarvok
