// Every conformance fixture (model_fixtures) end to end: a fake model server answers with it,
// in small pieces, the built gateway reads it, and the built zib shows what it means.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/json.h"
#include "model_fixtures.h"
#include "protocol/error_codes.h"
#include "support/zib_colours.h"
#include "zib_road.h"

namespace tarvok::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// What zib shows for the gateway's reply, when the user declines every command and search.
struct Shown {
    std::string whole;      // the whole output, when it is known byte for byte
    std::string contains;   // otherwise: a part of it
    std::string ends_with;  // and its end
};

Shown shown_for(const ModelFixture& fixture) {
    if (!fixture.reply.failure.empty())
        return {
            "Thinking...\n" + conclusion_passage(reply_for_error_code(fixture.reply.failure)
                                                     .value_or(std::string(generic_failure_reply))),
            "", ""};
    const Json message = Json::parse(fixture.reply.value);
    const std::string content = message["content"];
    const std::string thoughts = content.empty() ? "" : conclusion_passage(content);
    if (!message.contains("function_call")) return {"Thinking...\n" + thoughts, "", ""};
    const Json call = message["function_call"];
    const Json arguments = Json::parse(call["arguments"].get<std::string>());
    if (call["name"] == "websearch")
        return {"", "WEB SEARCH:\n" + arguments["q"].get<std::string>() + standard,
                conclusion_passage("Stopped by user")};
    return {
        "Thinking...\n" + thoughts + request_colour + "I would like to execute this command:\n" +
            arguments["command"].get<std::string>() + standard +
            "\nOk to proceed?Shall I try something else?" + conclusion_passage("Stopped by user"),
        "", ""};
}

class Conformance : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Conformance, ZibShowsWhatTheModelServersAnswerMeans) {
    const ModelFixture& fixture = model_fixtures().at(GetParam());
    SCOPED_TRACE(fixture.name);
    ZibRoad road;
    road.model.handle([&fixture](const httplib::Request&, httplib::Response& response) {
        response.status = fixture.status;
        // In pieces of 13 bytes, each written on its own.
        response.set_chunked_content_provider(
            fixture.content_type,
            [&fixture, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                if (sent == fixture.body.size()) {
                    sink.done();
                    return true;
                }
                const std::size_t length = std::min<std::size_t>(13, fixture.body.size() - sent);
                sent += length;
                return sink.write(fixture.body.data() + sent - length, length);
            });
    });
    road.start();

    const ProcessResult result = road.ask("check", "n\nn\n");
    EXPECT_EQ(result.exit_code, 0);
    const Shown shown = shown_for(fixture);
    if (!shown.whole.empty()) {
        EXPECT_EQ(result.out, shown.whole);
    } else {
        EXPECT_THAT(result.out, HasSubstr(shown.contains));
        EXPECT_THAT(result.out, EndsWith(shown.ends_with));
    }

    // Asked for a stream, with one call at a time; asked again only to be told of a tool that
    // was not offered.
    const auto requests = road.model.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(fixture.requests));
    const Json sent = Json::parse(requests[0].body);
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["parallel_tool_calls"], false);
    EXPECT_TRUE(road.gateway->wait_for_log(
        fixture.reply.failure.empty() ? " POST / 200 " : "error=\"" + fixture.reply.failure + "\""))
        << road.gateway->log();
}

std::string fixture_test_name(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name;
    for (char c : model_fixtures().at(info.param).name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryFixture, Conformance,
                         ::testing::Range(std::size_t{0}, model_fixtures().size()),
                         fixture_test_name);

}  // namespace
}  // namespace tarvok::testing
