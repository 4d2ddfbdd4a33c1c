#include "app/conversation.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json_text.h"
#include "lib/pickle.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using testing::dumped;
using ::testing::ElementsAre;
using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::to_hex;
using testing::write_file;

Json sample_history() {
    Json history = Json::array();
    history.push_back({{"role", "topic"}, {"content", "mail server"}});
    history.push_back({{"role", "user"}, {"content", "Warum läuft die Warteschlange voll? 🙂"}});
    history.push_back(
        {{"role", "assistant"},
         {"content", ""},
         {"function_call", {{"name", "ServerExec"}, {"arguments", "{\"command\": \"mailq\"}"}}}});
    history.push_back({{"role", "function"},
                       {"name", "ServerExec"},
                       {"content", std::string(5000, 'q') + "\n\t\"deferred\""}});
    history.push_back({{"role", "assistant"}, {"content", nullptr}, {"extra", {1, 2.5, true}}});
    return history;
}

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    while (const dirent* entry = listing ? readdir(listing) : nullptr)
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    if (listing) closedir(listing);
    return names;
}

// A history in the form zib writes is read in place, and every change is saved as the bytes
// the writer writes for the whole list, whether the save was begun early or not; the records
// that did not change are copied from the file read.
TEST(Conversation, SavesWhatTheWriterWritesForTheWholeListAfterEveryKindOfChange) {
    const Json user{{"role", "user"}, {"content", "und jetzt?"}};
    const Json answer{{"role", "assistant"}, {"content", "postqueue -f ✅"}};
    const struct {
        const char* name;
        std::function<void(Conversation&)> change;
        std::function<void(Json&)> expected;
    } cases[] = {
        {"a message added", [&](Conversation& c) { c.add_message("user", "und jetzt?", nullptr); },
         [&](Json& h) { h.push_back(user); }},
        {"a save begun while the request is on its way",
         [&](Conversation& c) {
             c.add_message("user", "und jetzt?", nullptr, Persist::with_next_save);
             c.prepare_save();
             c.add_message("assistant", "postqueue -f ✅", nullptr);
         },
         [&](Json& h) {
             h.push_back(user);
             h.push_back(answer);
         }},
        {"a begun save that an earlier change overtakes",
         [&](Conversation& c) {
             c.add_message("user", "und jetzt?", nullptr, Persist::with_next_save);
             c.prepare_save();
             c.prune(Removal::ordered_by(2), ClearOrder::ignored);
             c.add_message("assistant", "postqueue -f ✅", nullptr);
         },
         [&](Json& h) {
             h.erase(h.begin() + 1, h.begin() + 3);
             h.push_back(user);
             h.push_back(answer);
         }},
        {"the topic set", [](Conversation& c) { c.set_topic("Postfix"); },
         [](Json& h) { h[0]["content"] = "Postfix"; }},
        {"the oldest removed", [](Conversation& c) { c.remove(Removal::ordered_by(3)); },
         [](Json& h) { h.erase(h.begin() + 1, h.begin() + 4); }},
        {"cleared", [](Conversation& c) { c.clear(); },
         [](Json& h) { h.erase(h.begin() + 1, h.end()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const std::string path = home.file("conversation_history.pickle");
        Json expected = sample_history();
        write_file(path, dumped(expected));
        Conversation conversation(path);
        EXPECT_EQ(conversation.conversation_history().count_in_place(), expected.size());
        c.change(conversation);
        c.expected(expected);
        EXPECT_EQ(to_hex(read_file(path)), to_hex(dumped(expected)));
        EXPECT_THAT(names_in(home.path()), ElementsAre("conversation_history.pickle"));
        // The next run reads the new file in place and finds the same records.
        Conversation again(path);
        EXPECT_EQ(again.conversation_history().count_in_place(), expected.size());
        EXPECT_EQ(again.conversation_history().to_json(), expected);
    }
}

// The one rule for the removals the service orders: the oldest records after the topic go,
// as many as there are; a clearing keeps the topic, and only where it is carried out.
TEST(Conversation, PrunesAsTheServiceOrders) {
    const struct {
        const char* name;
        Removal removal;
        ClearOrder clear_order;
        std::size_t left;  // records after the topic
        std::int64_t missing;
    } cases[] = {
        {"none", Removal::none(), ClearOrder::carried_out, 4, 0},
        {"zero", Removal::ordered_by(0), ClearOrder::carried_out, 4, 0},
        {"another negative number", Removal::ordered_by(-2), ClearOrder::carried_out, 4, 0},
        {"the oldest two", Removal::ordered_by(2), ClearOrder::ignored, 2, 0},
        {"all four", Removal::ordered_by(4), ClearOrder::carried_out, 0, 0},
        {"more than there are", Removal::ordered_by(7), ClearOrder::ignored, 0, 3},
        {"a clearing", Removal::ordered_by(-1), ClearOrder::carried_out, 0, 0},
        {"a clearing ignored", Removal::clearing(), ClearOrder::ignored, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        Json history = sample_history();
        const std::string path = home.file("conversation_history.pickle");
        write_file(path, dumped(history));
        Conversation conversation(path);
        EXPECT_EQ(conversation.prune(c.removal, c.clear_order), c.missing);
        history.erase(history.begin() + 1, history.end() - static_cast<long>(c.left));
        EXPECT_EQ(conversation.conversation_history().to_json(), history);
        EXPECT_EQ(read_file(path), dumped(sample_history())) << "pruning alone saves nothing";
    }
}

// The first reply's removal saves what it changed, and a removal of nothing saves nothing.
TEST(Conversation, RemovalOfTheFirstReplySavesItsChange) {
    TempDir home;
    const std::string path = home.file("conversation_history.pickle");
    Conversation conversation(path);
    conversation.set_topic("backup check");
    conversation.add_message("user", "one", nullptr, Persist::with_next_save);
    conversation.remove(Removal::none());
    EXPECT_EQ(Conversation(path).conversation_history().size(), 1u);
    conversation.remove(Removal::ordered_by(5));
    EXPECT_EQ(Conversation(path).conversation_history().to_json(),
              Json::parse(R"([{"role": "topic", "content": "backup check"}])"));
    conversation.add_message("user", "two", nullptr);
    conversation.remove(Removal::clearing());
    EXPECT_EQ(Conversation(path).conversation_history().to_json(),
              Json::parse(R"([{"role": "topic", "content": "backup check"}])"));
}

struct stat status_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

// A history file as the program leaves it: its own form, readable by its owner alone.
std::string write_private_history(const TempDir& home, const Json& history) {
    const std::string path = home.file("conversation_history.pickle");
    write_file(path, dumped(history));
    chmod(path.c_str(), 0600);
    return path;
}

// `stream` with `records` (at most 1000) appended in place: a MARK where its STOP was, the
// records, APPENDS and a STOP.
std::string appended(const std::string& stream, const Json& records) {
    const std::string list = dumped(records);
    // The records' own bytes: after PROTO 4, EMPTY_LIST (and MARK), before APPEND(S) and STOP.
    const std::string items =
        records.size() == 1 ? list.substr(3, list.size() - 5) : list.substr(4, list.size() - 6);
    return stream.substr(0, stream.size() - 1) + "(" + items + "e.";
}

TEST(Conversation, RecordsAddedAtTheEndAreAppendedToTheFileReadInPlace) {
    TempDir home;
    Json expected = sample_history();
    const std::string path = write_private_history(home, expected);
    const std::string before = read_file(path);
    const ino_t inode = status_of(path).st_ino;
    const Json user{{"role", "user"}, {"content", "und jetzt?"}};
    const Json answer{{"role", "assistant"}, {"content", "postqueue -f ✅"}};
    const Json more{{"role", "user"}, {"content", "danke"}};
    {
        Conversation conversation(path);
        conversation.add_message("user", "und jetzt?", nullptr, Persist::with_next_save);
        conversation.prepare_save();
        conversation.add_message("assistant", "postqueue -f ✅", nullptr);
        EXPECT_EQ(to_hex(read_file(path)), to_hex(appended(before, Json::array({user, answer}))));
        EXPECT_THAT(names_in(home.path()), ElementsAre("conversation_history.pickle"));
        // A later save of the same run appends after the first.
        conversation.add_message("user", "danke", nullptr);
        EXPECT_EQ(
            to_hex(read_file(path)),
            to_hex(appended(appended(before, Json::array({user, answer})), Json::array({more}))));
    }
    EXPECT_EQ(status_of(path).st_ino, inode) << "the same file";
    EXPECT_EQ(status_of(path).st_mode & 07777, 0600u);
    for (const Json& record : {user, answer, more}) expected.push_back(record);
    Conversation again(path);
    EXPECT_EQ(again.conversation_history().count_in_place(), expected.size());
    EXPECT_EQ(again.conversation_history().to_json(), expected);
    // Anything else than records added at the end writes the list whole, as the writer does.
    again.prune(Removal::ordered_by(1), ClearOrder::ignored);
    again.save();
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(to_hex(read_file(path)), to_hex(dumped(expected)));
}

// Where the file is not the one read, as it was, or not as a whole save would leave it, the
// save writes it whole: the last save wins, and nothing else is written through.
TEST(Conversation, RewritesTheFileWholeWhereAppendingInPlaceWouldNotBeSafe) {
    const struct {
        const char* name;
        std::function<void(const std::string& path, TempDir& home)> before_load;
        std::function<void(const std::string& path, TempDir& home)> after_load;
    } cases[] = {
        {"readable by others", [](const std::string& path, TempDir&) { chmod(path.c_str(), 0644); },
         nullptr},
        {"bytes after its STOP (an append cut short)",
         [](const std::string& path, TempDir&) {
             write_file(path, dumped(sample_history()) + "(}");
             chmod(path.c_str(), 0600);
         },
         nullptr},
        {"replaced by another run since it was read", nullptr,
         [](const std::string& path, TempDir& home) {
             write_file(home.file("other"), dumped(Json::array({Json{{"role", "topic"}}})));
             rename(home.file("other").c_str(), path.c_str());
         }},
        {"grown since it was read", nullptr,
         [](const std::string& path, TempDir&) { write_file(path, read_file(path) + "x"); }},
        {"a second name", nullptr,
         [](const std::string& path, TempDir& home) {
             link(path.c_str(), home.file("second name").c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        Json expected = sample_history();
        const std::string path = write_private_history(home, expected);
        if (c.before_load) c.before_load(path, home);
        const std::string other_name = read_file(path);
        Conversation conversation(path);
        if (c.after_load) c.after_load(path, home);
        conversation.add_message("user", "und jetzt?", nullptr);
        expected.push_back({{"role", "user"}, {"content", "und jetzt?"}});
        EXPECT_EQ(to_hex(read_file(path)), to_hex(dumped(expected)));
        EXPECT_EQ(status_of(path).st_mode & 07777, 0600u);
        EXPECT_EQ(status_of(path).st_nlink, 1u);
        if (file_exists(home.file("second name"))) {
            EXPECT_EQ(read_file(home.file("second name")), other_name);
        }
    }
}

TEST(Conversation, AnAppendThatFailsLeavesTheFileAsItWasAndSaysSo) {
    TempDir home;
    const std::string path = write_private_history(home, sample_history());
    const std::string before = read_file(path);
    // A file-size limit at the file's size: the new records can't be written.
    const auto save_beyond_the_limit = [&] {
        signal(SIGXFSZ, SIG_IGN);
        Conversation conversation(path);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = before.size();
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            conversation.add_message("user", "und jetzt?", nullptr);
        } catch (const FileError&) {
            std::_Exit(3);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(save_beyond_the_limit(), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(to_hex(read_file(path)), to_hex(before));
    Conversation again(path);
    EXPECT_EQ(again.conversation_history().to_json(), sample_history());
}

// Another run appends to the file after this one read it; this one then rewrites it whole
// (the last save wins) and must not take the other's bytes for its own: the old STOP is now
// the other run's MARK.
TEST(Conversation, AWholeSaveAfterAnotherRunsAppendWritesItsOwnList) {
    TempDir home;
    Json expected = sample_history();
    const std::string path = write_private_history(home, expected);
    Conversation first(path);
    Conversation(path).add_message("user", "from the other run", nullptr);
    first.set_topic("Postfix");
    expected[0]["content"] = "Postfix";
    EXPECT_EQ(to_hex(read_file(path)), to_hex(dumped(expected)));
}

// Both read the same file, then save at the same moment: one appends, the other finds the
// file changed and writes its list whole; the file holds one of the two lists, never a mix.
TEST(Conversation, TwoRunsSavingAtOnceLeaveOneOfTheirLists) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TempDir home;
        const std::string path = write_private_history(home, sample_history());
        // Each run says on `ready` that it has read the file, then waits until `go` closes.
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> runs;
        for (const char* name : {"first", "second"}) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                close(ready[0]);
                Conversation conversation(path);
                char byte = 'r';
                (void)!write(ready[1], &byte, 1);
                (void)!read(go[0], &byte, 1);  // returns when the test closes its end
                try {
                    conversation.add_message("user", name, nullptr);
                } catch (const Error&) {
                    std::_Exit(1);
                }
                std::_Exit(0);
            }
            runs.push_back(pid);
        }
        close(go[0]);
        close(ready[1]);
        char both[2];
        ASSERT_EQ(read(ready[0], both, 1) + read(ready[0], both + 1, 1), 2);
        close(ready[0]);
        close(go[1]);
        for (pid_t pid : runs) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const Json saved = pickle_load(read_file(path));
        ASSERT_EQ(saved.size(), sample_history().size() + 1);
        const std::string last = saved.back()["content"];
        EXPECT_TRUE(last == "first" || last == "second") << last;
        Json expected = sample_history();
        expected.push_back({{"role", "user"}, {"content", last}});
        EXPECT_EQ(saved, expected);
        EXPECT_EQ(Conversation(path).conversation_history().to_json(), expected);
    }
}

TEST(Conversation, ASaveBegunAndNotFinishedLeavesTheFileAsItWasAndNothingElse) {
    TempDir home;
    const std::string path = home.file("conversation_history.pickle");
    const std::string before = dumped(sample_history());
    write_file(path, before);
    {
        Conversation conversation(path);
        conversation.add_message("user", "und jetzt?", nullptr, Persist::with_next_save);
        conversation.prepare_save();
        conversation.discard_prepared_save();
        conversation.prepare_save();  // and one the conversation drops when it goes
    }
    EXPECT_EQ(read_file(path), before);
    EXPECT_THAT(names_in(home.path()), ElementsAre("conversation_history.pickle"));
}

// Whether appended in place (a private file) or written whole (one readable by others).
TEST(Conversation, WhatItSavesLoadsInTheReferenceInterpreter) {
    for (mode_t mode : {0600, 0644}) {
        SCOPED_TRACE(mode);
        TempDir home;
        const std::string path = write_private_history(home, sample_history());
        chmod(path.c_str(), mode);
        Conversation conversation(path);
        conversation.add_message("user", "Größe \xED\xA0\x80?", nullptr, Persist::with_next_save);
        conversation.prepare_save();
        conversation.add_message("assistant", "12 MB", nullptr);
        EXPECT_EQ(
            testing::run_python(
                R"(
import json, pickle, sys
with open(sys.stdin.readline().strip(), "rb") as f:
    got = pickle.load(f)
want = json.loads(sys.stdin.readline())
print(len(got), got == want)
)",
                path + "\n" + to_json_text(conversation.conversation_history().to_json()) + "\n"),
            "7 True\n");
    }
}

}  // namespace
}  // namespace tarvok
