#pragma once
// The body of a dialogue request, in the service's three dialects:
//
//   v0.02   {"messages": [records from index 2 on]}
//   v0.03   {"type": "answer", "topic": T, "messages": [records from index 1 on]}
//   full    {"type": "answer", "os_type": O, "max_request_tokens": N, "topic": T,
//            "messages": [records from index 1 on]}
//
// where entry 0 of the client's history is the topic record, whose `content` is T. Records are
// sent exactly as stored. The body is JSON text in the convention of lib/json_text. The
// service reads it with protocol/dialogue_request.h.

#include <string>
#include <vector>

#include "lib/http_client.h"
#include "lib/pickled_list.h"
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

}  // namespace tarvok
