// The forms of the dialogue protocol: the Authorization header, request bodies, replies.

#include <gtest/gtest.h>

#include "lib/error.h"
#include "lib/json_text.h"
#include "lib/pickle.h"
#include "protocol/authorization.h"
#include "protocol/reply.h"
#include "protocol/request_body.h"

namespace tarvok {
namespace {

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
        EXPECT_EQ(credential->key, std::string_view(key).starts_with("OAI_")
                                       ? std::string(key).substr(4)
                                       : std::string(key));
    }
    EXPECT_EQ(search_authorization("OAI_abc"), "velmor-key OAI_abc");
    EXPECT_FALSE(read_authorization("Basic abc"));
}

// Reads all of `body` in pieces of at most `capacity` bytes.
std::string read_in_pieces(BodySource& body, std::size_t capacity) {
    std::string text;
    std::string buffer(capacity, '\0');
    while (std::size_t got = body.read(buffer.data(), capacity)) text.append(buffer.data(), got);
    return text;
}

TEST(DialogueBody, OldDialectSkipsTopicAndFirstRecord) {
    const PickledList history(Json::parse(
        R"([{"role": "topic", "content": "t"}, {"role": "user", "content": "u"}])"));
    DialogueBody body(Dialect::v0_02, "DEBIAN", 8000, history);
    EXPECT_EQ(read_in_pieces(body, 100), R"({"messages": []})");
    EXPECT_EQ(body.size(), 16u);
}

// Records in place in a history file and records added since give the same text, whatever
// the size of the pieces it is read in, also when it is read again from the start.
TEST(DialogueBody, EveryDialectReadInPiecesOfAnySize) {
    const Json records = Json::parse(R"([
        {"role": "topic", "content": "Gr\u00fc\u00dfe \"t\""},
        {"role": "user", "content": "line\nnext \ud83d\ude42", "extra": [1, -2.5, null, true]},
        {"role": "assistant", "content": "", "function_call": {"name": "n", "arguments": "{}"}}])");
    std::string stream;
    pickle_dump(records, stream);
    PickledList history = PickledList::read(stream);
    ASSERT_EQ(history.count_in_place(), 3u);
    const Json added = {{"role", "user"}, {"content", std::string(300, 'x')}};
    history.push_back(added);

    const std::string later = to_json_text(records[2]) + ", " + to_json_text(added);
    const std::string messages = to_json_text(records[1]) + ", " + later;
    const std::string topic = to_json_text(records[0]["content"]);
    const std::pair<Dialect, std::string> cases[] = {
        {Dialect::v0_02, "{\"messages\": [" + later + "]}"},
        {Dialect::v0_03,
         "{\"type\": \"answer\", \"topic\": " + topic + ", \"messages\": [" + messages + "]}"},
        {Dialect::full, "{\"type\": \"answer\", \"os_type\": \"DEBIAN\", \"max_request_tokens\": "
                        "9000, \"topic\": " +
                            topic + ", \"messages\": [" + messages + "]}"},
    };
    for (const auto& [dialect, expected] : cases) {
        DialogueBody body(dialect, "DEBIAN", 9000, history);
        EXPECT_EQ(body.size(), expected.size());
        for (std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{100},
                                     std::size_t{1} << 16}) {
            body.rewind();
            EXPECT_EQ(read_in_pieces(body, capacity), expected) << capacity;
        }
    }
}

TEST(DialogueBody, AHistoryWithoutTopicRecordHasNoBody) {
    EXPECT_THROW(DialogueBody(Dialect::full, "DEBIAN", 8000, PickledList()), Error);
    EXPECT_THROW(DialogueBody(Dialect::full, "DEBIAN", 8000, PickledList(Json::array({1}))), Error);
}

TEST(DialogueResponse, RemovedCountReadsNumbersAndWholeNumberTexts) {
    struct Case {
        const char* removed;
        std::int64_t expected;
    };
    const Case cases[] = {{"3", 3},     {"-1", -1},           {"2.9", 2},
                          {"-1.5", -1}, {"\"7\"", 7},         {"\" 4 \"", 4},
                          {"true", 1},  {"1e300", INT64_MAX}, {"18446744073709551615", INT64_MAX}};
    for (const auto& c : cases) {
        Json response = Json::parse(std::string(R"({"removed": )") + c.removed + "}");
        EXPECT_EQ(removed_count(response), c.expected) << c.removed;
    }
    for (const char* bad : {R"({"removed": "lots"})", R"({"removed": "1.5"})",
                            R"({"removed": null})", R"({"removed": [1]})", "{}"})
        EXPECT_THROW(removed_count(Json::parse(bad)), Error) << bad;
}

TEST(DialogueResponse, OnlyJsonObjectsOfSaneDepthAreRead) {
    EXPECT_EQ(parse_json_object(R"({"a": "[[["})")["a"], "[[[");
    std::string huge_object = "{";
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
