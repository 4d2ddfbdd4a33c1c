#include "lib/pickled_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "lib/error.h"
#include "lib/huge_pages.h"
#include "lib/json_text.h"
#include "lib/number_text.h"
#include "lib/pickle_format.h"
#include "lib/utf8.h"

namespace tarvok {

using namespace pickle_format;

namespace {

constexpr std::size_t none_yet = std::numeric_limits<std::size_t>::max();

}  // namespace

using ItemRange = PickledList::Entry;

// The check pass: runs the stream through the reader's stack machine, but accepts only what
// pickle_dump writes, and notes where each item of the list at the bottom of the stack lies.
// Gives up (not_plain) at the first thing pickle_dump would not write; pickle_load then
// decides. One relaxation: the list at the bottom may hold its items in groups of any size, so
// that items appended to a file in place, a group after the last one, keep it readable in
// place (pickle_dump's own grouping comes back with the next whole save).
//
// The stream may come in windows: a run that reaches the end of its window before the end of
// the stream goes back to the last point between two groups of the list at the bottom, where
// nothing on the stack refers to the window's bytes, and asks for a window from there.
class PlainStreamIndex {
public:
    enum class Outcome { done, not_plain, need_more };

    // Whether a window reaches the end of the stream.
    enum class Window { more_follows, last };

    // Runs on the window `bytes`, which starts at `base` in the stream: the first window at
    // 0, every later one at resume_point().
    Outcome run(std::string_view bytes, std::size_t base, Window window);
    // Where the next window must start after need_more.
    std::size_t resume_point() const { return resume_.pos; }
    // Room for `count` items at once, in huge pages where they take more than a few: the list
    // of a big file then grows without copies and with few page faults.
    void expect_items(std::size_t count) {
        items_.reserve(count);
        advise_huge_pages(items_.data(), count * sizeof(ItemRange));
    }
    // After done: the items, and where the stream ends (just after its STOP).
    std::vector<ItemRange> take_items() { return std::move(items_); }
    std::size_t end() const { return end_; }

private:
    struct Value {
        enum class Kind : std::uint8_t { scalar, text, list, mapping };
        enum class Shape : std::uint8_t { empty, single, grouped };
        Kind kind = Kind::scalar;
        Shape shape = Shape::empty;
        std::size_t start = 0;       // where its first opcode is
        std::size_t count = 0;       // items or members
        std::size_t last_group = 0;  // items in its last group
        std::size_t depth = 0;       // levels of lists and mappings in it
        std::size_t keys = 0;        // a mapping: where its keys begin in keys_
        std::string_view text;       // a text: its bytes
    };
    // A point between two groups of the list at the bottom: all a run needs to go on from there.
    struct Resume {
        std::size_t pos = 0;
        Value list;
        std::size_t items = 0;
    };

    const unsigned char* at(std::size_t pos) const { return data_ + (pos - base_); }
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    bool push_text(std::size_t argument_bytes, std::size_t length_field);
    bool whole_number_is_plain(unsigned char code, const unsigned char* argument,
                               std::size_t argument_bytes);
    // How items or members came: one by APPEND or SETITEM, or a group after a MARK.
    enum class Added { one, group };
    bool add_items(std::size_t from, Added added);
    bool add_members(std::size_t from, Added added);
    bool take_group(Value& target, std::size_t group, Added added, bool bottom) const;
    bool seal(const Value& value);
    bool nest(Value& parent, const Value& child) const;
    bool unique_keys(std::size_t from);

    const unsigned char* data_ = nullptr;
    std::size_t base_ = 0;   // where data_ is in the stream
    std::size_t limit_ = 0;  // where the window ends in the stream
    std::size_t op_pos_ = 0;
    std::size_t end_ = 0;
    Resume resume_;
    std::vector<Value> stack_;
    std::vector<std::size_t> marks_;
    std::vector<std::string_view> keys_;  // the keys of the open mappings
    std::vector<std::string_view> sorted_;
    std::vector<ItemRange> items_;
    std::string canonical_;
};

PlainStreamIndex::Outcome PlainStreamIndex::run(std::string_view bytes, std::size_t base,
                                                Window window) {
    const bool last = window == Window::last;
    data_ = reinterpret_cast<const unsigned char*>(bytes.data());
    base_ = base;
    limit_ = base + bytes.size();
    if (base == 0) {
        if (bytes.size() < 3) return last ? Outcome::not_plain : Outcome::need_more;
        if (data_[0] != op::proto || data_[1] != 4 || data_[2] != op::empty_list)
            return Outcome::not_plain;
        resume_ = {3, {Value::Kind::list, Value::Shape::empty, 2, 0, 0, 1, 0, {}}, 0};
    }
    stack_.assign(1, resume_.list);
    marks_.clear();
    keys_.clear();
    items_.resize(resume_.items);
    std::size_t pos = resume_.pos;
    for (;;) {
        if (pos == limit_) return last ? Outcome::not_plain : Outcome::need_more;  // truncated
        op_pos_ = pos;
        const unsigned char code = *at(pos++);
        const OpcodeArgument& argument = opcode_arguments[code];
        std::size_t argument_bytes = 0;
        if (!argument.known) return Outcome::not_plain;
        if (!argument_size(argument, at(pos), limit_ - pos, argument_bytes))
            return last ? Outcome::not_plain : Outcome::need_more;
        const unsigned char* bytes_at = at(pos);
        pos += argument_bytes;
        bool plain = true;
        switch (code) {
            case op::stop:
                // The list at the bottom holds no keys, and takes groups of any size.
                if (stack_.size() != 1 || !marks_.empty()) return Outcome::not_plain;
                end_ = pos;
                return Outcome::done;
            case op::mark:
                marks_.push_back(stack_.size());
                break;
            case op::empty_list:
                stack_.push_back({Value::Kind::list, Value::Shape::empty, op_pos_, 0, 0, 1, 0, {}});
                break;
            case op::empty_dict:
                stack_.push_back({Value::Kind::mapping,
                                  Value::Shape::empty,
                                  op_pos_,
                                  0,
                                  0,
                                  1,
                                  keys_.size(),
                                  {}});
                break;
            case op::short_binunicode:
            case op::binunicode:
            case op::binunicode8:
                plain = push_text(argument_bytes, argument.length_field);
                break;
            case op::none:
            case op::newtrue:
            case op::newfalse:
            case op::binfloat:
                stack_.push_back(
                    {Value::Kind::scalar, Value::Shape::empty, op_pos_, 0, 0, 0, 0, {}});
                break;
            case op::binint1:
            case op::binint2:
            case op::binint:
            case op::long1:
                plain = whole_number_is_plain(code, bytes_at, argument_bytes);
                if (plain)
                    stack_.push_back(
                        {Value::Kind::scalar, Value::Shape::empty, op_pos_, 0, 0, 0, 0, {}});
                break;
            case op::append:
                plain = stack_.size() - fence() >= 2 && add_items(stack_.size() - 1, Added::one);
                break;
            case op::appends:
            case op::setitems: {
                if (marks_.empty()) return Outcome::not_plain;
                const std::size_t from = marks_.back();
                marks_.pop_back();
                if (from == fence()) return Outcome::not_plain;
                plain = code == op::appends ? add_items(from, Added::group)
                                            : add_members(from, Added::group);
                break;
            }
            case op::setitem:
                plain = stack_.size() - fence() >= 3 && add_members(stack_.size() - 2, Added::one);
                break;
            default:  // PROTO again, FRAME and the memo: the reference writer's
                return Outcome::not_plain;
        }
        if (!plain) return Outcome::not_plain;
        if (stack_.size() == 1 && marks_.empty()) resume_ = {pos, stack_[0], items_.size()};
    }
}

bool PlainStreamIndex::push_text(std::size_t argument_bytes, std::size_t length_field) {
    const std::size_t length = argument_bytes - length_field;
    const std::size_t shortest = length < 256 ? 1 : length <= 0xFFFFFFFFu ? 4 : 8;
    if (length_field != shortest) return false;
    const std::string_view text(reinterpret_cast<const char*>(at(op_pos_) + 1 + length_field),
                                length);
    if (!is_valid_utf8_with_surrogates(text)) return false;
    stack_.push_back({Value::Kind::text, Value::Shape::empty, op_pos_, 0, 0, 0, 0, text});
    return true;
}

// The number's opcodes are those the writer picks for its value.
bool PlainStreamIndex::whole_number_is_plain(unsigned char code, const unsigned char* argument,
                                             std::size_t argument_bytes) {
    canonical_.clear();
    if (code == op::long1) {
        const WholeNumber number = long1_value(argument + 1, argument_bytes - 1);
        if (!number.fits) return false;
        if (number.is_unsigned)
            append_big_whole_number(number.bits, canonical_);
        else
            append_whole_number(static_cast<std::int64_t>(number.bits), canonical_);
    } else {
        const std::uint64_t bits = little_endian(argument, argument_bytes);
        append_whole_number(
            code == op::binint ? static_cast<std::int32_t>(bits) : static_cast<std::int64_t>(bits),
            canonical_);
    }
    return std::string_view(reinterpret_cast<const char*>(at(op_pos_)), 1 + argument_bytes) ==
           canonical_;
}

// A group of `group` items (or members) added to `target`: a lone one with APPEND or SETITEM
// into an empty container, or up to batch_size between MARK and APPENDS or SETITEMS, after
// groups of exactly batch_size. The list at the bottom (`bottom`) takes groups of any size
// after its first item or group.
bool PlainStreamIndex::take_group(Value& target, std::size_t group, Added added,
                                  bool bottom) const {
    if (added == Added::one) {
        if (target.shape != Value::Shape::empty) return false;
        target.shape = Value::Shape::single;
    } else {
        if (group == 0 || group > batch_size) return false;
        if (!bottom) {
            if (target.shape == Value::Shape::single) return false;
            if (target.shape == Value::Shape::grouped && target.last_group != batch_size)
                return false;
        }
        target.shape = Value::Shape::grouped;
        target.last_group = group;
    }
    target.count += group;
    return true;
}

// A value that goes into a container is complete: its shape and keys are final.
bool PlainStreamIndex::seal(const Value& value) {
    if (value.kind != Value::Kind::list && value.kind != Value::Kind::mapping) return true;
    if (value.shape == Value::Shape::grouped && value.count < 2) return false;
    if (value.kind == Value::Kind::mapping) {
        if (!unique_keys(value.keys)) return false;
        keys_.resize(value.keys);
    }
    return true;
}

bool PlainStreamIndex::nest(Value& parent, const Value& child) const {
    if (child.depth + 1 > pickle_max_depth) return false;
    parent.depth = std::max(parent.depth, child.depth + 1);
    return true;
}

// True when the keys from keys_[from] on are all different (pickle_load merges repeated ones).
bool PlainStreamIndex::unique_keys(std::size_t from) {
    const std::size_t count = keys_.size() - from;
    if (count <= 16) {
        for (std::size_t i = from; i < keys_.size(); ++i)
            for (std::size_t j = i + 1; j < keys_.size(); ++j)
                if (keys_[i] == keys_[j]) return false;
        return true;
    }
    // A sort rather than a hash: no choice of keys makes it slow.
    sorted_.assign(keys_.begin() + static_cast<std::ptrdiff_t>(from), keys_.end());
    std::sort(sorted_.begin(), sorted_.end());
    return std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end();
}

bool PlainStreamIndex::add_items(std::size_t from, Added added) {
    Value& target = stack_[from - 1];
    if (target.kind != Value::Kind::list) return false;
    if (!take_group(target, stack_.size() - from, added, from == 1)) return false;
    // Sealed from the top down: each mapping's keys are the last ones then.
    for (std::size_t i = stack_.size(); i-- > from;)
        if (!seal(stack_[i])) return false;
    for (std::size_t i = from; i < stack_.size(); ++i) {
        if (!nest(target, stack_[i])) return false;
        if (from == 1) {
            const std::size_t end = i + 1 < stack_.size() ? stack_[i + 1].start : op_pos_;
            items_.push_back({stack_[i].start, end - stack_[i].start});
        }
    }
    stack_.resize(from);
    return true;
}

bool PlainStreamIndex::add_members(std::size_t from, Added added) {
    if ((stack_.size() - from) % 2 != 0) return false;
    Value& target = stack_[from - 1];
    if (target.kind != Value::Kind::mapping) return false;
    if (!take_group(target, (stack_.size() - from) / 2, added, false)) return false;
    for (std::size_t i = stack_.size(); i > from; i -= 2)
        if (stack_[i - 2].kind != Value::Kind::text || !seal(stack_[i - 1])) return false;
    for (std::size_t i = from; i < stack_.size(); i += 2) {
        if (!nest(target, stack_[i + 1])) return false;
        keys_.push_back(stack_[i].text);
    }
    stack_.resize(from);
    return true;
}

namespace {

// Reads values whose opcodes are in place and plain (checked already): one scalar.
struct Scalar {
    unsigned char code;
    const unsigned char* argument;
    std::size_t argument_bytes;

    std::string_view text() const {
        const std::size_t field = opcode_arguments[code].length_field;
        return {reinterpret_cast<const char*>(argument + field), argument_bytes - field};
    }
    Json value() const {
        switch (code) {
            case op::none:
                return Json(nullptr);
            case op::newtrue:
                return Json(true);
            case op::newfalse:
                return Json(false);
            case op::binfloat:
                return Json(binfloat_value(argument));
            case op::binint1:
            case op::binint2:
                return Json(static_cast<std::int64_t>(little_endian(argument, argument_bytes)));
            case op::binint:
                return Json(static_cast<std::int64_t>(
                    static_cast<std::int32_t>(little_endian(argument, 4))));
            case op::long1: {
                const WholeNumber number = long1_value(argument + 1, argument_bytes - 1);
                return number.is_unsigned ? Json(number.bits)
                                          : Json(static_cast<std::int64_t>(number.bits));
            }
            default:
                return Json(std::string(text()));
        }
    }
};

}  // namespace

// The values of one item in stream order, which is the order in which a walk through the
// value meets them (a container comes before its items, and an item's own items come before
// the next item), each with the container that holds it.
class PickledList::Walker {
public:
    // Parses the item at data[0, size), which the check pass has found plain.
    void parse(const unsigned char* data, std::size_t size) {
        data_ = data;
        nodes_.clear();
        stack_.clear();
        marks_.clear();
        std::size_t pos = 0;
        while (pos < size) {
            const unsigned char code = data[pos];
            std::size_t argument_bytes = 0;
            argument_size(opcode_arguments[code], data + pos + 1, size - pos - 1, argument_bytes);
            if (code == op::mark) {
                marks_.push_back(stack_.size());
            } else if (code == op::append || code == op::setitem || code == op::appends ||
                       code == op::setitems) {
                std::size_t from = 0;
                if (code == op::appends || code == op::setitems) {
                    from = marks_.back();
                    marks_.pop_back();
                } else {
                    from = stack_.size() - (code == op::append ? 1 : 2);
                }
                const std::size_t parent = stack_[from - 1];
                for (std::size_t i = from; i < stack_.size(); ++i)
                    nodes_[stack_[i]].parent = parent;
                nodes_[parent].children += code == op::append || code == op::appends
                                               ? stack_.size() - from
                                               : (stack_.size() - from) / 2;
                stack_.resize(from);
            } else {
                stack_.push_back(nodes_.size());
                nodes_.push_back({pos, none_yet, 0});
            }
            pos += 1 + argument_bytes;
        }
    }

    // Walks the parsed item: `visit` is told of each container's opening (with its number of
    // items or members) and closing, of the separators between items, of each key, and of
    // each other value, in the order of JSON text.
    template <typename Visitor>
    void walk(Visitor& visit) const {
        open_.clear();
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            while (!open_.empty() && open_.back().node != nodes_[i].parent) {
                visit.close(open_.back().mapping);
                open_.pop_back();
            }
            const Scalar scalar = scalar_at(nodes_[i].offset);
            if (!open_.empty()) {
                Open& parent = open_.back();
                const bool is_key = parent.mapping && parent.seen % 2 == 0;
                const std::size_t before = parent.mapping ? parent.seen / 2 : parent.seen;
                ++parent.seen;
                if (is_key || !parent.mapping) {
                    if (before > 0) visit.separator();
                    if (is_key) {
                        visit.key(scalar.text());
                        continue;
                    }
                }
            }
            if (scalar.code == op::empty_list || scalar.code == op::empty_dict) {
                const bool mapping = scalar.code == op::empty_dict;
                open_.push_back({i, 0, mapping});
                visit.open(mapping, nodes_[i].children);
            } else {
                visit.value(scalar);
            }
        }
        while (!open_.empty()) {
            visit.close(open_.back().mapping);
            open_.pop_back();
        }
    }

private:
    struct Node {
        std::size_t offset;    // of its opcode
        std::size_t parent;    // the container's node; none_yet for the item itself
        std::size_t children;  // items or members
    };
    struct Open {
        std::size_t node;
        std::size_t seen;  // items, or keys and values
        bool mapping;
    };

    Scalar scalar_at(std::size_t offset) const {
        const unsigned char code = data_[offset];
        std::size_t argument_bytes = 0;
        argument_size(opcode_arguments[code], data_ + offset + 1,
                      std::numeric_limits<std::size_t>::max(), argument_bytes);
        return {code, data_ + offset + 1, argument_bytes};
    }

    const unsigned char* data_ = nullptr;
    std::vector<Node> nodes_;
    std::vector<std::size_t> stack_;
    std::vector<std::size_t> marks_;
    mutable std::vector<Open> open_;
};

namespace {

// Walker visitors: JSON text, its length, and the value.
// Writes at a pointer: the room was measured with JsonSizeVisitor.
class JsonTextVisitor {
public:
    explicit JsonTextVisitor(char* out) : out_(out) {}
    void open(bool mapping, std::size_t) { *out_++ = mapping ? '{' : '['; }
    void close(bool mapping) { *out_++ = mapping ? '}' : ']'; }
    void separator() { put(", "); }
    void key(std::string_view text) {
        out_ = write_json_string(text, out_);
        put(": ");
    }
    void value(const Scalar& scalar) {
        switch (scalar.code) {
            case op::none:
                put("null");
                return;
            case op::newtrue:
                put("true");
                return;
            case op::newfalse:
                put("false");
                return;
            case op::short_binunicode:
            case op::binunicode:
            case op::binunicode8:
                out_ = write_json_string(scalar.text(), out_);
                return;
            default:
                scratch_.clear();
                write_json_text(scalar.value(), scratch_);
                put(scratch_);
                return;
        }
    }
    char* end() const { return out_; }

private:
    void put(std::string_view text) {
        std::memcpy(out_, text.data(), text.size());
        out_ += text.size();
    }

    char* out_;
    std::string scratch_;
};

class JsonSizeVisitor {
public:
    void open(bool, std::size_t) { ++size_; }
    void close(bool) { ++size_; }
    void separator() { size_ += 2; }
    // The texts in place were found well-formed when the stream was read.
    void key(std::string_view text) { size_ += well_formed_json_string_size(text) + 2; }
    void value(const Scalar& scalar) {
        switch (scalar.code) {
            case op::none:
            case op::newtrue:
                size_ += 4;
                return;
            case op::newfalse:
                size_ += 5;
                return;
            case op::short_binunicode:
            case op::binunicode:
            case op::binunicode8:
                size_ += well_formed_json_string_size(scalar.text());
                return;
            default:
                scratch_.clear();
                write_json_text(scalar.value(), scratch_);
                size_ += scratch_.size();
                return;
        }
    }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
    std::string scratch_;
};

class ValueVisitor {
public:
    void open(bool mapping, std::size_t children) {
        Json& container = add(mapping ? Json::object() : Json::array());
        if (mapping)
            by_position(container.get_ref<Members&>()).reserve(children);
        else
            container.get_ref<Items&>().reserve(children);
        open_.push_back(&container);
    }
    void close(bool) { open_.pop_back(); }
    void separator() {}
    void key(std::string_view text) { key_ = text; }
    void value(const Scalar& scalar) { add(scalar.value()); }
    Json take() { return std::move(root_); }

private:
    Json& add(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) return parent.get_ref<Items&>().emplace_back(std::move(value));
        return by_position(parent.get_ref<Members&>())
            .emplace_back(std::string(key_), std::move(value))
            .second;
    }

    Json root_;
    std::vector<Json*> open_;
    std::string_view key_;
};

}  // namespace

PickledList::PickledList() = default;

PickledList::PickledList(Json::array_t items) : values_(std::move(items)) {
    entries_.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) entries_.push_back({i, 0});
}

PickledList::~PickledList() = default;
PickledList::PickledList(PickledList&&) noexcept = default;
PickledList& PickledList::operator=(PickledList&&) noexcept = default;

PickledList PickledList::read(std::string_view stream) {
    PlainStreamIndex index;
    if (index.run(stream, 0, PlainStreamIndex::Window::last) != PlainStreamIndex::Outcome::done) {
        // The decoded history takes about twice the stream's size in small allocations.
        prepare_heap_for(2 * stream.size());
        Json decoded = pickle_load(stream);
        return PickledList(std::move(decoded.get_ref<Json::array_t&>()));
    }
    return PickledList(std::make_shared<StreamBytes>(stream), index);
}

std::optional<PickledList> PickledList::read_in_place(FileDescriptor fd, std::size_t size,
                                                      std::size_t window) {
    auto bytes = std::make_shared<StreamBytes>(std::move(fd), size, window);
    // The reference writer's streams begin with a FRAME: no window is needed to see that.
    if (!bytes->holds(0, "\x80\x04\x5d")) return std::nullopt;
    PlainStreamIndex index;
    // The least an item takes is a few bytes; a record takes a few dozen at least.
    index.expect_items(std::min<std::size_t>(size / 32, std::size_t{1} << 22));
    std::size_t from = 0;
    std::size_t wanted = window;
    for (;;) {
        const std::string_view piece = bytes->view(from, wanted);
        const auto window = from + piece.size() == size ? PlainStreamIndex::Window::last
                                                        : PlainStreamIndex::Window::more_follows;
        switch (index.run(piece, from, window)) {
            case PlainStreamIndex::Outcome::not_plain:
                return std::nullopt;
            case PlainStreamIndex::Outcome::done:
                return PickledList(std::move(bytes), index);
            case PlainStreamIndex::Outcome::need_more:
                // A group longer than the window takes a wider one.
                if (index.resume_point() == from) wanted *= 2;
                from = index.resume_point();
                break;
        }
    }
}

PickledList::PickledList(std::shared_ptr<const StreamBytes> bytes, PlainStreamIndex& index)
    : bytes_(std::move(bytes)), stream_end_(index.end()), entries_(index.take_items()) {}

const StreamBytes& PickledList::bytes() const {
    static const StreamBytes none;
    return bytes_ ? *bytes_ : none;
}

const unsigned char* PickledList::item_bytes(const Entry& entry) const {
    return reinterpret_cast<const unsigned char*>(bytes_->view(entry.offset, entry.size).data());
}

PickledList::Walker& PickledList::walker() const {
    if (!walker_) walker_ = std::make_unique<Walker>();
    return *walker_;
}

std::size_t PickledList::count_in_place() const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [](const Entry& e) { return e.size != 0; }));
}

DecodedItem PickledList::at(std::size_t index) const {
    const Entry& entry = entries_[index];
    if (entry.size == 0) return DecodedItem(&values_[entry.offset]);
    Walker& structure = walker();
    structure.parse(item_bytes(entry), entry.size);
    ValueVisitor visitor;
    structure.walk(visitor);
    return DecodedItem(visitor.take());
}

Json PickledList::to_json() const {
    Json::array_t items;
    items.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) items.push_back(*at(i));
    return Json(std::move(items));
}

void PickledList::push_back(Json item) {
    values_.push_back(std::move(item));
    entries_.push_back({values_.size() - 1, 0});
}

void PickledList::replace(std::size_t index, Json item) {
    Entry& entry = entries_[index];
    if (entry.size == 0) {
        values_[entry.offset] = std::move(item);
        return;
    }
    values_.push_back(std::move(item));
    entry = {values_.size() - 1, 0};
}

void PickledList::erase(std::size_t first, std::size_t count) {
    const auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(first);
    entries_.erase(begin, begin + static_cast<std::ptrdiff_t>(count));
}

void PickledList::append_json_text(std::size_t index, std::string& out) const {
    const std::size_t start = out.size();
    out.resize(start + json_text_size(index));
    write_json_text(index, out.data() + start);
}

char* PickledList::write_json_text(std::size_t index, char* out) const {
    const Entry& entry = entries_[index];
    if (entry.size == 0) {
        const std::string text = to_json_text(values_[entry.offset]);
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    Walker& structure = walker();
    structure.parse(item_bytes(entry), entry.size);
    JsonTextVisitor visitor(out);
    structure.walk(visitor);
    return visitor.end();
}

std::size_t PickledList::json_text_size(std::size_t index) const {
    const Entry& entry = entries_[index];
    if (entry.size == 0) return tarvok::json_text_size(values_[entry.offset]);
    Walker& structure = walker();
    structure.parse(item_bytes(entry), entry.size);
    JsonSizeVisitor visitor;
    structure.walk(visitor);
    return visitor.size();
}

void PickledList::check_items(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i)
        if (entries_[i].size == 0) check_item(values_[entries_[i].offset]);
}

void PickledList::add_items(ListWriter& writer, std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
        const Entry& entry = entries_[i];
        if (entry.size == 0)
            writer.add(values_[entry.offset]);
        else
            writer.add_in_place(entry.offset, entry.size);
    }
}

namespace {

// A sink that gathers the stream in memory; items in place are copied from their bytes.
class StringSink final : public PickleSink {
public:
    StringSink(const StreamBytes& source, std::string& out) : source_(source), out_(out) {}
    void write(std::string_view bytes) override { out_ += bytes; }
    void copy(std::size_t offset, std::size_t size) override { out_ += source_.view(offset, size); }

private:
    const StreamBytes& source_;
    std::string& out_;
};

}  // namespace

std::string PickledList::appended_groups(std::size_t from) const {
    check_items(from, size());
    std::string stream;
    StringSink sink(bytes(), stream);
    ListWriter writer(bytes(), sink, ItemCount::any);
    add_items(writer, from, size());
    writer.finish();
    // The groups alone: without PROTO 4 and EMPTY_LIST before them and the STOP after them.
    return stream.substr(3, stream.size() - 4);
}

void PickledList::write(PickleSink& sink) const {
    check_items(0, size());
    ListWriter writer(bytes(), sink, item_count(entries_.size()));
    add_items(writer, 0, size());
    writer.finish();
}

struct PickledList::WriteSession::State {
    State(const StreamBytes& stream, PickleSink& sink) : writer(stream, sink, ItemCount::any) {}
    ListWriter writer;
};

PickledList::WriteSession::WriteSession(const PickledList& list, std::size_t count,
                                        PickleSink& sink) {
    list.check_items(0, count);
    state_ = std::make_unique<State>(list.bytes(), sink);
    list.add_items(state_->writer, 0, count);
    state_->writer.flush();
}

PickledList::WriteSession::~WriteSession() = default;

std::size_t PickledList::WriteSession::written() const { return state_->writer.count(); }

void PickledList::WriteSession::finish(const PickledList& list) {
    const std::size_t from = written();
    list.check_items(from, list.size());
    list.add_items(state_->writer, from, list.size());
    state_->writer.finish();
}

}  // namespace tarvok
