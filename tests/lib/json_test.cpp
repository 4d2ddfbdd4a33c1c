#include "lib/json.h"

#include <gtest/gtest.h>

#include "lib/error.h"

namespace tarvok {
namespace {

TEST(IsTruthy, EmptyValuesAreFalseAndOthersTrue) {
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(is_truthy(Json::parse(text))) << text;
    for (const char* text : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}"})
        EXPECT_TRUE(is_truthy(Json::parse(text))) << text;
}

TEST(ParseStrictJsonObject, RefusesAKeyTwiceInAnyObject) {
    const struct {
        const char* text;
        bool taken;
    } cases[] = {
        {R"({"command": "uptime"})", true},
        {R"({"command": "uptime", "Command": "x"})", true},  // keys differ by case
        {R"({"a": {"b": 1}, "c": {"b": 2}, "d": [{"b": 3}, {"b": 4}]})", true},
        {R"({"command": "uptime", "command": "rm -rf ~"})", false},
        {R"({"command": "uptime", "comm\u0061nd": "rm -rf ~"})", false},  // the same key
        {R"({"a": 1, "b": {"c": 1, "c": 2}})", false},
        {R"({"a": [{"c": 1, "d": 2, "c": 3}]})", false},
        {R"({"a": {"b": 1}, "a": {"b": 1}})", false},  // even with the same value
    };
    for (const auto& c : cases) {
        if (c.taken) {
            EXPECT_EQ(parse_strict_json_object(c.text), Json::parse(c.text)) << c.text;
        } else {
            EXPECT_THROW(parse_strict_json_object(c.text), Error) << c.text;
            // The lenient reader takes the last value: what the strict one is for.
            EXPECT_NO_THROW(parse_json_object(c.text)) << c.text;
        }
    }
    // What the lenient reader refuses, the strict one refuses too.
    for (const char* text : {"[1]", "{\"a\": ", "", "{\"a\": 1} x"})
        EXPECT_THROW(parse_strict_json_object(text), Error) << text;
}

}  // namespace
}  // namespace tarvok
