/*
 * Takes one layer off a command that runs another, yielding the command inside, script text, a
 * script file, or the fact that commands come from standard input. look_through picks a handler by
 * the program's base name; the handler tells the wrapper's own options from what follows them and
 * fills an Unwrapped. Inner commands pass through run and invocation_of, so each is an Invocation
 * again and can go back to look_through for the next layer. User and host travel along and change
 * only where the wrapper changes them. Nothing is kept between calls but constant tables.
 */
#include "app/command_wrappers.h"

#include <algorithm>
#include <string_view>

#include "lib/argument_scan.h"
#include "lib/glob_pattern.h"

namespace tarvok {
namespace {

// Cuts after the last slash, so /usr/bin/sudo and sudo are both matched as sudo.
std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looks only at what stands before the first equals sign: A=b=c passes with the name A, while =x
// and --opt=1 fail, the first for its empty name and the second for its hyphens.
bool is_assignment(const std::string& text) {
    const std::size_t equals = text.find('=');
    if (equals == 0 || equals == std::string::npos) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(equals),
                       [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '_';
                       });
}

// The words from argument `first` on (arguments count from 0, after the program).
std::vector<CommandWord> from_argument(const Invocation& invocation, std::size_t first) {
    // The program is word 0, so argument `first` is word first + 1. For env A=1 with `first` at 1,
    // 2 >= 2 holds and the result is empty instead of a range past the end.
    if (first + 1 >= invocation.words.size()) return {};
    return {invocation.words.begin() + static_cast<std::ptrdiff_t>(first + 1),
            invocation.words.end()};
}

// Turns an index into Invocation::arguments() back into the full word, with its known and
// downloader marks. The index isn't checked, so it must come from a scan of the same invocation.
const CommandWord& argument(const Invocation& invocation, std::size_t index) {
    return invocation.words[index + 1];
}

// The command after a wrapper's options: from the first operand on, past NAME=VALUE words
// when `assignments` (env, sudo).
std::vector<CommandWord> command_after(const Invocation& invocation,
                                       const ScannedArguments& scanned, bool assignments) {
    // Operands are indexes into the arguments, not texts. In env -i A=1 rm x the first operand is
    // 1 (A=1); the loop below moves on to 2, and the command is rm x.
    if (scanned.operands.empty()) return {};
    std::size_t first = scanned.operands.front();
    const std::vector<std::string> arguments = invocation.arguments();
    while (assignments && first < arguments.size() && is_assignment(arguments[first])) ++first;
    // When every remaining word was an assignment, `first` equals the argument count and this
    // gives an empty command.
    return from_argument(invocation, first);
}

// A given user replaces the outer one, and nullopt keeps it; the host is carried over in either
// case. Empty `words` add nothing, because invocation_of then returns nullopt.
void run(Unwrapped& unwrapped, std::vector<CommandWord> words, const Invocation& outer,
         std::optional<std::string> user) {
    if (auto inner = invocation_of(std::move(words), user ? user : outer.user, outer.host))
        unwrapped.commands.push_back(std::move(*inner));
}

// sudo and doas: the command after the options, as the user of -u (root when none).
Unwrapped elevated(const Invocation& invocation, const OptionSyntax& syntax, bool assignments) {
    // The checks run in a fixed order: options that run nothing return first, before elevation is
    // recorded, and only then is the command looked for. sudo -l therefore comes back as an empty
    // result, without elevation.
    Unwrapped unwrapped;
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
    // Listing, checking or dropping what one may do runs nothing.
    if (scanned.has('l') || scanned.has('v') || scanned.has('K') || scanned.has('V') ||
        scanned.has('L'))
        return unwrapped;
    const std::string* named = scanned.value('u');
    const std::string user = named ? *named : "root";
    // Recorded before it is known whether a command follows, so that sudo -i, which has none,
    // still counts as elevated.
    unwrapped.elevation = invocation.program;
    std::vector<CommandWord> command = command_after(invocation, scanned, assignments);
    // With -e the operands are files, not a command. Putting sudoedit in front makes them its
    // arguments; without it the first file would be taken for the program.
    if (scanned.has('e') && invocation.program == "sudo") {
        // sudo -e FILE...: sudoedit.
        CommandWord editor = known_word("sudoedit");
        command.insert(command.begin(), editor);
    }
    // Without a command, -i or -s opens a shell that takes its commands from standard input as the
    // target user. With neither option, only the elevation is reported.
    if (command.empty()) {
        unwrapped.opens_shell = scanned.has('i') || scanned.has('s');
        if (unwrapped.opens_shell) {
            unwrapped.reads_script = true;
            unwrapped.stdin_user = user;
            unwrapped.stdin_host = invocation.host;
        }
        return unwrapped;
    }
    run(unwrapped, std::move(command), invocation, user);
    return unwrapped;
}

// An option that takes a value has to be marked so here, or its value would be taken for the
// command: in sudo -u bob rm x, bob must not become the program.
Unwrapped sudo(const Invocation& invocation) {
    static const OptionSyntax syntax{
        "ugCDprtTUcR",
        {{"user", 'u', true},         {"group", 'g', true},
         {"close-from", 'C', true},   {"chdir", 'D', true},
         {"host", 0, true},           {"prompt", 'p', true},
         {"role", 'r', true},         {"type", 't', true},
         {"command-timeout", 'T', true}, {"other-user", 'U', true},
         {"chroot", 'R', true},       {"login", 'i'},
         {"shell", 's'},              {"edit", 'e'},
         {"list", 'l'},               {"validate", 'v'},
         {"remove-timestamp", 'K'},   {"reset-timestamp", 'k'},
         {"preserve-env", 'E'},       {"non-interactive", 'n'},
         {"background", 'b'},         {"askpass", 'A'},
         {"set-home", 'H'},           {"stdin", 'S'}},
        true};
    return elevated(invocation, syntax, true);
}

Unwrapped doas(const Invocation& invocation) {
    static const OptionSyntax syntax{"uC", {}, true};
    // doas -C checks a configuration file and runs nothing, so it is dealt with before elevated
    // could record an elevation.
    if (scan_arguments(invocation.arguments(), syntax).has('C')) return {};
    // NAME=VALUE words aren't skipped here, unlike for sudo.
    return elevated(invocation, syntax, false);
}

// The final false in the syntax differs from the other wrappers: su takes options after the user
// name as well, as in su postgres -c 'id', so the scan must go on past the first operand.
Unwrapped su(const Invocation& invocation) {
    static const OptionSyntax syntax{
        "csgGw",
        {{"command", 'c', true},
         {"session-command", 'c', true},
         {"shell", 's', true},
         {"group", 'g', true},
         {"supp-group", 'G', true},
         {"whitelist-environment", 'w', true},
         {"login", 'l'},
         {"preserve-environment", 'p'},
         {"pty", 'P'}},
        false};
    Unwrapped unwrapped;
    unwrapped.elevation = "su";
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
    // The first operand other than a lone hyphen names the user: su - postgres gives postgres, and
    // su - leaves root.
    std::string user = "root";
    for (std::size_t index : scanned.operands) {
        const CommandWord& word = argument(invocation, index);
        if (word.text == "-") continue;
        user = word.text;
        break;
    }
    // The value of -c is text for a shell to parse, so it goes into scripts and not into commands,
    // which hold words already split.
    if (const std::string* command = scanned.value('c')) {
        CommandWord text;
        // The option value is a plain string. The word it came from is copied first to keep its
        // other marks, such as known and downloader, and its text is then replaced: for -cid the
        // word reads -cid, the value id.
        for (const ScannedOption& option : scanned.options)
            if (option.letter == 'c') text = argument(invocation, option.index);
        // The value may be joined to its option (-cCOMMAND, --command=COMMAND).
        text.text = *command;
        unwrapped.scripts.push_back({text, "su -c", user, invocation.host});
        return unwrapped;
    }
    // Without -c, su starts a shell as the target user, and whatever reaches standard input is run
    // by it.
    unwrapped.opens_shell = true;
    unwrapped.reads_script = true;
    unwrapped.stdin_user = user;
    unwrapped.stdin_host = invocation.host;
    return unwrapped;
}

Unwrapped env(const Invocation& invocation) {
    static const OptionSyntax syntax{"uCS",
                                     {{"ignore-environment", 'i'},
                                      {"null", '0'},
                                      {"unset", 'u', true},
                                      {"chdir", 'C', true},
                                      {"split-string", 'S', true},
                                      {"debug", 'v'}},
                                     true};
    Unwrapped unwrapped;
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
    // Assignments are skipped, so env A=1 rm x yields rm x, and env with assignments alone yields
    // no command at all.
    std::vector<CommandWord> command = command_after(invocation, scanned, true);
    if (const std::string* split = scanned.value('S')) {
        // env -S 'rm -rf' x: the string is split into words, with quotes, as a shell would.
        CommandWord text = known_word(*split);
        // The words after the string become further arguments. Each is put in single quotes so
        // that it stays one word when the text is read again: env -S 'rm -rf' /a gives rm -rf
        // '/a'. One unknown word makes the whole text unknown.
        for (const CommandWord& word : command) {
            text.text += " '" + word.text + "'";
            text.known = text.known && word.known;
            if (text.downloader.empty()) text.downloader = word.downloader;
        }
        unwrapped.scripts.push_back({text, "env -S", invocation.user, invocation.host});
        return unwrapped;
    }
    run(unwrapped, std::move(command), invocation, std::nullopt);
    return unwrapped;
}

// A wrapper whose command follows its options (and, for timeout, a duration).
Unwrapped simple_wrapper(const Invocation& invocation, const OptionSyntax& syntax,
                         std::size_t operands_before = 0) {
    // `operands_before` counts the operands that belong to the wrapper. For timeout it is 1: in
    // timeout 5 rm x, operand 0 is the duration and the command starts at operand 1. With timeout
    // 5 alone, 1 <= 1 holds and nothing is run.
    Unwrapped unwrapped;
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
    if (scanned.operands.size() <= operands_before) return unwrapped;
    run(unwrapped, from_argument(invocation, scanned.operands[operands_before]), invocation,
        std::nullopt);
    return unwrapped;
}

Unwrapped xargs(const Invocation& invocation) {
    static const OptionSyntax syntax{"adEILnPs",
                                     {{"arg-file", 'a', true},
                                      {"delimiter", 'd', true},
                                      {"max-args", 'n', true},
                                      {"max-procs", 'P', true},
                                      {"max-chars", 's', true},
                                      {"process-slot-var", 0, true},
                                      {"null", '0'},
                                      {"no-run-if-empty", 'r'},
                                      {"verbose", 't'},
                                      {"interactive", 'p'},
                                      {"exit", 'x'},
                                      {"open-tty", 'o'},
                                      {"replace", 'i'},
                                      {"eof", 'e'},
                                      {"max-lines", 'l'}},
                                     true};
    Unwrapped unwrapped;
    const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
    // Set when xargs puts its input in place of a marker instead of adding it at the end. -I wins
    // over -i, and -i without a value means {}.
    std::optional<std::string> replace;
    if (const std::string* value = scanned.value('I'))
        replace = *value;
    else if (scanned.has('i'))
        replace = scanned.value('i') ? *scanned.value('i') : "{}";
    std::vector<CommandWord> command = command_after(invocation, scanned, false);
    // xargs runs echo when it is given no command.
    if (command.empty()) command.push_back(known_word("echo"));
    // With a marker, only the arguments that contain it depend on the input, so these alone become
    // unknown. With -I F, the command cp F /backup keeps /backup known.
    if (replace && !replace->empty()) {
        for (std::size_t i = 1; i < command.size(); ++i)
            if (command[i].text.find(*replace) != std::string::npos) command[i].known = false;
    } else {
        // Without a marker the input is added at the end. One unknown word stands for however many
        // arguments arrive, so xargs rm -rf becomes rm -rf with a target that can't be known.
        CommandWord read;
        read.known = false;
        read.shown = "what xargs reads";
        command.push_back(std::move(read));
    }
    run(unwrapped, std::move(command), invocation, std::nullopt);
    return unwrapped;
}

// Only the commands of -exec and its variants are taken out here, one Invocation for each.
// Starting points are read first, because {} in those commands is expressed through them.
Unwrapped find(const Invocation& invocation) {
    Unwrapped unwrapped;
    const std::vector<std::string> arguments = invocation.arguments();
    std::size_t i = 0;
    // Options before the starting points: -H -L -P -D debugopts -Olevel.
    while (i < arguments.size() &&
           (arguments[i] == "-H" || arguments[i] == "-L" || arguments[i] == "-P" ||
            arguments[i] == "-D" || arguments[i].rfind("-O", 0) == 0)) {
        // -D has its value in the next argument, so two are passed over; otherwise that value
        // would be read as a starting point.
        if (arguments[i] == "-D") ++i;
        ++i;
    }
    std::vector<const CommandWord*> starts;
    for (; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // The expression begins at the first of these words, so find /var -name x has the one
        // starting point /var. A lone hyphen doesn't end the list.
        if ((a.size() > 1 && a[0] == '-') || a == "(" || a == "!" || a == ",") break;
        starts.push_back(&argument(invocation, i));
    }
    // find searches the current directory when no starting point is given. The word is static, so
    // the pointer to it stays valid.
    static const CommandWord here = known_word(".");
    if (starts.empty()) starts.push_back(&here);
    const CommandWord& start = *starts.front();
    for (; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Other parts of the expression are passed over one word at a time. The loop then goes on,
        // so a second -exec gives a second command.
        if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
        std::vector<CommandWord> command;
        // Stops on the terminator, which the outer loop's own increment then passes over.
        for (++i; i < arguments.size() && arguments[i] != ";" && arguments[i] != "+"; ++i) {
            CommandWord word = argument(invocation, i);
            // In find /var/log -exec rm {} ';' the word {} becomes /var/log/{} and is marked as a
            // pattern, so it is tied to a place although the names aren't known. If the starting
            // point itself is unknown, so is the word.
            if (word.text.find("{}") != std::string::npos) {
                // What find finds: somewhere under the starting point.
                word.shown = "what find finds under " + start.text;
                word.text = start.text + "/{}";
                word.known = start.known;
                word.pattern = true;
            }
            command.push_back(std::move(word));
        }
        run(unwrapped, std::move(command), invocation, std::nullopt);
    }
    return unwrapped;
}

// Compares whole names, so the directory must be cut off beforehand, as invocation_of does.
bool is_shell(const std::string& program) {
    static const char* const shells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash",
                                         "yash", "fish", "rbash", "ksh93"};
    return std::find(std::begin(shells), std::end(shells), program) != std::end(shells);
}

// Reads the options first and decides afterwards, since -c and -s may stand anywhere among them,
// also inside a cluster: -euxc sets `command` just as -c does.
Unwrapped shell(const Invocation& invocation) {
    Unwrapped unwrapped;
    const std::vector<std::string> arguments = invocation.arguments();
    bool command = false;
    bool from_stdin = false;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--" || a == "-") {
            ++i;
            break;
        }
        // The first word that starts with neither a hyphen nor a plus sign ends the options; +e
        // and the like switch an option off and are options too.
        if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
        if (a.rfind("--", 0) == 0) {
            // These two take a file as the next argument. Unless it is skipped, bash --rcfile f -c
            // 'id' would stop at f and never see -c.
            if (a == "--rcfile" || a == "--init-file") ++i;
            continue;
        }
        for (std::size_t j = 1; j < a.size(); ++j) {
            if (a[j] == 'c') command = true;
            if (a[j] == 's') from_stdin = true;
            // -o option, -O shopt: the name follows as the next argument.
            if ((a[j] == 'o' || a[j] == 'O') && j + 1 == a.size()) ++i;
        }
    }
    if (command) {
        // The script is the first argument after all the options, not the one right after -c: bash
        // -c -e 'id' runs id. If none is left, there is nothing to report.
        if (i < arguments.size())
            unwrapped.scripts.push_back({argument(invocation, i), invocation.program + " -c",
                                         invocation.user, invocation.host});
        return unwrapped;
    }
    // With -s the operands are parameters of the script and not a file, so standard input is read
    // even when some follow.
    if (from_stdin || i >= arguments.size()) {
        unwrapped.reads_script = true;
        unwrapped.stdin_user = invocation.user;
        unwrapped.stdin_host = invocation.host;
    } else {
        unwrapped.script_file = argument(invocation, i);
    }
    return unwrapped;
}

// Interpreters of other languages: the flags that give the program on the command line, and
// the options that take a value.
struct Interpreter {
    // Matched against the whole base name, so python* covers python3 and python3.11 too.
    const char* glob;
    // Once one of these letters is met, no script is expected from a file or from standard input.
    std::string_view inline_letters;
    // The rest of the cluster, or else the next argument, is the value of such a letter and must
    // not be read as further options.
    std::string_view valued_letters;
};

// The first matching row wins. The pointer refers to a static table, so it stays valid after the
// call.
const Interpreter* interpreter(const std::string& program) {
    static const Interpreter interpreters[] = {
        {"python*", "cm", "WXQ"}, {"pypy*", "cm", "WXQ"}, {"perl*", "eE", "IMmx"},
        {"ruby*", "e", "IrCEFx"}, {"node", "ep", "r"},    {"nodejs", "ep", "r"},
        {"php*", "rR", "cdzf"},   {"lua*", "e", "l"},     {"tclsh*", "", ""},
    };
    for (const Interpreter& i : interpreters)
        if (glob_match(i.glob, program)) return &i;
    return nullptr;
}

// Tells only where the program comes from. Code given on the command line isn't shell text, so it
// yields an empty result and not an entry in scripts.
Unwrapped interpreted(const Invocation& invocation, const Interpreter& language) {
    Unwrapped unwrapped;
    const std::vector<std::string> arguments = invocation.arguments();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // A lone hyphen names standard input, so the loop ends and the lines after it report that.
        if (a == "-") break;
        if (a == "--") {
            if (i + 1 < arguments.size()) unwrapped.script_file = argument(invocation, i + 1);
            return unwrapped;
        }
        if (a.size() < 2 || a[0] != '-') {
            unwrapped.script_file = argument(invocation, i);
            return unwrapped;
        }
        if (a.rfind("--", 0) == 0) {
            if (a == "--eval" || a == "--print") return unwrapped;
            continue;
        }
        for (std::size_t j = 1; j < a.size(); ++j) {
            // Letters are read from left to right, so perl -ne passes n and stops at e.
            if (language.inline_letters.find(a[j]) != std::string_view::npos) return unwrapped;
            if (language.valued_letters.find(a[j]) != std::string_view::npos) {
                // A value joined to its letter ends the cluster, as in -Ilib. If the letter comes
                // last, the next argument is skipped: in python3 -W ignore x.py the script is
                // x.py, not ignore.
                if (j + 1 == a.size()) ++i;
                break;
            }
        }
    }
    unwrapped.reads_script = true;
    unwrapped.stdin_user = invocation.user;
    unwrapped.stdin_host = invocation.host;
    return unwrapped;
}

// Walks through the options by hand because they may stand on both sides of the destination. In
// ssh -p 22 web -t ls, 22 is skipped as a value, web becomes the host and ls starts the command.
Unwrapped ssh(const Invocation& invocation) {
    static const std::string_view valued = "BbcDEeFIiJLlmOopQRSWw";
    Unwrapped unwrapped;
    const std::vector<std::string> arguments = invocation.arguments();
    std::optional<std::string> host;
    bool no_command = false;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--") {
            ++i;
            if (!host && i < arguments.size()) host = arguments[i++];
            break;
        }
        if (a.size() < 2 || a[0] != '-') {
            // The destination; options may still follow it.
            if (host) break;
            host = a;
            continue;
        }
        for (std::size_t j = 1; j < a.size(); ++j) {
            // These options make ssh forward, query or print something without running a command.
            // They are tested before the valued letters, since W, O and Q are in that set too and
            // would leave the loop first.
            if (a[j] == 'N' || a[j] == 'W' || a[j] == 'O' || a[j] == 'V' || a[j] == 'G' ||
                a[j] == 'Q')
                no_command = true;
            if (valued.find(a[j]) != std::string_view::npos) {
                if (j + 1 == a.size()) ++i;
                break;
            }
        }
    }
    if (!host || no_command) return unwrapped;
    // A destination without a command opens a remote shell that reads standard input. The local
    // user says nothing about the account over there, so the user is left unset.
    if (i >= arguments.size()) {
        unwrapped.reads_script = true;
        unwrapped.stdin_user = std::nullopt;
        unwrapped.stdin_host = host;
        return unwrapped;
    }
    // The remote shell gets the words joined by blanks.
    CommandWord text;
    // The words are joined without new quotes, unlike for env -S, so a word with a blank in it is
    // split on the other side: rm and "a b" arrive as rm a b. One unknown word makes the whole
    // text unknown, and the first downloader found is kept.
    for (std::size_t k = i; k < arguments.size(); ++k) {
        const CommandWord& word = argument(invocation, k);
        if (k > i) text.text += ' ';
        text.text += word.text;
        text.known = text.known && word.known;
        if (text.downloader.empty()) text.downloader = word.downloader;
    }
    unwrapped.scripts.push_back({text, "ssh " + *host, std::nullopt, host});
    return unwrapped;
}

Unwrapped eval(const Invocation& invocation) {
    Unwrapped unwrapped;
    if (invocation.words.size() < 2) return unwrapped;
    CommandWord text;
    // Starts at 1 to leave out eval itself. The arguments are joined by blanks and parsed a second
    // time by the same shell, hence the unchanged user and host.
    for (std::size_t k = 1; k < invocation.words.size(); ++k) {
        const CommandWord& word = invocation.words[k];
        if (k > 1) text.text += ' ';
        text.text += word.text;
        text.known = text.known && word.known;
        if (text.downloader.empty()) text.downloader = word.downloader;
    }
    unwrapped.scripts.push_back({text, "eval", invocation.user, invocation.host});
    return unwrapped;
}

}  // namespace

// For words made up here, such as echo or sudoedit; all members but the text keep their defaults.
CommandWord known_word(std::string text) {
    CommandWord word;
    word.text = std::move(text);
    return word;
}

// Builds a new vector of copies on each call, so a caller that holds references into it must keep
// the vector in a variable. Index i here is words[i + 1].
std::vector<std::string> Invocation::arguments() const {
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < words.size(); ++i) texts.push_back(words[i].text);
    return texts;
}

std::optional<Invocation> invocation_of(std::vector<CommandWord> words,
                                        std::optional<std::string> user,
                                        std::optional<std::string> host) {
    if (words.empty()) return std::nullopt;
    Invocation invocation;
    // Has to come before `words` is moved from in the next statement.
    invocation.program = base_name(words.front().text);
    invocation.words = std::move(words);
    invocation.user = std::move(user);
    invocation.host = std::move(host);
    return invocation;
}

bool is_downloader(const std::string& program) {
    return program == "curl" || program == "wget" || program == "wget2" || program == "fetch";
}

// For these programs, what follows the first operand belongs to the inner command or script: in
// sudo rm -rf x, -rf is an option of rm. su isn't listed, as it reads options after the user name.
bool options_end_at_first_operand(const std::string& program) {
    static const char* const wrappers[] = {"sudo",   "doas",  "env",  "nice",    "ionice",
                                           "nohup",  "timeout", "stdbuf", "time", "command",
                                           "exec",   "xargs", "busybox", "ssh", "eval"};
    return std::find(std::begin(wrappers), std::end(wrappers), program) != std::end(wrappers) ||
           is_shell(program) || interpreter(program) != nullptr;
}

// Removes one layer per call: sudo env rm x gives env rm x, which needs another call to reach rm.
// `words` must not be empty, since its first element is read without a check.
Unwrapped look_through(const Invocation& invocation) {
    const std::string& p = invocation.program;
    // A program named by a variable can't be matched against a name, so nothing is taken out of
    // it.
    if (!invocation.words.front().known) return {};
    if (p == "sudo") return sudo(invocation);
    if (p == "doas") return doas(invocation);
    if (p == "su") return su(invocation);
    if (p == "env") return env(invocation);
    if (p == "nice") {
        static const OptionSyntax syntax{"n", {{"adjustment", 'n', true}}, true};
        return simple_wrapper(invocation, syntax);
    }
    if (p == "ionice") {
        static const OptionSyntax syntax{
            "cn", {{"class", 'c', true}, {"classdata", 'n', true}, {"pid", 'p'}, {"pgid", 'P'},
                   {"uid", 'u'}, {"ignore", 't'}},
            true};
        const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
        // With these options ionice acts on processes that already run, and its operands are ids,
        // which must not be taken for a command.
        if (scanned.has('p') || scanned.has('P') || scanned.has('u')) return {};
        return simple_wrapper(invocation, syntax);
    }
    if (p == "nohup") return simple_wrapper(invocation, OptionSyntax{"", {}, true});
    if (p == "timeout") {
        static const OptionSyntax syntax{"ks",
                                         {{"kill-after", 'k', true},
                                          {"signal", 's', true},
                                          {"foreground", 0},
                                          {"preserve-status", 0},
                                          {"verbose", 'v'}},
                                         true};
        // The 1 stands for the duration, which comes before the command.
        return simple_wrapper(invocation, syntax, 1);
    }
    if (p == "stdbuf") {
        static const OptionSyntax syntax{
            "ioe", {{"input", 'i', true}, {"output", 'o', true}, {"error", 'e', true}}, true};
        return simple_wrapper(invocation, syntax);
    }
    if (p == "time") {
        static const OptionSyntax syntax{"fo",
                                         {{"format", 'f', true},
                                          {"output", 'o', true},
                                          {"append", 'a'},
                                          {"verbose", 'v'},
                                          {"portability", 'p'},
                                          {"quiet", 'q'}},
                                         true};
        return simple_wrapper(invocation, syntax);
    }
    if (p == "command") {
        static const OptionSyntax syntax{"", {}, true};
        const ScannedArguments scanned = scan_arguments(invocation.arguments(), syntax);
        // command -v and -V only tell how a name would be resolved and run nothing.
        if (scanned.has('v') || scanned.has('V')) return {};
        return simple_wrapper(invocation, syntax);
    }
    if (p == "exec") return simple_wrapper(invocation, OptionSyntax{"a", {}, true});
    // The first operand is the applet, so busybox rm -rf x is seen as rm -rf x.
    if (p == "busybox") return simple_wrapper(invocation, OptionSyntax{"", {}, true});
    if (p == "xargs") return xargs(invocation);
    if (p == "find") return find(invocation);
    if (p == "ssh") return ssh(invocation);
    if (p == "eval") return eval(invocation);
    if (p == "source" || p == ".") {
        Unwrapped unwrapped;
        // The first argument is the file whose commands the current shell runs; the words after it
        // are its parameters.
        if (invocation.words.size() > 1) unwrapped.script_file = invocation.words[1];
        return unwrapped;
    }
    if (is_shell(p)) return shell(invocation);
    if (const Interpreter* language = interpreter(p)) return interpreted(invocation, *language);
    // An empty result also means that the program is no wrapper.
    return {};
}

}  // namespace tarvok
