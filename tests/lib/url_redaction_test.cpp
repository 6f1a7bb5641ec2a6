// What texts for logs keep of the URLs in them.
#include <gtest/gtest.h>

#include "lib/http_client.hpp"

using namespace vkcm;

namespace {

// A whole address (url_for_text) or free text holding addresses
// (redact_urls_in).
enum class Given { Address, Text };

struct UrlCase {
  Given given;
  std::string in, out;
};

}  // namespace

TEST(UrlRedaction, UrlsLoseQueryFragmentAndUserInfo) {
  const UrlCase cases[] = {
      {Given::Text, "no address here", "no address here"},
      {Given::Text, "download error: 404 for https://h.example/files/a.rar?token=s3cret (the link may have expired)",
       "download error: 404 for https://h.example/files/a.rar (the link may have expired)"},
      {Given::Text, "from https://user:pw@h.example:8443/p/q#frag", "from https://h.example:8443/p/q"},
      {Given::Text, "(see http://h/p?a=1&sig=x).", "(see http://h/p)."},
      {Given::Text, "two: https://a/x?k=1 and \"ftp://u@b/y?z\"", "two: https://a/x and \"ftp://b/y\""},
      {Given::Text, "://no scheme ?q=1", "://no scheme ?q=1"},
      {Given::Text, "odd https://h?only=query", "odd https://h"},
      {Given::Text, "mail me@h.example?x", "mail me@h.example?x"},
      // An apostrophe in the path does not end the address early.
      {Given::Text, "cannot open https://h/Player's_Guide.pdf?token=s3cret now",
       "cannot open https://h/Player's_Guide.pdf now"},
      {Given::Text, "got https://h/it's/a.rar?sig=s3cret", "got https://h/it's/a.rar"},
      {Given::Text, "at 'https://h/p?sig=s3cret'.", "at 'https://h/p'."},
      // JSON-escaped addresses, as a store reply quoted in a text has them.
      {Given::Text, R"(reply {"url":"https:\/\/user:pw@h\/files\/a.rar?token=s3cret","n":1})",
       R"(reply {"url":"https:\/\/h\/files\/a.rar","n":1})"},
      {Given::Text, R"(nested "{\"u\":\"https:\\\/\\\/h\\\/p?sig=s3cret\"}")",
       R"(nested "{\"u\":\"https:\\\/\\\/h\\\/p\"}")"},
      {Given::Text, R"("https:\/\/h\/caf\u00e9?a=\u00e9&token=s3cret")", R"("https:\/\/h\/caf\u00e9")"},
      {Given::Text, R"(line https://h/p?token=s3cret\nnext)", R"(line https://h/p\nnext)"},
      // Whole addresses: curl's reading where it parses, else the same cut.
      {Given::Address, "https://user:pw@h.example/p/a.rar?token=s3cret#f", "https://h.example/p/a.rar"},
      {Given::Address, "https://user:pw@h.example:99999/p?token=s3cret", "https://h.example:99999/p"},
      {Given::Address, "https://user:pw@bad host/p q?token=s3cret", "https://bad host/p q"},
      {Given::Address, "user:pw@h.example/p?token=s3cret", "h.example/p"},
  };
  for (const auto& c : cases) {
    const std::string out = c.given == Given::Address ? url_for_text(c.in) : redact_urls_in(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << c.in;
  }
}
