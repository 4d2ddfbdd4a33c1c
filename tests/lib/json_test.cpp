#include "lib/json.h"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

TEST(IsTruthy, EmptyValuesAreFalseAndOthersTrue) {
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(is_truthy(Json::parse(text))) << text;
    for (const char* text : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}"})
        EXPECT_TRUE(is_truthy(Json::parse(text))) << text;
}

}  // namespace
}  // namespace tarvok
