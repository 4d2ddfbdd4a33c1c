// Streamed answers end to end: the built zib against a fake dialogue service that streams its
// replies as events, on a pseudo-terminal and through a pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/json.h"
#include "lib/json_text.h"
#include "lib/terminal.h"
#include "protocol/stream_events.h"
#include "support/fake_service.h"
#include "support/pty_session.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// The envelope around a message. The same object serves as the reply event of a stream and as the
// body of a whole reply, which makes the two comparable.
Json reply_object(const Json& message) {
    return {{"time-stamp", "ts"},
            {"request-id", "r-1"},
            {"usage", {{"total", 3}}},
            {"removed", 0},
            {"message", message}};
}

Json answer_message(const std::string& content) {
    return {{"role", "assistant"}, {"content", content}};
}

// The arguments are JSON text inside a string, not a nested object, so the command is encoded
// twice.
Json call_message(const std::string& command, const std::string& content) {
    return {{"role", "assistant"},
            {"content", content},
            {"function_call",
             {{"name", "ServerExec"}, {"arguments", to_json_text(Json{{"command", command}})}}}};
}

// The reply streamed: its content in `pieces` (which must join to it), then the reply event.
std::vector<StreamStep> streamed(const Json& reply, const std::vector<std::string>& pieces) {
    // The pieces {"It is", " up."} give two text events and then the reply event, which repeats
    // the full content. Without pieces only the reply event is sent.
    std::vector<StreamStep> steps;
    for (const std::string& piece : pieces) steps.push_back({text_event(piece)});
    steps.push_back({reply_event(reply)});
    return steps;
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override { use(zib, service); }

    // Static and with explicit parameters, so that tests which create their own homes and services
    // can connect them in the same way.
    static void use(ZibHome& home, const FakeService& dialogue_service) {
        home.env["TARVOK_KEY"] = "k";
        home.env["TARVOK_DIALOGUE_API"] = dialogue_service.url("api/");
    }

    FakeService service;
    ZibHome zib;
};

TEST_F(Streaming, APipeGetsExactlyWhatAWholeReplyGives) {
    struct Case {
        const char* name;
        // One entry for each request zib makes, in order: a run with two calls needs three.
        std::vector<std::pair<Json, std::vector<std::string>>> replies;  // each with its pieces
        std::string input;
    };
    // The input holds one "y" for each call. The last case streams "Partial" and then a reply with
    // an error in place of a message, so text that has already arrived must not change what a pipe
    // gets.
    const Case cases[] = {
        {"an answer",
         {{reply_object(answer_message("Hello w\u00f6rld.")), {"Hello", " w\u00f6", "rld."}}},
         ""},
        {"a call with thoughts, then the answer",
         {{reply_object(call_message("echo hi", "Let me look.")), {"Let me", " look."}},
          {reply_object(answer_message("It said hi.")), {"It said", " hi."}}},
         "y\n"},
        {"a call between turns, with thoughts",
         {{reply_object(call_message("echo 1", "")), {}},
          {reply_object(call_message("echo 2", "One more.")), {"One more."}},
          {reply_object(answer_message("Done.")), {"Done."}}},
         "y\ny\n"},
        {"a failure the service reports after text",
         {{{{"time-stamp", "ts"},
            {"request-id", "r"},
            {"usage", nullptr},
            {"removed", 0},
            {"error", {{"code", "Topic too long."}}}},
           {"Partial"}}},
         ""},
    };
    for (const Case& c : cases) {
        // Fresh homes and services keep history and requests of one case out of the next, and the
        // two runs apart from each other.
        ZibHome streaming_home, whole_home;
        FakeService streaming_service, whole_service;
        for (const auto& [reply, pieces] : c.replies) {
            streaming_service.stream(streamed(reply, pieces));
            whole_service.reply(to_json_text(reply));
        }
        use(streaming_home, streaming_service);
        use(whole_home, whole_service);
        const ProcessResult streamed_run = streaming_home.run({"go"}, c.input);
        const ProcessResult whole_run = whole_home.run({"go"}, c.input);
        EXPECT_EQ(streamed_run.exit_code, 0) << c.name;
        // The run with whole replies is the yardstick, so this test needs no change when the
        // printed format changes.
        EXPECT_EQ(streamed_run.out, whole_run.out) << c.name;
        EXPECT_EQ(history_as_json(streaming_home), history_as_json(whole_home)) << c.name;
        // Covers the requests that follow a command as well as the first one.
        for (const RecordedRequest& request : streaming_service.requests())
            EXPECT_EQ(request.header("Accept"), "text/event-stream, application/json") << c.name;
    }
}

TEST_F(Streaming, OnATerminalTheAnswerAppearsAsItIsWritten) {
    // Shared because the stream step and the test both hold it: the service waits on it and the
    // test opens it.
    auto first_seen = std::make_shared<Gate>();
    const Json reply = reply_object(answer_message("Hello world, all is fine."));
    // "Hello " goes out freely, while the gate holds back "world, " and all that follows it.
    service.stream({{text_event("Hello ")},
                    {text_event("world, "), first_seen},
                    {text_event("all is fine.")},
                    {reply_event(reply)}});
    PtySession terminal(zib.command({"hello"}), zib.environment(), zib.home.path());
    // The rest of the answer is only written once the first word is on the screen.
    terminal.wait_for(conclusion + "Conclusion:\r\nHello ");
    // At this point the service has sent nothing beyond "Hello ", so the word on the screen can't
    // come from a finished reply.
    first_seen->open();
    EXPECT_EQ(terminal.wait_exit(), 0);
    // The answer stands there once: the reply event repeats the whole content, but it must not be
    // printed again.
    EXPECT_EQ(
        without_carriage_returns(terminal.output()),
        "Thinking...\n" + conclusion + "Conclusion:\nHello world, all is fine." + standard + "\n");
    // The pieces are stored as one message, just as a whole reply would be.
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": ""}, {"role": "user", "content": "hello"}, )"
              R"({"role": "assistant", "content": "Hello world, all is fine."}])");
}

TEST_F(Streaming, OnATerminalACallThatArrivesAfterTextKeepsTheTextAndAsksAsAlways) {
    // Holds back the second half, which shows that the thoughts appear before zib can know that a
    // call will follow.
    auto thoughts_seen = std::make_shared<Gate>();
    service.stream(
        {{text_event("I will check ")},
         {text_event("the uptime."), thoughts_seen},
         {reply_event(reply_object(call_message("echo up", "I will check the uptime.")))}});
    service.stream(streamed(reply_object(answer_message("It is up.")), {"It is", " up."}));
    PtySession terminal(zib.command({"status?"}), zib.environment(), zib.home.path());
    terminal.wait_for("I will check ");
    thoughts_seen->open();
    // The answer is typed only after the prompt is there, as a user would do it.
    terminal.wait_for("Ok to proceed?");
    terminal.type("y\r");
    EXPECT_EQ(terminal.wait_exit(), 0);
    const std::string screen = without_carriage_returns(terminal.output());
    // The streamed text is closed with the standard colour before the screen reset, and the
    // request comes after it without repeating the thoughts.
    EXPECT_THAT(screen,
                HasSubstr("Thinking...\n" + conclusion + "Conclusion:\nI will check the uptime." +
                          standard + "\n" + screen_reset(24) + "\n" + esc +
                          "[1;32mI would like to execute this command:\n"
                          "echo up"));
    EXPECT_THAT(screen, EndsWith("Thinking...\n" + conclusion + "Conclusion:\nIt is up." +
                                 standard + "\n"));
}

TEST_F(Streaming, CtrlCInTheMiddleLeavesTheHistoryAsItWas) {
    // This gate stays shut, so the stream hangs after "Half an" and only the interrupt can end the
    // run.
    auto never = std::make_shared<Gate>();
    service.stream({{text_event("Half an")}, {text_event(" answer"), never}});
    PtySession terminal(zib.command({"hello"}), zib.environment(), zib.home.path());
    terminal.wait_for("Half an");
    // The byte that Ctrl-C sends; the terminal turns it into SIGINT.
    terminal.type("\x03");
    // 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(terminal.wait_exit(), 130);
    const std::string screen = without_carriage_returns(terminal.output());
    EXPECT_THAT(screen, EndsWith(standard + "\nInterrupted.\n"));
    // The home was new, so no history may exist afterwards: neither the question nor the half
    // answer is stored.
    EXPECT_EQ(history_as_json(zib), "MISSING");
}

TEST_F(Streaming, AStreamThatBreaksIsAFailedRequest) {
    // A valid reply that follows the malformed text event below. It must not rescue the stream, so
    // one broken event fails the request.
    const std::string reply = reply_event(reply_object(answer_message("never stored")));
    struct Case {
        const char* name;
        std::vector<StreamStep> steps;
        // The user sees the same message in each case; the log text is what tells the causes
        // apart.
        const char* logged;
    };
    // Text alone is no answer: without a reply event even a stream that ends normally has failed.
    const Case cases[] = {
        {"cut off midway", {{text_event("Some")}, StreamStep::cut_here()}, "Unable to generate"},
        {"no reply event", {{text_event("Some")}}, "ended without its reply"},
        {"a malformed text event", {{"event: text\ndata: {oops\n\n"}, {reply}}, "no JSON"},
        {"a reply event that is no JSON", {{"event: reply\ndata: [1\n\n"}}, "no JSON"},
        {"nothing at all", {}, "ended without its reply"},
    };
    for (const Case& c : cases) {
        ZibHome home;
        FakeService failing;
        failing.stream(c.steps);
        use(home, failing);
        const ProcessResult result = home.run({"go"});
        EXPECT_EQ(result.exit_code, 0) << c.name;
        // "Some" had arrived in several cases but does not reach the pipe, where the failure
        // message takes its place.
        EXPECT_EQ(result.out, "Thinking...\n" + conclusion + "Conclusion:\n" + generic_failure +
                                  standard + "\n")
            << c.name;
        EXPECT_EQ(history_as_json(home), "MISSING") << c.name;
        EXPECT_THAT(read_file(home.tarvok_dir() + "/tarvok.log"), HasSubstr(c.logged)) << c.name;
    }
}

TEST_F(Streaming, TheTimeLimitBoundsSilenceNotALongAnswer) {
    zib.env["TARVOK_TIMEOUT"] = "2";
    // 30 pieces at 100 ms make 3 seconds, longer than the limit of 2, so a limit on the whole
    // request would fail here.
    std::vector<std::string> pieces(30, "word ");
    std::string content;
    for (const std::string& piece : pieces) content += piece;
    // About 3 seconds in all, never more than a tenth of a second of silence.
    service.handle([&](const httplib::Request&, httplib::Response& response) {
        // The server calls the provider again and again, and each call writes one event; `next`
        // keeps its place between calls. `pieces` and `content` are captured by reference and must
        // live until the run is over.
        response.set_chunked_content_provider(
            "text/event-stream",
            [&, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                if (next < pieces.size()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    const std::string event = text_event(pieces[next++]);
                    return sink.write(event.data(), event.size());
                }
                const std::string event = reply_event(reply_object(answer_message(content)));
                sink.write(event.data(), event.size());
                // Ends the chunked body. Without it the provider would be called again and send
                // the reply event once more.
                sink.done();
                return true;
            });
    });
    const ProcessResult result = zib.run({"go"});
    EXPECT_EQ(result.out,
              "Thinking...\n" + conclusion + "Conclusion:\n" + content + standard + "\n");

    ZibHome silent_home;
    FakeService silent;
    auto never = std::make_shared<Gate>();
    // One piece of text and then silence on an open connection, so the limit has to run from the
    // last data and not from the connection alone.
    silent.stream({{text_event("Some")}, {"", never}});
    use(silent_home, silent);
    silent_home.env["TARVOK_TIMEOUT"] = "2";
    const ProcessResult stalled = silent_home.run({"go"});
    EXPECT_THAT(stalled.out, HasSubstr(generic_failure));
    EXPECT_THAT(read_file(silent_home.tarvok_dir() + "/tarvok.log"),
                HasSubstr("nothing arrived for 2 seconds"));
}

}  // namespace
}  // namespace tarvok::testing
