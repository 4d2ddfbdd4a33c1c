// Answers rendered from Markdown end to end: the built zib against a fake dialogue service that
// streams an answer in pieces cut inside a **, a code fence and a table row, on a
// pseudo-terminal (the screen through a terminal emulator) and through a pipe (the bytes of
// today, untouched). (Pieces travel as JSON text, so they hold whole characters; pieces cut
// inside a character are the unit tests' case.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/json.h"
#include "lib/json_text.h"
#include "protocol/stream_events.h"
#include "support/fake_service.h"
#include "support/pty_session.h"
#include "support/screen_text.h"
#include "support/terminal_screen.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string answer =
    "## Check\n\nRun **this** now:\n\n```bash\nsystemctl status nginx\n```\n\n| unit | state "
    "|\n|---|---|\n| nginx | act\u00efve |\n\nDone.";

const std::vector<std::string> pieces = {"## Check\n\nRun *",
                                         "*this** now:\n\n``",
                                         "`bash\nsystemctl status nginx\n`",
                                         "``\n\n| unit | st",
                                         "ate |\n|---|---|\n| nginx | act",
                                         "\u00efve |\n\nDo",
                                         "ne."};

// What a 60-column screen shows of the exchange.
const std::vector<std::string> rendered_screen = {
    "Thinking...",
    "Conclusion:",
    "Check",
    rule(5),
    "",
    "Run this now:",
    "",
    cat(rule(2), " bash ", rule(18)),
    "  systemctl status nginx",
    rule(26),
    "",
    cat("\u250c", rule(7), "\u252c", rule(8), "\u2510"),
    "\u2502 unit  \u2502 state  \u2502",
    cat("\u251c", rule(7), "\u253c", rule(8), "\u2524"),
    "\u2502 nginx \u2502 act\u00efve \u2502",
    cat("\u2514", rule(7), "\u2534", rule(8), "\u2518"),
    "",
    "Done.",
};

Json reply_object() {
    return {{"time-stamp", "ts"},
            {"request-id", "r-1"},
            {"usage", {{"total", 3}}},
            {"removed", 0},
            {"message", {{"role", "assistant"}, {"content", answer}}}};
}

// The bytes zib has always written for the answer: what a pipe, TERM=dumb and
// TARVOK_RENDER=off get.
const std::string as_written =
    "Thinking...\n" + conclusion + "Conclusion:\n" + answer + standard + "\n";

class Rendering : public ::testing::Test {
protected:
    void SetUp() override {
        zib.env["TARVOK_KEY"] = "k";
        zib.env["TARVOK_DIALOGUE_API"] = service.url("api/");
        zib.env["TERM"] = "xterm-256color";
    }

    // The answer streamed in `pieces`; when `gate` is given, the pieces after the second wait
    // for it.
    void stream_answer(const std::shared_ptr<Gate>& gate = nullptr) {
        std::vector<StreamStep> steps;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            steps.push_back({text_event(pieces[i]), i == 2 ? gate : nullptr});
        steps.push_back({reply_event(reply_object())});
        service.stream(steps);
    }

    std::vector<std::string> screen_of(const std::string& bytes) {
        Screen screen = screen_after(bytes, 60, 24);
        while (!screen.rows.empty() && screen.rows.back().empty()) screen.rows.pop_back();
        return screen.rows;
    }

    FakeService service;
    ZibHome zib;
};

TEST_F(Rendering, OnATerminalTheAnswerIsRenderedLineByLineAsItStreams) {
    auto first_lines_seen = std::make_shared<Gate>();
    stream_answer(first_lines_seen);
    PtySession terminal(zib.command({"check nginx"}), zib.environment(), zib.home.path(), 60, 24);
    // The line with the ** cut in two is on the screen, rendered, before the rest is sent.
    terminal.wait_for("this" + esc + "[0m now:\r\n");
    first_lines_seen->open();
    EXPECT_EQ(terminal.wait_exit(), 0);
    const std::string output = terminal.output();
    EXPECT_EQ(screen_of(output), rendered_screen) << output;
    EXPECT_THAT(output, Not(HasSubstr("**"))) << "no mark is shown";
    // The history and the log keep the text as the service wrote it.
    EXPECT_EQ(
        history_as_json(zib),
        "[{\"role\": \"topic\", \"content\": \"\"}, {\"role\": \"user\", \"content\": "
        "\"check nginx\"}, {\"role\": \"assistant\", \"content\": " +
            run_python("import json,sys; sys.stdout.write(json.dumps(sys.stdin.read()))", answer) +
            "}]");
}

TEST_F(Rendering, AReplyThatCameWholeIsRenderedTheSame) {
    service.reply(to_json_text(reply_object()));
    PtySession terminal(zib.command({"check nginx"}), zib.environment(), zib.home.path(), 60, 24);
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_EQ(screen_of(terminal.output()), rendered_screen) << terminal.output();
}

TEST_F(Rendering, APipeGetsTheAnswerAsWritten) {
    stream_answer();
    const ProcessResult result = zib.run({"check nginx"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, as_written);
}

TEST_F(Rendering, DumbTerminalsAndTheSettingKeepTheTextAsWritten) {
    struct Case {
        const char* name;
        const char* setting;
        const char* value;
    };
    const Case cases[] = {
        {"TERM=dumb", "TERM", "dumb"},
        {"TERM unset", "TERM", nullptr},
        {"TARVOK_RENDER=off", "TARVOK_RENDER", "off"},
    };
    for (const Case& c : cases) {
        ZibHome home;
        FakeService streaming;
        home.env = zib.env;
        home.env["TARVOK_DIALOGUE_API"] = streaming.url("api/");
        if (c.value)
            home.env[c.setting] = c.value;
        else
            home.env.erase(c.setting);
        std::vector<StreamStep> steps;
        for (const std::string& piece : pieces) steps.push_back({text_event(piece)});
        steps.push_back({reply_event(reply_object())});
        streaming.stream(steps);
        PtySession terminal(home.command({"check nginx"}), home.environment(), home.home.path());
        EXPECT_EQ(terminal.wait_exit(), 0) << c.name;
        EXPECT_EQ(without_carriage_returns(terminal.output()), as_written) << c.name;
    }
}

TEST_F(Rendering, NoColourKeepsTheStructureWithoutASequence) {
    zib.env["NO_COLOR"] = "1";
    stream_answer();
    PtySession terminal(zib.command({"check nginx"}), zib.environment(), zib.home.path(), 60, 24);
    EXPECT_EQ(terminal.wait_exit(), 0);
    const std::string output = terminal.output();
    EXPECT_THAT(output, Not(HasSubstr(esc)));
    EXPECT_EQ(screen_of(output), rendered_screen) << output;
}

TEST_F(Rendering, WithoutTheMarkdownLibraryTheAnswerIsShownAsWritten) {
    // A libmd4c.so.0 that can't be loaded comes first on the library path.
    write_file(zib.home.file("libmd4c.so.0"), "not a library");
    zib.env["LD_LIBRARY_PATH"] = zib.home.path();
    stream_answer();
    PtySession terminal(zib.command({"check nginx"}), zib.environment(), zib.home.path(), 60, 24);
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_EQ(without_carriage_returns(terminal.output()),
              "Thinking...\n" + conclusion + "Conclusion:" + standard + "\n" + answer + "\n");
}

}  // namespace
}  // namespace tarvok::testing
