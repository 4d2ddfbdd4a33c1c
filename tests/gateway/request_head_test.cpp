// The framing rules beyond the parser's, and who answers which request: tables of cases.

#include "gateway/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/router.h"

namespace tarvok {
namespace {

// Runs tables of cases through has_folded_line, framing_unambiguous and route, the last fed by
// request_path as a request target would be. Each row stands alone and no state is shared, so a
// new rule needs only a new row. A failed row prints its input, since the loops use EXPECT and go
// on to the next one.
TEST(RequestHead, FoldedLinesAreFoundWhereverTheyAre) {
    struct Case {
        std::string head;
        bool folded;
    };
    // A line counts as folded when it begins with a space or a tab, even right after the request
    // line. The search ends at the blank line: in the second row the blank that follows "\r\n\r\n"
    // belongs to the body.
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nHost: x\r\n\r\n body that begins with a blank", false},
        {"POST / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n", true},
        {"POST / HTTP/1.1\r\n Host: x\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nX-A: one\r\n two", true},  // not whole yet
        {"POST / HTTP/1.1\r\nX-A: one\r\n", false},     // the next line has not come
    };
    for (const Case& c : cases) EXPECT_EQ(has_folded_line(c.head), c.folded) << c.head;
}

TEST(RequestHead, OnlyOneChunkedAloneFramesABody) {
    struct Case {
        BodyFraming framing;
        bool unambiguous;
    };
    // Each row gives version, number of Transfer-Encoding headers, their value, and whether a
    // Content-Length is present. Case and surrounding blanks are ignored, so " Chunked\t" passes,
    // but "chunked," does not.
    const std::vector<Case> cases = {
        {{11, 0, "", false}, true},
        {{11, 0, "", true}, true},
        {{10, 0, "", true}, true},
        {{11, 1, "chunked", false}, true},
        {{11, 1, " Chunked\t", false}, true},
        {{11, 1, "xchunked", false}, false},
        {{11, 1, "chunked, identity", false}, false},
        {{11, 1, "gzip, chunked", false}, false},
        {{11, 1, "chunked,", false}, false},
        {{11, 1, "", false}, false},
        {{11, 2, "chunked", false}, false},
        {{11, 1, "chunked", true}, false},
        {{10, 1, "chunked", false}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(framing_unambiguous(c.framing), c.unambiguous)
            << c.framing.version << " " << c.framing.transfer_encodings << " '"
            << c.framing.transfer_encoding << "' " << c.framing.content_length;
}

TEST(Router, RoutesByMethodAndPath) {
    struct Case {
        std::string method;
        std::string target;
        Route route;
    };
    // Methods are compared by case, so "get" on /metrics is get_only.
    const std::vector<Case> cases = {
        {"POST", "/v0.03", Route::exchange},
        {"POST", "/api/search?q=1", Route::exchange},
        {"POST", "http://gateway.example/v0.02#x", Route::exchange},
        {"GET", "/healthz", Route::health},
        {"GET", "/metrics?x", Route::metrics},
        {"GET", "http://gateway.example/metrics", Route::metrics},
        {"POST", "/healthz", Route::get_only},
        {"get", "/metrics", Route::get_only},
        {"GET", "/v0.03", Route::not_found},
        {"GET", "http://gateway.example", Route::not_found},
        {"PUT", "/v0.03", Route::post_only},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route(c.method, request_path(c.target)), c.route) << c.method << " " << c.target;
    // A target with no path after the host becomes "/", which GET finds nothing at.
    EXPECT_EQ(request_path("http://gateway.example"), "/");
    EXPECT_EQ(request_path("/a/v0.03?key=1#f"), "/a/v0.03");
}

}  // namespace
}  // namespace tarvok
