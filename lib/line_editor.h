#pragma once
// Editing one line of text on the terminal: the seam (LineEditor) and the real editor on
// libedit (TerminalLineEditor).
//
// The text starts as given, with the cursor at its end, and is edited with the usual keys:
//   Left, Right, Home, End, Ctrl+A, Ctrl+E     move (Alt+B, Alt+F, Ctrl+Left, Ctrl+Right: a word)
//   Backspace, Delete, Ctrl+D                  delete a character
//   Ctrl+U, Ctrl+K                             delete to the start, to the end
//   Ctrl+W                                     delete the word before (letters, digits, -_.=~*?[])
//   Ctrl+Y                                     put back what was last deleted
//   Up, Down                                   earlier and later lines of the history, if any
//   Enter                                      accept the text
//   Alt+Enter                                  a line feed in the text
//   Ctrl+C                                     cancel
//   Ctrl+D on an empty line                    end of input
//   Ctrl+Z                                     stop the program, as in a shell (when the terminal
//                                              is the program's own); the edit goes on after fg
// A text pasted where the terminal marks pastes (bracketed paste, which the editor turns on
// while it edits) is taken as it stands, line feeds included: a paste never accepts by itself.
// A text of several lines (a line feed in it, given or typed) shows on several lines.
//
// So a prompt for typed requests uses the same editor: a LineHistory (kept in a file with
// save_line_history) for Up and Down, several lines through Alt+Enter and pastes, and
// LineEditResult::End to tell an empty line, Ctrl+C and the end of input apart.

#include <optional>
#include <string>

namespace tarvok {

class LineHistory;

struct LineEdit {
    // Shown before the text, on the text's first line; plain text.
    std::string prompt;
    // Written before the prompt and undone after it (a colour, for instance: "\x1b[1;32m"); ""
    // for none. Takes no room on the line.
    std::string prompt_style;
    // The text to start from, UTF-8.
    std::string text;
    // When given (borrowed), Up and Down bring back its entries, and an accepted text is added
    // to it (LineHistory::add decides whether it is kept).
    LineHistory* history = nullptr;
};

struct LineEditResult {
    enum class End {
        accepted,    // Enter
        cancelled,   // Ctrl+C (or SIGINT from elsewhere)
        input_ended  // Ctrl+D on an empty line, or the terminal went away
    };
    End end = End::cancelled;
    // The text as accepted (UTF-8, its line feeds kept, no line end added); empty unless
    // accepted.
    std::string text;
};

class LineEditor {
public:
    virtual ~LineEditor() = default;

    // Lets the user edit `edit.text` and returns how the edit ended. Everything it shows and
    // reads is on the terminal. Throws Error when the terminal can't be edited on (see the
    // implementation).
    virtual LineEditResult edit(const LineEdit& edit) = 0;
};

// The text of an edit that changed something to use: the accepted text, unless it is empty
// or nothing but blanks and line ends; nullopt ("no edit") for everything else.
std::optional<std::string> edited_text(const LineEditResult& result);

// The editor on a terminal, with libedit (loaded at the first edit). Reads only from `input_fd`
// and writes only to `output_fd`, which must both be terminals, and puts the terminal's modes
// back as they were when the edit ends, however it ends: also when the program is stopped
// (Ctrl+Z) or ended by SIGTERM, SIGHUP or SIGQUIT while it edits (the signal then takes its
// course). Reads no settings file (~/.editrc) and keeps no history file of its own.
//
// Ctrl+C is read as a key, not as a signal; a SIGINT from elsewhere (kill -INT) cancels the
// edit as well when the handler of lib/interrupt.h is installed, and is then forgotten.
// Only one edit runs at a time in a process (the signal handlers are the process's).
class TerminalLineEditor final : public LineEditor {
public:
    // The descriptors are borrowed.
    TerminalLineEditor(int input_fd, int output_fd);

    // True when both descriptors are terminals.
    static bool can_edit(int input_fd, int output_fd);

    // Throws Error when libedit can't be loaded or set up on the terminal.
    LineEditResult edit(const LineEdit& edit) override;

private:
    int input_fd_;
    int output_fd_;
};

}  // namespace tarvok
