#pragma once
// The colour table: the terminal sequences that every printed passage uses.

#include <string>

namespace tarvok {

struct Colors {
    std::string standard;       // ends every coloured passage
    std::string request;        // a plugin's announcement of what it would like to do
    std::string plugin_output;  // command output and search results
    std::string conclusion;     // labels, "Summary:" and "Conclusion:" passages, hints
    bool no_color = false;      // NO_COLOR asks for no colour beyond what is set explicitly
};

// The colour table from the environment: each colour is the escape character followed by
// its COLOR_STANDARD, COLOR_REQUEST, COLOR_PLUGIN_OUTPUT or COLOR_CONCLUSION setting, or by
// its default text when that is unset. When NO_COLOR is set to a non-empty value, a colour
// whose setting is unset is the empty text instead.
Colors make_colors();

}  // namespace tarvok
