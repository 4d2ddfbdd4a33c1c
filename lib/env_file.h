#pragma once
// Reader of environment files: the NAME=value files that shells, service managers and
// container tools share.
//
//   file    = { line }
//   line    = blank | "#" comment | [ "export" blanks ] name [ blanks ] "=" [ blanks ] value
//   name    = ( letter | "_" ) { letter | digit | "_" }
//   value   = '"' double '"' [ blanks ] [ "#" comment ]
//           | "'" single "'" [ blanks ] [ "#" comment ]
//           | unquoted
//
// - double: \n \t \r \\ \" are escapes; any other backslash stays, with the character after
//   it (so \${X} is not replaced); may span lines.
// - single: literal, except that \\ and \' stand for a backslash and a single quote; may
//   span lines too.
// - unquoted: the rest of the line, up to a blank followed by "#", with the blanks around it
//   removed.
// - ${NAME} and ${NAME:-default} in unquoted and double-quoted values are replaced by the
//   variable's value (the default when it is unset or empty); the environment is looked up
//   first, then the entries above in the file. A reference that isn't well formed stays as
//   it is. Nothing is replaced inside single quotes.
// - CR LF line ends count as LF; a missing final line feed is fine.
//
// A line that doesn't parse is skipped and reported; reading goes on at the next line. So is
// a line longer than env_line_limit, unread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

struct EnvEntry {
    std::string name;
    std::string value;
    std::size_t line = 0;  // where the entry starts; the first line is 1
};

// A line that was skipped: its number (the first line is 1) and why. The reason never quotes
// the line, which may hold a secret.
struct EnvFileProblem {
    std::size_t line = 0;
    std::string reason;
};

struct EnvFile {
    std::vector<EnvEntry> entries;  // in file order; a name may appear more than once
    std::vector<EnvFileProblem> problems;
};

// The value of an environment variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The most bytes one value may hold after its references are replaced, and the most all
// values of a file may hold together: references to earlier entries could otherwise double
// a value at every line.
inline constexpr std::size_t env_value_limit = 128 * 1024;
inline constexpr std::size_t env_file_values_limit = 4 * 1024 * 1024;
// The longest line that is read: room for the longest value with its name and quotes.
inline constexpr std::size_t env_line_limit = 256 * 1024;

// Reads the entries of an environment file. `environment` answers the ${NAME} references
// (none are set when it is empty). Never throws on any input but allocation failure.
EnvFile parse_env_file(std::string_view bytes, const EnvLookup& environment = {});

// True when `name` is a valid variable name (letters, digits and "_", no leading digit).
bool is_env_name(std::string_view name);

}  // namespace tarvok
