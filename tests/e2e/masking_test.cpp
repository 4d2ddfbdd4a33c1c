// Secrets kept on the machine, end to end: the built zib against a fake dialogue service, with
// an attached file, piped text, a typed request, an approved `cat` and a web search. What the
// service receives, the history and the diagnostic log hold no secret value; the screen says
// what was masked; TARVOK_MASK_SECRETS=off sends everything as it is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "lib/json.h"
#include "support/fake_service.h"
#include "support/service_replies.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A service's .env file with a password, a token and a private key between ordinary settings.
const std::string secrets_file =
    "# the application's settings\n"
    "DB_HOST=db.internal\n"
    "DB_PASSWORD=Zq8-wall-Plum-42\n"
    "API_TOKEN=tk9fJ3mQ0rLx7Vb2\n"
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAKeyBodyLine\n"
    "-----END OPENSSH PRIVATE KEY-----\n"
    "LOG_LEVEL=info\n";
const std::vector<std::string> file_values = {"Zq8-wall-Plum-42", "tk9fJ3mQ0rLx7Vb2",
                                              "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAKeyBodyLine"};
const std::string file_summary =
    "zib masked 3 secrets (1 password, 1 private key, 1 token) before sending.";

// The diagnostic log set-ups a run is checked under: every threshold, and the extensive log.
struct LogSetup {
    const char* name;
    const char* level;
    bool extensive;
    bool quotes_request;  // the log writes the request (masked) at this threshold
};
const LogSetup log_setups[] = {
    {"DEBUG with the extensive log", "DEBUG", true, true},
    {"DEBUG", "DEBUG", false, true},
    {"INFO", "INFO", false, true},
    {"WARN", "WARN", false, false},
    {"ERROR", "ERROR", false, false},
};

class Masking : public ::testing::Test {
protected:
    // Sets up a fresh home for zib: speaking to the fake service, with `setup`'s log and the
    // file of secrets.
    void prepare(ZibHome& zib, const LogSetup& setup = log_setups[0]) {
        zib.env["TARVOK_KEY"] = "k-1";
        zib.env["TARVOK_DIALOGUE_API"] = service.url("api/");
        zib.env["TARVOK_AUDIT"] = "off";
        zib.env["LOG_LEVEL"] = setup.level;
        if (setup.extensive) zib.env["EXTENSIVE_DEBUG_LOG"] = "1";
        write_file(zib.home.file("app.env"), secrets_file);
    }

    static std::string log_of(const ZibHome& zib) {
        return read_file(zib.tarvok_dir() + "/tarvok.log");
    }

    // Every body the service received since request `from`, joined.
    std::string received(std::size_t from = 0) const {
        std::string bodies;
        const std::vector<RecordedRequest> requests = service.requests();
        for (std::size_t i = from; i < requests.size(); ++i) bodies += requests[i].body + "\n";
        return bodies;
    }

    // None of `values` left the machine since request `from`, nor is stored or logged.
    void expect_kept(const ZibHome& zib, const std::vector<std::string>& values, std::size_t from,
                     const std::string& context) const {
        const std::string sent = received(from);
        const std::string history = history_as_json(zib);
        const std::string log = log_of(zib);
        for (const std::string& value : values) {
            EXPECT_THAT(sent, Not(HasSubstr(value))) << context;
            EXPECT_THAT(history, Not(HasSubstr(value))) << context;
            EXPECT_THAT(log, Not(HasSubstr(value))) << context;
        }
    }

    FakeService service;
};

// `text` as it stands inside a JSON text (without the quotes around it).
std::string inside_json(const std::string& text) {
    const std::string quoted = Json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(Masking, TheRequestAnAttachmentAndPipedTextLeaveWithoutTheirSecrets) {
    service.reply(service_reply({{"role", "assistant"}, {"content", "Looks fine."}}));
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "FILE" stands for the file of secrets
        std::string input;
        std::vector<std::string> values;
        std::string summary;
        std::string sent;  // a part of the request as sent
    };
    const Case cases[] = {
        {"attached file",
         {"-f", "FILE", "check", "this"},
         "",
         file_values,
         file_summary,
         "DB_HOST=db.internal\nDB_PASSWORD=[masked: password]\nAPI_TOKEN=[masked: token]\n"
         "[masked: private key]\nLOG_LEVEL=info\n"},
        {"piped text",
         {"-f", "-", "check", "this"},
         secrets_file,
         file_values,
         file_summary,
         "Attached: standard input\n```\n# the application's settings\n"},
        {"words",
         {"why", "does", "mysql", "-uroot", "-pHunter2Hunter2", "fail?"},
         "",
         {"Hunter2Hunter2"},
         "zib masked 1 password before sending.",
         "why does mysql -uroot -p[masked: password] fail?"},
        {"typed",
         {},
         "curl -H 'Authorization: Bearer eyQ7tY2pL9wX3mZ5'\nwhy 401?",
         {"eyQ7tY2pL9wX3mZ5"},
         "zib masked 1 token before sending.",
         "curl -H 'Authorization: Bearer [masked: token]'\nwhy 401?"},
    };
    for (const Case& c : cases) {
        // What is logged does not depend on where the text came from: the attached file is
        // checked at every threshold, the others with the extensive log.
        const std::span<const LogSetup> setups = c.name == std::string("attached file")
                                                     ? std::span(log_setups)
                                                     : std::span(log_setups, 1);
        for (const LogSetup& setup : setups) {
            const std::string context = std::string(c.name) + ", LOG_LEVEL " + setup.name;
            ZibHome zib;
            prepare(zib, setup);
            std::vector<std::string> args = c.args;
            std::replace(args.begin(), args.end(), std::string("FILE"), zib.home.file("app.env"));
            const std::size_t before = service.requests().size();
            const ProcessResult result = zib.run(args, c.input);
            EXPECT_EQ(result.exit_code, 0) << context;
            ASSERT_EQ(service.requests().size(), before + 1) << context;

            EXPECT_THAT(received(before), HasSubstr(inside_json(c.sent))) << context;
            expect_kept(zib, c.values, before, context);
            EXPECT_THAT(history_as_json(zib), HasSubstr(inside_json(c.sent))) << context;
            if (setup.quotes_request) {
                EXPECT_THAT(log_of(zib), HasSubstr(c.sent)) << context;
            }
            // One line on the screen, just before the request leaves.
            EXPECT_THAT(result.out, HasSubstr(c.summary + "\nThinking...\n")) << context;
            EXPECT_EQ(count_of(result.out, "masked"), 1u) << context << "\n" << result.out;
        }
    }
}

TEST_F(Masking, AnApprovedCommandsOutputIsShownAsItCameAndSentMasked) {
    for (const LogSetup& setup : log_setups) {
        ZibHome zib;
        prepare(zib, setup);
        service.reply(service_reply(exec_call("cat " + zib.home.file("app.env"))));
        service.reply(service_reply({{"role", "assistant"}, {"content", "Done."}}));
        const std::size_t before = service.requests().size();
        const ProcessResult result = zib.run({"look", "around"}, "y\n");
        EXPECT_EQ(result.exit_code, 0) << setup.name;
        ASSERT_EQ(service.requests().size(), before + 2) << setup.name;

        // The user's terminal shows the file as it is; the line follows the output.
        EXPECT_THAT(result.out,
                    HasSubstr(output_colour + "{stdout}:\n" + secrets_file + "{stderr}:\n" +
                              standard + "\n" + file_summary + "\nThinking...\n"))
            << setup.name;
        EXPECT_EQ(count_of(result.out, "masked"), 1u) << setup.name;

        const std::string result_sent = service.requests().at(before + 1).body;
        EXPECT_THAT(result_sent, HasSubstr("DB_PASSWORD=[masked: password]")) << setup.name;
        expect_kept(zib, file_values, before, setup.name);
        if (std::string(setup.level) == "DEBUG") {  // the command's output is logged
            EXPECT_THAT(log_of(zib), HasSubstr("Stdout result:\n"));
            EXPECT_THAT(log_of(zib), HasSubstr("\nDB_PASSWORD=[masked: password]\n"));
        }
    }
}

TEST_F(Masking, ASearchResultComesBackMasked) {
    FakeService brave;
    ZibHome zib;
    prepare(zib);
    zib.env["BRAVE_SEARCH_API"] = brave.url();
    service.reply(service_reply(
        {{"role", "assistant"},
         {"content", ""},
         {"function_call", {{"name", "websearch"}, {"arguments", R"({"q": "db url"})"}}}}));
    service.reply(service_reply({{"role", "assistant"}, {"content", "Found it."}}));
    brave.reply(R"({"web": {"results": [{"title": "Example", "url": "https://a.example", )"
                R"("description": "use postgres://app:Pw4-Zebra-Crane@db.example/app"}]}})");
    const ProcessResult result = zib.run({"search"}, "y\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr("postgres://app:Pw4-Zebra-Crane@db.example/app"))
        << "the screen shows the results as they came";
    EXPECT_THAT(result.out, HasSubstr("\nzib masked 1 password before sending.\nThinking...\n"));
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_THAT(service.requests()[1].body,
                HasSubstr("postgres://app:[masked: password]@db.example/app"));
    expect_kept(zib, {"Pw4-Zebra-Crane"}, 0, "search");
}

TEST_F(Masking, OffSendsEverythingAsItIs) {
    ZibHome zib;
    prepare(zib);
    zib.env["TARVOK_MASK_SECRETS"] = "off";
    service.reply(service_reply({{"role", "assistant"}, {"content", "Looks fine."}}));
    ProcessResult attached = zib.run({"-f", zib.home.file("app.env"), "check"});
    EXPECT_EQ(attached.exit_code, 0);

    service.reply(service_reply(exec_call("cat " + zib.home.file("app.env"))));
    service.reply(service_reply({{"role", "assistant"}, {"content", "Done."}}));
    ProcessResult command = zib.run({"look"}, "y\n");
    EXPECT_EQ(command.exit_code, 0);

    const std::vector<RecordedRequest> requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const std::string& value : file_values) {
        EXPECT_THAT(requests[0].body, HasSubstr(value));  // the attachment
        EXPECT_THAT(requests[2].body, HasSubstr(value));  // the command's output
        EXPECT_THAT(history_as_json(zib), HasSubstr(value));
        EXPECT_THAT(log_of(zib), HasSubstr(value));
    }
    EXPECT_THAT(attached.out + command.out, Not(HasSubstr("masked")));
}

}  // namespace
}  // namespace tarvok::testing
