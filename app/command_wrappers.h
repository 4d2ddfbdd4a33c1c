#pragma once
// Programs that run other programs: what a command really runs, seen through sudo, env, nice,
// timeout, xargs, find -exec, sh -c, ssh and their kind, for the risk assessment
// (command_risk.h). Each program's own options are read as it reads them (argument_scan.h), so
// that `sudo -u postgres -- rm -rf x` is rm with -r and -f as surely as `rm -rf x`.

#include <optional>
#include <string>
#include <vector>

namespace tarvok {

// A word of a command as the assessment sees it.
struct CommandWord {
    // What the program gets; an expansion stands as written ("$DIR/x", "$(date)").
    std::string text;
    // False when `text` holds an expansion or the word comes from input (xargs), so that what
    // the program gets can't be known before it runs.
    bool known = true;
    // The shell may replace it with the names of the files it matches (*.log).
    bool pattern = false;
    // The program that downloads from the network while the word is expanded (`$(curl ...)`,
    // `<(wget ...)`), or "".
    std::string downloader;
    // How messages name it, when not by its text ("what find finds under /var/log").
    std::string shown;
};

// A word whose text is known: what it is as written.
CommandWord known_word(std::string text);

// One program run with its arguments.
struct Invocation {
    std::string program;             // the program's name without its directory ("rm")
    std::vector<CommandWord> words;  // the program as written, then its arguments
    std::optional<std::string> user;  // it runs as this user (through sudo, doas, su)
    std::optional<std::string> host;  // it runs on this host (through ssh)

    // The texts of the arguments (the words after the program).
    std::vector<std::string> arguments() const;
};

// The invocation of `words` (none when empty), as `user` on `host`.
std::optional<Invocation> invocation_of(std::vector<CommandWord> words,
                                        std::optional<std::string> user = std::nullopt,
                                        std::optional<std::string> host = std::nullopt);

// Shell text that a program runs: sh -c TEXT, eval, su -c, ssh HOST COMMAND, env -S.
struct ScriptRun {
    CommandWord text;
    std::string part;  // what runs it, for messages ("sh -c", "ssh db1")
    std::optional<std::string> user;
    std::optional<std::string> host;
};

// What a program does with its arguments, where it runs something else.
struct Unwrapped {
    // The commands it runs (a wrapper's command, each -exec of find), with their user and host.
    std::vector<Invocation> commands;
    // Shell text it runs.
    std::vector<ScriptRun> scripts;
    // It runs code it reads from standard input (sh, bash -s, python3 -, ssh HOST without a
    // command), as `stdin_user` on `stdin_host`.
    bool reads_script = false;
    std::optional<std::string> stdin_user;
    std::optional<std::string> stdin_host;
    // The file it runs code from (bash FILE, source FILE, python3 FILE).
    std::optional<CommandWord> script_file;
    // How it changes the user the commands run as, for messages ("sudo", "doas", "su").
    std::string elevation;
    // It starts a shell of its own with no command (sudo -i, su, doas -s).
    bool opens_shell = false;
};

// What `invocation` runs besides itself; empty for a program that runs nothing else.
Unwrapped look_through(const Invocation& invocation);

// True for the programs that download from the network (curl, wget).
bool is_downloader(const std::string& program);

// True for the wrappers whose own options end at the first operand (sudo, env, nice, ...):
// what follows is the command, with options of its own.
bool options_end_at_first_operand(const std::string& program);

}  // namespace tarvok
