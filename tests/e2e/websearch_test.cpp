// The web search plugin end to end: the built zib, a fake dialogue service that asks for a
// search, and a fake search service or Brave Search API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// `message` is pasted in as it is, so it must already be valid JSON text.
std::string service_reply(const std::string& message) {
    return R"({"time-stamp": "t", "request-id": "d", "usage": 1, "removed": 0, "message": )" +
           message + "}";
}

// The query sits in a JSON string inside another, so callers pass its quotes with a backslash:
// \"x\" becomes {"q": "x"} once the outer string is decoded.
std::string search_call(const std::string& query_json) {
    return service_reply(R"({"role": "assistant", "content": "", "function_call": {"name": )"
                         R"("websearch", "arguments": "{\"q\": )" +
                         query_json + R"(}"}})");
}

const std::string final_answer = service_reply(R"({"role": "assistant", "content": "Found it."})");

// The hits test the reshaping: "age" has to be dropped, and the keys of the second hit must be put
// into the order title, description, url.
const std::string two_hits =
    R"({"time-stamp": "2026-12-15", "request-id": "s-9", "response": {"web": {"results": [)"
    R"({"url": "https://a.example", "title": "A", "description": "first", "age": 3},)"
    R"({"title": "B \u00e9", "description": "it's", "url": "https://b.example"}]}}})";

// The inner dump gives the result as JSON text, the outer one quotes it as it stands in the
// request body, with its quotes escaped.
std::string function_record_content(const std::string& python_result) {
    return run_python("import json, sys\nsys.stdout.write(json.dumps(json.dumps(" + python_result +
                      ")))");
}

// Three separate fake services show which one zib asked. By default only the Brave address is set;
// a test that wants the search service adds its address.
class WebSearch : public ::testing::Test {
protected:
    void SetUp() override {
        zib.env["TARVOK_KEY"] = "k-1";
        zib.env["TARVOK_DIALOGUE_API"] = dialogue.url("api/");
        zib.env["BRAVE_SEARCH_API"] = brave.url();
    }

    std::string bill() const { return read_file(zib.tarvok_dir() + "/tarvok.bill"); }

    FakeService dialogue, search, brave;
    ZibHome zib;
};

TEST_F(WebSearch, SearchServiceIsAskedWhenConfiguredAndResultsGoBack) {
    zib.env["TARVOK_SEARCH_API"] = search.url("s/");
    zib.env["TARVOK_SEARCH_API_VER"] = "v1";
    // Set although it must not matter: a configured search service comes before Brave, as the
    // empty list of Brave requests confirms.
    zib.env["BRAVE_API_KEY"] = "never-used";
    dialogue.reply(search_call(R"(\"disk full\")"));
    dialogue.reply(final_answer);
    search.reply(two_hits);
    auto result = zib.run({"why?"}, "y\n");

    EXPECT_EQ(
        result.out,
        "Thinking...\n" + request_colour + "I would like to execute this WEB SEARCH:\ndisk full" +
            standard + "\nOk to proceed?" + output_colour +
            "{WEB SEARCH RESULTS}\n"
            "[{'title': 'A', 'description': 'first', 'url': 'https://a.example'}, "
            "{'title': 'B \xc3\xa9', 'description': \"it's\", 'url': 'https://b.example'}]" +
            standard + "\nThinking...\n" + conclusion + "Conclusion:\nFound it." + standard + "\n");
    // An ASSERT, since the next line takes the first element.
    ASSERT_EQ(search.requests().size(), 1u);
    auto request = search.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/s/v1");
    // The search service gets the same key as the dialogue service.
    EXPECT_EQ(request.header("Authorization"), "velmor-key k-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"q": "disk full"})");
    EXPECT_TRUE(brave.requests().empty());

    // The first request asked the question; the second carries the search result.
    auto back = dialogue.requests().at(1).body;
    EXPECT_THAT(back,
                HasSubstr(R"({"role": "function", "content": )" +
                          function_record_content(
                              "{'web_search_results': [{'title': 'A', 'description': 'first', "
                              "'url': 'https://a.example'}, {'title': 'B \\u00e9', 'description': "
                              "\"it's\", 'url': 'https://b.example'}]}") +
                          R"(, "name": "websearch"})"));
    // The time and the id are those of the search reply, not of the dialogue replies.
    EXPECT_THAT(bill(),
                HasSubstr(" -   SEARCH request|Server timestamp: 2026-12-15|Request-Id: s-9\n"));
}

TEST_F(WebSearch, BraveIsAskedOtherwiseWithTheTokenOnlyWhenSet) {
    brave.reply(R"({"web": {"results": []}})");
    // The environment lasts across rounds, so the second one has to erase the key that the first
    // one set.
    for (bool with_key : {true, false}) {
        dialogue.reply(search_call(R"(\"caf\u00e9 & tea?\")"));
        dialogue.reply(final_answer);
        if (with_key) {
            zib.env["BRAVE_API_KEY"] = "brave-token";
        } else {
            zib.env.erase("BRAVE_API_KEY");
        }
        auto result = zib.run({"search"}, "y\n");
        // An empty list of hits is a result like any other and not a failure.
        EXPECT_THAT(result.out,
                    HasSubstr(output_colour + "{WEB SEARCH RESULTS}\n[]" + standard + "\n"));
        auto request = brave.requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/res/v1/web/search");
        EXPECT_EQ(request.query, "q=caf%C3%A9+%26+tea%3F");
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.has_header("X-Subscription-Token"), with_key);
        if (with_key) {
            EXPECT_EQ(request.header("X-Subscription-Token"), "brave-token");
        }
        // Brave's reply has neither a time stamp nor a request id, so the bill says None for both.
        EXPECT_THAT(bill(),
                    HasSubstr(" -   SEARCH request|Server timestamp: None|Request-Id: None\n"));
    }
}

TEST_F(WebSearch, OtherStatusesGoBackAsErrorsAndTheLoopGoesOn) {
    dialogue.reply(search_call(R"(\"x\")"));
    dialogue.reply(final_answer);
    // The body is no JSON, yet the record names just the status, so the status decides before the
    // body is read as a result.
    brave.reply("slow down", 429);
    auto result = zib.run({"search"}, "yes\n");
    EXPECT_THAT(result.out, EndsWith(conclusion + "Conclusion:\nFound it." + standard + "\n"));
    EXPECT_THAT(
        dialogue.requests().at(1).body,
        HasSubstr(function_record_content("{'error': 'Request failed with status code: 429'}")));
}

TEST_F(WebSearch, RefusalUnreadableAnswersAndHiddenCharacters) {
    struct Case {
        const char* name;
        std::string brave_reply;
        std::string input;
        std::string conclusion_text;
    };
    // One "n" ends the run here, with no offer to try something else. A hit without a description
    // fails the whole search, and input that ends at the prompt counts as a failure, not as a
    // refusal.
    const Case cases[] = {
        {"refused", "{}", "n\n", "Stopped by user"},
        {"hit without description", R"({"web": {"results": [{"title": "A", "url": "u"}]}})", "y\n",
         "Something went wrong. Check ~/.tarvok/tarvok.log"},
        {"no JSON", "<html>", "y\n", "Something went wrong. Check ~/.tarvok/tarvok.log"},
        {"input ends at the prompt", "{}", "", "Something went wrong. Check ~/.tarvok/tarvok.log"},
    };
    for (const auto& c : cases) {
        // After both decodings the query holds a real escape character and a real carriage return.
        dialogue.reply(search_call(R"(\"a\\u001b[2Jb\\rc\")"));
        brave.reply(c.brave_reply);
        auto result = zib.run({"go"}, c.input);
        // The prompt comes before the answer, so the escaped form must appear in each case,
        // refused or not.
        EXPECT_THAT(result.out, HasSubstr("WEB SEARCH:\na\\x1b[2Jb\\rc" + standard))
            << c.name << ": " << result.out;
        EXPECT_THAT(result.out, EndsWith("Conclusion:\n" + c.conclusion_text + standard + "\n"))
            << c.name << ": " << result.out;
    }
}

}  // namespace
}  // namespace tarvok::testing
