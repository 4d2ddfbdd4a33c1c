/*
 * Turns a shell command into a risk level and a line of text by walking its parsed form and
 * collecting findings. The text is read into lists, pipelines and commands; each simple command
 * becomes an invocation, which is held against the checks and the rules and then unwrapped, so
 * that what sudo, sh -c or ssh runs takes the same path one level deeper. A Scope carries user,
 * host, directory and depth down this recursion, and an Input tells what reaches standard input.
 * The branches append to one findings vector, which the assessor finally sorts, rids of repeats
 * and puts into words.
 */
#include "app/command_risk.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/command_wrappers.h"
#include "app/risk_checks.h"
#include "lib/shell_reader.h"

namespace tarvok {
namespace {

constexpr const char* read_it_all = "read all of it before you answer";

// Where a command runs, as far as the assessment follows it.
struct Scope {
    std::optional<std::string> user;  // through sudo, doas, su
    std::optional<std::string> host;  // through ssh
    std::optional<std::string> working_directory;
    std::size_t depth = 0;  // scripts and wrappers looked into so far

    // The scope of what a wrapper or script runs, as `user` on `host`: one level deeper, and
    // on another host in a working directory nobody knows.
    Scope inner(const std::optional<std::string>& inner_user,
                const std::optional<std::string>& inner_host) const {
        // The user is taken as given, even when empty; the directory survives only while the host
        // stays the same.
        Scope scope = *this;
        ++scope.depth;
        scope.user = inner_user;
        if (inner_host != host) {
            scope.host = inner_host;
            scope.working_directory.reset();
        }
        return scope;
    }
};

// Where a command's standard input comes from, as far as it matters.
struct Input {
    bool piped = false;               // a pipe from the commands before it
    // Also set by an input redirection whose target holds a downloading substitution, not just by
    // a pipe.
    std::string downloader;           // what the pipe brings was downloaded by this program
    std::optional<CommandWord> echoed;  // what the pipe brings, printed by echo or printf
    // Points into the parsed script, so it is valid only while that script is being walked.
    const ShellWord* text = nullptr;  // a here-document or here-string
};

// The text that `command` prints when it is echo or printf with words known in advance.
std::optional<CommandWord> echoed_text(const ShellCommand& command) {
    if (command.kind != ShellCommandKind::simple || command.words.empty()) return std::nullopt;
    const std::string& program = command.words.front().text;
    if (program != "echo" && program != "printf") return std::nullopt;
    CommandWord text;
    std::size_t first = 1;
    // Leading options are not printed by echo and must not end up in the text: echo -n -e ls gives
    // "ls".
    while (program == "echo" && first < command.words.size() &&
           (command.words[first].text == "-n" || command.words[first].text == "-e" ||
            command.words[first].text == "-E"))
        ++first;
    for (std::size_t i = first; i < command.words.size(); ++i) {
        if (!command.words[i].literal) return std::nullopt;
        if (program == "printf" && i > first) break;
        if (i > first) text.text += ' ';
        text.text += command.words[i].text;
    }
    // A written \n becomes a real line break, so that the shell reader sees the separate commands:
    // printf 'cd /tmp\nls' gives two lines.
    if (program == "printf")
        for (std::size_t at = text.text.find("\\n"); at != std::string::npos;
             at = text.text.find("\\n", at))
            text.text.replace(at, 2, "\n");
    return text;
}

// True when the program is asked only for its help or version (rm --help).
bool asks_for_help(const Invocation& invocation) {
    // For a program whose options end at its first operand, the scan stops there: a --help further
    // on does not count as its own.
    const bool posix = options_end_at_first_operand(invocation.program);
    for (std::size_t i = 1; i < invocation.words.size(); ++i) {
        const CommandWord& word = invocation.words[i];
        // After "--" everything is an operand: rm -- --help deletes a file of that name and must
        // still be assessed.
        if (word.text == "--") return false;
        if (word.known && (word.text == "--help" || word.text == "--version")) return true;
        if (posix && (word.text.empty() || word.text[0] != '-')) return false;
    }
    return false;
}

// Splits the rule's reason at its first semicolon: "wipes the disk; no way back." gives the what
// "wipes the disk" and the consequence "no way back". Without a semicolon the whole reason is the
// what. Closing dots go, because the finding is later put into a sentence that gets its own.
Concern from_rule(const RiskRule& rule, const Invocation& invocation) {
    Concern concern;
    concern.level = rule.level;
    const std::size_t semicolon = rule.reason.find(';');
    concern.what = shown(rule.reason.substr(0, semicolon), 200);
    if (semicolon != std::string::npos) {
        std::string rest = rule.reason.substr(semicolon + 1);
        // When only blanks follow the semicolon, the search gives npos and erase clears the whole
        // rest, which leaves no consequence.
        rest.erase(0, rest.find_first_not_of(" \t"));
        concern.consequence = shown(rest, 200);
    }
    while (!concern.what.empty() && (concern.what.back() == '.' || concern.what.back() == ' '))
        concern.what.pop_back();
    while (!concern.consequence.empty() && concern.consequence.back() == '.')
        concern.consequence.pop_back();
    concern.part = shown(invocation.words, 50);
    return concern;
}

// One walk over one command: assess makes a new object for each call and reads findings, in the
// order of discovery, when script returns. Rules and context are held by reference and must
// outlive the object.
class Assessment {
public:
    Assessment(const RiskRules& rules, const RiskContext& context)
        : rules_(rules), context_(context) {}

    // Reads `text` and assesses what it runs, with `input` as its standard input; `where` names
    // what runs it ("sh -c"), "" for the command itself.
    void script(const std::string& text, Scope scope, const std::string& where,
                const Input& input = {}) {
        // Has to live until the walk is over, since Input::text points into it.
        const ShellScript parsed = read_shell_script(text);
        // The list is assessed before the problem is looked at, so risks in the part that could be
        // read are reported as well as the caution about the rest. The scope is this method's own
        // copy: a cd in an inner script does not reach the caller.
        list(parsed.list, scope, input);
        if (!parsed.problem) return;
        // Clamped because substr throws when it starts past the end; a problem exactly at the end
        // has nothing to quote and reads "at its end".
        const std::size_t offset = std::min(parsed.problem->offset, text.size());
        std::string at = offset == text.size()
                             ? "at its end"
                             : "at `" + shown(text.substr(offset, 24), 20) + "`";
        if (!where.empty()) at = "in " + where + ", " + at;
        // The reason may quote the text (a word, a here-document's end line).
        unanalysable(shown(parsed.problem->reason, 120), at, scope);
    }

    std::vector<RiskFinding> findings;

private:
    // Joins the pieces into one text: "erases files", host web1, part "rm -r x" and consequence
    // "they are gone" become "erases files on web1 (rm -r x); they are gone". A concern of level
    // none adds nothing, which lets invocation compare the size of findings to see whether a risk
    // was found.
    void add(Concern concern, const Scope& scope) {
        if (concern.level == RiskLevel::none) return;
        // The pieces quote the command already made safe to show; this holds for whatever a
        // piece quotes besides (a program's name in a part), since making text visible twice
        // changes nothing.
        std::string text = shown(concern.what, 400);
        if (scope.host) text += " on " + shown(*scope.host, 40);
        if (!concern.part.empty()) text += " (" + shown(concern.part, 100) + ")";
        if (!concern.consequence.empty()) text += "; " + shown(concern.consequence, 200);
        findings.push_back({concern.level, std::move(text)});
    }

    // What the walk cannot follow becomes a caution instead of passing in silence.
    void unanalysable(const std::string& reason, const std::string& part, const Scope& scope) {
        add({RiskLevel::caution, "could not be fully analysed: " + reason, part, read_it_all},
            scope);
    }

    CheckScope check_scope(const Scope& scope) const {
        CheckScope checks;
        // A machine reached through ssh is one reached over the network.
        checks.remote_session = context_.remote_session || scope.host.has_value();
        // Directory and path probe describe the machine this process runs on, so for a command on
        // another host both stay unset.
        if (!scope.host) {
            checks.working_directory = scope.working_directory;
            checks.paths = context_.paths;
        }
        return checks;
    }

    // The scope is a reference so that a directory change in one pipeline holds for the next ones;
    // a caller that wants to keep its own scope unchanged passes a copy.
    void list(const ShellList& list, Scope& scope, const Input& input) {
        for (const ShellPipeline& pipeline : list.pipelines) {
            this->pipeline(pipeline, scope, input);
            follow_directory_change(pipeline, scope);
        }
    }

    // cd DIR && ...: what follows runs in DIR. After cd DIR; (or ||, or &) it may run in
    // either directory, since the cd may have failed.
    static void follow_directory_change(const ShellPipeline& pipeline, Scope& scope) {
        // In a pipeline of several commands a cd runs in a shell of its own and changes nothing
        // for what follows.
        if (pipeline.commands.size() != 1) return;
        const ShellCommand& command = pipeline.commands.front();
        if (command.kind != ShellCommandKind::simple || command.words.empty()) return;
        const std::string& name = command.words.front().text;
        if (name != "cd" && name != "pushd") return;
        // Stays empty for a target that is not resolved here: none at all, "-", a leading ~ or a
        // word not known in advance. The assignment below then clears the old directory instead of
        // keeping a wrong one. From /srv, "cd app && ls" leads to /srv/app, while "cd app; ls"
        // leaves the directory unknown.
        std::optional<std::string> directory;
        if (command.words.size() == 2 && command.words[1].literal &&
            command.words[1].text != "-" && !command.words[1].text.empty() &&
            command.words[1].text[0] != '~')
            directory = absolute_path(command.words[1].text, scope.working_directory);
        scope.working_directory =
            pipeline.join == ShellJoin::and_then ? directory : std::nullopt;
    }

    void pipeline(const ShellPipeline& pipeline, Scope& scope, const Input& input) {
        std::string downloader;
        for (std::size_t i = 0; i < pipeline.commands.size(); ++i) {
            const ShellCommand& command = pipeline.commands[i];
            Input in = input;
            if (i > 0) {
                in = Input{};
                in.piped = true;
                in.downloader = downloader;
                // Looks only at the command directly before: in echo ls | cat | sh the text is not
                // followed through cat, and sh is reported as running what it reads from the pipe.
                in.echoed = echoed_text(pipeline.commands[i - 1]);
            }
            if (pipeline.commands.size() == 1) {
                this->command(command, scope, in);
            } else {
                // Each command of a pipeline runs in a shell of its own.
                Scope own = scope;
                this->command(command, own, in);
            }
            // Set after the command was assessed, so a command does not count as its own source,
            // and kept for the rest of the pipeline: in curl U | tee f | sh, sh still has curl as
            // its downloader.
            if (downloader.empty()) downloader = downloader_in(command, scope.depth);
        }
    }

    void command(const ShellCommand& command, Scope& scope, Input input) {
        // Substitutions run whatever the kind of the command, even for a bare assignment such as
        // x=$(rm f), so they are walked before the switch, which returns early when there are no
        // words.
        for (const ShellAssignment& assignment : command.assignments) word(assignment.value, scope);
        for (const ShellWord& w : command.words) word(w, scope);
        // Taken in written order, each one changing this method's copy of the input, so the last
        // for descriptor 0 counts: in curl U | sh < f the file takes the place of the pipe.
        for (const ShellRedirection& redirection : command.redirections) {
            word(redirection.target, scope);
            redirect(redirection, scope, input);
        }
        switch (command.kind) {
            case ShellCommandKind::simple: {
                if (command.words.empty()) return;
                std::vector<CommandWord> words;
                for (const ShellWord& w : command.words) words.push_back(command_word(w, scope.depth));
                if (auto invocation = invocation_of(std::move(words), scope.user, scope.host))
                    this->invocation(*invocation, scope, input);
                return;
            }
            // Each body gets a copy of the scope, so that (cd /x && ls) leaves the directory
            // outside as it was. A function's body is assessed where it is defined, with the scope
            // of that place.
            case ShellCommandKind::subshell:
            case ShellCommandKind::function_definition:
                for (const ShellList& body : command.bodies) {
                    Scope own = scope;
                    list(body, own, input);
                }
                return;
            // The other kinds share the scope: a cd in one body holds for the next body and for
            // what comes after the command.
            default:
                for (const ShellList& body : command.bodies) list(body, scope, input);
        }
    }

    void word(const ShellWord& word, const Scope& scope) {
        for (const ShellList& substitution : word.substitutions) {
            // The copy keeps a cd inside $(cd /x && ls) from reaching the command around it.
            Scope own = scope;
            list(substitution, own, Input{});
        }
    }

    void redirect(const ShellRedirection& redirection, const Scope& scope, Input& input) {
        const CommandWord target = command_word(redirection.target, scope.depth);
        // Names the descriptor only when it is not 1: >f is quoted with ">", 2>f with "2>".
        std::string part = redirection.fd == 1 || redirection.kind == ShellRedirectionKind::here_document
                               ? ""
                               : std::to_string(redirection.fd);
        switch (redirection.kind) {
            case ShellRedirectionKind::output:
            case ShellRedirectionKind::clobber:
            case ShellRedirectionKind::output_and_error:
                part += redirection.kind == ShellRedirectionKind::output ? ">"
                        : redirection.kind == ShellRedirectionKind::clobber ? ">|"
                                                                            : "&>";
                write(target, WriteMode::replace, part, scope);
                return;
            case ShellRedirectionKind::append:
            case ShellRedirectionKind::append_output_and_error:
                part += redirection.kind == ShellRedirectionKind::append ? ">>" : "&>>";
                write(target, WriteMode::append, part, scope);
                return;
            case ShellRedirectionKind::read_write:
                write(target, WriteMode::in_place, part + "<>", scope);
                // Descriptor 0 now reads the opened file, so what was known about the pipe no
                // longer holds.
                if (redirection.fd == 0) input = Input{};
                return;
            case ShellRedirectionKind::input:
                if (redirection.fd == 0) {
                    input = Input{};
                    // Covers sh < <(curl U), where the file being read is itself the output of a
                    // download.
                    input.downloader = target.downloader;
                }
                return;
            case ShellRedirectionKind::here_document:
            case ShellRedirectionKind::here_string:
                if (redirection.fd == 0) {
                    input = Input{};
                    input.text = &redirection.target;
                }
                return;
            // A duplication such as 2>&1 opens no file, so there is no write to check.
            case ShellRedirectionKind::duplicate_input:
            case ShellRedirectionKind::duplicate_output:
                return;
        }
    }

    void write(const CommandWord& target, WriteMode mode, const std::string& part,
               const Scope& scope) {
        if (auto concern = check_write(target, mode, part, check_scope(scope)))
            add(std::move(*concern), scope);
    }

    // Assesses one program: first its own risk, then, through look_through, what it runs as
    // commands, scripts or standard input. The closing part about running as someone else or on
    // another host speaks only when none of this added a finding.
    void invocation(const Invocation& invocation, const Scope& scope, const Input& input) {
        // Ends the recursion: each wrapper or script is entered with a scope one level deeper, and
        // at the limit a caution takes the place of further looking.
        if (scope.depth >= shell_nesting_limit) {
            unanalysable("it runs commands nested more than " +
                             std::to_string(shell_nesting_limit) + " levels deep",
                         "", scope);
            return;
        }
        // The checks and rules go by the program's name, so with a first word like $TOOL there is
        // nothing to match.
        if (!invocation.words.front().known) {
            unanalysable("the program to run is known only when it runs",
                         shown(invocation.words.front()), scope);
            return;
        }
        if (asks_for_help(invocation)) return;
        // Compared again after the inner commands and scripts were walked, so their findings count
        // as well.
        const std::size_t before = findings.size();

        // The program's own risk: the most severe of what the checks and rules find.
        std::vector<Concern> own = check_program(invocation, check_scope(scope));
        for (const RiskRule* rule : rules_.matching(invocation.program, invocation.arguments()))
            own.push_back(from_rule(*rule, invocation));
        RiskLevel highest = RiskLevel::none;
        for (const Concern& concern : own) highest = std::max(highest, concern.level);
        // A danger and a caution about the same program give only the danger; two concerns of
        // equal level are both kept. Findings of wrapped commands are not weighed here.
        for (Concern& concern : own)
            if (concern.level == highest) add(std::move(concern), scope);

        const Unwrapped unwrapped = look_through(invocation);
        // Commands stay on the current host and bring only a user; the scripts below bring a host
        // too, as with ssh.
        for (const Invocation& inner : unwrapped.commands)
            this->invocation(inner, scope.inner(inner.user, scope.host), input);
        // sh -c TEXT and ssh HOST COMMAND read what the program itself reads.
        for (const ScriptRun& run : unwrapped.scripts)
            run_text(run.text, run.part, scope.inner(run.user, run.host), input);
        // A download comes first because its content cannot be read here and is a danger whatever
        // it holds. Known text is assessed like any script: for echo 'rm f' | sh, rm f is walked
        // one level deeper. A pipe of unknown content gives a caution, and with no source at all
        // this step adds nothing.
        if (unwrapped.reads_script) {
            const Scope own_scope = scope.inner(unwrapped.stdin_user, unwrapped.stdin_host);
            if (!input.downloader.empty())
                add({RiskLevel::danger, "runs code it downloads without showing it to you",
                     input.downloader + " | " + invocation.program, ""},
                    scope);
            else if (input.text)
                run_text(command_word(*input.text, scope.depth), invocation.program + " <<",
                         own_scope);
            else if (input.echoed)
                run_text(*input.echoed, "echo | " + invocation.program, own_scope);
            else if (input.piped)
                unanalysable("it runs what it reads from the pipe", invocation.program, scope);
        }
        // The case bash <(curl U): the script file is the output of a download.
        if (unwrapped.script_file && !unwrapped.script_file->downloader.empty())
            add({RiskLevel::danger, "runs code it downloads without showing it to you",
                 invocation.program + " <(" + unwrapped.script_file->downloader + " ...)", ""},
                scope);

        // A finding from inside already warns about the command, so the milder remark on elevation
        // or ssh would only add noise.
        if (findings.size() != before) return;
        // Nothing risky in what runs, but it runs as someone else, or somewhere else.
        if (!unwrapped.elevation.empty()) {
            // Taken from what really runs: a script's user wins over a command's, and that over
            // the one for standard input. When none is named it is taken to be root, so sudo ls
            // gives "runs ls as root".
            std::optional<std::string> user = unwrapped.stdin_user;
            if (!unwrapped.commands.empty()) user = unwrapped.commands.front().user;
            if (!unwrapped.scripts.empty()) user = unwrapped.scripts.front().user;
            const std::string as = " as " + shown(user.value_or("root"), 30);
            if (unwrapped.opens_shell)
                add({RiskLevel::caution, "opens a shell" + as, unwrapped.elevation, ""}, scope);
            else if (!unwrapped.commands.empty())
                add({RiskLevel::caution,
                     "runs " + shown(unwrapped.commands.front().words, 40) + as,
                     unwrapped.elevation, ""},
                    scope);
            else if (!unwrapped.scripts.empty())
                add({RiskLevel::caution, "runs " + shown(unwrapped.scripts.front().text.text, 40) + as,
                     unwrapped.scripts.front().part, ""},
                    scope);
        } else if (invocation.program == "ssh") {
            // What runs there: the command, the here-document, or a shell of its own.
            std::string what;
            std::optional<std::string> host = unwrapped.stdin_host;
            if (!unwrapped.scripts.empty()) {
                what = "runs " + shown(unwrapped.scripts.front().text.text, 40);
                host = unwrapped.scripts.front().host;
            } else if (unwrapped.reads_script) {
                what = input.text ? "runs a here-document" : "opens a shell";
            }
            // When there is neither a script nor a shell reading commands, or no host is known,
            // what ssh does is left unmentioned.
            if (!what.empty() && host)
                add({RiskLevel::caution, what + " on " + shown(*host, 40), "ssh",
                     "what it changes there is not checked here"},
                    scope);
        }
    }

    // Shell text that a program runs (sh -c TEXT, eval, a here-document read by a shell).
    void run_text(const CommandWord& text, const std::string& part, const Scope& scope,
                  const Input& input = {}) {
        // Tested before known, because text that comes from a substitution is not known in advance
        // either: sh -c "$(curl U)" has to end as a danger, not as the caution below.
        if (!text.downloader.empty()) {
            add({RiskLevel::danger, "runs code it downloads without showing it to you",
                 part + " \"$(" + text.downloader + " ...)\"", ""},
                scope);
            return;
        }
        if (!text.known) {
            unanalysable("it runs text known only when it runs", part + " " + shown(text.text, 40),
                         scope);
            return;
        }
        // Goes back into script for the inner text; the callers already raised the depth through
        // Scope::inner, which keeps this recursion bounded.
        script(text.text, scope, part, input);
    }

    CommandWord command_word(const ShellWord& word, std::size_t depth) const {
        CommandWord out;
        out.text = word.text;
        out.known = word.literal;
        out.pattern = word.pattern;
        for (const ShellList& substitution : word.substitutions) {
            out.downloader = downloader_in(substitution, depth + 1);
            // Stops at the first hit; going on would let a later substitution without a download
            // overwrite it with "".
            if (!out.downloader.empty()) break;
        }
        return out;
    }

    // The downloader (curl, wget) that runs in `list`, or "".
    std::string downloader_in(const ShellList& list, std::size_t depth) const {
        for (const ShellPipeline& pipeline : list.pipelines)
            for (const ShellCommand& command : pipeline.commands) {
                std::string found = downloader_in(command, depth);
                if (!found.empty()) return found;
            }
        return "";
    }

    // Searches the command's substitutions, then its bodies, then the program itself, and returns
    // the first downloader's name. It adds no findings. The overloads call each other, with the
    // depth raised for each nested list, wrapper or script, so the limit ends the search.
    std::string downloader_in(const ShellCommand& command, std::size_t depth) const {
        if (depth >= shell_nesting_limit) return "";
        auto in_word = [&](const ShellWord& word) {
            for (const ShellList& substitution : word.substitutions) {
                std::string found = downloader_in(substitution, depth + 1);
                if (!found.empty()) return found;
            }
            return std::string();
        };
        for (const ShellAssignment& assignment : command.assignments)
            if (std::string found = in_word(assignment.value); !found.empty()) return found;
        for (const ShellWord& word : command.words)
            if (std::string found = in_word(word); !found.empty()) return found;
        for (const ShellRedirection& redirection : command.redirections)
            if (std::string found = in_word(redirection.target); !found.empty()) return found;
        for (const ShellList& body : command.bodies)
            if (std::string found = downloader_in(body, depth + 1); !found.empty()) return found;
        if (command.kind != ShellCommandKind::simple || command.words.empty()) return "";
        std::vector<CommandWord> words;
        // Built by hand rather than with command_word, which would search the substitutions a
        // second time.
        for (const ShellWord& word : command.words)
            words.push_back({word.text, word.literal, word.pattern, "", ""});
        if (auto invocation = invocation_of(std::move(words))) return downloader_in(*invocation, depth);
        return "";
    }

    // Sees through wrappers, so that sudo curl U | sh is reported with curl, not sudo, as the
    // source.
    std::string downloader_in(const Invocation& invocation, std::size_t depth) const {
        if (depth >= shell_nesting_limit) return "";
        if (is_downloader(invocation.program)) return invocation.program;
        const Unwrapped unwrapped = look_through(invocation);
        for (const Invocation& inner : unwrapped.commands)
            if (std::string found = downloader_in(inner, depth + 1); !found.empty()) return found;
        // Text known in advance is parsed and searched too: sh -c 'curl U' | sh finds curl. A
        // problem in reading it is ignored here, since script reports it when that text is
        // assessed.
        for (const ScriptRun& run : unwrapped.scripts)
            if (run.text.known)
                if (std::string found = downloader_in(read_shell_script(run.text.text).list, depth + 1);
                    !found.empty())
                    return found;
        return "";
    }

    const RiskRules& rules_;
    const RiskContext& context_;
};

}  // namespace

RiskContext RiskContext::of_this_process() {
    // Static because the context keeps a pointer to it, which has to stay valid after this
    // function returns.
    static const SystemPathProbe system;
    RiskContext context;
    // A variable that is set but empty does not make the session remote.
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"})
        if (const char* value = std::getenv(name); value && *value) context.remote_session = true;
    // With a null buffer and size 0 getcwd allocates the result, which has to be freed here. When
    // it fails the directory stays empty, and assess then starts with no known working directory.
    if (char* directory = getcwd(nullptr, 0)) {
        context.working_directory = directory;
        std::free(directory);
    }
    context.paths = &system;
    return context;
}

CommandRiskAssessor::CommandRiskAssessor(RiskRules rules, RiskContext context)
    : rules_(std::move(rules)), context_(std::move(context)) {}

// Each call walks with its own Assessment and Scope, so no finding or directory carries over from
// one command to the next.
CommandRisk CommandRiskAssessor::assess(std::string_view command) const {
    Assessment assessment(rules_, context_);
    Scope scope;
    if (!context_.working_directory.empty()) scope.working_directory = context_.working_directory;
    assessment.script(std::string(command), scope, "");

    CommandRisk risk;
    std::vector<RiskFinding>& found = assessment.findings;
    // Puts dangers before cautions; being stable, it keeps the order of discovery within a level,
    // so the line opens with the first finding of the highest level.
    std::stable_sort(found.begin(), found.end(),
                     [](const RiskFinding& a, const RiskFinding& b) { return a.level > b.level; });
    for (RiskFinding& finding : found) {
        // Repeats are recognised by their text alone. As the more severe come first, the copy that
        // stays has the higher level.
        const bool seen = std::any_of(risk.findings.begin(), risk.findings.end(),
                                      [&](const RiskFinding& f) { return f.text == finding.text; });
        if (!seen) risk.findings.push_back(std::move(finding));
    }
    // The lines below use front(), which needs at least one finding.
    if (risk.findings.empty()) return risk;
    risk.level = risk.findings.front().level;
    risk.line = (risk.level == RiskLevel::danger ? "Danger: " : "Caution: ") +
                risk.findings.front().text + ".";
    // The line names up to three findings and counts the others: with five it ends in "And 2
    // more.", while risk.findings holds all five.
    constexpr std::size_t named = 3;
    for (std::size_t i = 1; i < std::min(named, risk.findings.size()); ++i)
        risk.line += " Also: " + risk.findings[i].text + ".";
    if (risk.findings.size() > named)
        risk.line += " And " + std::to_string(risk.findings.size() - named) + " more.";
    return risk;
}

}  // namespace tarvok
