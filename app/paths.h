#pragma once
// Where the program keeps its files: ~/.tarvok, in the home directory named by HOME when it is
// set, otherwise the one in the user's entry of the password database.

#include <string>

namespace tarvok {

std::string home_directory();
std::string tarvok_directory();     // ~/.tarvok
std::string history_path();         // ~/.tarvok/conversation_history.pickle
std::string diagnostic_log_path();  // ~/.tarvok/tarvok.log
std::string billing_log_path();     // ~/.tarvok/tarvok.bill

// `path` with the home directory written as ~ (for messages to the user).
std::string shown_path(const std::string& path);

}  // namespace tarvok
