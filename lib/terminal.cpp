#include "lib/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/interrupt.h"

namespace tarvok {

void Terminal::print(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write(line);
}

void Terminal::restore_screen() {
    // SGR 0 (all attributes and colours off) and DECAWM on (lines wrap at the right margin).
    if (is_terminal()) write("\x1b[0m\x1b[?7h");
}

StdTerminal::StdTerminal() : is_terminal_(isatty(STDOUT_FILENO) == 1), input_(STDIN_FILENO) {}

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
