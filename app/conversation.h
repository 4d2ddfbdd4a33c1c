#pragma once
// The conversation kept across runs: a list of message records whose entry 0 is the topic
// record, written whole to the history file after every change that is to last.
//
// The file is read in place (lib/pickled_list): records stay bytes of the mapped file until
// they are shown or changed, go into a request as JSON text straight from those bytes, and go
// into the next file as copies of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/json.h"
#include "lib/pickled_list.h"

namespace tarvok {

class MappedFile;

// The records after the topic record: a view that decodes one record at a time.
class Messages {
public:
    explicit Messages(const PickledList& history) : history_(history) {}
    std::size_t size() const { return history_.empty() ? 0 : history_.size() - 1; }
    bool empty() const { return size() == 0; }
    // Record `index` after the topic record (0 is the first message).
    DecodedItem operator[](std::size_t index) const { return history_.at(index + 1); }

private:
    const PickledList& history_;
};

class Conversation {
public:
    // Reads the history file at `path` when it exists; otherwise starts with an empty topic
    // and writes nothing yet. A file that can't be understood is never overwritten: it is
    // moved aside, recovery_notice() says where, and the conversation starts empty.
    // Throws FileError when the file exists but can't be read at all (e.g. no permission).
    explicit Conversation(std::string path);
    ~Conversation();
    Conversation(Conversation&&) noexcept;
    Conversation& operator=(Conversation&&) noexcept;

    // The list of records; entry 0 is always the topic record.
    const PickledList& conversation_history() const { return conversation_history_; }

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

    // Begins the next save now, while the list may still grow (e.g. while a request is on its
    // way): the records so far go to the new file, whose writing to disk starts at once. The
    // next save() only adds what came since, unless a record of those changed or went, which
    // makes it start afresh. A save that can't be begun is left to save(), which reports why.
    void prepare_save();
    // Drops a save begun by prepare_save() that no save() finished.
    void discard_prepared_save();

    // The records after the topic record.
    Messages messages() const { return Messages(conversation_history_); }

    const std::string& path() const { return path_; }
    // Set when an unreadable history file was moved aside at construction.
    const std::optional<std::string>& recovery_notice() const { return recovery_notice_; }

private:
    struct PreparedSave;

    void load();
    void move_unreadable_aside(const std::string& reason);

    std::string path_;
    std::unique_ptr<MappedFile> file_;  // the history file read: records in place are its bytes
    PickledList conversation_history_;
    std::unique_ptr<PreparedSave> prepared_save_;
    std::optional<std::string> recovery_notice_;
};

// How a record value is shown as text: texts as they are, null as "", anything else in the
// record notation.
std::string display_text(const Json& value);

}  // namespace tarvok
