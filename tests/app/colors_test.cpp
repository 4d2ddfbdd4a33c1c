/*
 * Checks what make_colors() reads from the environment, one table row at a time. Each pass of the
 * loop clears the five variables, sets those of its row and only then calls make_colors(), so
 * settings of the calling shell can't leak into the result.
 */
#include "app/colors.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tarvok {
namespace {

struct ColorCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;  // value nullptr: unset
    // A row that stops before the fifth field expects no_color at its default.
    Colors expected;
};

TEST(Colors, FromTheSettingsTheDefaultsAndNoColor) {
    // A setting holds what follows the escape character: "[34m" comes back as "\x1b[34m", and a
    // variable set to nothing gives the bare escape character, not the default. Under NO_COLOR the
    // unset colours are empty, but standard gets its default once another colour is set, because a
    // coloured passage has to be ended.
    const ColorCase cases[] = {
        {"defaults", {}, {"\x1b[0m", "\x1b[1;32m", "\x1b[2;3;37m", "\x1b[1;33m"}},
        {"explicit",
         {{"COLOR_STANDARD", "[0;39m"},
          {"COLOR_REQUEST", "[34m"},
          {"COLOR_PLUGIN_OUTPUT", "[2m"},
          {"COLOR_CONCLUSION", "[1;31m"}},
         {"\x1b[0;39m", "\x1b[34m", "\x1b[2m", "\x1b[1;31m"}},
        {"one set",
         {{"COLOR_CONCLUSION", "[35m"}},
         {"\x1b[0m", "\x1b[1;32m", "\x1b[2;3;37m", "\x1b[35m"}},
        {"set but empty",
         {{"COLOR_REQUEST", ""}},
         {"\x1b[0m", "\x1b", "\x1b[2;3;37m", "\x1b[1;33m"}},
        {"NO_COLOR", {{"NO_COLOR", "1"}}, {"", "", "", "", true}},
        {"NO_COLOR keeps what is set, and its passages still end",
         {{"NO_COLOR", "yes"}, {"COLOR_REQUEST", "[34m"}},
         {"\x1b[0m", "\x1b[34m", "", "", true}},
        {"NO_COLOR with only the standard colour set",
         {{"NO_COLOR", "yes"}, {"COLOR_STANDARD", "[39m"}},
         {"\x1b[39m", "", "", "", true}},
        {"empty NO_COLOR",
         {{"NO_COLOR", ""}},
         {"\x1b[0m", "\x1b[1;32m", "\x1b[2;3;37m", "\x1b[1;33m"}},
    };
    for (const ColorCase& c : cases) {
        testing::ScopedEnv env;
        for (const char* key : {"COLOR_STANDARD", "COLOR_REQUEST", "COLOR_PLUGIN_OUTPUT",
                                "COLOR_CONCLUSION", "NO_COLOR"})
            env.unset(key);
        for (const auto& [key, value] : c.settings) env.set(key, value);
        const Colors colors = make_colors();
        EXPECT_EQ(colors.standard, c.expected.standard) << c.name;
        EXPECT_EQ(colors.request, c.expected.request) << c.name;
        EXPECT_EQ(colors.plugin_output, c.expected.plugin_output) << c.name;
        EXPECT_EQ(colors.conclusion, c.expected.conclusion) << c.name;
        EXPECT_EQ(colors.no_color, c.expected.no_color) << c.name;
    }
}

}  // namespace
}  // namespace tarvok
