#pragma once
// zib -i: a conversation on the terminal. Each request typed at the prompt is one exchange, sent
// as a run of `zib words...` sends it; a line that begins with "/" is one of the session's
// commands (session_commands()). What the session does with them is the run's (SessionActions);
// this unit reads what is typed and tells requests, commands and the session's end apart.
//
// What is typed:
//   Enter                      sends the request (a blank one is not sent)
//   a line ending in "\"       goes on on the next line: the backslash becomes a line feed
//   a paste                    arrives whole, line feeds included (the line editor marks it)
//   Ctrl+C                     clears what is being typed, a continued request included
//   Ctrl+D on an empty line    ends the session (on a continued line: sends what was typed)
// Only a "/" in the very first column makes a command, so that a request can still begin with
// a path: begin the line with a blank.

#include <span>
#include <string>
#include <string_view>

namespace tarvok {

class LineEditor;
class LineHistory;
class Terminal;

// The line that tells the user that Ctrl+C stopped what was going on.
inline constexpr std::string_view interrupted_notice = "\nInterrupted.";

// What the session's requests and commands do; the run provides it.
class SessionActions {
public:
    virtual ~SessionActions() = default;

    // Starts a turn from the conversation as the history file holds it now, as a new run of
    // zib would, and returns its topic ("" when none is set).
    virtual std::string start_turn() = 0;
    // Sends `request` as one exchange and shows the answer, as `zib words...` does. Throws
    // InterruptedError when Ctrl+C stopped the exchange.
    virtual void send(const std::string& request) = 0;
    virtual void list() = 0;
    virtual void clear() = 0;
    virtual void set_topic(const std::string& topic) = 0;
    virtual void remove_topic() = 0;
    // Attaches the file at `path` to the next request, as -f does; says why not when it can't.
    virtual void attach(const std::string& path) = 0;
    // The typed lines changed (one was added): keep them.
    virtual void keep_typed(const LineHistory& typed) = 0;
};

// One of the session's commands.
struct SessionCommand {
    enum class Argument { none, optional, required };

    std::string_view name;  // with its "/"
    Argument argument;
    std::string_view argument_name;  // as the help shows it ("TEXT"); "" for none
    std::string_view help;           // one line
    // Does what the command does with its argument (blanks around it taken off). Returns true
    // when the session ends.
    bool (*run)(SessionActions& actions, Terminal& terminal, const std::string& argument);
};

// The commands, in the order the help lists them.
std::span<const SessionCommand> session_commands();

// The prompt: "zib> ", or with the topic (made visible, cut to a few words) "zib [topic]> ".
std::string session_prompt(std::string_view topic);

// Runs the session until /exit or Ctrl+D on an empty line. The editor reads what is typed
// (`prompt_style` before each prompt, see LineEdit); `typed` holds the lines typed before, for
// Up and Down, and gets each request and command typed, whole. Returns the exit status.
int run_interactive_session(LineEditor& editor, Terminal& terminal, SessionActions& actions,
                            LineHistory& typed, const std::string& prompt_style);

}  // namespace tarvok
