// The event stream of streamed replies: what the service writes, read back however the bytes
// are split on the way.

#include "protocol/stream_events.h"

#include <gtest/gtest.h>

#include "lib/error.h"

namespace tarvok {
namespace {

// One reader takes all the pieces, so whatever it holds of an unfinished line or event carries
// over to the next feed. `piece` must be above zero or the loop never advances; substr shortens
// the last piece. Nothing is flushed at the end, so an event without its closing blank line is
// missing from the result.
std::vector<StreamEvent> read_in_pieces(std::string_view bytes, std::size_t piece) {
    EventStreamReader reader;
    std::vector<StreamEvent> events;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        reader.feed(bytes.substr(at, piece), events);
    return events;
}

TEST(StreamEvents, WhatTheServiceWritesReadsBackSplitAnywhere) {
    const Json reply = {{"time-stamp", "t"}, {"removed", 0}, {"message", {{"content", "h\u00e9"}}}};
    const std::string stream = text_event("h") + text_event("\u00e9 \"q\"\n") + reply_event(reply);
    EXPECT_EQ(text_event("a\nb"), "event: text\ndata: {\"content\": \"a\\nb\"}\n\n")
        << "one data line whatever the text holds";
    // Runs from one byte at a time up to the whole stream in a single feed.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        const std::vector<StreamEvent> events = read_in_pieces(stream, piece);
        ASSERT_EQ(events.size(), 3u) << piece;
        EXPECT_EQ(events[0].name, "text");
        EXPECT_EQ(read_text_event(events[0].data), "h");
        EXPECT_EQ(read_text_event(events[1].data), "\u00e9 \"q\"\n");
        EXPECT_EQ(events[2].name, "reply");
        EXPECT_EQ(Json::parse(events[2].data), reply) << piece;
    }
}

TEST(StreamEvents, TheFramingOfServerSentEvents) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<std::string, std::string>> events;  // name, data
    };
    // In the first case the CR LF pairs count as one line ending even when split between two
    // feeds; counted as two, the CR LF after "event: a" would end the event early. The "\r\r"
    // after "data: 2" is a line ending and then a blank line. An event with no name of its own is
    // called "message". In the joined case the three lines give " a", "" and "b", put together
    // with line feeds.
    const Case cases[] = {
        {"every line ending",
         "event: a\r\ndata: 1\r\n\r\nevent: b\rdata: 2\r\rdata: 3\n\n",
         {{"a", "1"}, {"b", "2"}, {"message", "3"}}},
        {"comments, other fields and no blank after the colon",
         ": keep-alive\nid: 7\nretry: 10\nevent:x\ndata:1\n\n",
         {{"x", "1"}}},
        {"data lines joined, one blank removed",
         "data:  a\ndata\ndata: b\n\n",
         {{"message", " a\n\nb"}}},
        {"an event without data is dropped, its name too",
         "event: x\n\ndata: 1\n\n",
         {{"message", "1"}}},
        {"an event not yet ended is not given", "data: 1\n\ndata: 2\n", {{"message", "1"}}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, c.bytes.size()}) {
            std::vector<std::pair<std::string, std::string>> seen;
            for (const StreamEvent& event : read_in_pieces(c.bytes, piece))
                seen.emplace_back(event.name, event.data);
            EXPECT_EQ(seen, c.events) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(StreamEvents, LinesAndEventsBeyondTheLimitAreRefused) {
    // "data: " and ten digits make 16 bytes; the line feed is not counted.
    EventStreamReader reader(16);
    std::vector<StreamEvent> events;
    reader.feed("data: 0123456789\n", events);  // a line of 16 bytes is fine
    EXPECT_THROW(reader.feed("data: 01234567890\n", events), Error) << "17 bytes";
    // Each line has only 8 bytes, within the limit, but ten of them would gather 20 bytes of
    // digits in one event, since no blank line ends it.
    EventStreamReader growing(16);
    EXPECT_THROW(
        {
            for (int i = 0; i < 10; ++i) growing.feed("data: 01\n", events);
        },
        Error)
        << "an event's data grows past the limit line by line";
    // The fifth piece brings the line to 20 bytes. The refusal has to come without waiting for a
    // line ending, or the held bytes could grow without bound.
    EventStreamReader endless(16);
    EXPECT_THROW(
        {
            for (int i = 0; i < 10; ++i) endless.feed("0123", events);
        },
        Error)
        << "a line that never ends";
}

TEST(StreamEvents, TextEventsMustCarryText) {
    EXPECT_EQ(read_text_event(R"({"content": "a", "more": 1})"), "a");
    for (const char* bad : {"", "\"a\"", "{}", R"({"content": 1})", R"({"content": null})"})
        EXPECT_THROW(read_text_event(bad), Error) << bad;
}

TEST(StreamEvents, ContentTypeAndAccept) {
    EXPECT_TRUE(is_event_stream_type("text/event-stream"));
    EXPECT_TRUE(is_event_stream_type("Text/Event-Stream; charset=utf-8"));
    EXPECT_FALSE(is_event_stream_type("application/json"));
    EXPECT_FALSE(is_event_stream_type(""));
    EXPECT_TRUE(accepts_event_stream(stream_or_json));
    EXPECT_TRUE(accepts_event_stream("application/json;q=0.9, text/event-stream"));
    EXPECT_FALSE(accepts_event_stream("application/json"));
    // A wildcard is not enough: the client has to name the event stream type to be given one.
    EXPECT_FALSE(accepts_event_stream("*/*"));
    EXPECT_FALSE(accepts_event_stream(""));
}

}  // namespace
}  // namespace tarvok
