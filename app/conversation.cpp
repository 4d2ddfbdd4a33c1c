#include "app/conversation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/log.h"
#include "app/paths.h"
#include "lib/atomic_file.h"
#include "lib/error.h"
#include "lib/file_system.h"
#include "lib/huge_pages.h"
#include "lib/mapped_file.h"
#include "lib/pickle.h"
#include "lib/record_notation.h"

namespace tarvok {
namespace {

constexpr mode_t history_mode = 0600;  // the history holds command output
constexpr mode_t directory_mode = 0700;

Json topic_record(const std::string& topic) { return Json{{"role", "topic"}, {"content", topic}}; }

// A save on its way into an AtomicFile: records in place are copied from the file read.
class HistorySink final : public PickleSink {
public:
    HistorySink(AtomicFile& file, const MappedFile* source) : file_(file), source_(source) {}
    void write(std::string_view bytes) override { file_.write(bytes); }
    void copy(std::size_t offset, std::size_t size) override {
        const std::size_t copied = file_.copy_from(source_->descriptor(), offset, size);
        if (copied < size) file_.write(source_->bytes().substr(offset + copied, size - copied));
    }

private:
    AtomicFile& file_;
    const MappedFile* source_;
};

}  // namespace

// A save begun early: its file, and the records written so far.
struct Conversation::PreparedSave {
    PreparedSave(const std::string& path, const PickledList& history, const MappedFile* source)
        : file(path, history_mode), sink(file, source), session(history, history.size(), sink) {
        file.start_writeback();
    }

    AtomicFile file;
    HistorySink sink;
    PickledList::WriteSession session;
};

std::string display_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return to_record_notation(value);
}

Conversation::Conversation(std::string path) : path_(std::move(path)) { load(); }

Conversation::~Conversation() = default;
Conversation::Conversation(Conversation&&) noexcept = default;
Conversation& Conversation::operator=(Conversation&&) noexcept = default;

void Conversation::load() {
    auto file = MappedFile::open(path_, "the history file");
    if (!file) {
        initialize();
        return;
    }
    try {
        file_ = std::make_unique<MappedFile>(std::move(*file));
        PickledList history = PickledList::read(file_->bytes());
        // Everything reads entry 0 as the topic record; a list without one is not a history.
        if (history.empty() || !history.at(0)->is_object())
            throw UnreadableError("the list holds no topic record");
        conversation_history_ = std::move(history);
    } catch (const UnreadableError& e) {
        file_.reset();
        move_unreadable_aside(e.what());
        initialize();
    }
}

void Conversation::move_unreadable_aside(const std::string& reason) {
    // Never replace an earlier copy: the first free name of .unreadable, .unreadable.1, ...
    std::string aside = path_ + ".unreadable";
    for (int n = 1; access(aside.c_str(), F_OK) == 0; ++n)
        aside = path_ + ".unreadable." + std::to_string(n);
    if (rename(path_.c_str(), aside.c_str()) != 0)
        throw FileError("The history file " + path_ + " is unreadable (" + reason +
                        ") and can't be moved aside: " + error_text(errno));
    logger().warning("Unreadable history file " + path_ + " (" + reason + ") moved to " + aside);
    recovery_notice_ = "The history file " + shown_path(path_) + " could not be read (" + reason +
                       "). It was moved to " + shown_path(aside) +
                       " and a new conversation starts.";
}

void Conversation::initialize() {
    discard_prepared_save();  // a record before the end changes: the begun save no longer fits
    conversation_history_ = PickledList();
    conversation_history_.push_back(topic_record(""));
}

void Conversation::set_topic(const std::string& topic) {
    discard_prepared_save();  // a record before the end changes: the begun save no longer fits
    conversation_history_.replace(0, topic_record(topic));
    save();
}

std::string Conversation::get_topic() const {
    const DecodedItem topic = conversation_history_.at(0);
    const Json* content = find_member(*topic, "content");
    return content ? display_text(*content) : "";
}

void Conversation::clear_topic() { set_topic(""); }

void Conversation::remove(std::int64_t n) {
    if (n == -1) {
        clear();
        return;
    }
    if (n <= 0) return;
    drop_oldest(n);
    save();
}

std::int64_t Conversation::drop_oldest(std::int64_t n) {
    const std::int64_t count =
        std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(conversation_history_.size()) - 1);
    if (count > 0) discard_prepared_save();  // the begun save no longer fits
    conversation_history_.erase(1, static_cast<std::size_t>(count));
    return count;
}

void Conversation::save() {
    create_directories(directory_of(path_), directory_mode);
    if (prepared_save_) {
        std::unique_ptr<PreparedSave> prepared = std::move(prepared_save_);
        prepared->session.finish(conversation_history_);
        prepared->file.commit();
        return;
    }
    AtomicFile file(path_, history_mode);
    HistorySink sink(file, file_.get());
    // Piece by piece: a whole copy of a big history in memory would double what a save needs.
    conversation_history_.write(sink);
    file.commit();
}

void Conversation::prepare_save() {
    prepared_save_.reset();
    // Only worth it, and only possible as the opening of a list, with more than one record.
    if (conversation_history_.size() < 2) return;
    try {
        create_directories(directory_of(path_), directory_mode);
        prepared_save_ = std::make_unique<PreparedSave>(path_, conversation_history_, file_.get());
    } catch (const Error& e) {
        // The save itself meets the failure again, where it is reported.
        logger().debug(std::string("prepare_save: ") + e.what());
    }
}

void Conversation::discard_prepared_save() { prepared_save_.reset(); }

void Conversation::add_message(const std::string& role, Json content, const Json& function_call,
                               bool no_save) {
    Json record = Json::object();
    record["role"] = role;
    if (is_truthy(function_call)) {
        record["content"] = is_truthy(content) ? std::move(content) : Json("");
        record["function_call"] = function_call;
    } else {
        record["content"] = std::move(content);
    }
    conversation_history_.push_back(std::move(record));
    if (!no_save) save();
}

void Conversation::append(Json record) { conversation_history_.push_back(std::move(record)); }

void Conversation::clear() {
    std::string topic = get_topic();
    initialize();
    conversation_history_.replace(0, topic_record(topic));
    save();
}

}  // namespace tarvok
