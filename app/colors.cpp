#include "app/colors.h"

#include <cstdlib>

namespace tarvok {

namespace {

// What an unset colour key gives.
enum class WhenUnset { default_sequence, nothing };

std::string color(const char* key, const char* default_text, WhenUnset when_unset) {
    const char* text = std::getenv(key);
    if (!text && when_unset == WhenUnset::nothing) return {};
    std::string sequence(1, '\x1b');
    sequence += text ? text : default_text;
    return sequence;
}

}  // namespace

Colors make_colors() {
    const char* no_color_setting = std::getenv("NO_COLOR");
    const WhenUnset unset = no_color_setting && *no_color_setting ? WhenUnset::nothing
                                                                    : WhenUnset::default_sequence;
    Colors colors{
        .standard = color("COLOR_STANDARD", "[0m", unset),
        .request = color("COLOR_REQUEST", "[1;32m", unset),
        .plugin_output = color("COLOR_PLUGIN_OUTPUT", "[2;3;37m", unset),
        .conclusion = color("COLOR_CONCLUSION", "[1;33m", unset),
        .no_color = unset == WhenUnset::nothing,
    };
    // A colour set explicitly under NO_COLOR still needs its passage ended, or the terminal
    // would stay coloured after zib has gone.
    bool any_colour =
        !colors.request.empty() || !colors.plugin_output.empty() || !colors.conclusion.empty();
    if (colors.standard.empty() && any_colour)
        colors.standard = color("COLOR_STANDARD", "[0m", WhenUnset::default_sequence);
    return colors;
}

}  // namespace tarvok
