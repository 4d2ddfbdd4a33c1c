#include "app/conversation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/log.h"
#include "app/paths.h"
#include "lib/atomic_file.h"
#include "lib/error.h"
#include "lib/file_descriptor.h"
#include "lib/file_system.h"
#include "lib/mapped_file.h"
#include "lib/pickle.h"
#include "lib/record_notation.h"

namespace tarvok {
namespace {

constexpr mode_t history_mode = 0600;  // the history holds command output
constexpr mode_t directory_mode = 0700;
// The largest history read into one window: beyond it, a window of its own size would cost
// more fresh memory than reading through a smaller one twice costs time.
constexpr std::size_t whole_window = std::size_t{16} << 20;

Json topic_record(const std::string& topic) { return Json{{"role", "topic"}, {"content", topic}}; }

// A save on its way into an AtomicFile: records in place are copied from the file read.
class HistorySink final : public PickleSink {
public:
    HistorySink(AtomicFile& file, const StreamBytes& source) : file_(file), source_(source) {}
    void write(std::string_view bytes) override { file_.write(bytes); }
    void copy(std::size_t offset, std::size_t size) override {
        std::size_t copied = 0;
        if (source_.descriptor() >= 0) copied = file_.copy_from(source_.descriptor(), offset, size);
        for (std::size_t done = copied; done < size; done += StreamBytes::default_window)
            file_.write(
                source_.view(offset + done, std::min(size - done, StreamBytes::default_window)));
    }

private:
    AtomicFile& file_;
    const StreamBytes& source_;
};

// Takes the lock of `fd` (flock `operation`), waiting for a holder that lets go soon; false
// when it can't be had: a run of this program holds it for a few writes at most.
bool lock_file(int fd, int operation) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        usleep(1000);
    }
    return false;
}

void write_at(int fd, std::string_view bytes, std::size_t offset, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t done = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throw FileError("Cannot write " + path + ": " + error_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(done));
        offset += static_cast<std::size_t>(done);
    }
}

void sync_data(int fd, const std::string& path) {
    if (fdatasync(fd) != 0) throw FileError("Cannot write " + path + ": " + error_text(errno));
}

}  // namespace

// A save begun early: its file, and the records written so far.
struct Conversation::PreparedSave {
    PreparedSave(const std::string& path, const PickledList& history)
        : file(path, history_mode),
          sink(file, history.bytes()),
          session(history, history.size(), sink) {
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
    FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.is_open()) {
        if (errno != ENOENT)
            throw FileError("Cannot read the history file " + path_ + ": " +
                            no_follow_error_text(errno));
        initialize();
        return;
    }
    // An append in place by another run must not come between the size and the last byte.
    const bool locked = lock_file(fd.get(), LOCK_SH);
    struct stat info;
    if (fstat(fd.get(), &info) != 0)
        throw FileError("Cannot read the history file " + path_ + ": " + error_text(errno));
    try {
        if (S_ISREG(info.st_mode) && info.st_size > 0) {
            const auto size = static_cast<std::size_t>(info.st_size);
            // A history of everyday size fits one window, read once for the whole run.
            const std::size_t window = size <= whole_window
                                           ? std::max(size, StreamBytes::default_window)
                                           : StreamBytes::default_window;
            std::optional<PickledList> history =
                PickledList::read_in_place(std::move(fd), size, window);
            if (history) {
                if (locked) flock(history->bytes().descriptor(), LOCK_UN);
                adopt(std::move(*history));
                if (conversation_history_.stream_end() == size)
                    append_point_ =
                        AppendPoint{info.st_dev, info.st_ino, size, conversation_history_.size()};
                return;
            }
        }
        // Not in the plain form (the reference writer's frames and memo): decoded whole.
        std::optional<MappedFile> file = MappedFile::open(path_, "the history file");
        if (!file) {
            initialize();
            return;
        }
        adopt(PickledList::read(file->bytes()));
    } catch (const UnreadableError& e) {
        move_unreadable_aside(e.what());
        initialize();
    }
}

void Conversation::adopt(PickledList history) {
    // Everything reads entry 0 as the topic record; a list without one is not a history.
    if (history.empty() || !history.at(0)->is_object())
        throw UnreadableError("the list holds no topic record");
    conversation_history_ = std::move(history);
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
    records_changed();
    conversation_history_ = PickledList();
    conversation_history_.push_back(topic_record(""));
}

void Conversation::set_topic(const std::string& topic) {
    records_changed();
    conversation_history_.replace(0, topic_record(topic));
    save();
}

std::string Conversation::get_topic() const {
    const DecodedItem topic = conversation_history_.at(0);
    const Json* content = find_member(*topic, "content");
    return content ? display_text(*content) : "";
}

void Conversation::clear_topic() { set_topic(""); }

void Conversation::remove(const Removal& removal) {
    if (removal == Removal::none()) return;
    prune(removal, ClearOrder::carried_out);
    save();
}

std::int64_t Conversation::prune(const Removal& removal, ClearOrder clear_order) {
    if (removal.clears_history()) {
        if (clear_order == ClearOrder::carried_out) {
            const std::string topic = get_topic();
            initialize();
            conversation_history_.replace(0, topic_record(topic));
        }
        return 0;
    }
    const auto available = static_cast<std::int64_t>(conversation_history_.size()) - 1;
    const std::int64_t count = std::clamp<std::int64_t>(removal.records(), 0, available);
    if (count > 0) records_changed();
    conversation_history_.erase(1, static_cast<std::size_t>(count));
    return removal.records() - count;
}

void Conversation::records_changed() {
    // A record before the end changes: neither a begun save nor the file read hold the head
    // of the list any longer.
    discard_prepared_save();
    append_point_.reset();
}

void Conversation::save() {
    create_directories(directory_of(path_), directory_mode);
    if (append_point_ && append_in_place()) return;
    append_point_.reset();
    if (prepared_save_) {
        std::unique_ptr<PreparedSave> prepared = std::move(prepared_save_);
        prepared->session.finish(conversation_history_);
        prepared->file.commit();
        return;
    }
    AtomicFile file(path_, history_mode);
    HistorySink sink(file, conversation_history_.bytes());
    // Piece by piece: a whole copy of a big history in memory would double what a save needs.
    conversation_history_.write(sink);
    file.commit();
}

bool Conversation::append_in_place() {
    const AppendPoint point = *append_point_;
    FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.is_open() || !lock_file(fd.get(), LOCK_EX)) return false;
    // Still the file read, as it was, and one that a whole save would leave the same.
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        info.st_uid != geteuid() || (info.st_mode & 07777) != history_mode ||
        info.st_dev != point.device || info.st_ino != point.inode ||
        static_cast<std::size_t>(info.st_size) != point.size)
        return false;
    // MARK, the new records, APPENDS, ...: checked whole before anything is written.
    const std::string groups = conversation_history_.appended_groups(point.records);
    if (groups.empty()) return true;
    // The new groups and a STOP go after the file's STOP first, where no reader looks; once
    // they are on the disk, that STOP becomes their MARK, one byte in one sector. A crash
    // leaves the file as it was or as it is to be.
    try {
        write_at(fd.get(), std::string(groups.substr(1)) + '.', point.size, path_);
        sync_data(fd.get(), path_);
        write_at(fd.get(), groups.substr(0, 1), point.size - 1, path_);
        sync_data(fd.get(), path_);
    } catch (const FileError&) {
        // Back to the file as it was, as far as the system lets us; the failure is reported.
        (void)pwrite(fd.get(), ".", 1, static_cast<off_t>(point.size - 1));
        (void)ftruncate(fd.get(), static_cast<off_t>(point.size));
        throw;
    }
    conversation_history_.bytes().forget_window();
    append_point_ = AppendPoint{point.device, point.inode, point.size + groups.size(),
                                conversation_history_.size()};
    return true;
}

void Conversation::prepare_save() {
    prepared_save_.reset();
    // Only worth it, and only possible as the opening of a list, with more than one record;
    // not needed where the save will append in place.
    if (conversation_history_.size() < 2 || append_point_) return;
    try {
        create_directories(directory_of(path_), directory_mode);
        prepared_save_ = std::make_unique<PreparedSave>(path_, conversation_history_);
    } catch (const Error& e) {
        // The save itself meets the failure again, where it is reported.
        logger().debug(std::string("prepare_save: ") + e.what());
    }
}

void Conversation::discard_prepared_save() { prepared_save_.reset(); }

void Conversation::add_message(const std::string& role, Json content, const Json& function_call,
                               Persist persist) {
    Json record = Json::object();
    record["role"] = role;
    if (is_truthy(function_call)) {
        record["content"] = is_truthy(content) ? std::move(content) : Json("");
        record["function_call"] = function_call;
    } else {
        record["content"] = std::move(content);
    }
    conversation_history_.push_back(std::move(record));
    if (persist == Persist::now) save();
}

void Conversation::append(Json record) { conversation_history_.push_back(std::move(record)); }

void Conversation::clear() {
    prune(Removal::clearing(), ClearOrder::carried_out);
    save();
}

}  // namespace tarvok
