#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "command_harness.hpp"
#include "extract/archive_listing.hpp"
#include "extract/unrar_tool.hpp"
#include "extract_fixtures.hpp"
#include "lib/child_process.hpp"
#include "rar/rar_writer.hpp"

using namespace vkcm;
using namespace vkcm::extract;
using vkcm::test::TempDir;
namespace rar = vkcm::test::rar;

namespace {

// The closing {} leaves the volumes unset, so an entry expected without a range also checks that
// the parser found none.
ArchiveEntry entry(std::string name, std::uint64_t size, std::optional<std::uint64_t> packed, bool dir = false,
                   bool service = false) {
  return ArchiveEntry{std::move(name), size, packed, dir, service, {}};
}

// Both numbers count from 0 and the last one is included: "Volumes: 2-3" in the tool's text is
// expected here as 1 and 2.
ArchiveEntry with_volumes(ArchiveEntry e, std::size_t first, std::size_t last) {
  e.volumes = std::pair<std::size_t, std::size_t>(first, last);
  return e;
}

}  // namespace

TEST(ListingParser, TechnicalListingFields) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<ArchiveEntry> expected;
  };
  // A number that does not parse falls back to 0 for the size and to no value for the packed size:
  // 18446744073709551615 still fits as UINT64_MAX, one more overflows and gives 0, and "1,000" is
  // refused whole rather than read as 1. The type is matched with its case, so "directory" sets no
  // flag. A volume range that runs backwards, starts at 0 or has no dash is dropped, but its entry
  // stays.
  std::vector<Case> cases = {
      {"lines before the first name are ignored",
       "Size: 99\nType: Directory\nArchive: x.rar\n\n        Name: a.txt\n        Type: File\n        Size: 12\n"
       " Packed size: 10\n",
       {entry("a.txt", 12, 10)}},
      {"directory, service and case of the type",
       "Name: Lib\nType: Directory\nSize: 4\nName: CMT\nType: Service\nSize: 3\nName: x\nType: directory\n",
       {entry("Lib", 4, std::nullopt, true), entry("CMT", 3, std::nullopt, false, true), entry("x", 0, std::nullopt)}},
      {"numbers: plus sign, separators, negative, overflow, empty",
       "Name: a\nSize: +7\nPacked size: 1,000\nName: b\nSize: -5\nPacked size: 18446744073709551615\n"
       "Name: c\nSize: 18446744073709551616\nPacked size: \n",
       {entry("a", 7, std::nullopt), entry("b", 0, UINT64_MAX), entry("c", 0, std::nullopt)}},
      {"CRLF line ends and a last line without a line feed",
       "Name: a b \r\nSize: 5\r\nName: c\r\nSize: 6", {entry("a b ", 5, std::nullopt), entry("c", 6, std::nullopt)}},
      {"later lines of one key win; short lines skipped",
       "Name: a\nSize: 1\nSize: 2\nType: Directory\nType: File\nName:\n", {entry("a", 2, std::nullopt)}},
      {"no entries", "Archive: empty.rar\nDetails: RAR 5\n", {}},
      {"the volumes that hold an entry's data, counted from 1",
       "Name: a\n     Volumes: 2-3\nName: b\nVolumes: 3-2\nName: c\nVolumes: 0-1\nName: d\nVolumes: 4\nName: e\nVolumes: 1-1\n",
       {with_volumes(entry("a", 0, std::nullopt), 1, 2), entry("b", 0, std::nullopt), entry("c", 0, std::nullopt),
        entry("d", 0, std::nullopt), with_volumes(entry("e", 0, std::nullopt), 0, 0)}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unrar_listing(c.output), c.expected) << c.what;
}

TEST(FindUnrar, VariableFolderFileAndFallback) {
  TempDir dir;
  std::filesystem::create_directories(dir / "tools");
  auto tool = test::fake_tool(dir / "tools", "exit 0");
  std::filesystem::create_symlink(tool, dir / "link");
  // A folder that bears the tool's name, so a search that only asked whether the path exists would
  // wrongly accept it.
  std::filesystem::create_directories(dir / "nested" / "unrar");
  struct Case {
    std::optional<std::string> value;
    std::string expected;  // path, or the error text
    bool ok;
  };
  // The application finds itself by its resolved path, which differs from
  // the build folder's where the checkout is reached through a link.
  std::string beside = (std::filesystem::canonical(VKCM_BIN_DIR) / "unrar").string();
  // A value that names a folder gets "unrar" appended, and one that names a file is taken as it
  // is. The link is expected back unresolved, while the fallback beside the application uses the
  // resolved path.
  std::vector<Case> cases = {
      {(dir / "tools").string(), tool.string(), true},
      {tool.string(), tool.string(), true},
      {(dir / "link").string(), (dir / "link").string(), true},
      {std::string(), beside, true},  // empty behaves as unset
      {std::nullopt, beside, true},
      {(dir / "nested").string(),
       "VKCM_UNRAR_PATH does not point at a `unrar` executable (" + (dir / "nested" / "unrar").string() + ")", false},
      {dir.path().string(),
       "VKCM_UNRAR_PATH does not point at a `unrar` executable (" + (dir / "unrar").string() + ")", false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("VKCM_UNRAR_PATH", c.value);
    auto found = find_unrar();
    // Stops on a mismatch, because the next line reads either the path or the error, and which one
    // is there depends on the outcome.
    ASSERT_EQ(found.ok(), c.ok) << c.value.value_or("<unset>");
    EXPECT_EQ(c.ok ? found->string() : found.error(), c.expected);
  }
}

TEST(UnrarList, StandInListsBothFormats) {
  // The wav alone needs 11 volumes at 600 bytes each (ten full ones and 550 bytes), so it spans
  // the whole set. The other names cover non-ASCII text and an empty file whose parent folder has
  // no entry of its own.
  std::vector<rar::Entry> entries = {rar::Entry::dir("Strings"), rar::Entry::file("Strings/a.wav", std::string(6550, 'a')),
                                     rar::Entry::file("Strings/Sub/ä Дом 日本 b.txt", "12345"),
                                     rar::Entry::file("Strings/Sub/deep/c", "")};
  // RAR4 names beyond ASCII as UTF-8, or in the format's own Unicode encoding.
  for (auto [format, encoded_names] : {std::pair{rar::Format::Rar5, false}, std::pair{rar::Format::Rar4, false},
                                       std::pair{rar::Format::Rar4, true}}) {
    TempDir dir;
    rar::Options options{format, 600};
    options.rar4_encoded_names = encoded_names;
    auto volumes = rar::write_rar(dir.path(), "lib", entries, options);
    ASSERT_EQ(volumes.size(), 11u);
    EXPECT_EQ(volumes[0].filename(), "lib.part01.rar");
    // Only the first volume is passed; the tool has to follow the set from there. The split wav
    // must still come out as one entry with its full size, not one per volume.
    auto listing = unrar_list(test::standin_unrar(), volumes[0]);
    ASSERT_TRUE(listing.ok()) << listing.error();
    EXPECT_EQ(listing->path, volumes[0].string());
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& e : listing->entries) got.emplace_back(e.name, e.size);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"Strings", 0}, {"Strings/a.wav", 6550}, {"Strings/Sub/ä Дом 日本 b.txt", 5}, {"Strings/Sub/deep/c", 0}}));
    EXPECT_TRUE(listing->entries[0].is_directory);
    EXPECT_FALSE(listing->entries[1].is_directory);
    // 6550 + 5 bytes: each file counts once, however many volumes hold its parts.
    EXPECT_EQ(listing->uncompressed_size, 6555u);
  }
}

// A RAR4 member written on Unix with backslashes between its components:
// the listing names it with "/", as the extraction writes it.
TEST(UnrarList, Rar4BackslashesAreListedAsTheExtractionWritesThem) {
  TempDir dir;
  auto archive = rar::write_rar(dir.path(), "bs", {rar::Entry::file("L\\a.bin", "x")}, {rar::Format::Rar4})[0];
  auto listing = unrar_list(test::standin_unrar(), archive);
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, "L/a.bin");
  // Extracting as well holds the listed name against the disk: L must become a folder, not the
  // start of a file name with a backslash in it.
  auto extracted = test::run_unrar({"x", archive.string(), (dir / "out").string()});
  EXPECT_EQ(extracted.code, 0) << extracted.err;
  EXPECT_EQ(test::read_file(dir / "out" / "L" / "a.bin"), "x");
}

TEST(UnrarList, EmptyNotRarAndMissingArchives) {
  TempDir dir;
  // An archive without members is a success with an empty list, which callers can tell apart from
  // the two failures below.
  auto empty = rar::write_rar(dir.path(), "empty", {});
  auto listing = unrar_list(test::standin_unrar(), empty[0]);
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_TRUE(listing->entries.empty());
  EXPECT_EQ(listing->uncompressed_size, 0u);

  // Both failures carry the exit status followed by the tool's own message: 10 for a file that is
  // not RAR, 6 for one that cannot be opened.
  test::write_file(dir / "notes.rar", "just text");
  auto not_rar = unrar_list(test::standin_unrar(), dir / "notes.rar");
  ASSERT_FALSE(not_rar.ok());
  EXPECT_EQ(not_rar.error(), "unrar exited with exit status: 10: " + (dir / "notes.rar").string() + " is not RAR archive");

  auto missing = unrar_list(test::standin_unrar(), dir / "gone.rar");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unrar exited with exit status: 6: Cannot open " + (dir / "gone.rar").string() +
                                 ": No such file or directory");
}

TEST(UnrarList, ToolPathWithSpacesAndArchiveNameWithLeadingDash) {
  TempDir dir;
  std::filesystem::create_directories(dir / "my tools");
  // copy_file carries the permission bits over, so the copy can be executed.
  std::filesystem::copy_file(test::standin_unrar(), dir / "my tools" / "unrar");
  rar::write_rar(dir.path(), "-p", {rar::Entry::file("x", "1")});
  char* old = ::getcwd(nullptr, 0);
  // The name starts with a dash only when given relative to the current folder, hence the change
  // of directory. Without the "--" before it on the command line, "-p.rar" would be read as a
  // switch.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto listing = unrar_list(dir / "my tools" / "unrar", "-p.rar");
  // Goes back before the listing is checked: a failing ASSERT leaves the test at once and would
  // strand later tests in a temporary folder.
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, "x");
}

TEST(UnrarList, ToolFailuresGiveTheExitTexts) {
  TempDir dir;
  // Never created: opening the archive is left to the tool, and the scripts below do not try.
  auto archive = dir / "a.rar";
  struct Case {
    std::string script;
    std::string expected;
  };
  // Standard error is trimmed and appended to the status, and the colon goes when there is none.
  // An exit of 0 still fails if standard output says the file is not a RAR archive; with a failing
  // status, the text on standard error is the one reported. In the last case the script exits with
  // 99 unless its arguments match exactly.
  std::vector<Case> cases = {
      {"printf '  boom \\n' >&2; exit 3", "unrar exited with exit status: 3: boom"},
      {"exit 1", "unrar exited with exit status: 1"},
      {"echo \"$4 is not RAR archive\"; exit 0", "unrar: " + archive.string() + " is not RAR archive"},
      {"echo \"$4 is not RAR archive\"; echo no >&2; exit 10", "unrar exited with exit status: 10: no"},
      {"kill -9 $$", "unrar exited with signal: 9 (SIGKILL)"},
      {"[ \"$*\" = \"lt -p- -c- -- " + archive.string() + "\" ] || exit 99; echo 'Name: ok'",
       ""},  // the exact command line
  };
  for (const auto& c : cases) {
    TempDir tools;
    auto tool = test::fake_tool(tools.path(), c.script);
    auto listing = unrar_list(tool, archive);
    if (c.expected.empty()) {
      ASSERT_TRUE(listing.ok()) << listing.error();
      EXPECT_EQ(listing->entries.size(), 1u);
    } else {
      ASSERT_FALSE(listing.ok()) << c.script;
      EXPECT_EQ(listing.error(), c.expected);
    }
  }
  // Here the program never starts, so the error has the form for a failed launch instead of an
  // exit status.
  test::write_file(dir / "unrar", "#!/bin/sh\n");  // not executable
  auto denied = unrar_list(dir / "unrar", archive);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "failed to run unrar: Permission denied (os error 13)");
}

TEST(UnrarList, HangingToolEndsWithTheAppsChildren) {
  TempDir dir;
  // The marker file shows that the script is running. exec then puts sleep in the shell's own
  // process, so the signal ends it directly and no orphan keeps the output pipes open.
  auto tool = test::fake_tool(dir.path(), "echo started > \"$(dirname \"$0\")/started\"; exec sleep 600");
  // unrar_list blocks this thread until the tool ends, so the kill has to come from another one,
  // and only after the marker exists; earlier there might be no child to end.
  std::thread killer([&] {
    while (!std::filesystem::exists(dir / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill_all_children();
  });
  auto listing = unrar_list(tool, dir / "a.rar");
  killer.join();
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error(), "unrar exited with signal: 15 (SIGTERM)");
  // The ended child must also be gone from the count once the call has returned.
  EXPECT_EQ(running_children(), 0u);
}

TEST(ListArchiveCommand, AnswersTheListingJson) {
  test::CommandHarness h;
  TempDir dir;
  auto volumes = rar::write_rar(dir.path(), "lib", {rar::Entry::dir("L"), rar::Entry::file("L/f", "abc")});
  test::ScopedEnv env("VKCM_UNRAR_PATH", test::standin_unrar().string());
  auto a = h.call("list_archive", nlohmann::json{{"path", volumes[0].string()}});
  ASSERT_TRUE(a.ok) << a.error();
  // Comparing parsed JSON ignores the order of keys but fails on extra ones. A missing packed size
  // must appear as null, not 0, and the file's 3 bytes are stored uncompressed.
  EXPECT_EQ(a.value, nlohmann::json::parse(R"({"path":")" + volumes[0].string() +
                                            R"(","entries":[{"name":"L","size":0,"compressedSize":null,"isDirectory":true},)"
                                            R"({"name":"L/f","size":3,"compressedSize":3,"isDirectory":false}],"uncompressedSize":3})"));

  // Nothing exists at this path, so the error names it unchanged, without the "unrar" that a
  // folder would get.
  test::ScopedEnv bad("VKCM_UNRAR_PATH", (dir / "nowhere").string());
  auto b = h.call("list_archive", nlohmann::json{{"path", volumes[0].string()}});
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.error(), "VKCM_UNRAR_PATH does not point at a `unrar` executable (" + (dir / "nowhere").string() + ")");
  auto c = h.call("list_archive", nlohmann::json::object());
  EXPECT_FALSE(c.ok);
}
