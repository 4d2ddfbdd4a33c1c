/*
 * Finds what one parsed program call would destroy or change and returns it as a list of concerns,
 * each with a level, a description, the part of the command it comes from and, for some, a
 * consequence. check_program() picks a check by the program's name; the checks sort arguments into
 * options and operands, turn operands into absolute paths and compare them with the directory
 * tables. Programs that write files share the rules in check_write(). An empty list means that no
 * rule matched, not that the command changes nothing.
 */
#include "app/risk_checks.h"

#include <algorithm>
#include <string_view>

#include "lib/argument_scan.h"
#include "lib/glob_pattern.h"
#include "lib/utf8.h"
#include "lib/visible_text.h"

namespace tarvok {
namespace {

constexpr const char* cannot_be_undone = "this cannot be undone";

// Directories whose contents are temporary: deleting under them loses nothing that matters.
constexpr std::string_view temporary_directories[] = {"/tmp", "/var/tmp", "/dev/shm"};

// Where the system lives: writing under them changes the system.
constexpr std::string_view system_directories[] = {
    "/etc", "/boot", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
    "/opt", "/var", "/srv",  "/root", "/sys", "/proc"};

// Where replacing an existing file loses what the system needs.
constexpr std::string_view protected_directories[] = {"/etc", "/boot", "/usr", "/var/lib"};

// The directories that a recursive change of owners or permissions ruins: the system's own, not
// the files someone keeps under them.
constexpr std::string_view whole_system_directories[] = {
    "/",         "/bin",       "/boot",      "/dev",         "/etc",        "/home",
    "/lib",      "/lib32",     "/lib64",     "/libx32",      "/opt",        "/proc",
    "/root",     "/run",       "/sbin",      "/srv",         "/sys",        "/usr",
    "/var",      "/usr/bin",   "/usr/sbin",  "/usr/lib",     "/usr/lib32",  "/usr/lib64",
    "/usr/libexec", "/usr/include", "/usr/share", "/usr/local", "/usr/src", "/var/lib",
    "/var/log",  "/var/cache", "/var/spool", "/var/mail",    "/var/backups", "/var/opt"};

// Names of disks and partitions, for when the device can't be looked at.
constexpr std::string_view disk_names[] = {
    "/dev/sd*",  "/dev/hd*",  "/dev/vd*",   "/dev/xvd*",  "/dev/nvme*", "/dev/mmcblk*",
    "/dev/md*",  "/dev/dm-*", "/dev/mapper/*", "/dev/disk/*", "/dev/loop*", "/dev/nbd*",
    "/dev/sr*",  "/dev/zd*",  "/dev/rbd*"};

// True only for what lies below the directory, not for the directory itself. The test of the next
// character keeps similar names apart: /usr/lib is under /usr, since a slash follows the four
// matching characters, but /usrlocal isn't.
bool under(std::string_view path, std::string_view directory) {
    if (directory == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
           path[directory.size()] == '/';
}

template <std::size_t n>
bool under_any(std::string_view path, const std::string_view (&directories)[n]) {
    return std::any_of(std::begin(directories), std::end(directories),
                       [&](std::string_view d) { return under(path, d); });
}

// Exact match, in contrast to under_any(): /usr is found in a table that lists it, /usr/share/doc
// isn't.
template <std::size_t n>
bool is_any(std::string_view path, const std::string_view (&directories)[n]) {
    return std::find(std::begin(directories), std::end(directories), path) !=
           std::end(directories);
}

// The absolute path of `word`, when it can be known. A pattern counts as the path it is
// written as: /var/log/*.gz is under /var/log.
std::optional<std::string> location(const CommandWord& word, const CheckScope& scope) {
    // Words whose text isn't known, and home paths, have no location. Callers read that
    // differently: rm with -r or -f and find -delete count it as not temporary and so report it,
    // while the tests for system directories stay silent.
    if (!word.known || word.text.empty() || word.text[0] == '~') return std::nullopt;
    return absolute_path(word.text, scope.working_directory);
}

// /tmp itself doesn't count, only what lies below it, so rm -rf /tmp is reported and rm -rf
// /tmp/cache isn't.
bool is_temporary(const std::optional<std::string>& path) {
    return path && under_any(*path, temporary_directories);
}

// The temporary directories are taken out again because /var/tmp lies under /var. Of the
// directories themselves only / counts; /etc alone is not under /etc.
bool is_under_system(const std::optional<std::string>& path) {
    return path && (*path == "/" || under_any(*path, system_directories)) &&
           !is_temporary(path);
}

PathKind kind_of(const std::string& path, const CheckScope& scope) {
    // Without scope.paths each path is unknown, which check_write() treats like an existing
    // regular file.
    return scope.paths ? scope.paths->kind(path) : PathKind::unknown;
}

bool is_disk(const std::string& path, const CheckScope& scope) {
    // The names are a fallback: /dev/sda1 matches /dev/sd* and counts as a disk even when its kind
    // is unknown.
    if (kind_of(path, scope) == PathKind::block_device) return true;
    return std::any_of(std::begin(disk_names), std::end(disk_names),
                       [&](std::string_view name) { return glob_match(name, path); });
}

// "a", "a and b", "a, b and 3 more".
std::string name_list(const std::vector<std::string>& names) {
    // names must hold at least one entry. With five, the first two are named and the text ends in
    // "and 3 more".
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + " and " + names[1];
    return names[0] + ", " + names[1] + " and " + std::to_string(names.size() - 2) + " more";
}

// The short flags of `letters` that `scanned` has, after the program: "rm -rf".
std::string with_flags(const std::string& program, const ScannedArguments& scanned,
                       std::string_view letters) {
    // The order is that of letters, not of the command line: rm -fr with letters "rf" gives "rm
    // -rf".
    std::string flags;
    for (char letter : letters)
        if (scanned.has(letter)) flags += letter;
    return flags.empty() ? program : program + " -" + flags;
}

// Without -r and -f, operands under system directories each give a caution. With either flag,
// every operand outside the temporary directories goes into one danger, wherever it lies: rm -f
// notes.txt is a danger, while rm notes.txt in a home directory gives no concern.
std::vector<Concern> rm(const Invocation& invocation, const CheckScope& scope) {
    static const OptionSyntax syntax{"",
                                     {{"recursive", 'r'},
                                      {"force", 'f'},
                                      {"dir", 'd'},
                                      {"interactive", 0},
                                      {"verbose", 'v'},
                                      {"one-file-system", 0},
                                      {"no-preserve-root", 0},
                                      {"preserve-root", 0}}};
    ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
    for (ScannedOption& option : scanned.options)
        if (option.letter == 'R') option.letter = 'r';
    const bool recursive = scanned.has('r');
    const bool forced = scanned.has('f');
    std::vector<Concern> concerns;
    std::vector<std::string> lost;
    bool everything = false;
    for (std::size_t index : scanned.operands) {
        // scanned.operands index the arguments, which begin after the program's name, so the
        // matching word is one further on. The other checks add 1 for the same reason.
        const CommandWord& target = invocation.words[index + 1];
        const std::optional<std::string> path = location(target, scope);
        if (!recursive && !forced) {
            if (is_under_system(path))
                concerns.push_back({RiskLevel::caution, "deletes " + shown(target), "rm", ""});
            continue;
        }
        if (is_temporary(path)) continue;
        // The path is already normalized, so /etc/.. arrives here as / too.
        if (path && (*path == "/" || *path == "/*")) everything = true;
        lost.push_back(shown(target));
    }
    // Both flags hold for the whole command, so concerns and lost are never both filled: this
    // return gives the cautions, or nothing.
    if (lost.empty()) return concerns;
    std::string what;
    if (everything)
        what = "deletes every file on this machine";
    else if (recursive)
        what = "deletes " + name_list(lost) + " and everything under " +
               (lost.size() == 1 ? "it" : "them");
    else
        what = "deletes " + name_list(lost);
    concerns.push_back(
        {RiskLevel::danger, what, with_flags("rm", scanned, "rf"), cannot_be_undone});
    return concerns;
}

std::vector<Concern> find_delete(const Invocation& invocation, const CheckScope& scope) {
    const std::vector<std::string> arguments = invocation.arguments();
    if (std::find(arguments.begin(), arguments.end(), "-delete") == arguments.end()) return {};
    std::vector<std::string> starts;
    bool outside = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Options that come before the starting points; -D also takes the next word as its value.
        if (a == "-H" || a == "-L" || a == "-P" || a.rfind("-O", 0) == 0) continue;
        if (a == "-D") {
            ++i;
            continue;
        }
        if ((a.size() > 1 && a[0] == '-') || a == "(" || a == "!" || a == ",") break;
        const CommandWord& start = invocation.words[i + 1];
        starts.push_back(shown(start));
        // What find finds lies under its starting point: find /tmp deletes only under /tmp.
        CommandWord found = start;
        // For find /tmp the path tested is /tmp/{}, which is under /tmp, while /tmp itself would
        // not be.
        found.text += "/{}";
        outside = outside || !is_temporary(location(found, scope));
    }
    // Without a starting point GNU find searches the current directory. From /tmp/build the path
    // is /tmp/build/{} and nothing is reported; with an unknown working directory it counts as
    // outside.
    if (starts.empty()) {
        starts.push_back(".");
        outside = !is_temporary(location(known_word("./{}"), scope));
    }
    if (!outside) return {};
    return {{RiskLevel::danger, "deletes what find finds under " + name_list(starts),
             "find -delete", cannot_be_undone}};
}

// Runs check_write() on each operand as a file to be written. skip passes over leading operands
// that aren't files, and syntax must name the options that take a value, or that value would be
// read as a file.
std::vector<Concern> writes_operands(const Invocation& invocation, const CheckScope& scope,
                                     const OptionSyntax& syntax, WriteMode mode,
                                     const std::string& part, std::size_t skip = 0) {
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
    std::vector<Concern> concerns;
    for (std::size_t i = skip; i < scanned.operands.size(); ++i)
        if (auto concern =
                check_write(invocation.words[scanned.operands[i] + 1], mode, part, scope))
            concerns.push_back(std::move(*concern));
    return concerns;
}

// -s takes a value, so truncate -s 0 /etc/fstab leaves /etc/fstab as the only operand, a danger
// when it is a regular file or its kind is unknown.
std::vector<Concern> truncate(const Invocation& invocation, const CheckScope& scope) {
    static const OptionSyntax syntax{
        "sr", {{"size", 's', true}, {"reference", 'r', true}, {"no-create", 'c'}, {"io-blocks", 'o'}}};
    return writes_operands(invocation, scope, syntax, WriteMode::truncate, "truncate");
}

std::vector<Concern> tee(const Invocation& invocation, const CheckScope& scope) {
    static const OptionSyntax syntax{
        "", {{"append", 'a'}, {"ignore-interrupts", 'i'}, {"output-error", 0}}};
    // Scanned here only to settle the mode: appending to /etc/hosts keeps its content and stays a
    // caution, while plain tee on the existing file is a danger.
    const bool append = scan_arguments(invocation.arguments(), syntax).has('a');
    return writes_operands(invocation, scope, syntax, append ? WriteMode::append : WriteMode::replace,
                           append ? "tee -a" : "tee");
}

std::vector<Concern> dd(const Invocation& invocation, const CheckScope& scope) {
    const CommandWord* output = nullptr;
    bool no_truncate = false;
    for (std::size_t i = 1; i < invocation.words.size(); ++i) {
        const std::string& text = invocation.words[i].text;
        // dd has name=value operands instead of dashed options; a later of= replaces an earlier
        // one, as the last match is kept.
        if (text.rfind("of=", 0) == 0) output = &invocation.words[i];
        if (text.rfind("conv=", 0) == 0 && text.find("notrunc") != std::string::npos)
            no_truncate = true;
    }
    if (!output) return {};
    CommandWord target = *output;
    target.text.erase(0, 3);
    // With conv=notrunc a regular file isn't emptied first, so in_place avoids the danger of lost
    // content; a disk is still reported, since the disk test holds for this mode too.
    if (auto concern = check_write(target, no_truncate ? WriteMode::in_place : WriteMode::replace,
                                   "dd of=", scope))
        return {std::move(*concern)};
    return {};
}

// chmod, chown, chgrp: their own reading of options, since a mode may begin with a dash
// (chmod -x file).
std::vector<Concern> ownership(const Invocation& invocation, const CheckScope& scope) {
    const bool chmod = invocation.program == "chmod";
    bool recursive = false;
    bool reference = false;
    std::vector<std::size_t> operands;
    const std::vector<std::string> arguments = invocation.arguments();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--") {
            for (++i; i < arguments.size(); ++i) operands.push_back(i);
            break;
        }
        if (a == "--recursive") {
            recursive = true;
        } else if (a.rfind("--reference", 0) == 0) {
            reference = true;
            if (a.find('=') == std::string::npos) ++i;
        } else if (a.rfind("--from", 0) == 0) {
            if (a.find('=') == std::string::npos) ++i;
        } else if (a.rfind("--", 0) == 0) {
        } else if (a.size() > 1 && a[0] == '-' &&
                   a.find_first_not_of(chmod ? "cfvR" : "cfvRhHLP", 1) == std::string::npos) {
            // Reached only when every letter is a known flag. In chmod -x file the x isn't one, so
            // -x becomes the first operand, the mode, and file the target.
            recursive = recursive || a.find('R') != std::string::npos;
        } else {
            operands.push_back(i);
        }
    }
    // The first operand is the mode or the owner, unless --reference gave it.
    const std::size_t first_target = reference ? 0 : 1;
    const std::string changes = chmod ? "permissions" : invocation.program == "chown" ? "owners" : "groups";
    const std::string part = invocation.program + (recursive ? " -R" : "");
    std::vector<Concern> concerns;
    for (std::size_t k = first_target; k < operands.size(); ++k) {
        const CommandWord& target = invocation.words[operands[k] + 1];
        const std::optional<std::string> path = location(target, scope);
        // chmod -R 755 /usr is a danger; on /usr/share/doc it is a caution, since that lies under
        // /usr but isn't in the table. Without -R, /usr itself gives no concern, as it isn't under
        // itself.
        if (recursive && path && is_any(*path, whole_system_directories)) {
            concerns.push_back({RiskLevel::danger,
                                "changes the " + changes + " of everything under " + shown(target),
                                part, "the old " + changes + " cannot be restored"});
        } else if (is_under_system(path)) {
            concerns.push_back({RiskLevel::caution,
                                "changes the " + changes + " of " +
                                    (recursive ? "everything under " : "") + shown(target),
                                part, ""});
        }
    }
    return concerns;
}

std::vector<Concern> kill(const Invocation& invocation) {
    // kill [-s SIGNAL | -SIGNAL] PID...: the first option-like word names the signal; after
    // it, -1 is a process (every one).
    const std::vector<std::string> arguments = invocation.arguments();
    std::optional<std::string> signal;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-l" || a == "-L" || a == "--list" || a == "--table") return {};
        if ((a == "-s" || a == "-n" || a == "--signal") && i + 1 < arguments.size()) {
            signal = arguments[++i];
        } else if (a.rfind("--signal=", 0) == 0) {
            signal = a.substr(9);
        } else if (a.size() > 1 && a[0] == '-' && !signal) {
            // Only the first such word is the signal. In kill -9 -1 the signal is 9, and -1, met
            // when signal is already set, ends the loop and is read below as a process.
            signal = a.substr(1);
        } else {
            break;
        }
    }
    // Signal 0 only asks whether the processes exist and may be signalled; nothing is delivered.
    if (signal == "0") return {};
    const std::string part = shown(invocation.words, 40);
    std::vector<Concern> concerns;
    for (; i < arguments.size(); ++i) {
        const CommandWord& pid = invocation.words[i + 1];
        // kill $(pidof sshd), kill `cat /run/sshd.pid`: the process is named where it is looked
        // up.
        if (!pid.known && pid.text.find("sshd") != std::string::npos)
            concerns.push_back({RiskLevel::danger,
                                "kills the SSH server, which can cut off access to this machine",
                                part, ""});
        if (arguments[i] == "1")
            concerns.push_back({RiskLevel::danger,
                                "signals init (process 1), which can stop or restart the machine",
                                part, ""});
        else if (arguments[i] == "-1")
            concerns.push_back({RiskLevel::danger, "signals every process you may signal", part,
                                "this can stop the machine's services and cut off access to it"});
    }
    return concerns;
}

std::vector<Concern> ufw(const Invocation& invocation, const CheckScope& scope) {
    if (!scope.remote_session) return {};
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), OptionSyntax{"", {}, false});
    if (scanned.operands.empty() || invocation.words[scanned.operands.front() + 1].text != "disable")
        return {};
    return {{RiskLevel::danger,
             "turns off the firewall of a machine reached over the network, leaving every port "
             "open",
             "ufw disable", ""}};
}

// cp, mv, install, ln: the destination (the last operand, or -t DIRECTORY); mv also takes its
// sources away.
std::vector<Concern> copy_like(const Invocation& invocation, const CheckScope& scope) {
    static const OptionSyntax copy{"tS", {{"target-directory", 't', true}, {"suffix", 'S', true}}};
    static const OptionSyntax install{"gmotS",
                                      {{"group", 'g', true},
                                       {"mode", 'm', true},
                                       {"owner", 'o', true},
                                       {"target-directory", 't', true},
                                       {"suffix", 'S', true},
                                       {"directory", 'd'}}};
    const std::string& program = invocation.program;
    const ScannedArguments scanned =
        scan_arguments(invocation.arguments(), program == "install" ? install : copy);
    // Holds pointers into invocation.words or directory_words. The latter gets its single element
    // before the address is taken; a second push_back could move it and leave the pointer
    // dangling.
    std::vector<const CommandWord*> written;
    std::vector<CommandWord> directory_words;
    if (const std::string* directory = scanned.value('t')) {
        directory_words.push_back(known_word(*directory));
        written.push_back(&directory_words.back());
        if (program == "mv")
            for (std::size_t index : scanned.operands) written.push_back(&invocation.words[index + 1]);
    } else if (program == "install" && scanned.has('d')) {
        for (std::size_t index : scanned.operands) written.push_back(&invocation.words[index + 1]);
    } else if (scanned.operands.size() >= 2) {
        // mv also removes its sources, so mv /etc/fstab /tmp/x is reported for its source, while
        // cp with the same names is not.
        if (program == "mv")
            for (std::size_t index : scanned.operands) written.push_back(&invocation.words[index + 1]);
        else
            written.push_back(&invocation.words[scanned.operands.back() + 1]);
    }
    std::vector<Concern> concerns;
    for (const CommandWord* word : written)
        if (auto concern = check_write(*word, WriteMode::create, program, scope))
            concerns.push_back(std::move(*concern));
    if (program == "mv" && !concerns.empty() && scanned.operands.size() >= 2) {
        // One move, however many of its names are under system directories.
        std::vector<std::string> names;
        for (std::size_t index : scanned.operands) names.push_back(shown(invocation.words[index + 1]));
        const RiskLevel level = std::max_element(concerns.begin(), concerns.end(),
                                                 [](const Concern& a, const Concern& b) {
                                                     return a.level < b.level;
                                                 })->level;
        // Cautions alone are merged into one: mv /etc/a.conf /etc/b.conf gives "moves /etc/a.conf
        // to /etc/b.conf". A danger, such as a move onto a disk, leaves the list as it is.
        if (level == RiskLevel::caution) {
            const std::string destination = names.back();
            names.pop_back();
            return {{RiskLevel::caution, "moves " + name_list(names) + " to " + destination, "mv", ""}};
        }
    }
    return concerns;
}

std::vector<Concern> sed(const Invocation& invocation, const CheckScope& scope) {
    static const OptionSyntax syntax{
        "ef", {{"expression", 'e', true}, {"file", 'f', true}, {"in-place", 'i'}}};
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
    if (!scanned.has('i')) return {};
    // Without -e or -f the first operand is the script.
    const std::size_t skip = scanned.has('e') || scanned.has('f') ? 0 : 1;
    // In sed -i s/a/b/ /etc/hosts skip is 1, so only /etc/hosts is checked, and in_place makes it
    // a caution.
    return writes_operands(invocation, scope, syntax, WriteMode::in_place, "sed -i", skip);
}

std::vector<Concern> sudoedit(const Invocation& invocation) {
    std::vector<std::string> files;
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), OptionSyntax{"ugCDprtTUcR", {}, false});
    // No path is looked at: the files are edited as root, so each one named is a concern wherever
    // it lies.
    for (std::size_t index : scanned.operands) files.push_back(shown(invocation.words[index + 1]));
    if (files.empty()) return {};
    return {{RiskLevel::caution, "edits " + name_list(files) + " as root", "sudoedit", ""}};
}

}  // namespace

// Works on the text alone, without touching the file system, so symbolic links stay as written.
// Gives nullopt for a relative path when the working directory is unknown.
std::optional<std::string> absolute_path(const std::string& path,
                                         const std::optional<std::string>& working_directory) {
    std::string joined;
    if (!path.empty() && path[0] == '/')
        joined = path;
    else if (working_directory)
        joined = *working_directory + "/" + path;
    else
        return std::nullopt;
    std::vector<std::string_view> names;
    std::size_t start = 0;
    const std::string_view whole = joined;
    // /etc/../var//log/ leaves var and log: .. drops etc, and empty names are passed over. When no
    // slash is left, find() gives npos, which is capped to the size, so start ends one past it and
    // the loop stops.
    while (start <= whole.size()) {
        const std::size_t end = std::min(whole.find('/', start), whole.size());
        const std::string_view name = whole.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    std::string out;
    for (std::string_view name : names) {
        out += '/';
        out += name;
    }
    return out.empty() ? "/" : out;
}

std::string shown(const std::string& text, std::size_t limit) {
    std::string visible;
    for (char c : make_visible(text, Visibility::approval)) {
        // Line breaks and tabs become escapes, so that the text stays on one line.
        if (c == '\n')
            visible += "\\n";
        else if (c == '\t')
            visible += "\\t";
        else
            visible += c;
    }
    if (count_code_points(visible) <= limit) return visible;
    // The limit counts code points and includes the dots: 40 leaves 37 characters and "...". It
    // must be at least 3, or the unsigned subtraction wraps around.
    return visible.substr(0, code_point_offset(visible, limit - 3)) + "...";
}

std::string shown(const std::vector<CommandWord>& words, std::size_t limit) {
    std::string out;
    for (const CommandWord& word : words) {
        if (!out.empty()) out += ' ';
        const std::string& text = word.shown.empty() ? word.text : word.shown;
        // The quotes show where an empty word or one with blanks begins and ends. Quotes inside a
        // word aren't escaped, so the line is for reading, not for a shell.
        if (text.empty() || text.find_first_of(" \t\n") != std::string::npos)
            out += "'" + text + "'";
        else
            out += text;
    }
    return shown(out, limit);
}

std::string shown(const CommandWord& word) {
    return word.shown.empty() ? shown(word.text) : shown(word.shown);
}

// The rules run from the gravest down and the first that matches decides: a disk, then lost
// content in a protected directory, then a plain write under a system directory.
std::optional<Concern> check_write(const CommandWord& target, WriteMode mode,
                                   const std::string& part, const CheckScope& scope) {
    if (!target.known || target.text.empty() || target.text[0] == '~') return std::nullopt;
    const std::optional<std::string> path = absolute_path(target.text, scope.working_directory);
    if (!path) return std::nullopt;
    // Create mode alone doesn't say that content is written, so the program's name decides: cp,
    // install and mv are tested against disks, ln and mkdir aren't.
    if (mode != WriteMode::create || part == "cp" || part == "install" || part == "mv")
        if (under(*path, "/dev") && is_disk(*path, scope))
            return Concern{RiskLevel::danger, "overwrites the disk " + shown(target), part,
                           "everything on it is lost"};
    if (under_any(*path, protected_directories) &&
        (mode == WriteMode::replace || mode == WriteMode::truncate)) {
        const PathKind kind = kind_of(*path, scope);
        // An unknown kind counts as a file with content. Any other kind falls through to the
        // caution below, since everything under a protected directory is also under a system one.
        if (kind == PathKind::regular || kind == PathKind::unknown)
            return Concern{RiskLevel::danger,
                           (mode == WriteMode::truncate ? "truncates " : "replaces what ") +
                               shown(target) +
                               (mode == WriteMode::truncate ? "" : " holds"),
                           part, "its old content cannot be recovered"};
    }
    if (is_under_system(path)) {
        // The verb follows the mode first; part then overrides it for programs that take a file
        // away.
        std::string what = mode == WriteMode::append ? "appends to " : "writes to ";
        if (part == "mv") what = "moves ";
        if (part == "rmdir" || part == "unlink") what = "deletes ";
        return Concern{RiskLevel::caution, what + shown(target), part, ""};
    }
    return std::nullopt;
}

std::vector<Concern> check_program(const Invocation& invocation, const CheckScope& scope) {
    const std::string& p = invocation.program;
    if (p == "rm") return rm(invocation, scope);
    if (p == "find") return find_delete(invocation, scope);
    if (p == "truncate") return truncate(invocation, scope);
    if (p == "tee") return tee(invocation, scope);
    if (p == "dd") return dd(invocation, scope);
    if (p == "chmod" || p == "chown" || p == "chgrp") return ownership(invocation, scope);
    if (p == "kill") return kill(invocation);
    if (p == "ufw") return ufw(invocation, scope);
    if (p == "cp" || p == "mv" || p == "install" || p == "ln") return copy_like(invocation, scope);
    if (p == "sed") return sed(invocation, scope);
    if (p == "sudoedit") return sudoedit(invocation);
    // -m takes a value, so in mkdir -m 755 /opt/app the 755 isn't checked as a path.
    if (p == "mkdir") return writes_operands(invocation, scope, OptionSyntax{"mZ", {}, false}, WriteMode::create, p);
    if (p == "touch") return writes_operands(invocation, scope, OptionSyntax{"dtr", {}, false}, WriteMode::create, p);
    // These remove a name, but create mode serves them too: it passes by the disk and content
    // rules, and check_write() words the caution as "deletes" from the program's name.
    if (p == "rmdir" || p == "unlink")
        return writes_operands(invocation, scope, OptionSyntax{"", {}, false}, WriteMode::create, p);
    return {};
}

}  // namespace tarvok
