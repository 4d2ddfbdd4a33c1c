#pragma once
// The terminal seam: everything the program prints goes through write(), every prompt and the
// interactive input read through read_line(). Tests hand the logic a fake.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/line_editor.h"

namespace tarvok {

class Terminal {
public:
    virtual ~Terminal() = default;

    // Writes `text` as it stands (no line end added) and makes it visible at once.
    virtual void write(std::string_view text) = 0;

    // Reads one line without its line end. Returns false at end of input when nothing was
    // read; a last line without a line end is returned as a line. Throws InterruptedError
    // on Ctrl+C.
    virtual bool read_line(std::string& line) = 0;

    // True when what is written goes to a screen (standard output is a terminal), not to a
    // pipe or a file.
    virtual bool is_terminal() const { return false; }

    // The number of rows the screen shows, or 0 when it is unknown (no terminal).
    virtual int screen_rows() const { return 0; }
    // The width of the screen in columns, asked anew at each call (the window may have been
    // resized); 80 when it can't be known.
    virtual std::size_t columns() const { return 80; }

    // False when nothing can be read any more: standard input held something else and there is
    // no terminal to ask instead (see answer_from_controlling_terminal).
    virtual bool can_read() const { return true; }

    // Standard input has been read to its end for another purpose (an attachment): from now on
    // lines are read from the controlling terminal (/dev/tty), or, without one, none can be
    // read (can_read() false). A terminal whose input is not standard input ignores this.
    virtual void answer_from_controlling_terminal() {}

    // Forgets what was typed on a terminal and not read yet, so that the next read_line() takes
    // only what is typed from now on: an answer typed before a question was shown never
    // answers it. Input that is no terminal (a pipe, a file) keeps everything.
    virtual void discard_typed_ahead() {}

    // True when a line can be edited here (edit_line): input and output are both a terminal.
    virtual bool can_edit_line() const { return false; }

    // Lets the user edit `edit.text` on the terminal (see LineEditor), after discarding what
    // was typed ahead. Throws Error when no line can be edited here (!can_edit_line()) or the
    // editor can't be set up.
    virtual LineEditResult edit_line(const LineEdit& edit);

    // Puts a screen back into a known state, so that what follows shows as it is written,
    // whatever an earlier output (a command's) switched: the main screen, the whole screen
    // scrolling (so that origin mode has no effect), characters replacing (not pushing
    // aside) what they are written over, the ASCII character set, all attributes and colours
    // off, the cursor shown, lines wrapping at the right margin, and nothing left below the
    // cursor. The cursor stays where it is. Writes nothing when the output is no terminal: a
    // pipe gets exactly the program's text.
    void restore_screen();

    // write() followed by a line feed.
    void print(std::string_view text);
};

// The bytes that Terminal::restore_screen writes to a screen of `rows` rows (0 when unknown).
std::string screen_reset(int rows);

// Standard input and standard output. Writes that fail (a closed pipe) are dropped.
class StdTerminal final : public Terminal {
public:
    StdTerminal();

    void write(std::string_view text) override;
    bool read_line(std::string& line) override;
    bool is_terminal() const override { return is_terminal_; }
    int screen_rows() const override;
    std::size_t columns() const override;
    bool can_read() const override { return input_ >= 0; }
    void discard_typed_ahead() override;
    void answer_from_controlling_terminal() override;
    bool can_edit_line() const override;
    LineEditResult edit_line(const LineEdit& edit) override;

private:
    bool is_terminal_;
    int input_;            // where lines are read from; -1 for nowhere
    std::string pending_;  // bytes read past the last line end
    bool at_end_ = false;
};

}  // namespace tarvok
