// Reading the model servers' answers: every conformance fixture (model_fixtures), cut at every
// byte, and the rules for tool-call pieces and failures.

#include "gateway/model_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/gateway_error.h"
#include "lib/utf8.h"
#include "model_fixtures.h"

namespace tarvok {
namespace {

using testing::data_events;
using ::testing::HasSubstr;
using testing::ModelFixture;

// Holds what one run of the reader left behind, with a failure copied out of its exception so that
// tests compare plain values. `answer` is filled only when finish() returned; after a ModelFailure
// it stays as constructed, so look at `failure` before looking into it.
struct Read {
    std::vector<std::string> pieces;
    Json answer;          // {"text", "calls", "finish_reason", "usage"} as the fixtures write it
    std::string failure;  // the ModelFailure's code, "" when the answer was read
    std::string detail;
    // Value-initialised, so it holds a value even after a successful read; it means something only
    // when `failure` is not empty.
    ModelFailureKind kind{};
    bool streamed = false;
};

// Brings an answer into the shape of the fixtures' expected JSON. The two are compared as whole
// objects, so a member added or renamed here must change in every fixture's expected value too.
Json answer_json(const ModelAnswer& answer) {
    // Starts as an array so that an answer without calls gives [] and not null, which would
    // compare unequal to the fixtures' [].
    Json calls = Json::array();
    for (const ToolCall& call : answer.calls) calls.push_back({call.name, call.arguments});
    return {{"text", answer.text},
            {"calls", calls},
            {"finish_reason", answer.finish_reason},
            {"usage", answer.usage}};
}

// Reads `body` as the answer (status, content type), handed over in the pieces that `cuts`
// (byte offsets, ascending) make.
Read read_answer(long status, const std::string& content_type, const std::string& body,
                 const std::vector<std::size_t>& cuts = {}) {
    Read read;
    // Each piece is copied into a string, because the view is only known to be good during the
    // callback. `read` is declared before the reader and so outlives the reference the callback
    // keeps.
    ModelAnswerReader reader([&read](std::string_view piece) { read.pieces.emplace_back(piece); });
    reader.head(status, content_type);
    std::size_t from = 0;
    bool going = true;
    // With the body "abcdef" and cuts {2, 4} the loop hands over "ab" and "cd", and the call after
    // it the rest, "ef". The offsets must ascend and stay within the body: a smaller one would
    // make `cut - from` wrap round, and one past the end makes the last substr throw.
    for (std::size_t cut : cuts) {
        going = reader.body(std::string_view(body).substr(from, cut - from));
        from = cut;
        // Once body() returns false nothing more is handed over, but finish() is still called
        // below, since the result or the failure is taken from there.
        if (!going) break;
    }
    if (going) reader.body(std::string_view(body).substr(from));
    // Only finish() is inside the try: an exception out of head() or body() is not recorded as a
    // reading failure but ends the test.
    try {
        read.answer = answer_json(reader.finish());
    } catch (const ModelFailure& e) {
        read.failure = e.what();
        read.detail = e.detail();
        read.kind = e.kind();
    }
    read.streamed = reader.streamed();
    return read;
}

void expect_fixture_read(const ModelFixture& fixture, const Read& read) {
    EXPECT_EQ(read.failure, fixture.read.failure);
    // The expected value is "" for a failing fixture, and parsing an empty text would throw.
    if (fixture.read.failure.empty()) {
        EXPECT_EQ(read.answer, Json::parse(fixture.read.value));
    }
    std::string joined;
    for (const std::string& piece : read.pieces) {
        // Each piece must be valid on its own, not just the joined text: when a cut falls between
        // the two bytes of "é", the reader has to hold the first back until the second arrives.
        EXPECT_TRUE(is_valid_utf8(piece)) << piece;
        EXPECT_FALSE(piece.empty());
        joined += piece;
    }
    // A stream that fails midway may already have passed on some text, so its pieces are not
    // compared with anything. An answer that was not streamed must pass on none, whether it failed
    // or not.
    if (read.streamed && read.failure.empty()) {
        EXPECT_EQ(joined, read.answer["text"]);
    } else if (!read.streamed) {
        EXPECT_EQ(joined, "");
    }
}

// Every fixture whole, and cut in two at every byte (at 97 places for the largest), and in
// pieces of one byte: a piece may end anywhere, inside a line, a JSON string, an escape or a
// character.
TEST(ModelAnswerReader, ReadsEveryFixtureWhereverItIsCut) {
    for (const ModelFixture& fixture : testing::model_fixtures()) {
        SCOPED_TRACE(fixture.name);
        const std::string& body = fixture.body;
        expect_fixture_read(fixture, read_answer(fixture.status, fixture.content_type, body));
        // Cutting at every byte reads the body once per byte, about 16 million bytes for a body of
        // 4096, so larger ones are sampled. The smallest of those, 4097 bytes, gives a step of 42,
        // so the step cannot become 0.
        const std::size_t step = body.size() > 4096 ? body.size() / 97 : 1;
        // Runs from 1 to size - 1, so neither part is empty; the uncut body was read just above.
        for (std::size_t cut = 1; cut < body.size(); cut += step) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            expect_fixture_read(fixture,
                                read_answer(fixture.status, fixture.content_type, body, {cut}));
        }
        if (body.size() <= 4096) {
            std::vector<std::size_t> every_byte;
            for (std::size_t cut = 1; cut < body.size(); ++cut) every_byte.push_back(cut);
            SCOPED_TRACE("a byte a piece");
            expect_fixture_read(
                fixture, read_answer(fixture.status, fixture.content_type, body, every_byte));
        }
    }
}

TEST(ModelAnswerReader, AServerThatAnswersWholeJsonStillWorks) {
    const std::string whole =
        R"({"choices": [{"message": {"role": "assistant", "content": "Fine."}}], "usage": {"total_tokens": 3}})";
    for (const char* type : {"application/json", "", "text/plain"}) {
        // The cuts make `{"cho`, `ices"` and the rest, so the reader has to recognise whole JSON
        // without seeing much of it in the first piece.
        const Read read = read_answer(200, type, whole, {5, 10});
        EXPECT_FALSE(read.streamed) << type;
        EXPECT_TRUE(read.pieces.empty()) << type;
        EXPECT_EQ(read.answer["text"], "Fine.");
        EXPECT_EQ(read.answer["usage"], Json::parse(R"({"total_tokens": 3})"));
    }
    // A stream under another type is still read as one.
    const Read sniffed = read_answer(
        200, "text/plain",
        data_events(
            {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", "[DONE]"}),
        {2, 4});
    EXPECT_TRUE(sniffed.streamed);
    EXPECT_EQ(sniffed.answer["text"], "x");
}

// Which call a tool-call piece belongs to, when pieces come with or without `index` and `id`.
TEST(ModelAnswerReader, ToolCallPiecesFindTheirCall) {
    // `pieces` is the JSON text of a whole array, brackets included. The event carries no
    // finish_reason; the loop below adds one last event that does.
    const auto delta = [](const std::string& pieces) {
        return R"({"choices":[{"index":0,"delta":{"tool_calls":)" + pieces + "}}]}";
    };
    struct Case {
        const char* name;
        std::vector<std::string> datas;
        const char* calls;  // [[name, arguments], ...]
    };
    // The expected calls stand in order of first appearance, even when later pieces come in
    // another order. An index only tells calls apart: a lone index 2 gives one call, and 100000 is
    // dropped without failing the answer. At one index a changed id starts no new call, so "{" and
    // "}" join to "{}", and the repeated name is not appended. Arguments sent as an object become
    // text with non-ASCII characters escaped, while arguments sent as text are joined as they
    // came.
    const std::vector<Case> cases = {
        {"ids name their calls",
         {delta(R"([{"id":"a","function":{"name":"ServerExec","arguments":"{\"command\":"}},)"
                R"({"id":"b","function":{"name":"websearch","arguments":"{\"q\":"}}])"),
          delta(R"([{"id":"b","function":{"arguments":"\"x\"}"}},)"
                R"({"id":"a","function":{"arguments":"\"ls\"}"}}])")},
         R"([["ServerExec", "{\"command\":\"ls\"}"], ["websearch", "{\"q\":\"x\"}"]])"},
        {"neither index nor id: the latest call goes on",
         {delta(R"([{"function":{"name":"ServerExec","arguments":"{\"command\""}}])"),
          delta(R"([{"function":{"arguments":": \"id\"}"}}])")},
         R"([["ServerExec", "{\"command\": \"id\"}"]])"},
        {"neither index nor id: a name begins a new call",
         {delta(R"([{"function":{"name":"ServerExec","arguments":"{}"}}])"),
          delta(R"([{"function":{"name":"websearch","arguments":"{}"}}])")},
         R"([["ServerExec", "{}"], ["websearch", "{}"]])"},
        {"a gap in the indexes, a call with its arguments as an object",
         {delta(
             R"([{"index":2,"id":"c","function":{"name":"websearch","arguments":{"q":"caf\u00e9"}}}])")},
         R"([["websearch", "{\"q\": \"caf\\u00e9\"}"]])"},
        {"an index beyond what is kept",
         {delta(R"([{"index":0,"function":{"name":"ServerExec","arguments":"{}"}},)"
                R"({"index":100000,"function":{"name":"websearch","arguments":"{}"}}])")},
         R"([["ServerExec", "{}"]])"},
        {"the same name again, and an id changing at one index",
         {delta(R"([{"index":0,"id":"x","function":{"name":"ServerExec","arguments":"{"}}])"),
          delta(R"([{"index":0,"id":"y","function":{"name":"ServerExec","arguments":"}"}}])")},
         R"([["ServerExec", "{}"]])"},
        {"a surrogate pair split between two pieces of arguments",
         {delta(
              R"([{"index":0,"function":{"name":"ServerExec","arguments":"{\"command\": \"echo \ud83d"}}])"),
          delta(R"([{"index":0,"function":{"arguments":"\ude00\"}"}}])")},
         "[[\"ServerExec\", \"{\\\"command\\\": \\\"echo \\ud83d\\ude00\\\"}\"]]"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> datas = c.datas;
        // Without a finish_reason the answer would count as broken off, as the "cut off" case of
        // the next test shows. No "[DONE]" is needed after it.
        datas.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
        const Read read = read_answer(200, "text/event-stream", data_events(datas));
        EXPECT_EQ(read.failure, "") << c.name << ": " << read.detail;
        EXPECT_EQ(read.answer["calls"], Json::parse(c.calls)) << c.name;
    }
}

TEST(ModelAnswerReader, FailuresOfAStream) {
    const std::string first_piece =
        R"({"choices":[{"index":0,"delta":{"content":"Half an ans"},"finish_reason":null}]})";
    struct Case {
        const char* name;
        long status;
        std::string body;
        const char* failure;
        // An empty string is part of every text, so a case with "" here leaves the detail
        // unchecked.
        const char* detail;  // a part of the detail for the log
        ModelFailureKind kind;
    };
    // `failure` is the exception's what() and `detail` the server's or parser's own words, which
    // stay apart from it. Several cases send good text first: a failure after it must still fail
    // the whole answer.
    const std::vector<Case> cases = {
        {"cut off", 200, data_events({first_piece}), "The model server's answer broke off.",
         "before its finish_reason", ModelFailureKind::broken},
        {"a malformed event", 200, data_events({first_piece, "{\"choices\": [tru"}),
         "The model server's stream could not be read.", "no JSON", ModelFailureKind::unreadable},
        {"an event that is no object", 200, data_events({first_piece, "[1]"}),
         "The model server's stream could not be read.", "no JSON object",
         ModelFailureKind::unreadable},
        {"an error without a code of its own", 200,
         data_events({first_piece, R"({"error":{"message":"overloaded","type":"server_error"}})"}),
         "The model server reported a failure.", "overloaded", ModelFailureKind::reported},
        {"an error as a text", 200, data_events({R"({"error":"model not loaded"})"}),
         "The model server reported a failure.", "model not loaded", ModelFailureKind::reported},
        {"an in-stream quota error says so in its type only", 200,
         data_events({R"({"error":{"message":"quota","type":"insufficient_quota"}})"}),
         "Account limit reached", "quota", ModelFailureKind::reported},
        {"nothing but the end", 200, data_events({"[DONE]"}), "The model server's answer is empty.",
         "", ModelFailureKind::unreadable},
        {"a refused key, before any stream", 401,
         R"({"error": {"message": "Incorrect API key", "type": "invalid_request_error"}})",
         "Unauthorized. Please check API key.", "Incorrect API key", ModelFailureKind::status},
        {"a call without a name", 200,
         data_events(
             {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"}),
         "The model server's tool call names no function.", "", ModelFailureKind::unreadable},
    };
    for (const Case& c : cases) {
        Read read = read_answer(c.status, c.status == 200 ? "text/event-stream" : "", c.body);
        // Some answers may be read without complaint and be refused only by completion_of(). The
        // body is then read again with a fresh reader, because completion_of() takes what finish()
        // returns and read_answer() keeps only its JSON. If neither step throws, `failure` stays
        // "" and the comparison below fails, as every case expects a message.
        if (read.failure.empty()) {
            // What the gateway makes of an answer without text or call.
            try {
                ModelAnswerReader reader([](std::string_view) {});
                reader.head(c.status, "text/event-stream");
                reader.body(c.body);
                completion_of(reader.finish(), nullptr);
            } catch (const ModelFailure& e) {
                read.failure = e.what();
                read.detail = e.detail();
                read.kind = e.kind();
            }
        }
        EXPECT_EQ(read.failure, c.failure) << c.name;
        EXPECT_THAT(read.detail, HasSubstr(c.detail)) << c.name << ": " << read.detail;
        EXPECT_EQ(read.kind, c.kind) << c.name;
    }
}

}  // namespace
}  // namespace tarvok
