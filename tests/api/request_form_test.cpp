// The store's request form without a network: form encoding, URL building,
// the session pairs, the `auth` reader, log frames and body decoding.
#include <gtest/gtest.h>

#include <regex>

#include "api/store_commands.hpp"
#include "api/store_request.hpp"
#include "api/text_decoding.hpp"

using namespace vkcm;
using json = nlohmann::json;

// Letters, digits and the four marks "*-._" pass unchanged, a space becomes "+", and the other
// bytes in the table become "%" with two upper-case hex digits. The escaping works on bytes, not
// characters, so "é" (C3 A9 in UTF-8) gives two escapes. Text that already looks escaped is
// escaped again: "%20" becomes "%2520". The case with a NUL gives its length, 3, because a plain
// literal would end at the NUL.
TEST(FormEncoding, FollowsTheFormSerializer) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      {"&", "%26"},
      {"=", "%3D"},
      {"+", "%2B"},
      {"%", "%25"},
      {"#", "%23"},
      {"/", "%2F"},
      {"~", "%7E"},
      {"é", "%C3%A9"},
      {"p&ss=w+rd %#/~*é", "p%26ss%3Dw%2Brd+%25%23%2F%7E*%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"%20%2A", "%2520%252A"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

// The pairs keep the order they were given in, and a pair with an empty value still appears, as
// "s=". With no pairs the URL still ends in "?", which the session pairs appended later rely on.
TEST(BuildApiUrl, PairsInOrderAfterThePage) {
  auto url = build_api_url("https://store.example/shipvault/api/1.0/", "service.php",
                           {{"d", "A&B C"}, {"f", "json"}, {"renew", "1"}, {"s", ""}});
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "https://store.example/shipvault/api/1.0/service.php?d=A%26B+C&f=json&renew=1&s=");

  auto bare = build_api_url("https://store.example/shipvault/api/1.0/", "logfile.php", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, "https://store.example/shipvault/api/1.0/logfile.php?");
  // The joining "&" depends on what stands before: straight after the bare "?" none is written,
  // while after "s=" one is. The secret goes through the same form encoding as other values, and
  // the account number is written in decimal with its sign.
  EXPECT_EQ(append_auth_pairs(*bare, {"s e&c", -42}),
            "https://store.example/shipvault/api/1.0/logfile.php?sk=s+e%26c&user=-42");
  EXPECT_EQ(append_auth_pairs(*url, {"k", 7}),
            "https://store.example/shipvault/api/1.0/service.php?d=A%26B+C&f=json&renew=1&s=&sk=k&user=7");
}

TEST(BuildApiUrl, AnUnparsableBaseIsABuilderError) {
  for (const char* base : {"not a url/", "://missing-scheme/", ""}) {
    auto url = build_api_url(base, "login.php", {{"u", "x"}});
    ASSERT_FALSE(url.ok()) << base;
    // rfind with position 0 can match only at the start, so this is a prefix test. The words that
    // follow "builder error" are left open.
    EXPECT_EQ(url.error().rfind("shipvault api error: builder error", 0), 0u) << url.error();
  }
}

// The account number must fit a signed 64-bit integer, and both ends of that range are tried. The
// lowest value is written as -9223372036854775807LL - 1 because 9223372036854775808 does not fit a
// long long literal. The largest one is given as an unsigned JSON number and is accepted all the
// same, since its value fits. An unknown key such as "extra" is ignored, and an empty secret is
// accepted.
TEST(ReadApiAuth, AcceptsObjectAndPair) {
  struct Case {
    json in;
    std::string secret;
    std::int64_t user;
  } cases[] = {
      {{{"secret", "abc"}, {"userId", 7}}, "abc", 7},
      {{{"userId", -9223372036854775807LL - 1}, {"secret", ""}, {"extra", {1, 2}}}, "", INT64_MIN},
      {{{"secret", "s"}, {"userId", 9223372036854775807ULL}}, "s", INT64_MAX},
      {json::array({"abc", 7}), "abc", 7},
  };
  for (const auto& c : cases) {
    auto a = read_api_auth(c.in);
    ASSERT_TRUE(a.ok()) << c.in.dump() << ": " << a.error();
    EXPECT_EQ(a->secret, c.secret);
    EXPECT_EQ(a->user_id, c.user);
  }
}

// When both fields are absent, `secret` is the one reported. A floating-point number is refused
// even when it is whole, as 7.0 is. 9223372036854775808 is one above the largest signed 64-bit
// value, so it is an invalid value and not an invalid type. For the array form, too few elements
// and too many have different texts.
TEST(ReadApiAuth, ErrorTexts) {
  struct Case {
    json in;
    std::string error;
  } cases[] = {
      {json::object(), "missing field `secret`"},
      {{{"userId", 1}}, "missing field `secret`"},
      {{{"secret", "x"}}, "missing field `userId`"},
      {{{"secret", 5}, {"userId", 1}}, "invalid type: integer `5`, expected a string"},
      {{{"secret", "x"}, {"userId", 7.0}}, "invalid type: floating point `7.0`, expected i64"},
      {{{"secret", "x"}, {"userId", 2.5}}, "invalid type: floating point `2.5`, expected i64"},
      {{{"secret", "x"}, {"userId", 9223372036854775808ULL}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {{{"secret", "x"}, {"userId", "7"}}, "invalid type: string, expected i64"},
      {{{"secret", nullptr}, {"userId", 1}}, "invalid type: null, expected a string"},
      {{{"secret", "x"}, {"userId", true}}, "invalid type: boolean `true`, expected i64"},
      {json::array(), "invalid length 0, expected struct ApiAuth with 2 elements"},
      {json::array({"x"}), "invalid length 1, expected struct ApiAuth with 2 elements"},
      {json::array({"x", 1, 2}), "invalid length 3, expected fewer elements in array"},
      {json::array({1, 1}), "invalid type: integer `1`, expected a string"},
      {nullptr, "invalid type: null, expected struct ApiAuth"},
      {42, "invalid type: integer `42`, expected struct ApiAuth"},
      // A string is named, never quoted: it may be the secret itself.
      {"the-secret", "invalid type: string, expected struct ApiAuth"},
  };
  for (const auto& c : cases) {
    auto a = read_api_auth(c.in);
    ASSERT_FALSE(a.ok()) << c.in.dump();
    EXPECT_EQ(a.error(), c.error) << c.in.dump();
  }
}

// Frames are filled greedily with whole lines. Of three 3000-byte lines, two make 6000 bytes and
// the third would make 9000, so it starts a new frame. A line that is longer than 7000 bytes by
// itself is not split but gets a frame of its own, beyond the limit. An empty log still gives one
// frame, of length 0.
TEST(LogFrames, WholeLinesOfAtMost7000Bytes) {
  // The line feed counts towards n, so line(3500) is 3499 letters and one line feed.
  auto line = [](size_t n) { return std::string(n - 1, 'x') + "\n"; };
  struct Case {
    std::string name;
    std::string log;
    std::vector<size_t> lengths;
  } cases[] = {
      {"empty", "", {0}},
      {"three lines of 3000", line(3000) + line(3000) + line(3000), {6000, 3000}},
      {"exactly 7000", line(3500) + line(3500), {7000}},
      {"7001", line(3500) + line(3500) + "y", {7000, 1}},
      {"one more byte moves the line", line(3500) + line(3501), {3500, 3501}},
      {"long line in the middle", line(100) + line(10000) + line(100), {100, 10000, 100}},
      {"long line alone", std::string(10000, 'z'), {10000}},
      {"no final line feed", line(10) + "tail", {14}},
  };
  for (const auto& c : cases) {
    auto frames = cut_log_frames(c.log);
    std::vector<size_t> lengths;
    size_t expected_begin = 0;
    // A frame is a half-open range of offsets. Because it must begin where the previous one ended,
    // with the first at 0 and the last ending at the log's size, no byte is lost or sent twice.
    for (auto [b, e] : frames) {
      EXPECT_EQ(b, expected_begin) << c.name << ": frames leave a gap or overlap";
      expected_begin = e;
      lengths.push_back(e - b);
    }
    EXPECT_EQ(expected_begin, c.log.size()) << c.name;
    EXPECT_EQ(lengths, c.lengths) << c.name;
  }
}

TEST(LogFrames, BoundaryAndBody) {
  const std::regex form("[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}");
  const std::string a = new_multipart_boundary(), b = new_multipart_boundary();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  // Four groups of 16 hex digits and three hyphens: 4 * 16 + 3 = 67.
  EXPECT_EQ(a.size(), 67u);
  EXPECT_NE(a, b);
  // The CRLF before the closing boundary belongs to the delimiter, not to the log, so the frame's
  // own line feed stays in front of it.
  EXPECT_EQ(log_frame_body("B", "line\n"),
            "--B\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"vm.log\"\r\n\r\nline\n\r\n--B--\r\n");
}

// Labels are matched without regard to case or surrounding blanks, and several can lead to one
// encoding. Reading the charset from a content type is a separate step: it returns the label as
// written, without its quotes, and gives none when the media type is malformed or holds a control
// byte.
TEST(TextDecoding, LabelsAndCharsets) {
  EXPECT_EQ(encoding_for_label(" ISO-8859-1\t").value_or(""), "windows-1252");
  EXPECT_EQ(encoding_for_label("latin1").value_or(""), "windows-1252");
  EXPECT_EQ(encoding_for_label("utf-16").value_or(""), "UTF-16LE");
  EXPECT_EQ(encoding_for_label("Shift_JIS").value_or(""), "Shift_JIS");
  EXPECT_FALSE(encoding_for_label("klingon"));

  EXPECT_EQ(charset_of_content_type("text/plain; charset=ISO-8859-1").value_or(""), "ISO-8859-1");
  EXPECT_EQ(charset_of_content_type("application/json;foo=bar; charset=\"utf-16\"").value_or(""), "utf-16");
  EXPECT_FALSE(charset_of_content_type("text/plain"));
  EXPECT_FALSE(charset_of_content_type("not a media type; charset=latin1"));
  EXPECT_FALSE(charset_of_content_type("text/plain; charset=latin1\x7f"));
}

// A byte order mark decides before the label does, and is itself dropped from the text. In
// windows-1252, byte 80 is the euro sign, while 81 has no character and becomes U+0081, C2 81 in
// UTF-8. Malformed or cut-off input gives U+FFFD instead of a failure. Some literals are split
// because a hex escape would otherwise swallow a following letter such as "b".
TEST(TextDecoding, BodiesAsBrowsersRead) {
  struct Case {
    std::string name, bytes;
    std::optional<std::string> content_type;
    std::string text;
  } cases[] = {
      {"utf-8 by default", "caf\xC3\xA9", std::nullopt, "café"},
      {"latin-1 label reads windows-1252", "caf\xE9 \x80 \x81", "text/plain; charset=iso-8859-1",
       "café € \xC2\x81"},
      {"utf-16le bom wins over the label", std::string("\xFF\xFE" "h\0i\0", 6), "text/plain; charset=iso-8859-1",
       "hi"},
      {"utf-16be bom", std::string("\xFE\xFF\0h\0\xE9", 6), std::nullopt, "hé"},
      {"utf-8 bom dropped", "\xEF\xBB\xBFok", "text/plain; charset=windows-1251", "ok"},
      {"unknown label means utf-8", "caf\xC3\xA9", "text/plain; charset=klingon", "café"},
      {"malformed utf-8", "a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"truncated sequence at the end", "a\xE2\x82", std::nullopt, "a\xEF\xBF\xBD"},
      {"odd utf-16 tail", std::string("\xFF\xFEh\0i", 5), std::nullopt, "h\xEF\xBF\xBD"},
      {"replacement encoding", "anything", "text/html; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call; without a content type
    // it stays empty.
    std::optional<std::string_view> ct;
    if (c.content_type) ct = *c.content_type;
    EXPECT_EQ(decode_body_text(c.bytes, ct), c.text) << c.name;
  }
}
