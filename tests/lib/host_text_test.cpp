/*
 * Checks the text helpers with pairs of input and expected output: trimming, replacing invalid
 * UTF-8, and escaping markup for notifications.
 */
#include <gtest/gtest.h>

#include "lib/host_text.hpp"

using namespace vkcm;

TEST(HostText, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \u0085\u00a0", "x"},
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000/p\u3000", "/p"},
      {"\u200b/zero-width-space-is-kept\u200b", "\u200b/zero-width-space-is-kept\u200b"},
      {"   ", ""},
      {"", ""},
      {"\xff /p \xff", "\xff /p \xff"},  // invalid bytes end the trimming
      {" \xe3\x80", "\xe3\x80"},         // a cut character is not white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_whitespace(in), out) << in;
}

TEST(HostText, LossyUtf8ReplacesInvalidBytes) {
  EXPECT_EQ(lossy_utf8("plain ü"), "plain ü");
  // The literals are split because a hex escape takes every hex digit that follows, and `b` is
  // one.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  // The explicit lengths keep the NUL inside the strings. One invalid byte grows to the three
  // bytes of U+FFFD, so 3 bytes become 5.
  EXPECT_EQ(lossy_utf8(std::string("n\0\xfe", 3)), std::string("n\0\uFFFD", 5));
  EXPECT_TRUE(is_utf8(std::string("a\0b", 3)));
  EXPECT_FALSE(is_utf8("\xc0\xaf"));  // overlong
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/\xe9t\xe9")), "/tmp/\uFFFDt\uFFFD");
}

// Notification servers read the body as markup: a library's name shows as
// it is written.
TEST(HostText, NotificationBodyIsEscapedMarkup) {
  // Besides the markup characters, a control character becomes a numeric reference, and an invalid
  // byte is replaced as in lossy_utf8.
  const std::pair<std::string, std::string> cases[] = {
      {"Velvet Strings", "Velvet Strings"},
      {"AC/DC <b>Drums</b> & \"Bass\" 'n' Keys", "AC/DC &lt;b&gt;Drums&lt;/b&gt; &amp; &quot;Bass&quot; &apos;n&apos; Keys"},
      {"Klänge\x01", "Klänge&#x1;"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(notification_body_text(in), out) << in;
}
