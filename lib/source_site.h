#pragma once
// Short names for a place in the source, as the diagnostic log prints them.

#include <string>
#include <string_view>

namespace tarvok {

// The stem of a source file's path: "chat" for "app/chat.cpp".
std::string_view source_module_name(std::string_view file_name);

// The last part of a source file's path: "chat.cpp" for "app/chat.cpp".
std::string_view source_file_base_name(std::string_view file_name);

// The bare name of a function from the full signature that the compiler reports for it
// (std::source_location::function_name): "get_chatgpt_response" for
// "tarvok::Json tarvok::ChatSession::get_chatgpt_response(const std::string&, int)".
// Operators keep their symbol ("operator==", "operator()"), template arguments are dropped,
// and a lambda is named after the function that holds it ("run::<lambda>"). A text that
// can't be taken apart comes back unchanged; an empty one gives "<unknown>".
std::string bare_function_name(std::string_view signature);

}  // namespace tarvok
