// The command line end to end: the built zib with a home of its own, no dialogue service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs the built program as a separate process and compares its output, exit code and
// files with exact expectations. GoogleTest makes a new fixture for every test, so each starts
// with its own ZibHome. Inside a test the runs share that home: what one run leaves in the history
// is input for the next, and so the order of the calls matters. Tests seed state with
// write_history or write_file and read it back with history_as_json.
class FrontEnd : public ::testing::Test {
protected:
    ZibHome zib;
};

TEST_F(FrontEnd, HelpTextIsPrintedByteForByte) {
    auto usage = read_file(std::string(TARVOK_TESTS_DIR) + "/e2e/fixtures/usage.txt");
    for (const char* option : {"-h", "--help"}) {
        auto result = zib.run({option});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, usage) << option;
    }
}

TEST_F(FrontEnd, VersionAndTopicLineComeFirst) {
    // This run comes before the history is written, so its output has no topic line; the later
    // runs must begin with one.
    EXPECT_EQ(zib.run({"-v"}).out, "\nTarvok client version: V2.2-97\n");
    write_history(zib, R"([{"role": "topic", "content": "mail queue"}])");
    auto result = zib.run({"--version"});
    EXPECT_EQ(result.out,
              "We're working on this main topic: mail queue\n\nTarvok client version: V2.2-97\n");
    EXPECT_THAT(zib.run({"-h"}).out, StartsWith("We're working on this main topic: mail queue\n"));
}

TEST_F(FrontEnd, EveryRunCreatesTheDirectoryAndBothLogsPrivately) {
    zib.run({"-h"});
    struct stat info;
    // This must be an ASSERT: after a failed stat, info would be read uninitialised.
    ASSERT_EQ(stat(zib.tarvok_dir().c_str(), &info), 0);
    // The mask drops the file type bits and keeps only the permissions, so 0700 means access for
    // the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const char* name : {"/tarvok.log", "/tarvok.bill"}) {
        ASSERT_EQ(stat((zib.tarvok_dir() + name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    EXPECT_FALSE(file_exists(zib.history_path())) << "a help run writes no history";
}

TEST_F(FrontEnd, SetTopicFromWordsOrInteractively) {
    // The four words arrive as separate arguments and are stored as one topic, joined with single
    // spaces.
    auto result = zib.run({"-t", "Check", "the", "mail", "queue"});
    EXPECT_EQ(result.out, "Set topic: Check the mail queue\n");
    EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": "Check the mail queue"}])");

    // With no words after the option, the topic comes from the input text. Its inner line break
    // must survive, and the topic line printed first is still the old one.
    result = zib.run({"--set-topic"}, "Disk full\non /var");
    EXPECT_EQ(result.out,
              "We're working on this main topic: Check the mail queue\n"
              "Enter your input. End with EOF (Ctrl+D or Ctrl+Z) on a new line:\n"
              "Set topic: Disk full\non /var\n");
    // A new topic replaces the earlier record, so there is still one. In the raw string \n is two
    // characters, the JSON escape for the line break.
    EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": "Disk full\non /var"}])");
}

TEST_F(FrontEnd, RemoveTopicAndClearMessagesKeepWhatTheyShould) {
    const char* history =
        R"([{"role": "topic", "content": "backup check"}, {"role": "user", "content": "hi"},)"
        R"( {"role": "assistant", "content": "hello"}])";
    write_history(zib, history);
    auto result = zib.run({"-c"});
    EXPECT_EQ(result.out,
              "We're working on this main topic: backup check\n\nConversation history cleared.\n");
    EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": "backup check"}])");

    // The history is written again because the -c run above removed the two messages.
    write_history(zib, history);
    result = zib.run({"--remove-topic"});
    EXPECT_EQ(result.out, "We're working on this main topic: backup check\n\nTopic cleared.\n");
    // Removing the topic empties its content but keeps the record in first place, with both
    // messages untouched.
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": ""}, {"role": "user", "content": "hi"}, )"
              R"({"role": "assistant", "content": "hello"}])");
}

TEST_F(FrontEnd, ListingShowsEachRecordWithItsLabel) {
    // The records cover the label choices. A call with empty content gives only an Execution line,
    // a call with text gives a Tarvok line and then an Execution line, null content gives an empty
    // Tarvok line, and a record without a role is labelled Result.
    write_history(zib, R"([{"role": "topic", "content": "t"},
        {"role": "user", "content": "disk usage?"},
        {"role": "assistant", "content": "", "function_call": {"name": "ServerExec", "arguments": "{\"command\": \"df -h\"}"}},
        {"role": "function", "content": "{\"stdout\": \"ok\"}", "name": "ServerExec"},
        {"role": "assistant", "content": "Let me look.", "function_call": {"name": "websearch", "arguments": "{}"}},
        {"role": "assistant", "content": null, "extra": 1},
        {"content": "no role"}])");
    auto result = zib.run({"-l"});
    EXPECT_EQ(result.out,
              "We're working on this main topic: t\n" + conclusion + "You: " + standard +
                  "disk usage?\n" + conclusion + "Execution: " + standard +
                  "{\"command\": \"df -h\"}\n" + conclusion + "Result: " + standard +
                  "{\"stdout\": \"ok\"}\n" + conclusion + "Tarvok: " + standard + "Let me look.\n" +
                  conclusion + "Execution: " + standard + "{}\n" + conclusion +
                  "Tarvok: " + standard + "\n" + conclusion + "Result: " + standard + "no role\n");
    EXPECT_EQ(zib.run({"--list"}).out, result.out) << "listing changes nothing";
}

TEST_F(FrontEnd, ListingWithoutHistoryPrintsNothingAndConfiguredColoursApply) {
    EXPECT_EQ(zib.run({"-l"}).out, "");
    // One value is quoted and the other is bare behind export; both forms must be accepted. The
    // values start at the bracket, and the expected output has esc in front of them.
    write_file(zib.config_path(), "COLOR_CONCLUSION=\"[7m\"\nexport COLOR_STANDARD=[9m\n");
    // An empty topic counts as none: the expected listing starts directly with the first label.
    write_history(zib, R"([{"role": "topic", "content": ""}, {"role": "user", "content": "x"}])");
    EXPECT_EQ(zib.run({"-l"}).out, esc + "[7mYou: " + esc + "[9mx\n");
}

TEST_F(FrontEnd, NoColorLeavesOnlyTheColoursSetExplicitly) {
    write_history(zib, R"([{"role": "topic", "content": "t"}, {"role": "user", "content": "x"},)"
                       R"( {"role": "assistant", "content": "y"}])");
    zib.env["NO_COLOR"] = "1";
    auto result = zib.run({"-l"});
    EXPECT_EQ(result.out, "We're working on this main topic: t\nYou: x\nTarvok: y\n");

    // NO_COLOR is still set here. Once the file gives COLOR_CONCLUSION, the labels carry it and
    // the text after them is preceded by standard again.
    write_file(zib.config_path(), "COLOR_CONCLUSION=\"[7m\"\n");
    EXPECT_EQ(zib.run({"-l"}).out, "We're working on this main topic: t\n" + esc + "[7mYou: " +
                                       standard + "x\n" + esc + "[7mTarvok: " + standard + "y\n");
}

TEST_F(FrontEnd, OptionMessagesAndEnds) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A missing value gets the same message as a value that is no number. 2999 and 120001 lie one
    // step outside the accepted range of 3000 to 120000 and get the range message instead.
    const Case cases[] = {
        {{"-x", "hello"}, "Unknown option: -x\n"},
        {{"--lis"}, "Unknown option: --lis\n"},
        {{"-s", "abc", "x"},
         "Option -s must be followed by a numeric value from 3000 to 120000.\n"},
        {{"-s"}, "Option -s must be followed by a numeric value from 3000 to 120000.\n"},
        {{"--size", "120001"}, "Max. Request size must be between 3000 and 120000 (inclusive).\n"},
        {{"-s", "2999"}, "Max. Request size must be between 3000 and 120000 (inclusive).\n"},
    };
    for (const auto& c : cases) {
        // Input is supplied although these runs should end at the option message, with exit code
        // 0.
        auto result = zib.run(c.args, "never read");
        EXPECT_EQ(result.exit_code, 0) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
    }
    EXPECT_FALSE(file_exists(zib.history_path()));
}

TEST_F(FrontEnd, InvalidUtf8IsStoredAsReplacementCharacters) {
    // The bytes c3 a9 are valid UTF-8 for one letter and stay. ff and fe can never occur in UTF-8,
    // and each becomes its own U+FFFD, hence two in the result.
    zib.run({"-t", "caf\xc3\xa9 \xff\xfe ok"});
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": "caf\u00e9 \ufffd\ufffd ok"}])");
}

TEST_F(FrontEnd, UnreadableHistoryIsMovedAsideNeverLost) {
    zib.create_tarvok_dir();
    write_file(zib.history_path(), "not a pickle");
    // With the first backup name already taken, the program has to pick the next free one,
    // .unreadable.1, instead of overwriting the earlier file.
    write_file(zib.history_path() + ".unreadable", "an earlier one");
    auto result = zib.run({"-t", "fresh"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr("~/.tarvok/conversation_history.pickle.unreadable.1"));
    EXPECT_THAT(result.out, EndsWith("Set topic: fresh\n"));
    EXPECT_EQ(read_file(zib.history_path() + ".unreadable.1"), "not a pickle");
    EXPECT_EQ(read_file(zib.history_path() + ".unreadable"), "an earlier one");
    EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": "fresh"}])");
}

TEST_F(FrontEnd, FailedSaveReportsTheFileAndKeepsTheOldHistory) {
    write_history(zib, R"([{"role": "topic", "content": "old"}])");
    // A file-size limit of zero makes every write of the new history fail.
    auto result = run_process(
        {"/bin/sh", "-c", "ulimit -f 0; exec \"$0\" -t new", TARVOK_ZIB},
        {"HOME=" + zib.home.path(), "TARVOK_CONFIG=/nonexistent", "PATH=/usr/bin:/bin"});
    // The shell receives the program's path as $0, and exec keeps both the limit and the process,
    // so the exit code below is the program's own.
    EXPECT_THAT(result.out, HasSubstr(zib.history_path()));
    // Exceeding the limit also raises SIGXFSZ, which ends a process by default. Seeing this
    // message and exit code 1 shows that the program outlives the signal and reports the write
    // error itself.
    EXPECT_THAT(result.out, HasSubstr("File too large"));
    EXPECT_EQ(result.exit_code, 1);
    // The old record survives only if the existing file is left intact until the new one has been
    // written completely.
    EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": "old"}])");
}

}  // namespace
}  // namespace tarvok::testing
