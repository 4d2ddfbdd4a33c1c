#include "app/colors.h"

#include <cstdlib>

namespace tarvok {

namespace {

std::string color(const char* key, const char* default_text, bool no_color) {
    const char* text = std::getenv(key);
    if (!text && no_color) return {};
    std::string sequence(1, '\x1b');
    sequence += text ? text : default_text;
    return sequence;
}

}  // namespace

Colors make_colors() {
    const char* no_color_setting = std::getenv("NO_COLOR");
    const bool no_color = no_color_setting && *no_color_setting;
    Colors colors{
        .standard = color("COLOR_STANDARD", "[0m", no_color),
        .request = color("COLOR_REQUEST", "[1;32m", no_color),
        .plugin_output = color("COLOR_PLUGIN_OUTPUT", "[2;3;37m", no_color),
        .conclusion = color("COLOR_CONCLUSION", "[1;33m", no_color),
        .no_color = no_color,
    };
    // A colour set explicitly under NO_COLOR still needs its passage ended, or the terminal
    // would stay coloured after zib has gone.
    bool any_colour =
        !colors.request.empty() || !colors.plugin_output.empty() || !colors.conclusion.empty();
    if (colors.standard.empty() && any_colour)
        colors.standard = color("COLOR_STANDARD", "[0m", false);
    return colors;
}

}  // namespace tarvok
