// What texts for logs keep of the URLs in them.
#include <gtest/gtest.h>

#include "lib/http_client.hpp"

using namespace vkcm;

TEST(UrlRedaction, UrlsInTextLoseQueryFragmentAndUserInfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"no address here", "no address here"},
      {"download error: 404 for https://h.example/files/a.rar?token=s3cret (the link may have expired)",
       "download error: 404 for https://h.example/files/a.rar (the link may have expired)"},
      {"from https://user:pw@h.example:8443/p/q#frag", "from https://h.example:8443/p/q"},
      {"(see http://h/p?a=1&sig=x).", "(see http://h/p)."},
      {"two: https://a/x?k=1 and \"ftp://u@b/y?z\"", "two: https://a/x and \"ftp://b/y\""},
      {"://no scheme ?q=1", "://no scheme ?q=1"},
      {"odd https://h?only=query", "odd https://h"},
      {"mail me@h.example?x", "mail me@h.example?x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_urls_in(in), out) << in;
}
