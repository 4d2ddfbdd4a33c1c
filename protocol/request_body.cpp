/*
 * Produces a dialogue request's JSON text in pieces: a head, one piece for each record sent, and a
 * tail. The constructor writes the head and measures the records, so size() is known before the
 * first byte is read. read() then fills the caller's buffer piece by piece, and rewind() starts
 * again from the head without measuring anew. Measured and written lengths must agree, which is
 * why the history has to stay unchanged throughout.
 */
#include "protocol/request_body.h"

#include <cstring>

#include "lib/error.h"
#include "lib/json_text.h"

namespace tarvok {
namespace {

constexpr std::string_view separator = ", ";
constexpr std::string_view tail = "]}";

}  // namespace

DialogueBody::DialogueBody(Dialect dialect, const std::string& os_type, long max_request_tokens,
                           const PickledList& history)
    : history_(history), first_record_(dialect == Dialect::v0_02 ? 2 : 1) {
    // Checked in every dialect, even v0.02, which does not send the topic.
    if (history.empty() || !history.at(0)->is_object())
        throw Error("the history holds no topic record");
    if (dialect == Dialect::v0_02) {
        head_ = "{\"messages\": [";
    } else {
        // Kept in a variable until the head is written, since `topic` points into the decoded
        // record.
        const DecodedItem topic_record = history.at(0);
        const Json* topic = find_member(*topic_record, "content");
        if (!topic) throw Error("the topic record has no content");
        head_ = "{\"type\": \"answer\", ";
        if (dialect == Dialect::full) {
            head_ += "\"os_type\": ";
            write_json_text(os_type, head_);
            head_ += ", \"max_request_tokens\": ";
            head_ += std::to_string(max_request_tokens);
            head_ += ", ";
        }
        head_ += "\"topic\": ";
        write_json_text(*topic, head_);
        head_ += ", \"messages\": [";
    }
    size_ = head_.size() + tail.size();
    // Two records of 50 and 70 bytes in v0.02 give 14 for the head, 50, 2 + 70 with the separator,
    // and 2 for the tail: 138. A history without further records leaves `messages` an empty list.
    for (std::size_t i = first_record_; i < history.size(); ++i) {
        sizes_.push_back(history.json_text_size(i));
        size_ += sizes_.back() + (i > first_record_ ? separator.size() : 0);
    }
}

std::size_t DialogueBody::piece_size(std::size_t piece) const {
    if (piece == 0) return head_.size();
    if (piece == piece_count() - 1) return tail.size();
    return sizes_[piece - 1] + (piece > 1 ? separator.size() : 0);
}

void DialogueBody::write_piece(std::size_t piece, char* out) const {
    const auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    if (piece == 0) {
        put(head_);
    } else if (piece == piece_count() - 1) {
        put(tail);
    } else {
        if (piece > 1) put(separator);
        // Piece 1 is the first record sent, so in v0.02 it is history entry 2.
        const std::size_t record = first_record_ + piece - 1;
        char* const end = history_.write_json_text(record, out);
        if (end != out + sizes_[piece - 1])
            throw Error("a record changed while the request was being sent");
    }
}

std::size_t DialogueBody::read(char* buffer, std::size_t capacity) {
    // The rest of a staged piece goes out before anything else, or the bytes would leave their
    // order.
    if (staged_given_ < staged_.size()) {
        const std::size_t part = std::min(capacity, staged_.size() - staged_given_);
        std::memcpy(buffer, staged_.data() + staged_given_, part);
        staged_given_ += part;
        return part;
    }
    // Whole pieces straight into the reader's buffer, as many as fit.
    std::size_t filled = 0;
    // With pieces of 14, 50, 72 and 2 bytes and a capacity of 100, the first call gives 64, the
    // second 74 and the third 0, which marks the end.
    while (next_piece_ < piece_count()) {
        const std::size_t size = piece_size(next_piece_);
        if (size <= capacity - filled) {
            write_piece(next_piece_++, buffer + filled);
            filled += size;
            continue;
        }
        if (filled > 0) break;
        // A piece larger than the buffer waits in a buffer of its own.
        staged_.resize(size);
        write_piece(next_piece_++, staged_.data());
        staged_given_ = 0;
        // Recurses only once: the staged piece is larger than the buffer and so not empty, and the
        // branch at the top returns its first part.
        return read(buffer, capacity);
    }
    return filled;
}

void DialogueBody::rewind() {
    next_piece_ = 0;
    staged_.clear();
    staged_given_ = 0;
}

}  // namespace tarvok
