#pragma once
// The checks of the risk assessment that depend on what a command acts on, not only on its
// words: where a deletion is, whether a write lands on a disk or replaces a system file, which
// directory a recursive chmod starts at, which process a signal goes to. The rest is in the
// rules (risk_rules.h); command_risk.h puts both together.

#include <optional>
#include <string>
#include <vector>

#include "app/command_wrappers.h"
#include "app/risk_finding.h"
#include "lib/path_kind.h"

namespace tarvok {

// What a check knows of where the command runs.
struct CheckScope {
    // The directory relative paths start from; nullopt when it can't be known (after a cd that
    // may have failed, or on another machine).
    std::optional<std::string> working_directory;
    // What stands at a path; nullptr when nothing can be looked up (another machine).
    const PathProbe* paths = nullptr;
    // zib runs in a session from another machine (over SSH).
    bool remote_session = false;
};

// One thing found, before the assessment writes it as a sentence.
struct Concern {
    RiskLevel level = RiskLevel::none;
    std::string what;         // "deletes /var/lib/postgresql and everything under it"
    std::string part;         // the part of the command concerned: "rm -rf"
    std::string consequence;  // "this cannot be undone", or ""
};

// How a write treats a file that exists.
enum class WriteMode {
    replace,     // > >| &> tee dd of=: what it held is gone
    append,      // >> &>> tee -a
    in_place,    // <> dd conv=notrunc: written over where it is, not cut
    truncate,    // truncate: cut to a size
    create,      // cp, mv, mkdir, touch, ...: a file written or made
};

// A write of `target` by `part` (">", "tee", "dd of="): Danger onto a disk, or replacing an
// existing file under /etc, /boot, /usr or /var/lib; Caution elsewhere under a system
// directory; nothing otherwise (or when the target can't be known).
std::optional<Concern> check_write(const CommandWord& target, WriteMode mode,
                                   const std::string& part, const CheckScope& scope);

// The checks of the program `invocation` runs (rm, find, dd, truncate, tee, chmod, chown,
// kill, ufw, and the programs that write files); nothing for other programs.
std::vector<Concern> check_program(const Invocation& invocation, const CheckScope& scope);

// `path` made absolute against `working_directory` (when it is relative), with ".", ".." and
// repeated slashes taken out lexically; nullopt when it can't be known.
std::optional<std::string> absolute_path(const std::string& path,
                                         const std::optional<std::string>& working_directory);

// How messages show a piece of a command: every character that could steer the terminal
// escaped (as the announcement escapes them), line ends and tabs as \n and \t, and at most
// `limit` characters, the rest as "...".
std::string shown(const std::string& text, std::size_t limit = 60);

// A word as messages name it.
std::string shown(const CommandWord& word);

// Words as messages name them: joined by blanks, a word with blanks in quotes, at most `limit`
// characters.
std::string shown(const std::vector<CommandWord>& words, std::size_t limit);

}  // namespace tarvok
