#pragma once
// The program's entry: the run sequence, the options and the help text.

#include <string>
#include <vector>

namespace tarvok {

class Terminal;

// Whether a run is all that its process does. A whole process loads libcurl on a second
// thread from start-up when a request is to be sent, and ends with _exit once everything is
// saved and shown, without taking the history apart; within a longer-lived process (a test)
// a run does neither and returns.
enum class RunMode { part_of_process, whole_process };

// One run of zib with the command-line words `args` (program name excluded).
// Returns the exit status (with RunMode::whole_process it may end the process instead).
int run(const std::vector<std::string>& args, Terminal& terminal,
        RunMode mode = RunMode::part_of_process);

// main() of zib: the real terminal, signal set-up, and the last line of defence. Ends the
// process itself.
[[noreturn]] void main_entry(int argc, char** argv);

}  // namespace tarvok
