#pragma once
// A pickled list read in place. A history file holds its texts as UTF-8, so once the whole
// stream has been checked, each item can stay where it is, a range of the stream's bytes (in
// memory, or in the file, read through a window: lib/stream_bytes): decoded only when it is
// shown or changed, written as JSON text straight from its bytes, and copied as it stands into
// the next file.
//
// In place are the streams that are exactly what pickle_dump writes: PROTO 4, no FRAME, no
// memo, every value in its shortest form, no repeated key in a mapping. The reference writer's
// streams (frames and memo references: the files of the program's earlier versions) and
// anything else are decoded whole by pickle_load instead; the first save writes them in the
// plain form. Either way a stream is accepted or refused exactly as pickle_load accepts or
// refuses it, with its messages. The list at the bottom may also hold its items in groups of
// any size: items appended to the file in place come as a group of their own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_descriptor.h"
#include "lib/json.h"
#include "lib/pickle.h"
#include "lib/stream_bytes.h"

namespace tarvok {

namespace pickle_format {
class ListWriter;
}
class PlainStreamIndex;

// An item of a PickledList as a value: the one stored, or one decoded for the occasion.
class DecodedItem {
public:
    explicit DecodedItem(const Json* stored) : value_(stored) {}
    explicit DecodedItem(Json decoded) : decoded_(std::move(decoded)), value_(&decoded_) {}
    DecodedItem(const DecodedItem&) = delete;
    DecodedItem& operator=(const DecodedItem&) = delete;

    const Json& operator*() const { return *value_; }
    const Json* operator->() const { return value_; }

private:
    Json decoded_;
    const Json* value_;
};

class PickledList {
public:
    // An empty list.
    PickledList();
    explicit PickledList(Json::array_t items);
    ~PickledList();
    PickledList(PickledList&&) noexcept;
    PickledList& operator=(PickledList&&) noexcept;

    // The list in `stream`, which must outlive it and stay unchanged (the items in place are
    // its bytes). Throws UnreadableError as pickle_load does for the same stream.
    static PickledList read(std::string_view stream);
    // The list in the first `size` bytes of the file open at `fd`, read in pieces of `window`
    // bytes or more, its items left in the file, or nullopt when the stream is not in the
    // plain form (read() of its bytes then decides). The file must stay unchanged up to its
    // STOP while the list lives. Throws FileError when it can't be read.
    static std::optional<PickledList> read_in_place(
        FileDescriptor fd, std::size_t size, std::size_t window = StreamBytes::default_window);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // True while item `index` is a range of the stream (not decoded, not replaced).
    bool in_place(std::size_t index) const { return entries_[index].size != 0; }
    // Items that are still in place.
    std::size_t count_in_place() const;

    // Item `index` (< size()) as a value. Not for use from two threads at once.
    DecodedItem at(std::size_t index) const;
    // All items as one list value.
    Json to_json() const;

    void push_back(Json item);
    // Item `index` becomes `item`.
    void replace(std::size_t index, Json item);
    // Removes `count` items from `first` on.
    void erase(std::size_t first, std::size_t count);
    void clear() {
        entries_.clear();
        values_.clear();
    }

    // Item `index` as JSON text (lib/json_text), appended to `out`; the same bytes as
    // write_json_text of at(index). Throws Error where that throws.
    void append_json_text(std::size_t index, std::string& out) const;
    // The length of that text, without writing it.
    std::size_t json_text_size(std::size_t index) const;
    // Writes that text at `out`, which has room for json_text_size(index) bytes; returns the
    // end of what it wrote.
    char* write_json_text(std::size_t index, char* out) const;

    // The stream that pickle_dump writes for to_json(), handed to `sink` in pieces: the items in
    // place as copies of their ranges of the stream. Checks the other items first and throws
    // Error, before `sink` is called, for what pickle_dump refuses.
    void write(PickleSink& sink) const;
    // The same for the first `count` items only, as the opening of a list that will hold more
    // than one item: WriteSession continues it.
    class WriteSession;

    // The stream the items in place refer to.
    const StreamBytes& bytes() const;
    // Where the stream read in place ends, just after its STOP (0 for a list not read so).
    std::size_t stream_end() const { return stream_end_; }
    // Items [from, size()) as groups of the list at the bottom (MARK, up to 1000 items,
    // APPENDS), to follow the last item or group of a stream in place. Throws Error, as
    // pickle_dump would, for an item it refuses.
    std::string appended_groups(std::size_t from) const;
    // Where item `index`, in place, lies in the stream.
    std::size_t offset_of(std::size_t index) const { return entries_[index].offset; }
    std::size_t size_of(std::size_t index) const { return entries_[index].size; }

    // Where an item lies: a range of the stream, or (size 0) the value at values_[offset].
    struct Entry {
        std::size_t offset;
        std::size_t size;
    };

private:
    class Walker;  // the structure of one item in place, reused from item to item

    PickledList(std::shared_ptr<const StreamBytes> bytes, PlainStreamIndex& index);
    Walker& walker() const;
    // The bytes of an item in place; valid until the next call.
    const unsigned char* item_bytes(const Entry& entry) const;
    // Throws Error, as pickle_dump would, for an item of [from, to) that is not in place and
    // that the writer refuses.
    void check_items(std::size_t from, std::size_t to) const;
    // Items [from, to) into `writer`: those in place as copies of their bytes.
    void add_items(pickle_format::ListWriter& writer, std::size_t from, std::size_t to) const;

    std::shared_ptr<const StreamBytes> bytes_;
    std::size_t stream_end_ = 0;
    std::vector<Entry> entries_;
    std::vector<Json> values_;  // the items decoded, replaced or added
    mutable std::unique_ptr<Walker> walker_;
};

// The opening of a PickledList's stream written before the list is finished: the items it had
// when the session began, into `sink`, and later the rest. Lets a save begin while the list
// still changes at its end (e.g. while a request is on its way), as long as those first items
// stay as they are.
class PickledList::WriteSession {
public:
    // Writes the first `count` (> 1) items of `list`: checks them (throws Error before `sink`
    // is called), then writes them. `list` and `sink` are borrowed; `list` may change later,
    // but only after its first `count` items.
    WriteSession(const PickledList& list, std::size_t count, PickleSink& sink);
    ~WriteSession();
    WriteSession(const WriteSession&) = delete;
    WriteSession& operator=(const WriteSession&) = delete;

    // The number of items written so far.
    std::size_t written() const;
    // Writes the items of `list` (the one given above, at least as long) from written() on and
    // closes the stream. Throws Error, before anything more is written, for what pickle_dump
    // refuses.
    void finish(const PickledList& list);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvok
