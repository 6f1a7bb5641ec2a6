/*
 * Feeds header lines one at a time to HttpHeadParser and checks which head it holds at the end. A
 * response may bring several heads, for a 100 Continue or for redirects; the parser reports how
 * each line ended up, and the test counts the redirects and final heads. Each HeadCase is one run
 * of the same parameterised test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http_transfer.hpp"

namespace vkcm {
namespace {

struct HeadCase {
  // Also becomes the test's name through the generator below, so it must be unique and hold just
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> lines;  // as libcurl hands them over
  long status;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool complete;
  int redirects;
};

class HttpHeadParserTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HttpHeadParserTest, KeepsTheFinalHead) {
  const HeadCase& c = GetParam();
  HttpHeadParser parser;
  int redirects = 0, finals = 0;
  for (const auto& line : c.lines) {
    if (parser.complete()) break;  // the transfer ignores trailers
    switch (parser.feed(line)) {
      case HttpHeadParser::Line::Redirect: ++redirects; break;
      case HttpHeadParser::Line::Final: ++finals; break;
      case HttpHeadParser::Line::Head: break;
    }
  }
  EXPECT_EQ(parser.complete(), c.complete);
  // Final may be reported once at most, and not at all when the lines stop before the blank line,
  // as in `cut_short`.
  EXPECT_EQ(finals, c.complete ? 1 : 0);
  EXPECT_EQ(redirects, c.redirects);
  EXPECT_EQ(parser.head().status, c.status);
  EXPECT_EQ(parser.head().reason, c.reason);
  EXPECT_EQ(parser.head().headers, c.headers);
}

// In `redirects_are_replaced` the blank lines after the 302 and the 301 each count a redirect, the
// second with a lower-case `location`. The 200 then starts a new head, so `Set: old` is gone and
// the headers are empty. A 304 without Location is final, and a 100 head counts as neither.
INSTANTIATE_TEST_SUITE_P(
    Heads, HttpHeadParserTest,
    ::testing::Values(
        HeadCase{"plain",
                 {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "\r\n"},
                 200, "OK", {{"Content-Type", "text/plain"}}, true, 0},
        HeadCase{"http2_without_reason", {"HTTP/2 404\r\n", "\r\n"}, 404, "", {}, true, 0},
        HeadCase{"reason_with_spaces_and_trimmed_values",
                 {"HTTP/1.1 503 Service  Unavailable \r\n", "Retry-After: \t 5 \r\n", "x:\r\n", "\r\n"},
                 503, "Service  Unavailable", {{"Retry-After", "5"}, {"x", ""}}, true, 0},
        HeadCase{"continue_then_answer",
                 {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "A: 1\r\n", "\r\n"},
                 201, "Created", {{"A", "1"}}, true, 0},
        HeadCase{"redirects_are_replaced",
                 {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Set: old\r\n", "\r\n", "HTTP/1.1 301 Moved\r\n",
                  "location: /c\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
                 200, "OK", {}, true, 2},
        HeadCase{"redirect_without_location_is_final",
                 {"HTTP/1.1 304 Not Modified\r\n", "ETag: x\r\n", "\r\n"},
                 304, "Not Modified", {{"ETag", "x"}}, true, 0},
        HeadCase{"trailers_after_the_final_head_are_ignored",
                 {"HTTP/1.1 200 OK\r\n", "\r\n", "Trailer-Field: v\r\n", "\r\n"},
                 200, "OK", {}, true, 0},
        HeadCase{"cut_short", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n"}, 200, "OK", {{"A", "1"}}, false, 0},
        HeadCase{"line_without_colon_is_skipped",
                 {"HTTP/1.1 200 OK\n", "garbage\n", "B:2\n", "\n"},
                 200, "OK", {{"B", "2"}}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpHead, HeaderNamesCompareWithoutCase) {
  HttpHead head;
  // The same name twice in different case: the first entry wins. A mere beginning of a name does
  // not match.
  head.headers = {{"Content-Range", "bytes 0-1/2"}, {"content-range", "second"}};
  EXPECT_EQ(head.header("CONTENT-RANGE"), "bytes 0-1/2");
  EXPECT_EQ(head.header("Content-Rang"), std::nullopt);
}

}  // namespace
}  // namespace vkcm
