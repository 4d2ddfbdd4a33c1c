#include "app/conversation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/log.h"
#include "app/paths.h"
#include "lib/atomic_file.h"
#include "lib/error.h"
#include "lib/huge_pages.h"
#include "lib/mapped_file.h"
#include "lib/pickle.h"
#include "lib/record_notation.h"

namespace tarvok {
namespace {

constexpr mode_t history_mode = 0600;  // the history holds command output
constexpr mode_t directory_mode = 0700;

Json topic_record(const std::string& topic) { return Json{{"role", "topic"}, {"content", topic}}; }

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string display_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return to_record_notation(value);
}

Conversation::Conversation(std::string path) : path_(std::move(path)) { load(); }

void Conversation::load() {
    auto file = MappedFile::open(path_, "the history file");
    if (!file) {
        initialize();
        return;
    }
    try {
        // The decoded history takes about twice the file's size in small allocations.
        prepare_heap_for(2 * file->bytes().size());
        Json history = pickle_load(file->bytes());
        // Everything reads entry 0 as the topic record; a list without one is not a history.
        if (history.empty() || !history[0].is_object())
            throw UnreadableError("the list holds no topic record");
        conversation_history_ = std::move(history);
    } catch (const UnreadableError& e) {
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
    conversation_history_ = Json::array();
    conversation_history_.push_back(topic_record(""));
}

void Conversation::set_topic(const std::string& topic) {
    conversation_history_[0] = topic_record(topic);
    save();
}

std::string Conversation::get_topic() const {
    const Json* content = find_member(conversation_history_[0], "content");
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
    auto& records = conversation_history_.get_ref<Json::array_t&>();
    const std::int64_t count = std::clamp<std::int64_t>(n, 0, std::ssize(records) - 1);
    records.erase(records.begin() + 1, records.begin() + 1 + static_cast<std::ptrdiff_t>(count));
    return count;
}

void Conversation::save() {
    create_directories(directory_of(path_), directory_mode);
    AtomicFile file(path_, history_mode);
    // In pieces: a whole copy of a big history in memory would double what a save needs.
    pickle_dump(conversation_history_, [&file](std::string_view piece) { file.write(piece); });
    file.commit();
}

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
    conversation_history_[0] = topic_record(topic);
    save();
}

std::span<const Json> Conversation::messages() const {
    const auto& records = conversation_history_.get_ref<const Json::array_t&>();
    return std::span<const Json>(records).subspan(records.empty() ? 0 : 1);
}

}  // namespace tarvok
