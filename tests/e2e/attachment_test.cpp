// Attachments end to end: `zib -f FILE request` with the built zib against a fake dialogue
// service: what arrives, what is stored, what is cut, and consent when standard input held the
// attachment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/json.h"
#include "lib/json_text.h"
#include "support/fake_service.h"
#include "support/pty_session.h"
#include "support/test_support.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs zib with -f against a fake service and compares what arrived, what the history holds and
// what was printed. A test queues replies built by answer() or command_call(), starts zib, then
// reads the results back with sent_request() and stored_request(). Replies are served in the order
// queued, so queueing comes before the run. The last two tests turn to consent: with standard
// input used up by the attachment, a "y" counts when typed on a terminal, not when piped.
std::string answer(const std::string& content) {
    return to_json_text(Json{{"time-stamp", "t"},
                             {"request-id", "r"},
                             {"usage", 1},
                             {"removed", 0},
                             {"message", {{"role", "assistant"}, {"content", content}}}});
}

// The arguments are JSON text inside the JSON reply, so the command is serialised twice: on its
// own, then as a string of the message.
std::string command_call(const std::string& command) {
    return to_json_text(Json{
        {"time-stamp", "t"},
        {"request-id", "r"},
        {"usage", 1},
        {"removed", 0},
        {"message",
         {{"role", "assistant"},
          {"content", ""},
          {"function_call",
           {{"name", "ServerExec"}, {"arguments", to_json_text(Json{{"command", command}})}}}}}});
}

class Attach : public ::testing::Test {
protected:
    void SetUp() override {
        zib.env["TARVOK_KEY"] = "k";
        zib.env["TARVOK_DIALOGUE_API"] = service.url("api/");
    }

    // The user's record of the request as the service received it.
    std::string sent_request(std::size_t index = 0) {
        // at() throws when fewer than index + 1 requests arrived, so the test fails here instead
        // of reading past the end.
        const Json body = Json::parse(service.requests().at(index).body);
        return body["messages"].back()["content"].get<std::string>();
    }
    std::string stored_request() {
        const Json history = Json::parse(history_as_json(zib));
        // Record 0 is the topic, so record 1 is the first request in the history.
        return history.at(1)["content"].get<std::string>();
    }

    FakeService service;
    ZibHome zib;
};

TEST_F(Attach, PipedTextAndANamedFileArriveAfterTheWordsAndAreStored) {
    service.reply(answer("Looks fine."));
    auto piped = zib.run({"-f", "-", "why", "does", "nginx", "fail?"}, "nginx: bind() failed\n");
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(sent_request(),
              "why does nginx fail?\n\nAttached: standard input\n```\nnginx: bind() failed\n```");
    EXPECT_EQ(stored_request(), sent_request());

    write_file(zib.home.file("nginx.conf"), "listen 443;\n\xff\n");
    auto named = zib.run({"-f", zib.home.file("nginx.conf"), "is", "this", "right?"});
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_EQ(sent_request(1), "is this right?\n\nAttached: " + zib.home.file("nginx.conf") +
                                   "\n```\nlisten 443;\n\ufffd\n```")
        << "invalid UTF-8 becomes U+FFFD";

    // A named file without words: the request is typed as always.
    zib.run({"-f", zib.home.file("nginx.conf")}, "check\nthis");
    // With no words and a named file, standard input is free to hold the request, and its line
    // break is kept.
    EXPECT_THAT(sent_request(2), StartsWith("check\nthis\n\nAttached: "));
}

TEST_F(Attach, ALongJournalKeepsItsEndAndSaysWhatIsLeftOut) {
    service.reply(answer("ok"));
    std::string journal;
    // The size is tested before each line is added, so the journal ends just above 5,000,000
    // bytes.
    for (int i = 1; journal.size() < 5'000'000; ++i)
        journal += "Dec 15 10:00:00 host nginx[42]: worker " + std::to_string(i) + " exited\n";
    journal += "Dec 15 10:00:01 host nginx[42]: the last line\n";
    auto result = zib.run({"-f", "-", "why?"}, journal);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr("The attachment standard input is too long for one request: "
                                      "its first "));
    const std::string request = sent_request();
    EXPECT_THAT(request, EndsWith("Dec 15 10:00:01 host nginx[42]: the last line\n```"));
    EXPECT_THAT(request, HasSubstr("lines are left out; only the last fit in the request)"));
    // Within the budget of 8000 tokens at a quarter of a token per character.
    EXPECT_LT(request.size(), 8000u * 4);
    EXPECT_EQ(stored_request(), request);
}

TEST_F(Attach, WhatCannotBeAttachedSendsAndStoresNothing) {
    // The literal is split because \x would take the E of "ELF" as another hex digit. The length
    // is given because the bytes include NULs: 1 + 3 + 2 + 1 = 7, where a plain C string would end
    // after 4.
    write_file(zib.home.file("core"), std::string("\x7f"
                                                  "ELF\0\0\1",
                                                  7));
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char* says;
    };
    // The first five cases have an attachment that can't be used; the last two are wrong command
    // lines. "-f -" needs words because standard input, where a request would otherwise be typed,
    // is already the attachment.
    const Case cases[] = {
        {{"-f", zib.home.file("missing.log"), "why?"}, "", "missing.log: No such file"},
        {{"-f", zib.home.path(), "why?"}, "", "is a directory"},
        {{"-f", "/dev/null", "why?"}, "", "/dev/null: it is not a regular file"},
        {{"-f", zib.home.file("core"), "why?"}, "", "binary"},
        {{"-f", "-", "why?"}, std::string("a\0b", 3), "standard input: it holds NUL bytes"},
        {{"-f", "-"}, "text", "give the request as words"},
        {{"-f"}, "", "Option -f must be followed by a file name"},
    };
    for (const Case& c : cases) {
        auto result = zib.run(c.args, c.input);
        EXPECT_EQ(result.exit_code, 1) << c.says;
        EXPECT_THAT(result.out, HasSubstr(c.says));
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1)
            << "one line: " << result.out;
    }
    // Checked after the loop, so it covers all the cases at once.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(history_as_json(zib), "MISSING");
}

TEST_F(Attach, WithoutATerminalEveryCommandIsDeclinedAndTheServiceHearsIt) {
    service.reply(command_call("touch " + zib.home.file("ran")));
    service.reply(answer("Understood."));
    // No controlling terminal: the test runs zib with pipes only.
    auto result = zib.run({"-f", "-", "clean", "up"}, "some log\ny\ny\n");
    EXPECT_EQ(result.exit_code, 0);
    // The "y" lines in the input belong to the log. Had they been read as answers, the file would
    // exist.
    EXPECT_FALSE(file_exists(zib.home.file("ran")));
    EXPECT_THAT(result.out, HasSubstr("Declined: there is no terminal to ask for your consent"));
    // An ASSERT, since the next line indexes the second request, the one that carries the
    // command's outcome.
    ASSERT_EQ(service.requests().size(), 2u);
    const Json function_record = Json::parse(service.requests()[1].body)["messages"].back();
    EXPECT_EQ(function_record["role"], "function");
    EXPECT_THAT(function_record["content"].get<std::string>(), HasSubstr("Declined"));
    EXPECT_THAT(result.out, HasSubstr("Understood."));
}

TEST_F(Attach, OnATerminalTheAnswerIsTypedThereWhileTheAttachmentCameFromAPipe) {
    service.reply(command_call("touch " + zib.home.file("ran")));
    service.reply(answer("Done."));
    // The last argument is what zib reads from the pipe; the typed answer goes through the
    // terminal instead.
    PtySession terminal(zib.command({"-f", "-", "clean", "up"}), zib.environment(), zib.home.path(),
                        80, 24, std::string("the attached log\n"));
    terminal.wait_for("Ok to proceed?");
    terminal.type("y\r");
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_TRUE(file_exists(zib.home.file("ran")));
    // Index 0 is meant: the last message of the second request is the function record, not the
    // user's words.
    EXPECT_THAT(sent_request(), HasSubstr("the attached log"));
}

}  // namespace
}  // namespace tarvok::testing
