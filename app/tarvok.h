#pragma once
// The program's entry: the run sequence, the options and the help text.

#include <string>
#include <vector>

namespace tarvok {

class Terminal;

// One run of zib with the command-line words `args` (program name excluded).
// Returns the exit status.
int run(const std::vector<std::string>& args, Terminal& terminal);

// main() of zib: the real terminal, signal set-up, and the last line of defence.
int main_entry(int argc, char** argv);

}  // namespace tarvok
