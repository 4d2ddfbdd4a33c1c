#pragma once
// The body of a dialogue request, in the service's three dialects:
//
//   v0.02   {"messages": [records from index 2 on]}
//   v0.03   {"type": "answer", "topic": T, "messages": [records from index 1 on]}
//   full    {"type": "answer", "os_type": O, "max_request_tokens": N, "topic": T,
//            "messages": [records from index 1 on]}
//
// where entry 0 of the client's history is the topic record, whose `content` is T. Records are
// sent exactly as stored. The body is JSON text in the convention of lib/json_text.

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/http_client.h"
#include "lib/json.h"
#include "lib/pickled_list.h"
#include "protocol/budget.h"
#include "protocol/dialect.h"

namespace tarvok {

// The body of a request in `dialect` for `history` (the client's whole history, entry 0 the
// topic record), written while it is sent: each record as JSON text straight from the history
// file where it is still in place there, one record after another, so that the body is never
// whole in memory. Its length is known first.
class DialogueBody final : public BodySource {
public:
    // Borrows `history`, which must not change while the body is read. Throws Error when the
    // history holds no topic record or a value that has no JSON text.
    DialogueBody(Dialect dialect, const std::string& os_type, long max_request_tokens,
                 const PickledList& history);

    std::size_t size() const override { return size_; }
    std::size_t read(char* buffer, std::size_t capacity) override;
    void rewind() override;

private:
    // The pieces: the head, each record (with the separator before it), the tail.
    std::size_t piece_count() const { return sizes_.size() + 2; }
    std::size_t piece_size(std::size_t piece) const;
    void write_piece(std::size_t piece, char* out) const;

    const PickledList& history_;
    std::size_t first_record_;
    std::string head_;                // up to the opening of `messages`
    std::vector<std::size_t> sizes_;  // each record's JSON text
    std::size_t size_ = 0;
    std::size_t next_piece_ = 0;
    std::string staged_;  // a piece larger than the reader's buffer, and how much of it is given
    std::size_t staged_given_ = 0;
};

// A dialogue request as the service receives it.
struct DialogueRequest {
    Dialect dialect = Dialect::full;
    std::string topic;    // empty when the dialect carries none
    std::string os_type;  // empty when the dialect carries none
    long max_request_tokens = default_max_request_tokens;
    Json records = Json::array();  // the message records received, oldest first, all mappings
};

// A body that is no dialogue request. what() is "The request could not be read: ...".
class UnreadableRequestError : public Error {
public:
    using Error::Error;
};

// Reads the body of a request on `path`. The dialect is the path's last segment when that is
// "v0.02" or "v0.03"; on any other path the members decide: no `type` means "v0.02", an
// `os_type` or a `max_request_tokens` the full dialect, otherwise "v0.03". Throws
// UnreadableRequestError for a body that is no such request: no JSON object, `messages`
// missing or not a list of mappings, a `topic` or `os_type` that is no text, a
// `max_request_tokens` that is no positive whole number up to 10 million.
DialogueRequest read_dialogue_request(std::string_view path, std::string_view body);

}  // namespace tarvok
