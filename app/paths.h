#pragma once
// Where the program keeps its files: ~/.tarvok, in the home directory named by HOME when it is
// set, otherwise the one in the user's entry of the password database.

#include <string>

namespace tarvok {

std::string home_directory();
std::string tarvok_directory();    // ~/.tarvok
std::string history_path();        // ~/.tarvok/conversation_history.pickle
std::string input_history_path();  // ~/.tarvok/input_history: what was typed in zib -i

// Throws FileError, with one line that says why, when `dir` exists and can't be trusted with
// the user's files: it is not a directory, it belongs to another user than the one zib runs as,
// or its group or others may write to it. A symbolic link is followed only when it belongs to
// that user too. A missing `dir` is fine: zib creates it private. Writes nothing.
void check_private_directory(const std::string& dir);

// `path` with the home directory written as ~ (for messages to the user).
std::string shown_path(const std::string& path);

}  // namespace tarvok
