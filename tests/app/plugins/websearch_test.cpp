/*
 * Checks the name, description and parameter schema that the web search plugin reports about
 * itself. The plugin is built on an HTTP client that throws on every send, so these three must be
 * available without a request.
 */
#include "app/plugins/websearch.h"

#include <gtest/gtest.h>

#include "app/colors.h"
#include "app/config.h"
#include "lib/error.h"
#include "support/fake_terminal.h"

namespace tarvok {
namespace {

class NoHttp : public HttpClient {
public:
    HttpResponse send(const HttpRequest&) override { throw HttpError("offline"); }
};

TEST(WebSearchPlugin, DescribesItselfForTheService) {
    Settings settings;
    Colors colors;
    testing::FakeTerminal terminal;
    NoHttp http;
    WebSearchPlugin plugin(settings, colors, terminal, http);
    EXPECT_EQ(plugin.get_name(), "websearch");
    EXPECT_EQ(plugin.get_description(),
              "\n        Executes a web search for the given query"
              "\n        and returns a list of snipptets of matching"
              "\n        text from top 10 pages\n        ");
    EXPECT_EQ(plugin.get_parameters(),
              Json::parse(R"({"type": "object", "properties": {"q": {"type": "string",
                              "description": "the user query"}}})"));
    // In alphabetical order "properties" would come first, so finding "type" here shows that
    // members stay in the order of the source text.
    EXPECT_EQ(plugin.get_parameters().begin().key(), "type") << "members keep their order";
}

}  // namespace
}  // namespace tarvok
