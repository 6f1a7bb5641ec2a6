// The update status record: messages, the percentage rule and the JSON form.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "lib/command_table.hpp"
#include "updater/semver.hpp"
#include "updater/update_status.hpp"

namespace vkcm::updater {
namespace {

// Checks the status record by itself, with no server or files: the message for each state, the
// exact JSON text and the version comparison that decides whether a release is newer. JSON is
// compared as text because the key order is part of the format, and parsed only where escaping is
// tested.
struct PercentCase {
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
  const char* message;
};

// The percentage is rounded down and not capped: 2047 of 2048 is 99.95 and gives 99, 3000 of 2048
// gives 146. A total that is zero or absent leaves it out. In the 2^62 row, downloaded times 100
// does not fit in 64 bits; held at the largest value, 2^64 - 1, and divided by 2^62 it gives 3,
// where wrapping round would give 0.
TEST(UpdateStatus, DownloadingMessageFollowsThePercentageRule) {
  const PercentCase cases[] = {
      {512, 2048, "Downloading the update\u2026 25%"},
      {2047, 2048, "Downloading the update\u2026 99%"},
      {3000, 2048, "Downloading the update\u2026 146%"},
      {5, 0, "Downloading the update\u2026"},
      {5, std::nullopt, "Downloading the update\u2026"},
      {std::uint64_t{1} << 62, std::uint64_t{1} << 62, "Downloading the update\u2026 3%"},
      {0, 10, "Downloading the update\u2026 0%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_status_message(Downloading{c.downloaded, c.total}), c.message) << c.downloaded;
}

TEST(UpdateStatus, MessagesOfTheOtherStates) {
  // The three bytes are the UTF-8 form of the ellipsis, written out so that the expected text does
  // not depend on the compiler's character set.
  EXPECT_EQ(update_status_message(Checking{}), "Checking for updates\xE2\x80\xA6");
  EXPECT_EQ(update_status_message(UpToDate{}), "You are running the latest version of the Velmora Manager.");
  EXPECT_EQ(update_status_message(Available{"2.1.0", "x"}), "Version 2.1.0 is available.");
  EXPECT_EQ(update_status_message(ReadyToRestart{}),
            "The update is installed. Restart the Velmora Manager to finish.");
}

TEST(UpdateStatus, JsonFormKeepsTheKeyOrder) {
  // Empty notes stay in the record as an empty string, and an unknown total is written as null;
  // neither key is dropped.
  EXPECT_EQ(update_status_reply(make_update_status(Available{"2.1.0", ""})),
            R"({"state":{"state":"available","version":"2.1.0","notes":""},"message":"Version 2.1.0 is available.","offersRestart":false})");
  EXPECT_EQ(update_status_reply(make_update_status(Downloading{512, std::nullopt})),
            "{\"state\":{\"state\":\"downloading\",\"downloaded\":512,\"total\":null},"
            "\"message\":\"Downloading the update\xE2\x80\xA6\",\"offersRestart\":false}");
  EXPECT_EQ(update_status_reply(make_update_status(Downloading{512, 2048})),
            "{\"state\":{\"state\":\"downloading\",\"downloaded\":512,\"total\":2048},"
            "\"message\":\"Downloading the update\xE2\x80\xA6 25%\",\"offersRestart\":false}");
  EXPECT_EQ(update_status_reply(make_update_status(Checking{})),
            "{\"state\":{\"state\":\"checking\"},\"message\":\"Checking for updates\xE2\x80\xA6\",\"offersRestart\":false}");
  EXPECT_EQ(update_status_reply(make_update_status(ReadyToRestart{}, true)),
            R"({"state":{"state":"readyToRestart"},"message":"The update is installed. Restart the Velmora Manager to finish.","offersRestart":true})");
  // The command table passes the text through unchanged.
  const std::string up = update_status_reply(make_update_status(UpToDate{}));
  // A pass through a parsed nlohmann::json would put "message" before "state", so equality here
  // shows that the text was not rebuilt.
  EXPECT_EQ(to_json_text(raw_json_answer(up)), up);
}

TEST(UpdateStatus, VersionTextIsInsertedUnchangedAndEscapedInJson) {
  // Quotes and a line break would make the JSON invalid if they were inserted raw; parsing the
  // reply has to give back the same text.
  const std::string version = "2.\"1\"\n0";
  const auto status = make_update_status(Available{version, "a\tb"});
  EXPECT_EQ(status.message, "Version " + version + " is available.");
  auto parsed = nlohmann::json::parse(update_status_reply(status));
  EXPECT_EQ(parsed["state"]["version"], version);
  EXPECT_EQ(parsed["message"], status.message);
  EXPECT_EQ(parsed["state"]["notes"], "a\tb");
}

// Numbers compare by value, so 2.9.0 is below 10.0.0 and beta.2 below beta.11. A numeric
// identifier ranks below a word, and a pre-release below its release.
TEST(SemVer, PrecedenceTable) {
  // Each row: a < b.
  const std::pair<const char*, const char*> ordered[] = {
      {"2.0.0", "2.0.1"},       {"2.0.9", "2.1.0"},         {"2.9.0", "10.0.0"},
      {"2.1.0-rc.1", "2.1.0"},  {"2.1.0-alpha", "2.1.0-alpha.1"}, {"2.1.0-alpha.1", "2.1.0-alpha.beta"},
      {"2.1.0-beta.2", "2.1.0-beta.11"}, {"2.1.0-beta.11", "2.1.0-rc.1"}, {"1.99.99", "2.0.0"},
  };
  for (auto [a, b] : ordered) {
    auto x = parse_semver(a), y = parse_semver(b);
    // Stops before the dereferences below if either text was not parsed.
    ASSERT_TRUE(x && y) << a << " " << b;
    EXPECT_TRUE(compare_semver(*x, *y) < 0) << a << " < " << b;
    // The reverse is checked too, since a comparison that answered "less" to everything would pass
    // the first test.
    EXPECT_TRUE(compare_semver(*y, *x) > 0) << b << " > " << a;
  }
  EXPECT_TRUE(compare_semver(*parse_semver("2.0.0+build.7"), *parse_semver("2.0.0")) == 0);
  // The refused forms include leading zeros, also in a numeric pre-release part, empty suffixes,
  // and a 20-digit number above the 64-bit maximum of about 1.8e19.
  for (const char* bad : {"", "2", "2.0", "2.0.0.0", "v2.0.0", "02.0.0", "2.0.0-", "2.0.0-01", "2.0.x",
                          "99999999999999999999.0.0", "2.0.0+", " 2.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace vkcm::updater
