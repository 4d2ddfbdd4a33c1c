/*
 * Runs the prompt loop of an interactive session and sorts what is typed into requests and slash
 * commands. Each round starts a turn, reads one entry with its continued lines, repairs its
 * encoding and records a masked copy in the history. The entry then goes either through the
 * command table or to SessionActions::send(). A command's boolean result travels back up through
 * run_command() to end the loop. An interrupt or a file error costs only the current round.
 */
#include "app/interactive_session.h"

#include <optional>

#include "app/exit_codes.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/interrupt.h"
#include "lib/line_editor.h"
#include "lib/line_history.h"
#include "lib/secret_mask.h"
#include "lib/terminal.h"
#include "lib/utf8.h"
#include "lib/visible_text.h"

namespace tarvok {
namespace {

constexpr std::string_view continuation_prompt = "... ";
// The most characters of the topic that the prompt shows.
constexpr std::size_t prompt_topic_characters = 24;

bool help(SessionActions&, Terminal& terminal, const std::string&) {
    // Goes through the table twice: first for the widest usage, then to pad the others to it.
    // "/topic [TEXT]" takes 6 + 1 + 6 = 13 characters, so "/help" gets eight blanks to line up
    // with it.
    std::size_t width = 0;
    for (const SessionCommand& command : session_commands())
        width = std::max(width, command.name.size() + 1 + command.argument_name.size());
    for (const SessionCommand& command : session_commands()) {
        std::string usage(command.name);
        if (!command.argument_name.empty()) {
            usage += ' ';
            usage += command.argument_name;
        }
        usage.resize(width, ' ');
        terminal.print("  " + usage + "  " + std::string(command.help));
    }
    terminal.print(
        "Any other line is a request. End a line with \\ to go on on the next one; begin it with "
        "a blank to send a request that starts with /.");
    return false;
}

bool topic(SessionActions& actions, Terminal&, const std::string& argument) {
    if (argument.empty())
        actions.remove_topic();
    else
        actions.set_topic(argument);
    return false;
}

bool list(SessionActions& actions, Terminal&, const std::string&) {
    actions.list();
    return false;
}

bool clear(SessionActions& actions, Terminal&, const std::string&) {
    actions.clear();
    return false;
}

bool file(SessionActions& actions, Terminal&, const std::string& argument) {
    actions.attach(argument);
    return false;
}

bool exit_session(SessionActions&, Terminal&, const std::string&) { return true; }

using Argument = SessionCommand::Argument;

// The help and run_command() both read this table, so a new entry is listed and dispatched without
// further code. The argument kind is enforced before the handler runs, which is why file() passes
// its argument on unchecked.
constexpr SessionCommand commands[] = {
    {"/help", Argument::none, "", "show these commands", help},
    {"/topic", Argument::optional, "[TEXT]", "set the topic to TEXT; without TEXT, remove it",
     topic},
    {"/list", Argument::none, "", "show the conversation so far", list},
    {"/clear", Argument::none, "", "clear the conversation (the topic stays)", clear},
    {"/file", Argument::required, "PATH", "attach the file at PATH to the next request, as -f does",
     file},
    {"/exit", Argument::none, "", "end the session (as Ctrl+D on an empty line does)",
     exit_session},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A text of blanks alone comes out empty, which is how the session loop recognises an entry not
// worth sending.
std::string trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Runs the command line `line` (which begins with "/"). Returns true when the session ends.
bool run_command(const std::string& line, SessionActions& actions, Terminal& terminal) {
    // Starts at 1 to step over the slash. For "/topic  tea " the name ends at 6, which leaves
    // "/topic" and, once trimmed, "tea". A line feed from a continued entry ends the name too.
    std::size_t name_end = 1;
    while (name_end < line.size() && !is_blank(line[name_end])) ++name_end;
    const std::string_view name = std::string_view(line).substr(0, name_end);
    const std::string argument = trimmed(std::string_view(line).substr(name_end));
    for (const SessionCommand& command : commands) {
        if (command.name != name) continue;
        if (command.argument == Argument::none && !argument.empty()) {
            terminal.print(std::string(name) + " takes nothing after it.");
            return false;
        }
        if (command.argument == Argument::required && argument.empty()) {
            terminal.print(std::string(name) + " needs " + std::string(command.argument_name) +
                           ": " + std::string(name) + " " + std::string(command.argument_name));
            return false;
        }
        return command.run(actions, terminal, argument);
    }
    // The name is whatever was typed, so it is made visible before it is printed; the messages
    // above print only names that matched the table.
    terminal.print("Unknown command: " + make_visible(name, Visibility::reading) +
                   " (/help lists the commands)");
    return false;
}

// The default end is cancelled, so an empty Typed stands for a cancelled entry.
struct Typed {
    LineEditResult::End end = LineEditResult::End::cancelled;
    std::string text;
};

// Reads one request or command, its continued lines included. Up and Down browse `typed`, but
// the lines of a continued request are not kept one by one: the caller keeps the whole.
Typed read_typed(LineEditor& editor, const LineHistory& typed, const std::string& prompt,
                 const std::string& prompt_style) {
    LineHistory browsed = typed;
    Typed result;
    bool continued = false;
    for (;;) {
        const LineEditResult edit =
            editor.edit({.prompt = continued ? std::string(continuation_prompt) : prompt,
                         .prompt_style = prompt_style,
                         .text = "",
                         .history = &browsed});
        // Returns a fresh value, so continued lines gathered so far are dropped as well.
        if (edit.end == LineEditResult::End::cancelled) return {};
        if (edit.end == LineEditResult::End::input_ended) {
            // Ends the session only when nothing is pending. After "first\" the text is "first"
            // and a line feed, so "first" is returned as accepted. The text can't be empty at
            // pop_back(), since each continued line leaves at least its line feed.
            if (!continued) return {LineEditResult::End::input_ended, ""};
            result.text.pop_back();  // the line feed of the last continued line
            result.end = LineEditResult::End::accepted;
            return result;
        }
        // Only the last character counts: a line ending in two backslashes keeps one of them and
        // is still continued.
        if (edit.text.ends_with('\\')) {
            result.text.append(edit.text, 0, edit.text.size() - 1);
            result.text += '\n';
            continued = true;
            continue;
        }
        result.text += edit.text;
        result.end = LineEditResult::End::accepted;
        return result;
    }
}

}  // namespace

std::span<const SessionCommand> session_commands() { return commands; }

std::string session_prompt(std::string_view topic) {
    if (topic.empty()) return "zib> ";
    std::string shown = make_visible(topic, Visibility::reading);
    // Line feeds would break the prompt over lines: they show as blanks.
    for (char& c : shown)
        if (c == '\n' || c == '\t') c = ' ';
    // A topic of 24 characters is shown whole; one of 25 keeps its first 21 and gets three dots,
    // 24 again. Counting and cutting go by code points, so no UTF-8 sequence is split, and happen
    // after make_visible(), which can change the length.
    if (count_code_points(shown) > prompt_topic_characters) {
        shown.resize(code_point_offset(shown, prompt_topic_characters - 3));
        shown += "...";
    }
    return "zib [" + shown + "]> ";
}

int run_interactive_session(LineEditor& editor, Terminal& terminal, SessionActions& actions,
                            LineHistory& typed, const std::string& prompt_style) {
    terminal.print("Type your request and press Enter; /help shows the commands, Ctrl+D ends.");
    for (;;) {
        try {
            // Runs before every prompt, also after a blank or cancelled entry, so the topic shown
            // is that of the turn about to begin.
            const std::string prompt = session_prompt(actions.start_turn());
            const Typed input = read_typed(editor, typed, prompt, prompt_style);
            if (input.end == LineEditResult::End::input_ended) return exit_code::ok;
            if (input.end == LineEditResult::End::cancelled) continue;
            const std::string text = repair_utf8(input.text);
            // Only the test uses the trimmed copy. The text keeps its leading blank, so " /tmp/x"
            // is sent as a request and not run as a command.
            if (trimmed(text).empty()) continue;
            // What is typed can hold a password or a key: the file of typed lines never does.
            typed.add(mask_secrets(text).text);
            // Kept before the entry is run, so a request that is interrupted or fails can still be
            // recalled.
            actions.keep_typed(typed);
            if (text.starts_with('/')) {
                if (run_command(text, actions, terminal)) return exit_code::ok;
            } else {
                actions.send(text);
            }
        } catch (const InterruptedError&) {
            clear_interrupt();
            terminal.print(interrupted_notice);
        } catch (const FileError& e) {
            // Only interrupts and file errors lead to another prompt; other exceptions leave the
            // loop for the caller.
            logger().exception("zib -i: cannot go on with this turn", e);
            terminal.print(e.what());
        }
    }
}

}  // namespace tarvok
