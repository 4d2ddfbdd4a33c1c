#pragma once
// A program run on a pseudo-terminal, answered at its prompts, and what a terminal of a given
// size shows of its output: the screen checks of the end-to-end tests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvok::testing {

// The interpreter that Debian's python3-pyte belongs to, always there with it (the reference
// interpreter of the other tests may be another one, and slower to start).
inline constexpr const char* debian_python = "/usr/bin/python3";

struct TerminalRun {
    int exit_code = -1;  // the exit status, or 128 + signal number
    // Everything the program wrote to the terminal, the terminal's echo of the typed answers
    // included (the terminal writes each line feed as CR LF).
    std::string bytes;
    // For each answered prompt, the length of `bytes` when the prompt had appeared: what the
    // screen showed while the program waited for the answer.
    std::vector<std::size_t> prompt_ends;
};

// A prompt to wait for and the line to type there (a line feed is added).
using PromptAnswer = std::pair<std::string, std::string>;

// Runs `argv` with exactly the environment `env` in `cwd`, on a new pseudo-terminal of
// `columns` x `rows` that is its controlling terminal, standard input, output and error. Each
// time the output since the last answer holds the next prompt of `answers`, types its answer.
// Returns when the program has ended; kills it and fails the test after 60 seconds.
TerminalRun run_on_terminal(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& cwd,
                            const std::vector<PromptAnswer>& answers, int columns = 80,
                            int rows = 24);

struct Screen {
    std::vector<std::string> rows;  // each row's text, blanks at its end removed
    std::string title;              // the window title that the output set
    bool cursor_hidden = false;     // the output hid the cursor
};

// What a terminal of `columns` x `rows` shows after receiving `bytes`, as the terminal
// emulator of Debian's python3-pyte renders it.
Screen screen_after(std::string_view bytes, int columns = 80, int rows = 24);

// The rows of `screen` joined with line feeds, for failure messages.
std::string shown(const Screen& screen);

}  // namespace tarvok::testing
