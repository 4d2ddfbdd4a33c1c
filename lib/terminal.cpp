#include "lib/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "lib/error.h"
#include "lib/interrupt.h"

namespace tarvok {

void Terminal::print(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write(line);
}

std::string screen_reset(int rows) {
    // Each mode reset on its own rather than with the soft reset (DECSTR), which terminals
    // implement differently (some move the cursor, none leaves the alternate screen) and
    // which turns line wrapping off. Leaving the alternate screen, origin mode and the scroll
    // region each move the cursor, so it is saved first and put back after them: on the main
    // screen to where it stood; after an alternate screen to where the main screen's cursor
    // was when the output switched away from it, since each screen keeps its own saved cursor.
    std::string reset = "\x1b" "7";  // DECSC: save the cursor
    reset += "\x1b[?1049l";          // the main screen
    reset += "\x1b[?6l";             // DECOM off: rows count from the top of the screen
    // DECSTBM: the whole screen scrolls. Given as rows, because not every emulator takes the
    // bare form for the whole screen (pyte 0.8 keeps the old bottom margin).
    reset += rows > 0 ? "\x1b[1;" + std::to_string(rows) + "r" : std::string("\x1b[r");
    // DECRC: the cursor back, with the attributes and sets it had, and on some terminals its
    // origin mode: which no longer matters, the scroll region being the whole screen.
    reset += "\x1b" "8";
    reset += "\x1b[0m";    // SGR 0: all attributes and colours off
    reset += "\x1b[4l";    // IRM off: characters replace what they are written over
    reset += "\x1b(B\x0f";  // ASCII as the G0 set, and G0 in use (SI)
    reset += "\x1b[?25h";  // DECTCEM: the cursor shown
    reset += "\x1b[?7h";   // DECAWM: lines wrap at the right margin
    reset += "\x1b[J";     // ED: nothing left below the cursor that could pass for our text
    return reset;
}

LineEditResult Terminal::edit_line(const LineEdit&) {
    throw Error("no line can be edited here: input or output is not a terminal");
}

void Terminal::restore_screen() {
    if (is_terminal()) write(screen_reset(screen_rows()));
}

StdTerminal::StdTerminal() : is_terminal_(isatty(STDOUT_FILENO) == 1), input_(STDIN_FILENO) {}

int StdTerminal::screen_rows() const {
    winsize size{};
    if (!is_terminal_ || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
}

void StdTerminal::discard_typed_ahead() {
    if (input_ < 0 || isatty(input_) != 1) return;
    // Both what the terminal holds (a line being typed included) and what we read past the
    // last line end.
    tcflush(input_, TCIFLUSH);
    pending_.clear();
    // End of input on a terminal is only a Ctrl+D: what is typed after it can still be read.
    at_end_ = false;
}

bool StdTerminal::can_edit_line() const {
    return is_terminal_ && input_ >= 0 && TerminalLineEditor::can_edit(input_, STDOUT_FILENO);
}

LineEditResult StdTerminal::edit_line(const LineEdit& edit) {
    if (!can_edit_line()) return Terminal::edit_line(edit);
    discard_typed_ahead();
    return TerminalLineEditor(input_, STDOUT_FILENO).edit(edit);
}

void StdTerminal::answer_from_controlling_terminal() {
    // Held for the rest of the run, like standard input; closed by the end of the process.
    input_ = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    pending_.clear();
    at_end_ = input_ < 0;
}

std::size_t StdTerminal::columns() const {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return Terminal::columns();
}

void StdTerminal::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nobody reads our output any more (EPIPE) or it can't take it: drop it
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

bool StdTerminal::read_line(std::string& line) {
    line.clear();
    std::size_t searched = 0;  // bytes of pending_ known to hold no line end
    for (;;) {
        auto end = pending_.find('\n', searched);
        searched = pending_.size();
        if (end != std::string::npos) {
            line.assign(pending_, 0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (at_end_) {
            if (pending_.empty()) return false;
            line.swap(pending_);
            pending_.clear();
            return true;
        }
        wait_until_readable(input_);
        char buffer[4096];
        ssize_t got = ::read(input_, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                throw_if_interrupted();
                continue;
            }
            at_end_ = true;  // an unreadable standard input ends the input
        } else if (got == 0) {
            at_end_ = true;
        } else {
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }
}

}  // namespace tarvok
