#pragma once
// The conversation kept across runs: a list of message records whose entry 0 is the topic
// record, written whole to the history file after every change that is to last.
//
// The file is read in place (lib/pickled_list): records stay bytes of the file until they are
// shown or changed, go into a request as JSON text straight from those bytes, and go into the
// next file as copies of them. Records added at the end are appended to the file in place
// when it is still the one read, as it was; any other change rewrites it whole.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/json.h"
#include "lib/pickled_list.h"
#include "protocol/reply.h"

namespace tarvok {

// When a change of the conversation reaches the history file.
enum class Persist {
    now,             // saved at once
    with_next_save,  // kept in memory until a later save writes it (or lost with the run)
};

// Whether a removal that orders the whole history cleared is carried out: it is with the
// service's first reply to a request, and ignored inside the function-call loop.
enum class ClearOrder { carried_out, ignored };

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
    // The pruning the dialogue service orders with its first reply to a request: prune() with
    // the clearing carried out, then saved (also when nothing was left to drop); a removal of
    // nothing changes and saves nothing.
    void remove(const Removal& removal);
    // Applies `removal`: drops its records() oldest records after the topic record (all of
    // them when fewer are left) or, when it orders the history cleared and `clear_order` is
    // carried_out, clears it (the topic stays). Returns how many of the records it ordered
    // dropped were not there. Not saved.
    std::int64_t prune(const Removal& removal, ClearOrder clear_order);
    // Rewrites the history file with the whole list (atomically), creating its directory.
    // Throws FileError.
    void save();
    // Appends a record built from `role`, `content` and `function_call` (see the .cpp for the
    // shapes); saved now, or only with the next save.
    void add_message(const std::string& role, Json content, const Json& function_call = nullptr,
                     Persist persist = Persist::now);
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
    // Where the next save may append to the history file in place: the file read (which it
    // must still be, as it was), and how many records at the head of the list it holds.
    struct AppendPoint {
        dev_t device;
        ino_t inode;
        std::size_t size;
        std::size_t records;
    };

    void load();
    // Takes `history` as the conversation; throws UnreadableError when it is not a history.
    void adopt(PickledList history);
    void move_unreadable_aside(const std::string& reason);
    // A record before the end changed or went.
    void records_changed();
    // Appends the records added since the file was read (or last appended to) to it in place;
    // false, with nothing written, when it is no longer the file read, as it was. Throws
    // FileError when writing fails.
    bool append_in_place();

    std::string path_;
    PickledList conversation_history_;  // records in place are bytes of the history file
    std::optional<AppendPoint> append_point_;
    std::unique_ptr<PreparedSave> prepared_save_;
    std::optional<std::string> recovery_notice_;
};

// How a record value is shown as text: texts as they are, null as "", anything else in the
// record notation.
std::string display_text(const Json& value);

}  // namespace tarvok
