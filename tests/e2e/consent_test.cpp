// The consent to a command end to end with the built zib on a pseudo-terminal: the risk line,
// "yes" in full for a danger, the edit before running, and the rules files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/command_consent.h"
#include "app/get_user_decision.h"
#include "lib/json.h"
#include "support/fake_service.h"
#include "support/pty_session.h"
#include "support/service_replies.h"
#include "support/terminal_screen.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives zib through a command the service asks for and checks the question, the answer and the
// effect on files in a temporary home. service_asks() queues the replies, start() opens zib on a
// pseudo-terminal, and a test then alternates wait_for() and type() until wait_exit(). Each
// wait_for() gives the position just past its match; passing that to the next one keeps an older
// prompt from matching again. Two tests use a pipe instead, where the answers are given up front.
class ConsentEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        zib.env["TARVOK_KEY"] = "k-123";
        zib.env["TARVOK_DIALOGUE_API"] = service.url("api/");
        zib.env["TARVOK_AUDIT"] = "off";
    }

    // The service asks for `command`, then answers "Done.".
    void service_asks(const std::string& command) {
        service.reply(service_reply(exec_call(command)));
        service.reply(service_reply({{"role", "assistant"}, {"content", "Done."}}));
    }

    // zib on a screen wide enough for a risk line on one row.
    std::unique_ptr<PtySession> start() {
        // zib starts in the home directory, so a bare name such as "victim" in a command means the
        // file the test made there.
        return std::make_unique<PtySession>(zib.command({"look"}), zib.environment(),
                                            zib.home.path(), columns);
    }

    // The row just above "Ok to proceed?" on the screen after `bytes`.
    static std::string row_above_prompt(std::string_view bytes) {
        const Screen screen = screen_after(bytes, columns);
        // Searches upwards, so the latest prompt wins. With 5 rows the index runs 4, 3, 2, 1; row
        // 0 is left out because nothing stands above it, and an empty screen ends the loop at
        // once.
        for (std::size_t row = screen.rows.size(); row-- > 1;)
            if (screen.rows[row].rfind("Ok to proceed?", 0) == 0) return screen.rows[row - 1];
        // Returned instead of failing, so that the caller's assertion prints the whole screen.
        return "(no prompt on the screen:\n" + shown(screen) + ")";
    }

    // What went back to the service with the command's result.
    Json function_result() {
        const Json body = Json::parse(service.requests().back().body);
        const Json& record = body["messages"].back();
        EXPECT_EQ(record["role"], "function");
        // The content is itself JSON text, hence the second parse.
        return Json::parse(record["content"].get<std::string>());
    }

    // Shared by the terminal and by screen_after(), which must wrap rows at the same width for
    // row_above_prompt() to be right.
    static constexpr int columns = 200;
    FakeService service;
    ZibHome zib;
};

TEST_F(ConsentEndToEnd, ADangerIsNotRunByYButByYes) {
    write_file(zib.home.file("victim"), "data");
    // shred -u removes the file after overwriting it, so a missing victim shows that the command
    // ran.
    service_asks("shred -u victim");
    auto terminal = start();
    std::size_t at = terminal->wait_for("Ok to proceed?");
    const std::string first_prompt = terminal->output().substr(0, at);
    EXPECT_THAT(row_above_prompt(first_prompt), StartsWith("Danger: "));
    EXPECT_THAT(row_above_prompt(first_prompt), HasSubstr("(shred -u victim)"));
    // In red, between the command and the question.
    EXPECT_THAT(first_prompt, HasSubstr("victim" + standard + "\r\n" + danger_colour + "Danger: "));
    terminal->type("y\r");
    at = terminal->wait_for(full_yes_required, at);
    at = terminal->wait_for("Ok to proceed?", at);
    // Checked while zib waits at the second question, before the "yes" that removes the file.
    EXPECT_TRUE(file_exists(zib.home.file("victim"))) << "\"y\" alone ran a danger";
    terminal->type("yes\r");
    EXPECT_EQ(terminal->wait_exit(), 0);
    EXPECT_FALSE(file_exists(zib.home.file("victim")));
    // The first request and the one with the command's result; the refused "y" caused no request
    // of its own.
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(ConsentEndToEnd, ACautionRunsOnY) {
    // A program known only when the command runs: the command can't be fully analysed.
    service_asks("c=touch; $c marker");
    auto terminal = start();
    const std::size_t at = terminal->wait_for("Ok to proceed?");
    const std::string first_prompt = terminal->output().substr(0, at);
    EXPECT_THAT(row_above_prompt(first_prompt), StartsWith("Caution: "));
    EXPECT_THAT(first_prompt, HasSubstr(std::string(caution_colour) + "Caution: "));
    terminal->type("y\r");
    EXPECT_EQ(terminal->wait_exit(), 0);
    EXPECT_TRUE(file_exists(zib.home.file("marker")));
}

TEST_F(ConsentEndToEnd, ASafeCommandIsAnnouncedAsAlways) {
    service_asks("touch marker");
    auto terminal = start();
    const std::size_t at = terminal->wait_for("Ok to proceed?");
    // EndsWith fixes every byte from the announcement to the question, so a risk line between them
    // would fail the test.
    EXPECT_THAT(terminal->output().substr(0, at),
                ::testing::EndsWith("\r\n" + request_colour +
                                  "I would like to execute this command:\r\ntouch marker" +
                                  standard + "\r\nOk to proceed?"));
    terminal->type("y\r");
    EXPECT_EQ(terminal->wait_exit(), 0);
    EXPECT_TRUE(file_exists(zib.home.file("marker")));
}

TEST_F(ConsentEndToEnd, OnAPipeTheRiskLineIsPlainAndEIsInvalid) {
    service_asks("shred -u victim");
    write_file(zib.home.file("victim"), "data");
    // The lines answer in turn: "e" is invalid, "y" brings the demand for a full yes, and the two
    // "n" end in "Stopped by user".
    const ProcessResult run = zib.run({"look"}, "e\ny\nn\nn\n");
    EXPECT_THAT(run.out, HasSubstr("victim" + standard + "\nDanger: "));
    EXPECT_THAT(run.out, Not(HasSubstr(danger_colour)));
    EXPECT_THAT(run.out, HasSubstr("\nOk to proceed?Invalid input. Please enter 'y' or 'n'.\n"
                                   "Ok to proceed?" +
                                   std::string(full_yes_required) + "\nOk to proceed?"));
    EXPECT_THAT(run.out, HasSubstr("Stopped by user"));
    EXPECT_TRUE(file_exists(zib.home.file("victim")));
}

TEST_F(ConsentEndToEnd, TheSettingLetsYRunADanger) {
    zib.env["TARVOK_CONFIRM_DANGER"] = "y";
    service_asks("shred -u victim");
    write_file(zib.home.file("victim"), "data");
    const ProcessResult run = zib.run({"look"}, "y\n");
    EXPECT_THAT(run.out, HasSubstr("\nDanger: "));
    // The danger is still announced; what the setting drops is the demand for "yes".
    EXPECT_THAT(run.out, Not(HasSubstr(full_yes_required)));
    EXPECT_FALSE(file_exists(zib.home.file("victim")));
}

TEST_F(ConsentEndToEnd, AnEditedCommandIsAnnouncedAgainRunsAndTheServiceHearsOfIt) {
    service_asks("touch wrong");
    auto terminal = start();
    std::size_t at = terminal->wait_for("Ok to proceed?");
    // Ctrl+C in the edit goes back to the question.
    terminal->type("e\r");
    at = terminal->wait_for(std::string(command_edit_prompt) + "touch wrong", at);
    terminal->type("\x03");
    at = terminal->wait_for("Ok to proceed?", at);
    // Ctrl+U empties the line and the new command replaces it.
    terminal->type("e\r");
    at = terminal->wait_for(std::string(command_edit_prompt) + "touch wrong", at);
    // The escape ends at \x15 because "s" is no hex digit.
    terminal->type("\x15shred -u right\r");
    at = terminal->wait_for("I would like to execute this command:\r\nshred -u right", at);
    at = terminal->wait_for("Ok to proceed?", at);
    // The risk is judged anew for the edited command: "touch wrong" had none worth a line, "shred
    // -u right" is a danger.
    EXPECT_THAT(row_above_prompt(terminal->output().substr(0, at)), StartsWith("Danger: "));
    // Made before the "yes", so that its absence afterwards proves that shred ran.
    write_file(zib.home.file("right"), "data");
    terminal->type("yes\r");
    EXPECT_EQ(terminal->wait_exit(), 0);
    EXPECT_FALSE(file_exists(zib.home.file("wrong")));
    EXPECT_FALSE(file_exists(zib.home.file("right")));
    const Json result = function_result();
    EXPECT_EQ(result.begin().key(), "edited_by_user");
    EXPECT_EQ(result["edited_by_user"],
              (Json{{"proposed", "touch wrong"}, {"ran", "shred -u right"}}));
    EXPECT_TRUE(result.contains("stdout"));
    // Nothing typed at the consent joins a history of typed lines.
    for (const auto& entry : std::filesystem::directory_iterator(zib.tarvok_dir())) {
        // The conversation may rightly quote the edited command, so this one file is left out of
        // the search.
        if (entry.path().filename() == "conversation_history.pickle") continue;
        EXPECT_THAT(read_file(entry.path().string()), Not(HasSubstr("shred -u right")))
            << entry.path();
    }
}

TEST_F(ConsentEndToEnd, ARulesFileAddsARuleAndABrokenLineIsReported) {
    zib.create_tarvok_dir();
    write_file(zib.home.file(".tarvok/risk.rules"),
               "# this host's own\n"
               "touch marker  danger  touches the marker; the marker can't be untouched\n"
               "touch\n");
    service_asks("touch marker");
    auto terminal = start();
    const std::size_t at = terminal->wait_for("Ok to proceed?");
    const std::string first_prompt = terminal->output().substr(0, at);
    EXPECT_THAT(first_prompt, HasSubstr("risk.rules, line 3: "));
    // The command in brackets goes before the semicolon of the rule's text, and a full stop is
    // added at the end.
    EXPECT_EQ(row_above_prompt(first_prompt),
              "Danger: touches the marker (touch marker); the marker can't be untouched.");
    // Without the rule "y" is enough for this same command; the rule makes it a danger, which
    // takes "yes".
    terminal->type("yes\r");
    EXPECT_EQ(terminal->wait_exit(), 0);
    EXPECT_TRUE(file_exists(zib.home.file("marker")));
}

}  // namespace
}  // namespace tarvok::testing
