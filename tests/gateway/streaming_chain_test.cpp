// Streamed answers over the whole road: the built zib on a pseudo-terminal, the built gateway,
// and a fake model server that writes its answer piece by piece, waiting until the test has
// seen each piece on zib's screen.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "lib/json.h"
#include "support/fake_service.h"
#include "support/pty_session.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// One event of a chat-completions stream: a `delta` and a `finish_reason` (JSON texts).
std::string model_chunk(const std::string& delta, const std::string& finish = "null") {
    // `finish` goes in as raw JSON, so a string must bring its own quotes while the default stays
    // a bare null. The blank line at the end closes the event.
    return R"(data: {"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": )" +
           delta + R"(, "finish_reason": )" + finish + "}]}\n\n";
}

std::string model_end(const std::string& finish) {
    // The reason comes with an empty delta, then the usage in an event without choices, then the
    // [DONE] mark.
    return model_chunk("{}", "\"" + finish + "\"") +
           "data: {\"choices\": [], \"usage\": {\"total_tokens\": 9}}\n\ndata: [DONE]\n\n";
}

std::string text_delta(const std::string& text) {
    // Dumping through Json quotes and escapes the text, so any quotes in it can't break the event.
    return R"({"content": )" + Json(text).dump() + "}";
}

class StreamingChain : public ::testing::Test {
protected:
    void SetUp() override {
        // The key must be on disk before the gateway is started with its path, and the gateway
        // must run before zib can be given its URL. The same k-1 stands on both sides.
        write_file(keys.file("keys"), "k-1\n");
        gateway = std::make_unique<GatewayProcess>(
            std::map<std::string, std::string>{{"TARVOK_GATEWAY_BACKEND", "openai"},
                                               {"TARVOK_GATEWAY_MODEL_URL", model.url("v1")},
                                               {"TARVOK_GATEWAY_MODEL", "m"},
                                               {"TARVOK_GATEWAY_KEY_FILE", keys.file("keys")}});
        zib.env = {{"TARVOK_AUDIT", "off"},
                   {"TARVOK_KEY", "k-1"},
                   {"TARVOK_DIALOGUE_API", gateway->url()}};
    }

    std::unique_ptr<PtySession> zib_on_terminal(const std::vector<std::string>& words) {
        return std::make_unique<PtySession>(zib.command(words), zib.environment(), zib.home.path());
    }

    // Members are destroyed in reverse order, so the gateway goes before the model server it calls
    // and the directory that holds its key file.
    TempDir keys;
    FakeService model;
    std::unique_ptr<GatewayProcess> gateway;
    ZibHome zib;
};

TEST_F(StreamingChain, EachWordIsOnTheScreenBeforeTheModelWritesTheNext) {
    const std::vector<std::string> words = {"The ", "disk ", "is ", "full."};
    // One gate per word, shared between the test, which opens it, and the step that waits for it.
    std::vector<std::shared_ptr<Gate>> seen;
    std::vector<StreamStep> steps;
    for (std::size_t i = 0; i < words.size(); ++i) {
        seen.push_back(std::make_shared<Gate>());
        // Step i waits for the gate of word i - 1: "disk " is not written until "The " has been
        // seen. The first word has nothing to wait for.
        steps.emplace_back(model_chunk(text_delta(words[i])), i == 0 ? nullptr : seen[i - 1]);
    }
    // The end waits as well, so "full." has to show while the answer is still unfinished.
    steps.emplace_back(model_end("stop"), seen.back());
    model.stream(steps);

    auto terminal = zib_on_terminal({"why?"});
    std::size_t at = terminal->wait_for(conclusion + "Conclusion:\r\n");
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Each search starts from the position the last one gave. If the gateway or zib held a
        // word back, its gate would stay shut and the model would write no more.
        at = terminal->wait_for(words[i], at);
        seen[i]->open();
    }
    EXPECT_EQ(terminal->wait_exit(), 0);
    EXPECT_EQ(without_carriage_returns(terminal->output()),
              "Thinking...\n" + conclusion + "Conclusion:\nThe disk is full." + standard + "\n");
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": ""}, {"role": "user", "content": "why?"}, )"
              R"({"role": "assistant", "content": "The disk is full."}])");
}

TEST_F(StreamingChain, AToolCallInPiecesAfterTextAsksAndRuns) {
    auto text_seen = std::make_shared<Gate>();
    // The arguments come split inside a key: "{\"comm" and "and\": \"echo hi\"}" must join to
    // {"command": "echo hi"}. Only the first piece carries the id and the name.
    model.stream(
        {{model_chunk(R"({"role": "assistant", "content": "Let me look."})")},
         {model_chunk(R"({"tool_calls": [{"index": 0, "id": "c1", "type": "function", )"
                      R"("function": {"name": "ServerExec", "arguments": ""}}]})"),
          text_seen},
         {model_chunk(R"({"tool_calls": [{"index": 0, "function": {"arguments": "{\"comm"}}]})")},
         {model_chunk(
             R"({"tool_calls": [{"index": 0, "function": {"arguments": "and\": \"echo hi\"}"}}]})")},
         {model_end("tool_calls")}});
    // The second stream answers the request that zib makes once the command has run.
    model.stream({{model_chunk(text_delta("It said hi."))}, {model_end("stop")}});

    auto terminal = zib_on_terminal({"say", "hi"});
    terminal->wait_for("Let me look.");
    // The tool call is held until the text is on screen, which shows that text isn't kept back
    // until the kind of answer is known.
    text_seen->open();
    terminal->wait_for("Ok to proceed?");
    terminal->type("y\r");
    EXPECT_EQ(terminal->wait_exit(), 0);
    const std::string screen = without_carriage_returns(terminal->output());
    // The text before the call is closed off as a conclusion of its own, ahead of the question.
    EXPECT_THAT(screen, HasSubstr(conclusion + "Conclusion:\nLet me look." + standard + "\n"));
    EXPECT_THAT(screen, HasSubstr("I would like to execute this command:\necho hi"));
    EXPECT_THAT(screen, EndsWith(conclusion + "Conclusion:\nIt said hi." + standard + "\n"));
    // Text and call end up in one assistant message, with the arguments joined back into a single
    // string.
    EXPECT_THAT(history_as_json(zib),
                HasSubstr(R"({"role": "assistant", "content": "Let me look.", "function_call": )"
                          R"({"name": "ServerExec", "arguments": "{\"command\": \"echo hi\"}"}})"));
}

TEST_F(StreamingChain, AModelThatStopsMidwayEndsInTheGenericReply) {
    // The stream breaks off after one piece, with neither a finish reason nor [DONE].
    model.stream({{model_chunk(text_delta("Half an"))}, StreamStep::cut_here()});
    auto terminal = zib_on_terminal({"why?"});
    EXPECT_EQ(terminal->wait_exit(), 0);
    // What was already shown stays, and the generic reply follows under a heading of its own. The
    // exit status is still 0, but the half answer must not reach the history.
    EXPECT_EQ(without_carriage_returns(terminal->output()),
              "Thinking...\n" + conclusion + "Conclusion:\nHalf an" + standard + "\n" + conclusion +
                  "Conclusion:\n" + generic_failure + standard + "\n");
    EXPECT_EQ(history_as_json(zib), "MISSING");
}

TEST_F(StreamingChain, CtrlCMidwayEndsZibAndTheModelServersRequest) {
    // No one opens this gate, so the answer can't finish by itself and only the interrupt can end
    // the run.
    auto never = std::make_shared<Gate>();
    model.stream({{model_chunk(text_delta("Half an"))}, {model_end("stop"), never}});
    auto terminal = zib_on_terminal({"why?"});
    // Waiting for the text first makes sure that Ctrl-C lands in the middle of the stream.
    terminal->wait_for("Half an");
    terminal->type("\x03");
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(terminal->wait_exit(), 130);
    EXPECT_THAT(without_carriage_returns(terminal->output()),
                EndsWith(standard + "\nInterrupted.\n"));
    EXPECT_EQ(history_as_json(zib), "MISSING");
    // The gateway notices that its client left and gives up the model server's request.
    EXPECT_TRUE(gateway->wait_for_log(" 499 ")) << gateway->log();
}

TEST_F(StreamingChain, AModelServerThatIgnoresStreamStillAnswers) {
    // A plain JSON body instead of events, with the text under "message" rather than "delta"; the
    // screen must look just as it does after a stream.
    model.reply(R"({"choices": [{"message": {"role": "assistant", "content": "Whole."},)"
                R"( "finish_reason": "stop"}], "usage": {"total_tokens": 3}})");
    auto terminal = zib_on_terminal({"why?"});
    EXPECT_EQ(terminal->wait_exit(), 0);
    EXPECT_EQ(without_carriage_returns(terminal->output()),
              "Thinking...\n" + conclusion + "Conclusion:\nWhole." + standard + "\n");
    // Without this check the test would also pass if the gateway had never asked for a stream.
    const Json sent = Json::parse(model.requests().at(0).body);
    EXPECT_EQ(sent["stream"], true) << "the gateway asked for a stream";
}

}  // namespace
}  // namespace tarvok::testing
