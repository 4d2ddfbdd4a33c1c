/*
 * Runs the interactive prompt loop against scripted parts and checks what it makes of the lines
 * typed. A Session joins a ScriptedEditor, which supplies the edits, with RecordingActions, which
 * notes the resulting calls, a FakeTerminal for the messages and a LineHistory. Tests set these up
 * first, call run(), which returns when the script or a command ends the session, and then read
 * the records. Order counts in them: prompts, history sizes and kept lines are matched entry by
 * entry.
 */
#include "app/interactive_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "lib/error.h"
#include "lib/line_editor.h"
#include "lib/line_history.h"
#include "support/fake_terminal.h"

namespace tarvok {
namespace {

using End = LineEditResult::End;
using ::testing::ElementsAre;
using testing::FakeTerminal;
using ::testing::HasSubstr;

// Plays the edits it is given, in order, and records the prompts it showed; the end of input
// once they run out.
class ScriptedEditor final : public LineEditor {
public:
    explicit ScriptedEditor(std::deque<LineEditResult> edits) : edits_(std::move(edits)) {}

    LineEditResult edit(const LineEdit& edit) override {
        // Recorded before the check for an empty script, so the prompt that meets the end of input
        // counts too: two typed lines give three prompts.
        prompts.push_back(edit.prompt);
        browsed.push_back(edit.history ? edit.history->entries().size() : 0);
        // Without this a session that its script does not end would call front() on an empty
        // deque; with it the loop meets an end of input and returns.
        if (edits_.empty()) return {End::input_ended, ""};
        LineEditResult result = edits_.front();
        edits_.pop_front();
        return result;
    }

    std::vector<std::string> prompts;
    std::vector<std::size_t> browsed;  // the entries Up could bring back at each edit

private:
    std::deque<LineEditResult> edits_;
};

LineEditResult typed(std::string text) { return {End::accepted, std::move(text)}; }
const LineEditResult ctrl_c{End::cancelled, ""};
const LineEditResult ctrl_d{End::input_ended, ""};

// Records every action as a line; can be told to stop an exchange as Ctrl+C does.
class RecordingActions final : public SessionActions {
public:
    // Hands back the topic as the last set_topic or remove_topic left it, so the loop's next
    // prompt shows a change made in the turn before.
    std::string start_turn() override {
        calls.push_back("turn");
        return topic;
    }
    void send(const std::string& request) override {
        // Noted before the throw, so an interrupted request still shows up in calls.
        calls.push_back("send " + request);
        if (interrupt_sends) throw InterruptedError();
    }
    void list() override { calls.push_back("list"); }
    void clear() override { calls.push_back("clear"); }
    void set_topic(const std::string& text) override {
        calls.push_back("topic " + text);
        topic = text;
    }
    void remove_topic() override {
        calls.push_back("no topic");
        topic.clear();
    }
    void attach(const std::string& path) override { calls.push_back("attach " + path); }
    // Stores a copy of the entries at this moment; later additions to the history leave the
    // earlier snapshots as they were.
    void keep_typed(const LineHistory& typed) override { kept.push_back(typed.entries()); }

    // Every call but the turns.
    std::vector<std::string> actions() const {
        std::vector<std::string> done;
        for (const std::string& call : calls)
            if (call != "turn") done.push_back(call);
        return done;
    }

    std::string topic;
    bool interrupt_sends = false;
    std::vector<std::string> calls;
    std::vector<std::deque<std::string>> kept;  // the typed lines at each keep
};

// Its members are open so that a test can prepare them before run(), as with interrupt_sends or an
// older history entry, and inspect them afterwards.
struct Session {
    explicit Session(std::deque<LineEditResult> edits) : editor(std::move(edits)) {}

    int run() { return run_interactive_session(editor, terminal, actions, history, "\x1b[1m"); }

    ScriptedEditor editor;
    FakeTerminal terminal;
    RecordingActions actions;
    LineHistory history;
};

TEST(InteractiveSession, WhatIsTypedBecomesRequestsAndCommands) {
    struct Case {
        const char* name;
        std::deque<LineEditResult> edits;
        std::vector<std::string> actions;
        const char* shown;  // a line the terminal shows, "" for none in particular
    };
    // In a continued request the closing backslash gives way to a line feed while the blank before
    // it stays: "first \", "second\" and "third" become "first \nsecond\nthird". Ctrl+C drops the
    // collected part, whereas Ctrl+D sends it and the session goes on. An edit named "never"
    // follows an ending, so a loop that ran on would send it and fail the case.
    const Case cases[] = {
        {"a request", {typed("check nginx")}, {"send check nginx"}, ""},
        {"requests one after another",
         {typed("one"), typed("two"), typed("three")},
         {"send one", "send two", "send three"},
         ""},
        {"a paste of several lines is one request",
         {typed("line one\nline two")},
         {"send line one\nline two"},
         ""},
        {"a blank line sends nothing", {typed(""), typed("  \n "), typed("x")}, {"send x"}, ""},
        {"a line ending in a backslash goes on",
         {typed("first \\"), typed("second\\"), typed("third")},
         {"send first \nsecond\nthird"},
         ""},
        {"Ctrl+C clears a continued request",
         {typed("first\\"), ctrl_c, typed("new")},
         {"send new"},
         ""},
        {"Ctrl+D on a continued line sends what was typed",
         {typed("first\\"), ctrl_d, typed("after")},
         {"send first", "send after"},
         ""},
        {"Ctrl+C at the prompt clears the line", {ctrl_c, typed("x")}, {"send x"}, ""},
        {"Ctrl+D ends the session", {typed("x"), ctrl_d, typed("never")}, {"send x"}, ""},
        {"/exit ends the session", {typed("/exit"), typed("never")}, {}, ""},
        {"/topic sets the topic, its blanks taken off",
         {typed("/topic   the mail queue  ")},
         {"topic the mail queue"},
         ""},
        {"/topic alone removes it",
         {typed("/topic"), typed("/topic  ")},
         {"no topic", "no topic"},
         ""},
        {"/list, /clear", {typed("/list"), typed("/clear")}, {"list", "clear"}, ""},
        {"/file attaches", {typed("/file /var/log/a b.log")}, {"attach /var/log/a b.log"}, ""},
        {"/file without a path", {typed("/file")}, {}, "/file needs PATH: /file PATH\n"},
        {"a command given what it does not take",
         {typed("/list all")},
         {},
         "/list takes nothing after it.\n"},
        {"an unknown command is no request",
         {typed("/etc/hosts is wrong")},
         {},
         "Unknown command: /etc/hosts (/help lists the commands)\n"},
        {"a command's name is exact",
         {typed("/List"), typed("/exits")},
         {},
         "Unknown command: /exits (/help lists the commands)\n"},
        {"a blank first makes it a request",
         {typed(" /etc/hosts is wrong")},
         {"send  /etc/hosts is wrong"},
         ""},
        {"an unknown command's controls are shown escaped",
         {typed("/x\x1b[2J")},
         {},
         "Unknown command: /x\\x1b[2J (/help lists the commands)\n"},
    };
    for (const Case& c : cases) {
        Session session(c.edits);
        EXPECT_EQ(session.run(), exit_code::ok) << c.name;
        EXPECT_EQ(session.actions.actions(), c.actions) << c.name;
        // An empty `shown` is found in any output, so for those cases the exit code and the
        // actions decide.
        EXPECT_THAT(session.terminal.output, HasSubstr(c.shown)) << c.name;
    }
}

TEST(InteractiveSession, HelpListsEveryCommandWithItsLine) {
    Session session({typed("/help")});
    session.run();
    for (const SessionCommand& command : session_commands()) {
        EXPECT_THAT(session.terminal.output,
                    HasSubstr(std::string(command.name) + " " + std::string(command.argument_name)))
            << command.name;
        EXPECT_THAT(session.terminal.output, HasSubstr(std::string(command.help))) << command.name;
    }
    const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const SessionCommand& command : session_commands()) all.emplace_back(command.name);
        return all;
    }();
    // Pins the set of commands and their order in the table; a new command has to be added here as
    // well.
    EXPECT_THAT(names, ElementsAre("/help", "/topic", "/list", "/clear", "/file", "/exit"));
}

TEST(InteractiveSession, CtrlCInAnExchangeReturnsToThePrompt) {
    Session session({typed("one"), typed("two")});
    session.actions.interrupt_sends = true;
    EXPECT_EQ(session.run(), exit_code::ok);
    EXPECT_EQ(session.actions.actions(), (std::vector<std::string>{"send one", "send two"}));
    EXPECT_EQ(session.editor.prompts.size(), 3u);  // and a third prompt, ended with Ctrl+D
    // ScriptedEditor writes nothing to the terminal, so the two notices stand next to each other,
    // each with its own line feed in front.
    EXPECT_THAT(session.terminal.output, HasSubstr("\nInterrupted.\n\nInterrupted.\n"));
}

TEST(InteractiveSession, AFileFailureEndsOnlyTheTurn) {
    class FailingActions final : public SessionActions {
    public:
        std::string start_turn() override { return ""; }
        void send(const std::string&) override {}
        void list() override {}
        void clear() override { throw FileError("cannot write the history: disk full"); }
        void set_topic(const std::string&) override {}
        void remove_topic() override {}
        void attach(const std::string&) override {}
        void keep_typed(const LineHistory&) override {}
    } actions;
    ScriptedEditor editor({typed("/clear"), typed("next")});
    FakeTerminal terminal;
    LineHistory history;
    EXPECT_EQ(run_interactive_session(editor, terminal, actions, history, ""), exit_code::ok);
    EXPECT_THAT(terminal.output, HasSubstr("cannot write the history: disk full\n"));
    // One prompt for "/clear", one for "next" and one for the end of input: the failure did not
    // end the loop.
    EXPECT_EQ(editor.prompts.size(), 3u);
}

TEST(InteractiveSession, ThePromptShowsTheTopicOfEachTurn) {
    Session session({typed("/topic backups"), typed("x"), typed("/topic")});
    session.run();
    // The new topic shows from the turn after "/topic backups" and is gone in the turn after the
    // bare "/topic".
    EXPECT_THAT(session.editor.prompts,
                ElementsAre("zib> ", "zib [backups]> ", "zib [backups]> ", "zib> "));
    EXPECT_EQ(session.actions.calls.front(), "turn");

    struct Case {
        std::string topic;
        std::string prompt;
    };
    // Up to 24 characters are shown whole. A longer topic keeps its first 21 and gets three dots,
    // again 24 in all; the 25 umlauts, 50 bytes long, are cut the same way, so characters are
    // counted and not bytes. A line feed turns into a blank and an escape character into visible
    // text, so these topics neither break nor restyle the prompt.
    const Case cases[] = {
        {"", "zib> "},
        {"nginx", "zib [nginx]> "},
        {"exactly twenty-four char", "zib [exactly twenty-four char]> "},
        {"a topic longer than the prompt shows", "zib [a topic longer than t...]> "},
        {"two\nlines", "zib [two lines]> "},
        {"\x1b[31mred", "zib [\\x1b[31mred]> "},
        {"\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6"
         "\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4",
         "zib [\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6"
         "\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc...]> "},
    };
    for (const Case& c : cases) EXPECT_EQ(session_prompt(c.topic), c.prompt) << c.topic;
}

TEST(InteractiveSession, AContinuedLineHasItsOwnPrompt) {
    Session session({typed("a\\"), typed("b")});
    session.run();
    EXPECT_THAT(session.editor.prompts, ElementsAre("zib> ", "... ", "zib> "));
}

TEST(InteractiveSession, TypedLinesAreKeptWholeAfterEachAndMasked) {
    Session session({typed("first\\"), typed("second"), typed("/list"), ctrl_c,
                     typed("password=hunter2x"), typed("/list")});
    session.history.add("from before");
    session.run();
    // Four snapshots for six edits: the unfinished "first\" and the Ctrl+C add none.
    ASSERT_EQ(session.actions.kept.size(), 4u);
    EXPECT_THAT(session.actions.kept[0], ElementsAre("from before", "first\nsecond"));
    EXPECT_THAT(session.actions.kept[1], ElementsAre("from before", "first\nsecond", "/list"));
    const std::deque<std::string>& last = session.actions.kept[3];
    // The older entry plus the four kept since; the second "/list" gets an entry of its own
    // although the same text is further up.
    ASSERT_EQ(last.size(), 5u);
    EXPECT_THAT(last[3], HasSubstr("password="));
    EXPECT_THAT(last[3], ::testing::Not(HasSubstr("hunter2x")));
    // Up brings back what was typed before, also on a continued line.
    EXPECT_THAT(session.editor.browsed, ElementsAre(1u, 1u, 2u, 3u, 3u, 4u, 5u));
}

}  // namespace
}  // namespace tarvok
