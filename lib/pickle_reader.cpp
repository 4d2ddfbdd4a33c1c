#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/pickle.h"
#include "lib/pickle_format.h"
#include "lib/utf8.h"

namespace tarvok {
namespace {

using namespace pickle_format;

std::string hex_byte(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// Makes room for `extra` more members. std::vector would copy, not move, the members when it
// grows (the key is const, so the pair has no noexcept move), and each copy would be a deep
// copy of the value; growing by hand moves the values.
void reserve_members(Members& members, std::size_t extra) {
    std::size_t needed = members.size() + extra;
    if (needed <= members.capacity()) return;
    Members::Container bigger;
    bigger.reserve(std::max(needed, 2 * members.capacity()));
    for (auto& member : members) bigger.emplace_back(member.first, std::move(member.second));
    static_cast<Members::Container&>(members).swap(bigger);
}

// The positions of the members of one big mapping, ordered by key, so that adding n members
// costs O(n log n) instead of ordered_json's linear search per member. A search tree rather
// than a hash table: no stream of keys can make it slow.
class KeyIndex {
public:
    explicit KeyIndex(const Members& members) : positions_(ByKey{&members}) {
        for (std::size_t position = 0; position < members.size(); ++position)
            positions_.insert(position);
    }

    // The position of the member `key`, or the number of members when there is none.
    std::size_t find(std::string_view key) const {
        auto found = positions_.find(key);
        return found == positions_.end() ? positions_.key_comp().members->size() : *found;
    }

    // Records the member that was just appended.
    void add_last() { positions_.insert(positions_.key_comp().members->size() - 1); }

private:
    struct ByKey {
        using is_transparent = void;
        const Members* members;
        std::string_view key(std::size_t position) const {
            return by_position(*members)[position].first;
        }
        bool operator()(std::size_t a, std::size_t b) const { return key(a) < key(b); }
        bool operator()(std::size_t a, std::string_view b) const { return key(a) < b; }
        bool operator()(std::string_view a, std::size_t b) const { return a < key(b); }
    };

    std::set<std::size_t, ByKey> positions_;
};

// What a memo entry refers to. Texts stay where they are in the stream; lists and mappings
// are referred to by their storage, which stays put while the value that owns it moves.
struct MemoEntry {
    enum class Kind : std::uint8_t { none, text, list, mapping, scalar };
    const void* target = nullptr;  // the text's bytes or the container's storage
    std::size_t size = 0;          // text: length; container: its stack position; scalar: index
    Kind kind = Kind::none;
};

// A set of memo indices: a bitmap for those below `dense_limit`, a hash set for far-flung ones
// such as 0xFFFFFFFF, so that no index costs more than a few bytes. The limit, the size of the
// stream, bounds the bitmap: each index that a stream defines costs it at least one opcode.
class IndexSet {
public:
    explicit IndexSet(std::size_t dense_limit) : dense_limit_(dense_limit) {}

    bool contains(std::size_t index) const {
        if (index < dense_limit_)
            return index / 64 < words_.size() && ((words_[index / 64] >> (index % 64)) & 1) != 0;
        return far_.count(index) != 0;
    }

    // Adds `index`; true when it was not there yet.
    bool insert(std::size_t index) {
        if (contains(index)) return false;
        if (index >= dense_limit_) {
            far_.insert(index);
            return true;
        }
        std::size_t word = index / 64;
        if (word >= words_.size())
            words_.resize(std::min(std::max(word + 1, 2 * words_.size()), dense_limit_ / 64 + 1));
        words_[word] |= std::uint64_t{1} << (index % 64);
        return true;
    }

private:
    std::size_t dense_limit_;
    std::vector<std::uint64_t> words_;
    std::unordered_set<std::size_t> far_;
};

// The memo indices that BINGET and LONG_BINGET use, from a quick pass over the opcodes that
// skips texts by their length. It stops where the stream ends, at STOP or at anything
// unreadable, which the full pass then reports.
IndexSet referenced_indices(const unsigned char* data, std::size_t size) {
    IndexSet referenced(std::max<std::size_t>(size, 4096));
    std::size_t pos = 0;
    while (pos < size) {
        const unsigned char code = data[pos++];
        const OpcodeArgument& argument = opcode_arguments[code];
        std::size_t argument_bytes = 0;
        // STOP, an opcode that the full pass refuses, or the end of the stream.
        if (!argument.known || code == op::stop ||
            !argument_size(argument, data + pos, size - pos, argument_bytes))
            return referenced;
        if (code == op::binget || code == op::long_binget)
            referenced.insert(little_endian(data + pos, argument_bytes));
        pos += argument_bytes;
    }
    return referenced;
}

// The memo. Only the entries that some GET in the stream uses are kept: the reference writer
// memoizes every text and container, and most are never referenced.
class Memo {
public:
    Memo(IndexSet referenced, std::size_t stream_size)
        : referenced_(std::move(referenced)), defined_(std::max<std::size_t>(stream_size, 4096)) {}

    // Defines `index`; true when its entry is to be stored.
    bool define(std::size_t index) {
        if (defined_.insert(index)) ++count_;
        return referenced_.contains(index);
    }

    void store(std::size_t index, const MemoEntry& entry) {
        entries_.insert_or_assign(index, entry);
    }

    const MemoEntry* find(std::size_t index) const {
        auto found = entries_.find(index);
        return found == entries_.end() ? nullptr : &found->second;
    }

    // The number of defined entries: the index that MEMOIZE uses next.
    std::size_t count() const { return count_; }

private:
    IndexSet referenced_;
    IndexSet defined_;
    std::unordered_map<std::size_t, MemoEntry> entries_;
    std::size_t count_ = 0;
};

// One item of the unpickling stack.
struct Slot {
    Json value;                  // unused while `text` is set
    const char* text = nullptr;  // a text not yet made a Json: its bytes in the stream
    std::size_t text_size = 0;
    std::size_t depth = 0;  // levels of lists and mappings in `value`
    bool frozen = false;    // a container that was referenced or copied, which must not change

    bool is_text() const { return text != nullptr; }
};

// The storage of the list or mapping in `slot`, or nullptr when it holds neither.
const void* storage_of(const Slot& slot) {
    if (slot.is_text()) return nullptr;
    if (slot.value.is_array()) return slot.value.get_ptr<const Items*>();
    if (slot.value.is_object()) return slot.value.get_ptr<const Members*>();
    return nullptr;
}

class Reader {
public:
    explicit Reader(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())),
          size_(bytes.size()),
          // Copies made for memo references: a few times the stream, plus room for small ones.
          budget_(bytes.size() > (std::numeric_limits<std::size_t>::max() >> 3)
                      ? std::numeric_limits<std::size_t>::max()
                      : 4 * bytes.size() + (std::size_t{16} << 20)),
          memo_(referenced_indices(data_, size_), size_) {}

    Json load();

private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw UnreadableError(reason + " at byte " + std::to_string(op_pos_));
    }

    std::size_t limit() const { return in_frame_ ? frame_end_ : size_; }
    const unsigned char* take(std::size_t n);
    std::string_view take_argument(const OpcodeArgument& argument);

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void need_items(std::size_t n) const;
    std::size_t pop_mark();

    void push_text(std::string_view bytes);
    void push(Json value, std::size_t depth = 0);
    Json whole_number(std::string_view argument) const;

    Items& list_of(Slot& slot) const;
    Members& members_of(Slot& slot) const;
    void nest(Slot& parent, const Slot& child) const;
    Json take_value(Slot& slot);
    void append_items(std::size_t from);
    void set_items(std::size_t from);

    void memo_put(std::size_t index);
    void memo_get(std::size_t index);
    std::size_t charge_copy(const void* storage, MemoEntry::Kind kind);
    Json finish();

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t op_pos_ = 0;  // where the opcode being run starts
    bool in_frame_ = false;
    std::size_t frame_end_ = 0;

    std::vector<Slot> stack_;
    std::vector<std::size_t> marks_;  // stack sizes at each open MARK
    std::size_t budget_;              // what copies for memo references may still cost
    Memo memo_;
    std::vector<Json> memo_scalars_;
    std::vector<Json> replaced_;  // containers replaced by a repeated key, kept for the memo
    std::unordered_map<const Members*, KeyIndex> key_indexes_;
};

const unsigned char* Reader::take(std::size_t n) {
    if (n > size_ - pos_) fail("truncated");
    if (n > limit() - pos_) fail("opcode runs past the end of its frame");
    const unsigned char* p = data_ + pos_;
    pos_ += n;
    return p;
}

std::string_view Reader::take_argument(const OpcodeArgument& argument) {
    std::size_t size = argument.fixed;
    if (argument.length_field != 0) {
        const std::uint64_t length =
            little_endian(take(argument.length_field), argument.length_field);
        if (length > size_ - pos_) fail("truncated");
        size = static_cast<std::size_t>(length);
    }
    return std::string_view(reinterpret_cast<const char*>(take(size)), size);
}

void Reader::need_items(std::size_t n) const {
    if (stack_.size() - fence() < n) fail("stack underflow");
}

std::size_t Reader::pop_mark() {
    if (marks_.empty()) fail("no MARK for opcode " + hex_byte(data_[op_pos_]));
    std::size_t from = marks_.back();
    marks_.pop_back();
    if (from == fence()) fail("stack underflow");  // nothing below the MARK to fill
    return from;
}

void Reader::push(Json value, std::size_t depth) {
    Slot& slot = stack_.emplace_back();
    slot.value = std::move(value);
    slot.depth = depth;
}

void Reader::push_text(std::string_view bytes) {
    if (!is_valid_utf8_with_surrogates(bytes)) fail("text is not UTF-8");
    Slot& slot = stack_.emplace_back();
    slot.text = bytes.data();
    slot.text_size = bytes.size();
}

// LONG1: little-endian two's complement, any length; kept when it fits 64 bits.
Json Reader::whole_number(std::string_view argument) const {
    const WholeNumber number =
        long1_value(reinterpret_cast<const unsigned char*>(argument.data()), argument.size());
    if (!number.fits) fail("whole number beyond 64 bits");
    return number.is_unsigned ? Json(number.bits) : Json(static_cast<std::int64_t>(number.bits));
}

Items& Reader::list_of(Slot& slot) const {
    if (slot.is_text() || !slot.value.is_array())
        fail("opcode " + hex_byte(data_[op_pos_]) + " on " +
             (slot.is_text() ? std::string("a text") : kind_name(slot.value)) + ", not a list");
    if (slot.frozen) fail("list changed after a reference to it (a cycle or a shared list)");
    return slot.value.get_ref<Items&>();
}

Members& Reader::members_of(Slot& slot) const {
    if (slot.is_text() || !slot.value.is_object())
        fail("opcode " + hex_byte(data_[op_pos_]) + " on " +
             (slot.is_text() ? std::string("a text") : kind_name(slot.value)) + ", not a mapping");
    if (slot.frozen) fail("mapping changed after a reference to it (a cycle or a shared mapping)");
    return slot.value.get_ref<Members&>();
}

void Reader::nest(Slot& parent, const Slot& child) const {
    if (child.depth + 1 <= parent.depth) return;
    if (child.depth + 1 > pickle_max_depth)
        fail("nesting deeper than " + std::to_string(pickle_max_depth) + " levels");
    parent.depth = child.depth + 1;
}

Json Reader::take_value(Slot& slot) {
    if (slot.is_text()) return Json(std::string(slot.text, slot.text_size));
    // A mapping that leaves the stack can't be filled any more.
    if (!key_indexes_.empty() && slot.value.is_object())
        key_indexes_.erase(slot.value.get_ptr<const Members*>());
    return std::move(slot.value);
}

void Reader::append_items(std::size_t from) {
    Slot& target = stack_[from - 1];
    Items& items = list_of(target);
    std::size_t needed = items.size() + (stack_.size() - from);
    if (needed > items.capacity()) items.reserve(std::max(needed, 2 * items.capacity()));
    for (std::size_t i = from; i < stack_.size(); ++i) {
        nest(target, stack_[i]);
        items.push_back(take_value(stack_[i]));
    }
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
}

void Reader::set_items(std::size_t from) {
    if ((stack_.size() - from) % 2 != 0) fail("odd number of items for SETITEMS");
    Slot& target = stack_[from - 1];
    Members& members = members_of(target);
    reserve_members(members, (stack_.size() - from) / 2);
    for (std::size_t i = from; i < stack_.size(); i += 2) {
        Slot& key_slot = stack_[i];
        if (!key_slot.is_text())
            fail("mapping key is " + kind_name(key_slot.value) + ", not a text");
        std::string_view key(key_slot.text, key_slot.text_size);
        nest(target, stack_[i + 1]);

        // Small mappings (every record) are searched; big ones get an index.
        KeyIndex* index = nullptr;
        std::size_t position = members.size();
        if (members.size() < 32) {
            for (std::size_t m = 0; m < members.size(); ++m) {
                if (by_position(members)[m].first == key) {
                    position = m;
                    break;
                }
            }
        } else {
            auto found = key_indexes_.find(&members);
            if (found == key_indexes_.end())
                found = key_indexes_.emplace(&members, KeyIndex(members)).first;
            index = &found->second;
            position = index->find(key);
        }

        Json value = take_value(stack_[i + 1]);
        if (position == members.size()) {
            reserve_members(members, 1);
            by_position(members).emplace_back(std::string(key), std::move(value));
            if (index != nullptr) index->add_last();
        } else {
            // A repeated key keeps its place and takes the new value. The old one may be in
            // the memo, which refers to its storage: keep it alive.
            Json& old = by_position(members)[position].second;
            if (old.is_structured()) replaced_.push_back(std::move(old));
            old = std::move(value);
        }
    }
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
}

void Reader::memo_put(std::size_t index) {
    need_items(1);
    if (!memo_.define(index)) return;
    const Slot& top = stack_.back();
    MemoEntry entry;
    if (top.is_text()) {
        entry = {top.text, top.text_size, MemoEntry::Kind::text};
    } else if (const void* storage = storage_of(top)) {
        entry = {storage, stack_.size() - 1,
                 top.value.is_array() ? MemoEntry::Kind::list : MemoEntry::Kind::mapping};
    } else {
        memo_scalars_.push_back(top.value);
        entry = {nullptr, memo_scalars_.size() - 1, MemoEntry::Kind::scalar};
    }
    memo_.store(index, entry);
}

void Reader::memo_get(std::size_t index) {
    const MemoEntry* entry = memo_.find(index);
    if (entry == nullptr) fail("memo reference " + std::to_string(index) + " undefined");
    switch (entry->kind) {
        case MemoEntry::Kind::text: {
            if (entry->size > budget_) fail("memo references copy too much");
            budget_ -= entry->size;
            Slot& slot = stack_.emplace_back();
            slot.text = static_cast<const char*>(entry->target);
            slot.text_size = entry->size;
            return;
        }
        case MemoEntry::Kind::scalar:
            push(memo_scalars_[entry->size]);
            return;
        case MemoEntry::Kind::list:
        case MemoEntry::Kind::mapping: {
            // The reference interpreter shares the object; a copy is equal as long as neither the
            // original (while it is still on the stack) nor the copy changes afterwards.
            if (entry->size < stack_.size()) {
                Slot& original = stack_[entry->size];
                if (storage_of(original) == entry->target) original.frozen = true;
            }
            std::size_t depth = charge_copy(entry->target, entry->kind);
            Json copy = entry->kind == MemoEntry::Kind::list
                            ? Json(*static_cast<const Items*>(entry->target))
                            : Json(*static_cast<const Members*>(entry->target));
            push(std::move(copy), depth);
            stack_.back().frozen = true;
            return;
        }
        case MemoEntry::Kind::none:
            break;
    }
    fail("memo reference " + std::to_string(index) + " undefined");
}

// Charges a copy of the list or mapping at `storage` to the budget, before it is made, and
// returns its depth. Walks without recursion and stops as soon as the budget is spent.
std::size_t Reader::charge_copy(const void* storage, MemoEntry::Kind kind) {
    constexpr std::size_t node_cost = 16;  // roughly what a value costs beyond its text
    std::size_t cost = node_cost;
    std::size_t depth = 0;
    std::vector<std::pair<const Json*, std::size_t>> pending;  // containers and their level
    auto visit = [&](const Json& child, std::size_t level) {
        cost += node_cost;
        if (child.is_string())
            cost += child.get_ref<const std::string&>().size();
        else if (child.is_structured())
            pending.emplace_back(&child, level + 1);
        if (cost > budget_) fail("memo references copy too much");
    };
    auto visit_children = [&](const Items* items, const Members* members, std::size_t level) {
        depth = std::max(depth, level);
        if (items != nullptr) {
            for (const Json& child : *items) visit(child, level);
        } else {
            for (const auto& [key, child] : *members) {
                cost += key.size();
                visit(child, level);
            }
        }
    };
    if (kind == MemoEntry::Kind::list)
        visit_children(static_cast<const Items*>(storage), nullptr, 1);
    else
        visit_children(nullptr, static_cast<const Members*>(storage), 1);
    while (!pending.empty()) {
        auto [container, level] = pending.back();
        pending.pop_back();
        if (container->is_array())
            visit_children(&container->get_ref<const Items&>(), nullptr, level);
        else
            visit_children(nullptr, &container->get_ref<const Members&>(), level);
    }
    budget_ -= cost;
    return depth;
}

Json Reader::finish() {
    if (!marks_.empty()) fail("MARK left open at STOP");
    if (stack_.size() != 1)
        fail(stack_.empty() ? std::string("nothing to return at STOP")
                            : std::to_string(stack_.size()) + " items left at STOP");
    Slot& top = stack_.back();
    if (top.is_text() || !top.value.is_array())
        fail("the pickled object is " +
             (top.is_text() ? std::string("a text") : kind_name(top.value)) + ", not a list");
    return std::move(top.value);
}

Json Reader::load() {
    if (size_ == 0) throw UnreadableError("empty");
    if (data_[0] != op::proto) throw UnreadableError("not a pickle of protocol 2 to 4");
    for (;;) {
        if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
        op_pos_ = pos_;
        const unsigned char code = *take(1);
        const OpcodeArgument& shape = opcode_arguments[code];
        if (!shape.known) fail("unsupported opcode " + hex_byte(code));
        const std::string_view argument = take_argument(shape);
        const auto* bytes = reinterpret_cast<const unsigned char*>(argument.data());
        const auto number = [&] { return little_endian(bytes, argument.size()); };
        switch (code) {
            case op::proto:
                if (bytes[0] < 2 || bytes[0] > 4)
                    fail("unsupported protocol " + std::to_string(bytes[0]));
                break;
            case op::frame: {
                if (in_frame_) fail("frame starts before the previous one ends");
                const std::uint64_t length = number();
                if (length > size_ - pos_) fail("truncated");
                in_frame_ = true;
                frame_end_ = pos_ + static_cast<std::size_t>(length);
                break;
            }
            case op::stop:
                return finish();
            case op::mark:
                marks_.push_back(stack_.size());
                break;
            case op::empty_list:
                push(Json::array(), 1);
                break;
            case op::empty_dict:
                push(Json::object(), 1);
                break;
            case op::append:
                need_items(2);
                append_items(stack_.size() - 1);
                break;
            case op::appends:
                append_items(pop_mark());
                break;
            case op::setitem:
                need_items(3);
                set_items(stack_.size() - 2);
                break;
            case op::setitems:
                set_items(pop_mark());
                break;
            case op::short_binunicode:
            case op::binunicode:
            case op::binunicode8:
                push_text(argument);
                break;
            case op::none:
                push(Json(nullptr));
                break;
            case op::newtrue:
                push(Json(true));
                break;
            case op::newfalse:
                push(Json(false));
                break;
            case op::binint1:
            case op::binint2:
                push(Json(static_cast<std::int64_t>(number())));
                break;
            case op::binint:
                push(Json(static_cast<std::int64_t>(static_cast<std::int32_t>(number()))));
                break;
            case op::long1:
                push(whole_number(argument));
                break;
            case op::binfloat:
                push(Json(binfloat_value(bytes)));
                break;
            case op::memoize:
                memo_put(memo_.count());
                break;
            case op::binput:
            case op::long_binput:
                memo_put(number());
                break;
            case op::binget:
            case op::long_binget:
                memo_get(number());
                break;
        }
    }
}

}  // namespace

Json pickle_load(std::string_view bytes) { return Reader(bytes).load(); }

}  // namespace tarvok
