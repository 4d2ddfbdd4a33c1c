#pragma once
// The options and operands of a program's arguments, read the way getopt and getopt_long read
// them, so that split and combined flags are the same (-rf, -r -f, --recursive --force):
//
//   -abc        the short options a, b and c; a letter that takes a value takes the rest of the
//               word (-n5) or, at the word's end, the next argument (-n 5)
//   --name      a long option; --name=value, or --name value for one that takes a value; an
//               unambiguous beginning of a known name counts as that name (--recur)
//   --          ends the options: everything after it is an operand
//   -           an operand (standard input), as is every word that doesn't begin with -
//
// Options may follow operands (GNU order), unless the syntax says that the first operand ends
// them (POSIX order: what follows sudo, env or nice is a command with options of its own).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

// A long option a program knows.
struct LongOption {
    std::string_view name;     // "recursive"
    char letter = 0;           // the short option it is the same as ('r'), or 0
    bool takes_value = false;  // --name=value, or --name value
};

struct OptionSyntax {
    std::string_view valued_letters;  // the short options that take a value ("nu")
    std::vector<LongOption> long_options;
    bool first_operand_ends_options = false;
};

struct ScannedOption {
    char letter = 0;        // the short option it counts as, or 0 for a long one of its own
    std::string long_name;  // a long option without a letter: its name as known ("force")
    std::optional<std::string> value;
    std::size_t index = 0;  // the argument it was read from
};

struct ScannedArguments {
    std::vector<ScannedOption> options;  // in order
    std::vector<std::size_t> operands;   // the indices of the operands, in order

    bool has(char letter) const;
    bool has(std::string_view long_name) const;
    // The value of the last option `letter` (or `long_name`) given, or nullptr.
    const std::string* value(char letter) const;
    const std::string* value(std::string_view long_name) const;
};

// Reads `arguments` (the program's name not included) by `syntax`. An option it doesn't know
// counts as a short option without a value, or a long one of that name.
ScannedArguments scan_arguments(const std::vector<std::string>& arguments,
                                const OptionSyntax& syntax);

}  // namespace tarvok
