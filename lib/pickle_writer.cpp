#include <bit>
#include <cstdint>
#include <functional>
#include <limits>

#include "lib/error.h"
#include "lib/pickle.h"
#include "lib/pickle_format.h"
#include "lib/utf8.h"

namespace tarvok {
namespace pickle_format {
namespace {

Error too_deep() {
    return Error("lists and mappings nested deeper than " + std::to_string(pickle_max_depth) +
                 " levels can't be written to the history");
}

// Throws for what can't be written at `depth` (a list of texts is 1 deep).
void check(const Json& value, std::size_t depth) {
    switch (value.type()) {
        case Json::value_t::array:
            if (depth > pickle_max_depth) throw too_deep();
            for (const Json& item : value) check(item, depth + 1);
            return;
        case Json::value_t::object:
            if (depth > pickle_max_depth) throw too_deep();
            for (const auto& [key, member] : value.get_ref<const Members&>()) {
                if (!is_valid_utf8_with_surrogates(key))
                    throw Error("a text that is not UTF-8 can't be written to the history");
                check(member, depth + 1);
            }
            return;
        case Json::value_t::string:
            if (!is_valid_utf8_with_surrogates(value.get_ref<const std::string&>()))
                throw Error("a text that is not UTF-8 can't be written to the history");
            return;
        case Json::value_t::null:
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return;
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    throw Error("a binary or discarded JSON value can't be written to the history");
}

// The grouping of a container's items: a lone item is followed by `one` (APPEND or SETITEM);
// more go in groups of up to `batch_size` between MARK and `many`, a last group of one
// included, as the reference writer does.
class Grouping {
public:
    Grouping(ItemCount items, unsigned char one, unsigned char many)
        : single_(items == ItemCount::exactly_one), one_(one), many_(many) {}

    // The opcodes that go before item number `index` (0-based).
    std::string_view before(std::size_t index) {
        length_ = 0;
        if (single_ || index % batch_size != 0) return {};
        if (index > 0) opcodes_[length_++] = static_cast<char>(many_);
        opcodes_[length_++] = static_cast<char>(op::mark);
        return {opcodes_, length_};
    }

    // The opcode that closes a container of `count` items ("" for none).
    std::string_view end(std::size_t count) {
        length_ = 0;
        if (single_ || count > 0) opcodes_[length_++] = static_cast<char>(single_ ? one_ : many_);
        return {opcodes_, length_};
    }

private:
    bool single_;
    unsigned char one_;
    unsigned char many_;
    char opcodes_[2] = {};
    std::size_t length_ = 0;
};

}  // namespace

// The pieces for the sink: bytes gathered in a buffer, and one pending copy of the source,
// which grows while what follows is what the source holds next.
class ListWriter::Output {
public:
    Output(const StreamBytes& source, PickleSink& sink) : source_(source), sink_(sink) {
        buffer_.reserve(pickle_piece_size + 64);
    }

    // Bytes that the source may hold right after the pending copy (the grouping opcodes).
    void framing(std::string_view bytes) {
        if (copy_size_ > 0 && source_.holds(copy_offset_ + copy_size_, bytes)) {
            copy_size_ += bytes.size();
            return;
        }
        settle();
        buffer_ += bytes;
    }

    void copy(std::size_t offset, std::size_t size) {
        if (copy_size_ > 0 && offset == copy_offset_ + copy_size_) {
            copy_size_ += size;
            return;
        }
        settle();
        copy_offset_ = offset;
        copy_size_ = size;
    }

    // The buffer to append to; everything before it has been placed.
    std::string& buffer() {
        settle();
        return buffer_;
    }

    // Hands the buffer over once it is full; only between values.
    void maybe_flush() {
        if (buffer_.size() >= pickle_piece_size) flush_buffer();
    }

    // A text's bytes: a long one goes to the sink as it stands, without a copy.
    void text(std::string_view bytes) {
        if (bytes.size() < pickle_piece_size) {
            buffer().append(bytes);
            return;
        }
        settle();
        flush_buffer();
        sink_.write(bytes);
    }

    void finish() {
        settle();
        flush_buffer();
    }

private:
    // Writes out the pending copy, and the buffer before it.
    void settle() {
        if (copy_size_ == 0) return;
        flush_buffer();
        sink_.copy(copy_offset_, copy_size_);
        copy_size_ = 0;
    }

    void flush_buffer() {
        if (buffer_.empty()) return;
        sink_.write(buffer_);
        buffer_.clear();
    }

    const StreamBytes& source_;
    PickleSink& sink_;
    std::string buffer_;
    std::size_t copy_offset_ = 0;
    std::size_t copy_size_ = 0;
};

namespace {

// Writes checked values into an Output.
class ValueWriter {
public:
    explicit ValueWriter(ListWriter::Output& output) : output_(output) {}

    void write(const Json& value) {
        output_.maybe_flush();
        std::string& out = output_.buffer();
        switch (value.type()) {
            case Json::value_t::array:
                write_list(value.get_ref<const Items&>());
                return;
            case Json::value_t::object:
                write_mapping(value.get_ref<const Members&>());
                return;
            case Json::value_t::string:
                write_text(value.get_ref<const std::string&>());
                return;
            case Json::value_t::null:
                out += static_cast<char>(op::none);
                return;
            case Json::value_t::boolean:
                out += static_cast<char>(value.get<bool>() ? op::newtrue : op::newfalse);
                return;
            case Json::value_t::number_integer:
                append_whole_number(value.get<std::int64_t>(), out);
                return;
            case Json::value_t::number_unsigned: {
                auto number = value.get<std::uint64_t>();
                if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    append_whole_number(static_cast<std::int64_t>(number), out);
                else
                    append_big_whole_number(number, out);
                return;
            }
            case Json::value_t::number_float: {
                out += static_cast<char>(op::binfloat);
                const auto bits = std::bit_cast<std::uint64_t>(value.get<double>());
                for (int shift = 56; shift >= 0; shift -= 8)
                    out += static_cast<char>(bits >> shift);
                return;
            }
            case Json::value_t::binary:
            case Json::value_t::discarded:
                break;  // refused by check()
        }
    }

private:
    void opcodes(std::string_view bytes) { output_.buffer() += bytes; }

    void write_list(const Items& items) {
        opcodes({"\x5d", 1});
        Grouping grouping(item_count(items.size()), op::append, op::appends);
        for (std::size_t i = 0; i < items.size(); ++i) {
            opcodes(grouping.before(i));
            write(items[i]);
        }
        opcodes(grouping.end(items.size()));
    }

    void write_mapping(const Members& members) {
        opcodes({"\x7d", 1});
        const auto& in_order = by_position(members);
        Grouping grouping(item_count(in_order.size()), op::setitem, op::setitems);
        for (std::size_t i = 0; i < in_order.size(); ++i) {
            opcodes(grouping.before(i));
            write_text(in_order[i].first);
            write(in_order[i].second);
        }
        opcodes(grouping.end(in_order.size()));
    }

    void write_text(const std::string& text) {
        append_text_header(text.size(), output_.buffer());
        output_.text(text);
    }

    ListWriter::Output& output_;
};

// A sink that only takes bytes.
class FunctionSink final : public PickleSink {
public:
    explicit FunctionSink(const std::function<void(std::string_view)>& write) : write_(write) {}
    void write(std::string_view bytes) override { write_(bytes); }
    void copy(std::size_t, std::size_t) override {}  // never called: there is no source

private:
    const std::function<void(std::string_view)>& write_;
};

}  // namespace

void check_item(const Json& item) { check(item, 2); }

ListWriter::ListWriter(const StreamBytes& source, PickleSink& sink, ItemCount items)
    : output_(std::make_unique<Output>(source, sink)), items_(items) {
    output_->buffer() += "\x80\x04\x5d";
}

ListWriter::~ListWriter() = default;

void ListWriter::before_item() {
    Grouping grouping(items_, op::append, op::appends);
    output_->framing(grouping.before(count_));
    ++count_;
}

void ListWriter::add(const Json& item) {
    before_item();
    ValueWriter(*output_).write(item);
    output_->maybe_flush();
}

void ListWriter::add_in_place(std::size_t offset, std::size_t size) {
    before_item();
    output_->copy(offset, size);
}

void ListWriter::flush() { output_->finish(); }

void ListWriter::finish() {
    Grouping grouping(items_, op::append, op::appends);
    output_->framing(grouping.end(count_));
    // Never a copy of the source's STOP: that byte is the one an append to the source file in
    // place changes (into the MARK of the new group), perhaps after the source was read.
    output_->buffer() += '\x2e';
    output_->finish();
}

}  // namespace pickle_format

namespace {

using namespace pickle_format;

void dump_whole(const Json& list, PickleSink& sink) {
    if (!list.is_array())
        throw Error("only a list can be written as a history, not " + kind_name(list));
    for (const Json& item : list) check_item(item);
    ListWriter writer({}, sink, item_count(list.size()));
    for (const Json& item : list) writer.add(item);
    writer.finish();
}

}  // namespace

void pickle_dump(const Json& list, std::string& out) {
    class StringSink final : public PickleSink {
    public:
        explicit StringSink(std::string& out) : out_(out) {}
        void write(std::string_view bytes) override { out_.append(bytes); }
        void copy(std::size_t, std::size_t) override {}

    private:
        std::string& out_;
    } sink(out);
    const std::size_t original_size = out.size();
    try {
        dump_whole(list, sink);
    } catch (...) {
        out.resize(original_size);
        throw;
    }
}

void pickle_dump(const Json& list, const std::function<void(std::string_view)>& sink) {
    FunctionSink function_sink(sink);
    dump_whole(list, function_sink);
}

}  // namespace tarvok
