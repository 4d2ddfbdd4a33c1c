#pragma once
// The conversation kept across runs: a list of message records whose entry 0 is the topic
// record, written whole to the history file after every change that is to last.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/json.h"

namespace tarvok {

class Conversation {
public:
    // Reads the history file at `path` when it exists; otherwise starts with an empty topic
    // and writes nothing yet. A file that can't be understood is never overwritten: it is
    // moved aside, recovery_notice() says where, and the conversation starts empty.
    // Throws FileError when the file exists but can't be read at all (e.g. no permission).
    explicit Conversation(std::string path);

    // The list of records; entry 0 is always the topic record.
    const Json& conversation_history() const { return conversation_history_; }

    // A new list holding only an empty topic record. Not saved.
    void initialize();
    // Entry 0 becomes a topic record with `topic`. Saved.
    void set_topic(const std::string& topic);
    // The content of entry 0 as text ("" when it is null).
    std::string get_topic() const;
    // Entry 0 becomes a topic record with empty content. Saved.
    void clear_topic();
    // The pruning the dialogue service orders: n > 0 drops up to n of the oldest records after
    // the topic and saves (also when nothing was dropped); -1 clears; anything else does
    // nothing.
    void remove(std::int64_t n);
    // Drops up to `n` (> 0) of the oldest records after the topic record and returns how many
    // went: fewer than `n` when no more were left. Not saved.
    std::int64_t drop_oldest(std::int64_t n);
    // Rewrites the history file with the whole list (atomically), creating its directory.
    // Throws FileError.
    void save();
    // Appends a record built from `role`, `content` and `function_call` (see the .cpp for the
    // shapes); saved unless `no_save`.
    void add_message(const std::string& role, Json content, const Json& function_call = nullptr,
                     bool no_save = false);
    // Appends `record` as it stands (a record taken over from the service, or a plugin's
    // result). Not saved.
    void append(Json record);
    // Drops every record but the topic record, keeping the topic. Saved.
    void clear();

    // The records after the topic record.
    std::span<const Json> messages() const;

    const std::string& path() const { return path_; }
    // Set when an unreadable history file was moved aside at construction.
    const std::optional<std::string>& recovery_notice() const { return recovery_notice_; }

private:
    void load();
    void move_unreadable_aside(const std::string& reason);

    Json conversation_history_;
    std::string path_;
    std::optional<std::string> recovery_notice_;
};

// How a record value is shown as text: texts as they are, null as "", anything else in the
// record notation.
std::string display_text(const Json& value);

}  // namespace tarvok
