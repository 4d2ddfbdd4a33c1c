/*
 * Checks a reader that leaves list items where they lie in a pickle stream against a loader that
 * decodes everything. One helper compares refusals, items, JSON text and the rewritten stream in
 * memory, then hands the same bytes to a second helper that reads them again from a file through
 * small windows. Most tests feed these helpers streams from the writer, from Python, from
 * hand-assembled opcodes or from the fuzzing seeds. The tests that change a list make the same
 * change to a plain Json value and compare the written bytes with a fresh dump of it.
 */
#include "lib/pickled_list.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json_text.h"
#include "pickled_list_agreement.h"
#include "support/test_support.h"
#include "text_corpus.h"

namespace tarvok {

namespace testing {

namespace {

// Collects what a write hands over, applying the copies from `stream`.
class CollectingSink final : public PickleSink {
public:
    // Only a view is kept, so the buffer must outlive the sink. It must also be the stream the
    // list was read from, because copies arrive as offsets into it.
    explicit CollectingSink(std::string_view stream) : stream_(stream) {}
    void write(std::string_view bytes) override { out.append(bytes); }
    void copy(std::size_t offset, std::size_t size) override {
        ++copies;
        // Adds the size asked for, while substr stops at the end of the stream: a copy reaching
        // too far would leave `out` shorter than the counts suggest.
        copied += size;
        out.append(stream_.substr(offset, size));
    }

    // Written and copied bytes in the order of the calls, so it can be compared directly with a
    // dump.
    std::string out;
    int copies = 0;
    std::size_t copied = 0;

private:
    std::string_view stream_;
};

// A file in memory holding `bytes`.
FileDescriptor file_holding(std::string_view bytes) {
    // The file has no path and goes away with its last descriptor, so there is nothing to remove
    // afterwards. The write below leaves the file position at the end, not at the start.
    FileDescriptor fd(memfd_create("stream", MFD_CLOEXEC));
    EXPECT_TRUE(fd.is_open());
    EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// Reading `stream` from a file through windows of a few bytes finds what read() finds in
// memory: the same items at the same places, or nothing in place where read() decodes whole.
void expect_file_reading_agrees(std::string_view stream, const std::string& hex) {
    std::optional<PickledList> in_memory;
    try {
        in_memory = PickledList::read(stream);
    } catch (const UnreadableError&) {
    }
    // A refused stream and one decoded whole both count as not plain. For both, read_in_place must
    // return nothing rather than throw: a stream end of 0 marks the decoded ones.
    const bool plain = in_memory && in_memory->stream_end() != 0;
    // Small windows make numbers, lengths and texts straddle window edges, while 4096 bytes hold a
    // short stream entirely.
    for (std::size_t window : {1, 7, 4096}) {
        if (window == 1 && stream.size() > 1024) continue;  // the same as 7, only slower
        SCOPED_TRACE(window);
        const std::optional<PickledList> list =
            PickledList::read_in_place(file_holding(stream), stream.size(), window);
        // ASSERT leaves only this helper, so the calling test goes on with its next stream.
        ASSERT_EQ(list.has_value(), plain) << hex;
        if (!list) continue;
        EXPECT_EQ(list->stream_end(), in_memory->stream_end()) << hex;
        ASSERT_EQ(list->size(), in_memory->size()) << hex;
        for (std::size_t i = 0; i < list->size(); ++i) {
            EXPECT_EQ(list->offset_of(i), in_memory->offset_of(i)) << "item " << i << " of " << hex;
            EXPECT_EQ(list->size_of(i), in_memory->size_of(i)) << "item " << i << " of " << hex;
            std::string text;
            list->append_json_text(i, text);
            // The text produced from the file is compared with the text of the decoded item, so
            // both the window handling and the direct conversion to JSON are covered.
            EXPECT_EQ(text, to_json_text(*in_memory->at(i))) << "item " << i << " of " << hex;
        }
    }
}

}  // namespace

void expect_in_place_reading_agrees(std::string_view stream) {
    // The first 64 bytes are enough to recognise a stream in a failure message; some streams here
    // are longer than 70000 bytes.
    const std::string hex = to_hex(stream.substr(0, 64));
    Json reference;
    // Stays empty when pickle_load accepts the stream, so it serves both as the flag and as the
    // expected message.
    std::string refusal;
    try {
        reference = pickle_load(stream);
    } catch (const UnreadableError& e) {
        refusal = e.what();
    }
    // One try covers both directions. If only pickle_load refuses, the first ASSERT fails; if only
    // read() refuses, the catch compares its message with an empty string and fails.
    try {
        const PickledList list = PickledList::read(stream);
        ASSERT_EQ(refusal, "") << "read in place, refused by pickle_load: " << hex;
        ASSERT_EQ(list.size(), reference.size()) << hex;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Both strings are fresh for each item because append_json_text adds to what is
            // already there.
            std::string expected_text, text;
            write_json_text(reference[i], expected_text);
            EXPECT_EQ(to_json_text(*list.at(i)), expected_text) << "item " << i << " of " << hex;
            list.append_json_text(i, text);
            EXPECT_EQ(text, expected_text) << "item " << i << " of " << hex;
            // The size is asked for separately and must match the text to the byte, escapes
            // included.
            EXPECT_EQ(list.json_text_size(i), expected_text.size())
                << "item " << i << " of " << hex;
        }
        // The reference is the dump of the decoded value, not the input, so a stream that isn't
        // plain must also come out in the plain form.
        std::string expected_stream;
        pickle_dump(reference, expected_stream);
        CollectingSink sink(stream);
        list.write(sink);
        EXPECT_EQ(to_hex(sink.out), to_hex(expected_stream)) << hex;
        // What the writer writes is read in place: later runs don't decode.
        if (stream.substr(0, expected_stream.size()) == expected_stream) {
            // The prefix comparison also admits plain streams followed by extra bytes. A cut
            // stream can't match, since substr then returns fewer bytes than expected.
            EXPECT_EQ(list.count_in_place(), list.size()) << "not read in place: " << hex;
        }
    } catch (const UnreadableError& e) {
        EXPECT_EQ(e.what(), refusal) << hex;
    }
    // Runs for refused streams too, to see that reading from the file finds nothing in place
    // there.
    expect_file_reading_agrees(stream, hex);
}

}  // namespace testing

namespace {

using testing::CollectingSink;
using testing::dumped;
using ::testing::ElementsAre;
using testing::expect_in_place_reading_agrees;
using testing::to_hex;

// A history with what records hold: texts past 255 bytes, escapes and characters outside
// ASCII, lone surrogates, numbers of every size, nesting, null, extra members.
Json sample_history() {
    Json history = Json::array();
    history.push_back({{"role", "topic"}, {"content", "backup check"}});
    history.push_back(
        {{"role", "user"}, {"content", "Grüße \"quoted\"\n\ttab \x7f 日本 🙂"}});
    history.push_back(
        {{"role", "assistant"},
         {"content", ""},
         {"function_call", {{"name", "ServerExec"}, {"arguments", "{\"command\": \"df\"}"}}}});
    // The content is 70003 bytes, too long for a one-byte length and wider than the largest
    // window. Its last three bytes encode the lone surrogate U+D800.
    history.push_back({{"role", "function"},
                       {"content", std::string(70000, 'x') + "\xED\xA0\x80"},
                       {"name", "ServerExec"}});
    // The values sit at the edges of the encodings: 255 fits one byte, 256 needs two, 65536 and -1
    // take the four-byte signed form, and 1 << 40 needs a LONG1.
    Json numbers = Json::array();
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{255}, std::int64_t{256},
                           std::int64_t{65536}, std::int64_t{-1}, std::int64_t{1} << 40, INT64_MIN})
        numbers.push_back(n);
    // One past INT64_MAX, so it exists only as an unsigned number. Its LONG1 takes nine bytes: the
    // eighth is 0x80, and a zero must follow or the value would read as negative.
    numbers.push_back(std::uint64_t{1} << 63);
    numbers.push_back(0.1);
    // Compares equal to 0.0 as a number; only the text and stream comparisons can notice a lost
    // sign.
    numbers.push_back(-0.0);
    history.push_back({{"role", "assistant"},
                       {"content", nullptr},
                       {"annotations", {{"numbers", numbers}, {"flags", {true, false, nullptr}}}},
                       {"nested", Json::array({Json::array(), Json::object(),
                                               Json::array({Json::array({1})})})}});
    // 1001 entries are one more than a group holds, so a single entry is left over after the first
    // 1000.
    Json wide = Json::object();
    for (int i = 0; i < 1001; ++i) {
        std::string key = "k";  // not "k" + ...: g++ 12 warns wrongly about that
        key += std::to_string(i);
        wide[key] = i;
    }
    history.push_back(wide);
    // Two full groups and one item left over, with texts and numbers mixed so that neighbouring
    // items differ in size: "t", 1, 2, "t", 4 and so on.
    Json long_list = Json::array();
    for (int i = 0; i < 2001; ++i) long_list.push_back(i % 3 == 0 ? Json("t") : Json(i));
    history.push_back(long_list);
    return history;
}

TEST(PickledList, ReadsWhatTheWriterWritesInPlaceAndEverythingElseWhole) {
    const Json history = sample_history();
    const std::string stream = dumped(history);
    const PickledList list = PickledList::read(stream);
    EXPECT_EQ(list.count_in_place(), history.size());
    expect_in_place_reading_agrees(stream);

    // Lists of every grouping, up to and past a group of 1000 items.
    for (std::size_t count : {0, 1, 2, 999, 1000, 1001, 2000, 2001}) {
        // The numbers pass 255, so the items also change size within a list: n = 255 takes one
        // byte of value and n = 256 takes two.
        Json items = Json::array();
        for (std::size_t i = 0; i < count; ++i) items.push_back(Json{{"n", i}});
        SCOPED_TRACE(count);
        expect_in_place_reading_agrees(dumped(items));
        EXPECT_EQ(PickledList::read(dumped(items)).count_in_place(), count);
    }

    // Python's own pickler adds a frame and memo opcodes at protocol 4, so even this simple list
    // is not in the plain form.
    const std::string reference = testing::from_hex(
        testing::run_python("import pickle; print(pickle.dumps([{'role': 'topic', 'content': ''}, "
                            "{'role': 'user', 'content': 'x'}], protocol=4).hex())"));
    EXPECT_EQ(PickledList::read(reference).count_in_place(), 0u) << "memo and frames";
    expect_in_place_reading_agrees(reference);
}

// Streams that pickle_load reads but pickle_dump would write otherwise: decoded whole, so that
// the next save writes the plain form.
TEST(PickledList, ReadsStreamsThatAreNotPlainWhole) {
    // Most cases share one skeleton: 80 04 is the protocol, 5d an empty list, 61 APPEND and 2e
    // STOP, with one deviation between. For example 4a 05 00 00 00 spends four bytes on 5 where 4b
    // 05 would do, and the nine-byte LONG1 holds 2^56, which fits in eight.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"protocol 3", testing::from_hex("80 03 5d 4e 61 2e")},
        {"BININT for a small number", testing::from_hex("80 04 5d 4a 05 00 00 00 61 2e")},
        {"BININT2 for a byte", testing::from_hex("80 04 5d 4d 05 00 61 2e")},
        {"LONG1 for a small number", testing::from_hex("80 04 5d 8a 01 05 61 2e")},
        {"LONG1 longer than needed",
         testing::from_hex("80 04 5d 8a 09 00 00 00 00 00 00 00 01 00 61 2e")},
        {"BINUNICODE for a short text", testing::from_hex("80 04 5d 58 01 00 00 00 61 61 2e")},
        {"APPEND twice", testing::from_hex("80 04 5d 4e 61 4e 61 2e")},
        {"APPEND after a group", testing::from_hex("80 04 5d 28 4e 4e 65 4e 61 2e")},
        {"an empty group", testing::from_hex("80 04 5d 28 65 2e")},
        {"a nested list in a group of one", testing::from_hex("80 04 5d 5d 28 4e 65 61 2e")},
        {"a nested list in groups of two",
         testing::from_hex("80 04 5d 5d 28 4e 4e 65 28 4e 4e 65 61 2e")},
        {"repeated key", testing::from_hex("80 04 5d 7d 28 8c 01 61 4e 8c 01 61 4e 75 61 2e")},
        {"SETITEM twice", testing::from_hex("80 04 5d 7d 8c 01 61 4e 73 8c 01 62 4e 73 61 2e")},
        {"PROTO again", testing::from_hex("80 04 5d 80 04 4e 61 2e")},
        {"an empty FRAME", testing::from_hex("80 04 95 00 00 00 00 00 00 00 00 5d 2e")},
        {"MEMOIZE", testing::from_hex("80 04 5d 94 2e")},
    };
    for (const auto& [name, stream] : cases) {
        SCOPED_TRACE(name);
        // Each case has to be a valid stream, so that a count of zero below means decoded whole
        // and not refused.
        ASSERT_NO_THROW(pickle_load(stream));
        EXPECT_EQ(PickledList::read(stream).count_in_place(), 0u);
        expect_in_place_reading_agrees(stream);
    }
}

// Appending to a file in place adds a group after the last item or group of the list at the
// bottom, of whatever size; such a file stays readable in place.
TEST(PickledList, ReadsGroupsOfAnySizeInTheListAtTheBottomInPlace) {
    // The same groupings inside a nested list are decoded whole in the test above; the allowance
    // is for the outermost list alone. The last case holds two items, one from APPEND and one from
    // the group.
    const std::pair<const char*, std::string> cases[] = {
        {"a group of one", testing::from_hex("80 04 5d 28 4e 65 2e")},
        {"a group of two before another", testing::from_hex("80 04 5d 28 4e 4e 65 28 4e 4e 65 2e")},
        {"APPEND then a group", testing::from_hex("80 04 5d 4e 61 28 4e 65 2e")},
    };
    for (const auto& [name, stream] : cases) {
        SCOPED_TRACE(name);
        const PickledList list = PickledList::read(stream);
        EXPECT_EQ(list.count_in_place(), list.size());
        // The end is the offset just past the STOP: 7 for the first case, which is 7 bytes long.
        EXPECT_EQ(list.stream_end(), stream.size());
        expect_in_place_reading_agrees(stream);
    }
}

// An append in place that was cut short leaves bytes after the STOP, which readers ignore.
TEST(PickledList, StopsAtTheStop) {
    // The tail added below is a MARK, an empty dict and a text opcode without its length. Reading
    // on past the STOP would run into an incomplete stream.
    const std::string stream = dumped(sample_history());
    const PickledList list = PickledList::read(stream + "(}\x8c");
    EXPECT_EQ(list.count_in_place(), sample_history().size());
    // Must be the length without the three extra bytes, so that whoever appends next knows where
    // the list really ends.
    EXPECT_EQ(list.stream_end(), stream.size());
    expect_in_place_reading_agrees(stream + "(}\x8c");
}

TEST(PickledList, AppendedGroupsTurnTheStreamIntoOneOfTheLongerList) {
    // One item, a small group, exactly a full group, and one item more than a group holds.
    for (std::size_t added : {1, 2, 1000, 1001}) {
        SCOPED_TRACE(added);
        const Json history = sample_history();
        const std::string stream = dumped(history);
        PickledList list = PickledList::read(stream);
        for (std::size_t i = 0; i < added; ++i) list.push_back(Json{{"role", "user"}, {"n", i}});
        // The STOP becomes the first MARK; a STOP follows the groups.
        const std::string groups = list.appended_groups(history.size());
        ASSERT_EQ(groups.substr(0, 1), "(");
        // Within the old bytes only the one at stream.size() - 1 changes. Until it is overwritten,
        // a reader still stops there and sees the old list.
        const std::string appended = stream.substr(0, stream.size() - 1) + groups + ".";
        EXPECT_EQ(pickle_load(appended), list.to_json());
        const PickledList again = PickledList::read(appended);
        // The added groups must be readable in place as well, including a group of one, or the
        // next read would decode the whole file.
        EXPECT_EQ(again.count_in_place(), list.size());
        expect_in_place_reading_agrees(appended);
    }
    PickledList list = PickledList::read(dumped(sample_history()));
    EXPECT_EQ(list.appended_groups(list.size()), "") << "nothing added";
    list.push_back(Json::array({"bad \xff"}));
    EXPECT_THROW(list.appended_groups(0), Error);
}

TEST(PickledList, AgreesWithTheReaderOnTheFuzzingSeeds) {
    // Counted so that empty folders can't let the test pass without having compared anything.
    int seeds = 0;
    for (const char* target : {"pickle_load", "pickled_list"}) {
        const std::string folder = std::string(TARVOK_SOURCE_DIR) + "/fuzz/corpus/" + target;
        DIR* listing = opendir(folder.c_str());
        ASSERT_NE(listing, nullptr);
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            const std::string stream = testing::read_file(folder + "/" + entry->d_name);
            SCOPED_TRACE(entry->d_name);
            // The seed as it is comes first. After that it is decoded with nothing to catch a
            // refusal, so a seed that pickle_load refuses fails the test.
            expect_in_place_reading_agrees(stream);
            // The plain form cut at lengths all along it: every one near either end.
            const std::string plain = dumped(pickle_load(stream));
            // Each check reads the whole prefix, so trying every length would grow with the square
            // of the size. For 10000 bytes this takes 0 to 511, 9489 to 10000, and the multiples
            // of 61 between. The last length is the uncut stream.
            for (std::size_t length = 0; length <= plain.size(); ++length)
                if (length < 512 || plain.size() - length < 512 || length % 61 == 0)
                    expect_in_place_reading_agrees(std::string_view(plain).substr(0, length));
            ++seeds;
        }
        closedir(listing);
    }
    EXPECT_GT(seeds, 8);
}

TEST(PickledList, ChangesAreWrittenAsTheWriterWritesTheWholeListCopyingTheRest) {
    const Json history = sample_history();
    const std::string stream = dumped(history);
    Json expected = history;
    PickledList list = PickledList::read(stream);

    // Takes `list` and `expected` by reference, so every change below must be made to both before
    // the next call. The copy count is an upper limit: untouched neighbours should travel as one
    // run, not item by item.
    auto check = [&](const char* step, int most_copies) {
        SCOPED_TRACE(step);
        CollectingSink sink(stream);
        list.write(sink);
        EXPECT_EQ(to_hex(sink.out), to_hex(dumped(expected)));
        EXPECT_LE(sink.copies, most_copies);
        EXPECT_EQ(list.to_json(), expected);
    };
    check("unchanged: one copy", 1);
    list.push_back({{"role", "user"}, {"content", "next"}});
    expected.push_back({{"role", "user"}, {"content", "next"}});
    check("appended", 1);
    list.replace(0, {{"role", "topic"}, {"content", "new topic"}});
    expected[0] = {{"role", "topic"}, {"content", "new topic"}};
    check("first replaced", 1);
    // The list takes a first index and a count, Json a pair of iterators: both remove items 1 and
    // 2.
    list.erase(1, 2);
    expected.erase(expected.begin() + 1, expected.begin() + 3);
    check("two removed", 2);
    // Being in place belongs to the item and not to its position. Item 0 was replaced, while item
    // 1 is the original item 3, moved up by the removal.
    EXPECT_FALSE(list.in_place(0));
    EXPECT_TRUE(list.in_place(1));

    // More than 1000 items: the groups of the stream and of the new list differ.
    Json many = Json::array();
    for (int i = 0; i < 2500; ++i) many.push_back(Json{{"role", "user"}, {"content", i}});
    // Kept in a variable because the sink copies from these bytes when the list is written.
    const std::string many_stream = dumped(many);
    PickledList long_list = PickledList::read(many_stream);
    // After this, the stream's group boundary at item 1000 falls at item 993 of the new list. The
    // old group opcodes must be left out and new ones put in at 1000, or the bytes would differ
    // from a fresh dump. With the 600 additions there are 3093 items: three full groups and one of
    // 93.
    long_list.erase(0, 7);
    many.erase(many.begin(), many.begin() + 7);
    for (int i = 0; i < 600; ++i) {
        long_list.push_back(Json{{"i", i}});
        many.push_back(Json{{"i", i}});
    }
    CollectingSink sink(many_stream);
    long_list.write(sink);
    EXPECT_EQ(to_hex(sink.out), to_hex(dumped(many)));
}

TEST(PickledList, RefusesToWriteWhatTheWriterRefusesBeforeWritingAnything) {
    const std::string stream = dumped(sample_history());
    PickledList list = PickledList::read(stream);
    // Adding invalid UTF-8 is accepted; the refusal comes only when the list is written. The bad
    // item is last, so a writer that checked as it went would already have put out everything
    // before it.
    list.push_back(Json::array({"bad \xff"}));
    CollectingSink sink(stream);
    EXPECT_THROW(list.write(sink), Error);
    EXPECT_EQ(sink.out, "");
}

TEST(PickledList, AWriteSessionWritesTheFirstItemsFirstAndTheRestLater) {
    const Json history = sample_history();
    const std::string stream = dumped(history);
    PickledList list = PickledList::read(stream);
    list.push_back({{"role", "user"}, {"content", "request"}});
    Json expected = list.to_json();

    CollectingSink sink(stream);
    // The constructor already writes the first list.size() items to the sink, which is why the
    // output can be examined before finish().
    PickledList::WriteSession session(list, list.size(), sink);
    EXPECT_EQ(session.written(), list.size());
    // A copy of the output so far, since the sink keeps growing.
    const std::string early = sink.out;
    // The bytes must come from copies and not from encoding the items again; at most 16 bytes of
    // the stream may be left uncopied.
    EXPECT_GE(sink.copied, stream.size() - 16) << "the items in place were copied at once";
    list.push_back({{"role", "assistant"}, {"content", "answer"}});
    expected.push_back({{"role", "assistant"}, {"content", "answer"}});
    // The list is passed again because it has gained an item since the session began.
    session.finish(list);
    // What went out early must never need changing. The group can't have been closed yet, because
    // the ninth item still joins the first eight.
    EXPECT_EQ(sink.out.substr(0, early.size()), early);
    EXPECT_EQ(to_hex(sink.out), to_hex(dumped(expected)));
}

TEST(PickledList, WhatItWritesLoadsInTheReferenceInterpreter) {
    const Json history = sample_history();
    const std::string stream = dumped(history);
    PickledList list = PickledList::read(stream);
    list.erase(1, 1);
    // Ends with the lone surrogate U+DFFF, which Python strings can hold although strict UTF-8
    // forbids it.
    list.push_back({{"role", "user"}, {"content", "Größe 🙂 \xED\xBF\xBF"}});
    CollectingSink sink(stream);
    list.write(sink);
    Json expected = list.to_json();
    // The stream travels as hex because raw bytes could contain a line end, and each input is read
    // as one line. One item was removed and one added, so the expected output is "7 True".
    EXPECT_EQ(testing::run_python(R"(
import json, pickle, sys
got = pickle.loads(bytes.fromhex(sys.stdin.readline().strip()))
want = json.loads(sys.stdin.readline())
print(len(got), got == want)
)",
                                  to_hex(sink.out) + "\n" + to_json_text(expected) + "\n"),
              std::to_string(expected.size()) + " True\n");
}

}  // namespace
}  // namespace tarvok
