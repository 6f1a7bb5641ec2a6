/*
 * Pins down the support log's line format, its file handling and the log_message command that
 * writes to it. The line tests call the formatter with fixed times and compare whole strings.
 * Where the time matters, the file tests pass a clock as a callable and then read the file back.
 * The command tests go through a CommandHarness and find the log as vm.log in its data folder.
 * Read-back text is split by lines_of and then fields_of into time stamp, date, level and message,
 * which works because tabs and line breaks inside a field are escaped on writing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "lib/host_text.hpp"
#include "preferences/support_log.hpp"
#include "temp_dir.hpp"

using namespace vkcm;
using vkcm::test::CommandHarness;
using vkcm::test::read_file;
using vkcm::test::TempDir;

namespace {

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines, so the count alone
// does not show that the last line was ended.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields are kept, so n tabs give n + 1 fields: an entry with an empty level still has four,
// and the message stays at index 3.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

}  // namespace

// The nanoseconds are cut to milliseconds, not rounded: 999999999 ns after second 1709164800 gives
// 1709164800999, so a stamp cannot run ahead into the next second and disagree with the date.
TEST(SupportLogLine, TimeStampsAndUtcDates) {
  struct Case {
    WallTime now;
    std::string prefix;
  } cases[] = {
      {{0, 0}, "0\t1970-01-01T00:00:00Z\t"},
      {{1706745599, 123456789}, "1706745599123\t2024-01-31T23:59:59Z\t"},
      {{1706745600, 0}, "1706745600000\t2024-02-01T00:00:00Z\t"},   // first millisecond of a day
      {{1709164800, 999999999}, "1709164800999\t2024-02-29T00:00:00Z\t"},
      {{1735689599, 999000000}, "1735689599999\t2024-12-31T23:59:59Z\t"},
      {{946684799, 0}, "946684799000\t1999-12-31T23:59:59Z\t"},
      {{951825600, 0}, "951825600000\t2000-02-29T12:00:00Z\t"},     // 2000 is a leap year
      {{951868800, 0}, "951868800000\t2000-03-01T00:00:00Z\t"},
      {{4107542399, 0}, "4107542399000\t2100-02-28T23:59:59Z\t"},   // 2100 is not
      {{4107542400, 0}, "4107542400000\t2100-03-01T00:00:00Z\t"},
      {{253402300799, 0}, "253402300799000\t9999-12-31T23:59:59Z\t"},
      {{253402300800, 0}, "253402300800000\t10000-01-01T00:00:00Z\t"},
  };
  for (const auto& c : cases) {
    auto line = support_log_line(c.now, "lvl", "msg");
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(*line, c.prefix + "lvl\tmsg\n") << c.now.seconds;
  }
}

TEST(SupportLogLine, ControlCharactersAreEscapedSoAnEntryStaysOneLine) {
  auto line = support_log_line({0, 0}, "ERR\tx\r", "forged\n0\t1970-01-01T00:00:00Z\tinfo\tok");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "0\t1970-01-01T00:00:00Z\tERR\\tx\\r\tforged\\n0\\t1970-01-01T00:00:00Z\\tinfo\\tok\n");
  // A backslash in the input is not doubled, so \n in the log can stand for a newline or for these
  // two characters. The empty level leaves two tabs side by side.
  auto plain = support_log_line({0, 0}, "", "a\\nb ü");
  EXPECT_EQ(*plain, "0\t1970-01-01T00:00:00Z\t\ta\\nb ü\n");
}

// Any other control character, from the store or the page, is written as
// \xHH: no terminal sequence or stray break reaches the log.
TEST(SupportLogLine, OtherControlCharactersAreWrittenAsHex) {
  // The zero byte needs the explicit length 7, as a plain literal would end at it. The two-byte
  // sequences c2 85 and c2 9b are the control characters U+0085 and U+009B and are written by code
  // point, not byte by byte; U+00A0, just past that range, stays as it is.
  struct Case {
    std::string message, written;
  } cases[] = {
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"form\x0c vt\x0b", "form\\x0c vt\\x0b"},
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\x85 csi \\x9b"},
      {"not a control: \xc2\xa0 \xc3\xbc \\x41", "not a control: \xc2\xa0 \xc3\xbc \\x41"},
  };
  for (const auto& c : cases) {
    auto line = support_log_line({0, 0}, "info", c.message);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "0\t1970-01-01T00:00:00Z\tinfo\t" + c.written + "\n") << c.written;
    EXPECT_EQ(vkcm::escape_controls(c.message), c.written);
  }
}

TEST(SupportLog, ClockBefore1970WritesNothing) {
  TempDir dir;
  const auto file = dir / "vm.log";
  // The first time is half a second before the epoch (-1 s plus 500000000 ns), so a check that
  // rounds towards zero would let it through.
  for (WallTime before : {WallTime{-1, 500000000}, WallTime{-86400 * 365, 0}}) {
    auto r = append_support_log(file, "info", "x", [&] { return before; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("system clock is set before 1970: ", 0), 0u) << r.error();
  }
  // The clock is checked before the file is opened for writing, so a refused entry leaves no empty
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SupportLog, AppendsLinesToAPrivateFile) {
  TempDir dir;
  const auto file = dir / "vm.log";
  ASSERT_TRUE(append_support_log(file, "info", "first", [] { return WallTime{1706745599, 123000000}; }).ok());
  // This entry is older than the one before it; lines stand in the order of the calls, not of
  // their times.
  ASSERT_TRUE(append_support_log(file, "COVER ERROR", "second", [] { return WallTime{0, 0}; }).ok());
  EXPECT_EQ(read_file(file),
            "1706745599123\t2024-01-31T23:59:59Z\tinfo\tfirst\n"
            "0\t1970-01-01T00:00:00Z\tCOVER ERROR\tsecond\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SupportLog, OpenAndWriteFailuresNameThePath) {
  TempDir dir;
  auto missing = append_support_log(dir / "no-such-folder" / "vm.log", "info", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot open " + (dir / "no-such-folder" / "vm.log").string() +
                                 ": No such file or directory (os error 2)");
  // On Linux /dev/full opens normally and fails on writing, which reaches the write error without
  // filling a disk. Systems without it skip this part.
  if (std::filesystem::exists("/dev/full")) {
    auto full = append_support_log("/dev/full", "info", "x");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "cannot write /dev/full: No space left on device (os error 28)");
  }
}

TEST(SupportLog, ConcurrentWritersLeaveOnlyWholeLines) {
  TempDir dir;
  const auto file = dir / "vm.log";
  constexpr int kThreads = 8, kLines = 200;
  const std::string padding(300, 'p');
  // The workers just count failures; the main thread checks the total once they have all been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value, because the loop changes it while earlier threads are
  // still running.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        if (!append_support_log(file, "T" + std::to_string(t), std::to_string(i) + padding).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // One flag for each thread and line number. With exactly 1600 lines and no pair seen twice, each
  // of the 8 * 200 entries must be there once.
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  for (const auto& line : lines) {
    auto f = fields_of(line);
    ASSERT_EQ(f.size(), 4u) << line;
    // The level is "T" and a single digit, which holds for up to ten threads; more would need
    // another way to read the number.
    ASSERT_EQ(f[2].size(), 2u) << line;
    int t = f[2][1] - '0';
    // The message must be longer than the padding, so that at least one character is left for stoi
    // and the subtraction below cannot wrap around.
    ASSERT_TRUE(f[3].size() > padding.size() && f[3].ends_with(padding)) << line;
    int i = std::stoi(f[3].substr(0, f[3].size() - padding.size()));
    // Checked before seen is indexed, since vector's operator[] does no range check of its own.
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    EXPECT_FALSE(seen[t][i]) << line;
    seen[t][i] = true;
  }
}

TEST(LogMessageCommand, LevelDefaultsAndArguments) {
  CommandHarness h;
  const auto file = h.data_dir() / "vm.log";
  // An absent level and a null one both become "info", while an empty string counts as given and
  // stays empty.
  EXPECT_TRUE(h.call("log_message", json{{"message", "absent level"}}).value.is_null());
  EXPECT_TRUE(h.call("log_message", json{{"level", nullptr}, {"message", "null level"}}).value.is_null());
  EXPECT_TRUE(h.call("log_message", json{{"level", ""}, {"message", "empty level"}}).value.is_null());
  EXPECT_TRUE(h.call("log_message", json{{"level", "LOGIN ERROR"}, {"message", "two\nlines"}}).value.is_null());

  // The two refused calls must leave no trace in the log: the count of four lines below covers
  // just the accepted ones.
  auto missing = h.call("log_message", json{{"level", "x"}});
  EXPECT_EQ(missing.error(),
            "invalid args `message` for command `log_message`: command log_message missing required key message");
  auto wrong = h.call("log_message", json{{"level", 3}, {"message", "m"}});
  EXPECT_EQ(wrong.error().rfind("invalid args `level` for command `log_message`: ", 0), 0u) << wrong.error();

  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::vector<std::string>> f;
  for (const auto& l : lines) f.push_back(fields_of(l));
  EXPECT_EQ(f[0][2], "info");
  EXPECT_EQ(f[0][3], "absent level");
  EXPECT_EQ(f[1][2], "info");
  EXPECT_EQ(f[2][2], "");
  EXPECT_EQ(f[2][3], "empty level");
  EXPECT_EQ(f[3][2], "LOGIN ERROR");
  EXPECT_EQ(f[3][3], "two\\nlines");
  // The time stamp and the date describe the same instant.
  const std::uint64_t ms = std::stoull(f[0][0]);
  // The stamp is split back into seconds and nanoseconds (1706745599123 gives 1706745599 and
  // 123000000) and formatted again. This checks the date without knowing when the command ran.
  auto expected = support_log_line({static_cast<std::int64_t>(ms / 1000), static_cast<std::int64_t>(ms % 1000) * 1000000},
                                   "info", "absent level");
  EXPECT_EQ(lines[0] + "\n", *expected);
}

TEST(LogMessageCommand, MissingDataFolderIsNotCreated) {
  CommandHarness h;
  std::filesystem::remove_all(h.data_dir());
  auto a = h.call("log_message", json{{"message", "x"}});
  EXPECT_EQ(a.error(), "cannot open " + (h.data_dir() / "vm.log").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(h.data_dir()));
}

// One page message keeps at most 64 KiB; the rest is cut with a marker, at
// a character boundary.
TEST(LogMessageCommand, LongMessagesAreCut) {
  // The marker comes on top of the 64 KiB. In the last case the two-byte character starts at byte
  // 65535 and would cross the limit, so it is dropped whole: 65535 bytes stay and 2 + 1048576 are
  // reported as cut.
  CommandHarness h;
  const auto file = h.data_dir() / "vm.log";
  const std::string kib64(64 * 1024, 'a');
  struct Case {
    std::string message, logged;
  } cases[] = {
      {kib64, kib64},
      {kib64 + "b", kib64 + " [1 more bytes cut]"},
      {std::string(64 * 1024 - 1, 'a') + "\xc3\xbc" + std::string(1 << 20, 'z'),
       std::string(64 * 1024 - 1, 'a') + " [" + std::to_string(2 + (1 << 20)) + " more bytes cut]"},
  };
  for (const auto& c : cases) {
    // Appending would leave the previous case's entry as the first line; removing a file that does
    // not exist is no error here.
    std::filesystem::remove(file);
    ASSERT_TRUE(h.call("log_message", json{{"message", c.message}}).ok);
    auto lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(fields_of(lines[0])[3], c.logged);
  }
}
