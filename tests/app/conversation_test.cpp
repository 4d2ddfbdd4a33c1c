#include "app/conversation.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/json_text.h"
#include "lib/pickle.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::ElementsAre;
using testing::read_file;
using testing::TempDir;
using testing::to_hex;
using testing::write_file;

std::string dumped(const Json& list) {
    std::string out;
    pickle_dump(list, out);
    return out;
}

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
             c.add_message("user", "und jetzt?", nullptr, true);
             c.prepare_save();
             c.add_message("assistant", "postqueue -f ✅", nullptr);
         },
         [&](Json& h) {
             h.push_back(user);
             h.push_back(answer);
         }},
        {"a begun save that an earlier change overtakes",
         [&](Conversation& c) {
             c.add_message("user", "und jetzt?", nullptr, true);
             c.prepare_save();
             c.drop_oldest(2);
             c.add_message("assistant", "postqueue -f ✅", nullptr);
         },
         [&](Json& h) {
             h.erase(h.begin() + 1, h.begin() + 3);
             h.push_back(user);
             h.push_back(answer);
         }},
        {"the topic set", [](Conversation& c) { c.set_topic("Postfix"); },
         [](Json& h) { h[0]["content"] = "Postfix"; }},
        {"the oldest removed", [](Conversation& c) { c.remove(3); },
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

TEST(Conversation, ASaveBegunAndNotFinishedLeavesTheFileAsItWasAndNothingElse) {
    TempDir home;
    const std::string path = home.file("conversation_history.pickle");
    const std::string before = dumped(sample_history());
    write_file(path, before);
    {
        Conversation conversation(path);
        conversation.add_message("user", "und jetzt?", nullptr, true);
        conversation.prepare_save();
        conversation.discard_prepared_save();
        conversation.prepare_save();  // and one the conversation drops when it goes
    }
    EXPECT_EQ(read_file(path), before);
    EXPECT_THAT(names_in(home.path()), ElementsAre("conversation_history.pickle"));
}

TEST(Conversation, WhatItSavesLoadsInTheReferenceInterpreter) {
    TempDir home;
    const std::string path = home.file("conversation_history.pickle");
    Json expected = sample_history();
    write_file(path, dumped(expected));
    Conversation conversation(path);
    conversation.add_message("user", "Größe \xED\xA0\x80?", nullptr, true);
    conversation.prepare_save();
    conversation.add_message("assistant", "12 MB", nullptr);
    EXPECT_EQ(testing::run_python(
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

}  // namespace
}  // namespace tarvok
