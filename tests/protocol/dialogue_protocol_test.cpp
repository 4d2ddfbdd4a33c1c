// The forms of the dialogue protocol: the Authorization header, request bodies, replies.

#include <gtest/gtest.h>

#include "lib/error.h"
#include "protocol/authorization.h"
#include "protocol/reply.h"
#include "protocol/request_body.h"

namespace tarvok {
namespace {

// A key that starts with OAI_ goes out as a Bearer credential without those four characters; other
// keys go out whole after velmor-key. The prefix counts only at the very start, so "xOAI_" is not
// a Bearer key.
TEST(DialogueHeaders, AuthorizationSchemeFollowsTheKey) {
    const std::pair<const char*, const char*> cases[] = {{"OAI_abc", "Bearer abc"},
                                                         {"OAI_", "Bearer "},
                                                         {"abc", "velmor-key abc"},
                                                         {"", "velmor-key "},
                                                         {"xOAI_", "velmor-key xOAI_"}};
    for (const auto& [key, authorization] : cases) {
        EXPECT_EQ(dialogue_authorization(key), authorization) << key;
        // What the client writes, the service reads back as the same key.
        auto credential = read_authorization(authorization);
        ASSERT_TRUE(credential) << key;
        // The prefix does not travel, so "OAI_abc" reads back as "abc". For "OAI_" alone,
        // substr(4) starts exactly at the end, which is allowed and gives an empty text.
        EXPECT_EQ(credential->key, std::string_view(key).starts_with("OAI_")
                                       ? std::string(key).substr(4)
                                       : std::string(key));
    }
    // The search header does not look at the prefix: the same key that is Bearer above stays whole
    // here.
    EXPECT_EQ(search_authorization("OAI_abc"), "velmor-key OAI_abc");
    EXPECT_FALSE(read_authorization("Basic abc"));
}

TEST(DialogueBody, OldDialectSkipsTopicAndFirstRecord) {
    Json messages =
        Json::parse(R"([{"role": "topic", "content": "t"}, {"role": "user", "content": "u"}])");
    std::string body;
    // The two messages are exactly the ones this dialect leaves out, so the list comes out empty
    // but is still written. The name and the number passed in do not appear in the body either.
    write_dialogue_body(Dialect::v0_02, "DEBIAN", 8000, messages, body);
    EXPECT_EQ(body, R"({"messages": []})");
}

TEST(DialogueResponse, RemovedCountReadsNumbersAndWholeNumberTexts) {
    struct Case {
        const char* removed;
        std::int64_t expected;
    };
    // Fractions are cut toward zero (2.9 gives 2, -1.5 gives -1), and numbers too large for the
    // result stop at INT64_MAX. 18446744073709551615 is the largest unsigned 64-bit value, so it
    // parses as an integer and still does not fit.
    const Case cases[] = {{"3", 3},     {"-1", -1},           {"2.9", 2},
                          {"-1.5", -1}, {"\"7\"", 7},         {"\" 4 \"", 4},
                          {"true", 1},  {"1e300", INT64_MAX}, {"18446744073709551615", INT64_MAX}};
    for (const auto& c : cases) {
        // The text is pasted in as raw JSON, so "\"7\"" arrives as a string, while true arrives as
        // a boolean.
        Json response = Json::parse(std::string(R"({"removed": )") + c.removed + "}");
        EXPECT_EQ(removed_count(response), c.expected) << c.removed;
    }
    // A fraction is accepted as a number but not as a text: 2.9 reads as 2, "1.5" throws.
    for (const char* bad : {R"({"removed": "lots"})", R"({"removed": "1.5"})",
                            R"({"removed": null})", R"({"removed": [1]})", "{}"})
        EXPECT_THROW(removed_count(Json::parse(bad)), Error) << bad;
}

TEST(DialogueResponse, OnlyJsonObjectsOfSaneDepthAreRead) {
    // Brackets inside a string are not nesting and must not count toward the depth.
    EXPECT_EQ(parse_json_object(R"({"a": "[[["})")["a"], "[[[");
    std::string huge_object = "{";
    // Makes 10001 members, 10002 with "end", which is refused, while the list below with its 20001
    // elements is accepted: the limit on members does not apply to list elements.
    for (int i = 0; i < 10001; ++i) huge_object += "\"k" + std::to_string(i) + "\": 0, ";
    huge_object += "\"end\": 0}";
    std::string big_list = "{\"a\": [0";
    for (int i = 0; i < 20000; ++i) big_list += ", 1";
    big_list += "]}";
    EXPECT_NO_THROW(parse_json_object(big_list)) << "lists may be long";
    for (std::string bad :
         {std::string("[1]"), std::string("Unauthorized."), std::string(""),
          std::string("{\"a\": 1} x"), "{\"a\": " + std::string(100000, '['), huge_object})
        EXPECT_THROW(parse_json_object(bad), Error) << bad.substr(0, 20);
}

TEST(DialogueResponse, BillingLineRendersNonTextsInRecordNotation) {
    Json response = Json::parse(
        R"({"time-stamp": "2026", "request-id": 7, "usage": {"in": 1, "ok": true, "x": null}})");
    EXPECT_EQ(
        dialogue_billing_line(response),
        "DIALOGUE request|Server timestamp: 2026|Request-Id: 7|{'in': 1, 'ok': True, 'x': None}");
    EXPECT_THROW(dialogue_billing_line(Json::parse(R"({"time-stamp": 1, "usage": 2})")), Error);
}

}  // namespace
}  // namespace tarvok
