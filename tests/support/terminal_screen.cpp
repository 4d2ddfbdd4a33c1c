/*
 * Runs a program to its end on a new pseudo-terminal, typing the scripted answers as their prompts
 * appear, and separately turns terminal bytes into the screen they would leave. run_on_terminal
 * does all its reading and typing in one loop on the calling thread. screen_after feeds bytes,
 * such as those such a run gathered, to a Python terminal emulator and parses what it prints;
 * shown joins the rows into one text for comparing.
 */
#include "support/terminal_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/test_support.h"

namespace tarvok::testing {
namespace {

// Prints the title, then the cursor's state, then one line for each row without its trailing
// blanks. screen_after reads the lines by that position, so the two must change together.
constexpr const char* render_script = R"(import sys
try:
    import pyte
except ImportError:
    sys.exit('python3-pyte is missing: scripts/install-deps installs it')
columns, rows = int(sys.argv[1]), int(sys.argv[2])
screen = pyte.Screen(columns, rows)
pyte.ByteStream(screen).feed(sys.stdin.buffer.read())
sys.stdout.write(screen.title + '\n')
sys.stdout.write(('hidden' if screen.cursor.hidden else 'shown') + '\n')
for row in screen.display:
    sys.stdout.write(row.rstrip() + '\n')
)";

}  // namespace

TerminalRun run_on_terminal(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& cwd,
                            const std::vector<PromptAnswer>& answers, int columns, int rows) {
    TerminalRun run;
    // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        if (master >= 0) close(master);
        return run;
    }
    // ptsname returns a buffer that a later call may overwrite, so the name is copied, and before
    // the fork.
    const std::string terminal = ptsname(master);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master, TIOCSWINSZ, &size);
    // Held until the child has its own: reading the master then never ends before it starts.
    const int held = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

    // Built before the fork because allocating in the child could wait forever on a lock that
    // another thread held at that moment.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Only async-signal-safe calls after fork: the test runs a service thread.
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, which is what lets the open below acquire
        // one.
        setsid();
        const int fd = open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
        if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent's copy would keep the other side open, and the read that ends the loop would
    // never fail.
    if (held >= 0) close(held);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(master);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t next_answer = 0;
    std::size_t searched_from = 0;  // output before this was written before the last answer
    char buffer[65536];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end within 60 s; it wrote:\n" << run.bytes;
            kill(pid, SIGKILL);
            break;
        }
        pollfd ready{master, POLLIN, 0};
        // Waits at most 200 ms, so the deadline is checked even when the program stays silent.
        if (poll(&ready, 1, 200) <= 0) continue;
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EIO: every descriptor of the terminal's other side is closed
        run.bytes.append(buffer, static_cast<std::size_t>(got));
        // One read may bring several prompts, and one prompt may be split over two reads, so the
        // search covers all bytes since the last match. A prompt of 6 bytes found at 10 moves the
        // start to 16, so the same prompt listed twice needs to be shown twice.
        while (next_answer < answers.size()) {
            const auto& [prompt, answer] = answers[next_answer];
            const auto at = run.bytes.find(prompt, searched_from);
            if (at == std::string::npos) break;
            searched_from = at + prompt.size();
            run.prompt_ends.push_back(searched_from);
            const std::string typed = answer + "\n";
            EXPECT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
            ++next_answer;
        }
    }
    // Closed before the wait: this hangs up the terminal for a program that is still running.
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Also catches a program that ended before asking everything; the answers left over were never
    // typed.
    EXPECT_EQ(run.prompt_ends.size(), answers.size()) << "prompts never shown; output:\n"
                                                      << run.bytes;
    return run;
}

Screen screen_after(std::string_view bytes, int columns, int rows) {
    auto result = run_process(
        {debian_python, "-c", render_script, std::to_string(columns), std::to_string(rows)},
        {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"}, bytes);
    EXPECT_EQ(result.exit_code, 0) << "the terminal emulator failed: " << result.err;
    Screen screen;
    std::size_t start = 0;
    // "t\nshown\nab\n\n" gives the title "t", a visible cursor and the rows "ab" and "". Blank
    // rows are kept, so a row's index is its line on the screen.
    for (int line_number = 0; start < result.out.size(); ++line_number) {
        const auto end = result.out.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = result.out.substr(start, end - start);
        if (line_number == 0)
            screen.title = std::move(line);
        else if (line_number == 1)
            screen.cursor_hidden = line == "hidden";
        else
            screen.rows.push_back(std::move(line));
        start = end + 1;
    }
    return screen;
}

std::string shown(const Screen& screen) {
    std::string text;
    // Blank rows at the bottom count too: a screen of 24 rows gives 24 line feeds.
    for (const auto& row : screen.rows) text += row + "\n";
    return text;
}

}  // namespace tarvok::testing
