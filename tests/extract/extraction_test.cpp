#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "blake2sp.hpp"
#include "command_harness.hpp"
#include "extract/archive_extraction.hpp"
#include "extract/extracted_members.hpp"
#include "extract_fixtures.hpp"
#include "rar/rar_writer.hpp"

using namespace vkcm;
using namespace vkcm::extract;
using vkcm::test::TempDir;
namespace rar = vkcm::test::rar;
namespace fs = std::filesystem;

namespace {

// One scanner sees all the chunks in order, so what it carries from one chunk to the next is part
// of the test. Each chunk adds at most one number to the result.
std::vector<int> scan_chunks(const std::vector<std::string>& chunks) {
  PercentScanner scanner;
  std::vector<int> reported;
  for (const auto& c : chunks)
    if (auto p = scanner.scan(c)) reported.push_back(*p);
  return reported;
}

// Every path under `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A root that was never created gives an empty list; the iterator below would throw on it.
  if (!fs::exists(fs::symlink_status(root))) return out;
  // The iterator lists a symbolic link but does not walk into it. fs::relative resolves links,
  // though, so a link that leads out of the root appears as a path starting with "..", not under
  // its own name.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  // Directory order is unspecified, so the list is sorted before anyone compares it.
  std::sort(out.begin(), out.end());
  return out;
}

// The content root tests look at names and the service flag alone, so the other fields of the
// listing and its entries get fixed fillers.
ArchiveListing listing_of(std::vector<ArchiveEntry> entries) { return ArchiveListing{"a.rar", std::move(entries), 0}; }
ArchiveEntry named(std::string name, bool service = false) { return ArchiveEntry{std::move(name), 0, {}, false, service, {}}; }

}  // namespace

// Pins which numbers count as progress and how text is carried over a chunk boundary. "Extracting
// a 4" reports nothing, and the "2%" after it completes 42. After "33%" the next chunk "abc"
// reports nothing, so a percentage already reported is not found again in the carried text.
TEST(PercentScanner, ChunkRules) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<int> reported;
  };
  // A value has to fit in 0 to 255: "255%" and "101%" are reported as they are, while "256%" and
  // "1000%" are dropped. In "%  7% x% 1000%" the first and third signs have no digits before them,
  // so 7 is the last valid value of the chunk. Repeats come through here; reporting only changes
  // is left to the code above the scanner.
  std::vector<Case> cases = {
      {"last of a chunk wins", {"  5%\b\b\b\b 12%\b\b\b\b100%"}, {100}},
      {"one per chunk", {"  5%", " 12%", "100%"}, {5, 12, 100}},
      {"digits split over chunks", {"Extracting a 4", "2%"}, {42}},
      {"no digits, or worth more than 255", {"%  7% x% 1000%"}, {7}},
      {"above 100 passes unchanged", {"255%", "101%", "256%"}, {255, 101}},
      {"a repeat is reported again", {" 50%", " 50%"}, {50, 50}},
      {"leading zeros", {"007%"}, {7}},
      {"nothing counted twice", {"33%", "abc"}, {33}},
      {"carry is at most 8 characters", {"123456789", "%"}, {}},
      {"invalid UTF-8 before digits", {"\xff\xfe", "9%"}, {9}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_chunks(c.chunks), c.reported) << c.what;
}

// The content root is the one top folder that all members share, and it must exist in the
// destination as a real folder. The folders, the file and the link made here give each case
// something on disk to be checked against.
TEST(ContentRoot, TopFolderRules) {
  TempDir dir;
  fs::create_directories(dir / "L" / "S");
  fs::create_directories(dir / "M");
  test::write_file(dir / "F", "file");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "Link");
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    bool found;
  };
  // Backslashes count as separators and leading separators are dropped, so "L\a" and "/L/S" both
  // have the top name L. A name made only of separators has no top name, and that one entry is
  // enough to leave the whole archive without a root, even beside "L/a".
  std::vector<Case> cases = {
      {"one folder", {named("L/a"), named("L/S/b"), named("L")}, true},
      {"backslashes and leading separators", {named("L\\a"), named("/L/S")}, true},
      {"service entries skipped", {named("CMT", true), named("L/a")}, true},
      {"two top folders", {named("L/a"), named("M/b")}, false},
      {"a single top-level file", {named("F")}, false},
      {"no entries", {}, false},
      {"only separators", {named("L/a"), named("//")}, false},
      {"a top name that is not in the destination", {named("Gone/a")}, false},
      {"everything under ..", {named("../a"), named("../b")}, false},
      {"everything under .", {named("./a"), named("./b")}, false},
      {"a symbolic link at the top", {named("Link/a")}, false},
  };
  for (const auto& c : cases) {
    auto root = find_content_root(listing_of(c.entries), dir.path());
    EXPECT_EQ(root.has_value(), c.found) << c.what;
    // The path is compared only when a root was both expected and found. An empty optional must
    // not be dereferenced, and a wrong find has already been reported above.
    if (root && c.found) {
      EXPECT_EQ(*root, (dir / "L").string()) << c.what;
    }
  }
}

TEST(ExtractedMembers, FollowsTheToolsMemberLines) {
  // This is how the tool ends a member line: a percentage, four backspaces that wipe it out, then
  // OK. The backspaces separate the end of a name from the progress text, which is why a name like
  // "my  12% lib" can still be read whole.
  const std::string ok = "    0%\b\b\b\b  OK \n";
  struct Case {
    const char* what;
    std::string output;
    bool followed;
    std::optional<std::string> top;
    std::vector<std::string> volumes = {};
  };
  // Two results are kept apart here. The output can be followed and still have no common top, as
  // with the folders L and M. It cannot be followed when there are no member lines, when a line
  // lacks the backspaces or is cut short, or when a path lies outside the destination; then the
  // top is not compared. Volume names are collected in either case, and "Extracting frozen" does
  // not count as a member.
  std::vector<Case> cases = {
      {"one folder",
       "\nExtracting from a.rar\n\nCreating    /d/L" + ok + "Extracting  /d/L/a    0%\b\b\b\b 50%\b\b\b\b100%\b\b\b\b  OK \nAll OK\n",
       true, "L", {"a.rar"}},
      {"volumes between members",
       "\nExtracting from /a/s.part1.rar\n\nExtracting  /d/L/a" + ok + "\nExtracting from /a/s.part2.rar\n\n" +
           "\nExtracting from /a/s 100%.part3.rar\n\nExtracting  /d/L/b" + ok + "Extracting frozen\nAll OK\n",
       true, "L", {"/a/s.part1.rar", "/a/s.part2.rar", "/a/s 100%.part3.rar"}},
      {"a top-level file", "Extracting  /d/F" + ok, true, "F"},
      {"blanks and a percentage in the name", "Extracting  /d/my  12% lib" + ok, true, "my  12% lib"},
      {"backslashes and leading separators", "Extracting  /d/\\L\\a" + ok + "Extracting  /d/L/b" + ok, true, "L"},
      {"two top folders", "Extracting  /d/L/a" + ok + "Extracting  /d/M/b" + ok, true, std::nullopt},
      {"a name of separators only", "Extracting  /d/L/a" + ok + "Extracting  /d///" + ok, true, std::nullopt},
      {"no member lines", "\nExtracting from a.rar\n\nAll OK\n", false, std::nullopt, {"a.rar"}},
      {"another ending", "Extracting  /d/F        OK\n", false, "F"},
      {"another destination", "Extracting  /e/L/a" + ok, false, std::nullopt},
      {"a cut line", "Extracting  /d/L/a" + ok + "Extracting  /d/L/b   ", false, "L"},
  };
  for (const auto& c : cases) {
    // Whole, and one byte at a time: the result must not depend on the chunks.
    ExtractedMembers whole("/d"), bytes("/d/");
    whole.scan(c.output);
    // The byte-wise object was given "/d/" and the other one "/d", so a trailing separator on the
    // destination must make no difference either.
    for (char ch : c.output) bytes.scan(std::string_view(&ch, 1));
    for (const auto* m : {&whole, &bytes}) {
      EXPECT_EQ(m->followed(), c.followed) << c.what;
      if (c.followed) {
        EXPECT_EQ(m->common_top(), c.top) << c.what;
      }
      EXPECT_EQ(m->volumes(), c.volumes) << c.what;
    }
  }
}

// The extraction's own output names the content root: the tool runs once
// per archive, and a second time (a listing) only when its output cannot
// be followed.
TEST(UnrarExtract, ListsTheArchiveAgainOnlyWhenItsOutputCannotBeFollowed) {
  TempDir dir;
  auto archive = rar::write_rar(dir.path(), "lib", {rar::Entry::dir("L"), rar::Entry::file("L/a", "1")})[0];
  const std::string tool = test::standin_unrar().string();
  struct Case {
    const char* what;
    std::string filter;  // applied to the tool's standard output
    std::string runs;
  };
  // The letters are the first argument of each run: "x" for the extraction, "lt" for the listing.
  // With the backspaces removed by tr the member lines cannot be read, so the second case expects
  // both runs, in that order.
  std::vector<Case> cases = {
      {"the tool's own output", "cat", "x\n"},
      {"an output without backspaces", "tr -d '\\b'", "x\nlt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tools;
    // The wrapper notes its first argument in a file beside itself, then runs the real tool and
    // sends its output through the filter. A shell pipeline ends with the status of its last
    // command, so the status seen by unrar_extract is the filter's.
    auto wrapper = test::fake_tool(tools.path(), "echo \"$1\" >> \"$(dirname \"$0\")/runs\"\n\"" +
                                                      tool + "\" \"$@\" | " + c.filter);
    auto dest = dir / "out";
    // Both cases unpack to the same folder, so it is emptied first; otherwise the second case
    // could find the L left by the first.
    fs::remove_all(dest);
    auto outcome = unrar_extract(wrapper, archive, dest, ignore_extract_progress);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    // Both ways of finding the content root have to agree on the folder.
    EXPECT_EQ(outcome->library_dir, (dest / "L").string());
    EXPECT_EQ(test::read_file(tools / "runs"), c.runs);
  }
}

// Progress goes out when the percentage changes, not once per member: a
// thousand small members give about a hundred reports.
TEST(UnrarExtract, ManySmallMembersReportAboutOncePerPercent) {
  TempDir dir;
  std::vector<rar::Entry> entries{rar::Entry::dir("L")};
  for (int i = 0; i < 1000; ++i) entries.push_back(rar::Entry::file("L/s" + std::to_string(i), std::string(300, 'a')));
  auto archive = rar::write_rar(dir.path(), "many", entries)[0];
  std::vector<int> percents;
  auto outcome = extract_with_progress(test::standin_unrar(), archive, dir / "out",
                                       [&](std::uint8_t p) { percents.push_back(p); });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->library_dir, (dir / "out" / "L").string());
  // The list has to hold something before back() is read, so this check stops the test when no
  // progress came at all.
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  // Reports from 0 to 100 are at most 101 when only changes go out. The limit of 120 leaves a
  // little room and is still far below the 1001 entries, so one report per member would fail.
  EXPECT_LE(percents.size(), 120u);
}

TEST(UnrarExtract, MultiVolumeSetsAreByteExactWithProgressTo100) {
  std::string big(300000, '\0');
  rar::pattern_content(0, big.data(), big.size());
  // The set mixes a file that spans several volumes, a name with a blank and a non-ASCII letter,
  // and a relative link. The link's target, Piano/Samples/c4.wav, lies inside the destination, so
  // it is a link that must be accepted.
  std::vector<rar::Entry> entries = {rar::Entry::dir("Piano"), rar::Entry::file("Piano/Samples/c4.wav", big),
                                     rar::Entry::file("Piano/readme ü.txt", "hello"),
                                     rar::Entry::symlink("Piano/current", "Samples/c4.wav")};
  for (auto format : {rar::Format::Rar5, rar::Format::Rar4}) {
    TempDir dir;
    auto volumes = rar::write_rar(dir / "", "piano", entries, {format, 70000});
    // At least four volumes means the large file crosses volumes that are neither first nor last.
    // Its 300000 bytes in parts of 70000 would make five.
    ASSERT_GE(volumes.size(), 4u);
    std::vector<int> percents;
    auto outcome = extract_with_progress(test::standin_unrar(), volumes[0], dir / "out",
                                         [&](std::uint8_t p) { percents.push_back(p); });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->library_dir, (dir / "out" / "Piano").string());
    EXPECT_EQ(outcome->status, "UNPACKED");
    EXPECT_EQ(test::read_file(dir / "out" / "Piano" / "Samples" / "c4.wav"), big);
    EXPECT_EQ(test::read_file(dir / "out" / "Piano" / "readme ü.txt"), "hello");
    // The text of the link is compared, not what it leads to, so a link rewritten to an absolute
    // path would fail here.
    EXPECT_EQ(fs::read_symlink(dir / "out" / "Piano" / "current"), "Samples/c4.wav");
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
  }
}

TEST(UnrarExtract, MissingMiddleVolumeFails) {
  std::string big(200000, 'x');
  for (auto format : {rar::Format::Rar5, rar::Format::Rar4}) {
    TempDir dir;
    auto volumes = rar::write_rar(dir.path(), "set", {rar::Entry::file("L/big", big)}, {format, 50000});
    // 200000 bytes in parts of 50000 give four volumes. The exact count is asserted so that
    // volumes[1], removed next, is certain to be a middle one.
    ASSERT_EQ(volumes.size(), 4u);
    fs::remove(volumes[1]);
    auto outcome = unrar_extract(test::standin_unrar(), volumes[0], dir / "out", ignore_extract_progress);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().rfind("unrar exited with exit status: ", 0), 0u) << outcome.error();
    // The message has to give a percentage, because the first volume was read before the gap was
    // met, and it names the volume that was passed in, not the missing one.
    EXPECT_NE(outcome.error().find("% into " + volumes[0].string() + ")"), std::string::npos) << outcome.error();
  }
}

TEST(UnrarExtract, HostileArchivesLeaveNothingOutside) {
  struct Case {
    const char* what;
    std::vector<rar::Entry> entries;
  };
  // This folder is the target of the absolute member name. It stays empty unless a member is
  // written outside its destination, so any entry in it is a failure.
  TempDir dir;
  std::string absolute = (dir / "abs.txt").string();
  // The names climb out in different ways: "ok/../../y" goes down one folder and up two, which
  // ends one level above the destination. The last case is stricter than a pure escape check:
  // "ok/sub/up" pointing to "../x" would lead to "ok/x", still inside, and the run must fail all
  // the same.
  std::vector<Case> cases = {
      {"dot-dot", {rar::Entry::file("../x", "evil"), rar::Entry::file("ok/../../y", "evil")}},
      {"absolute", {rar::Entry::file(absolute, "evil")}},
      {"symlink out then through it",
       {rar::Entry::symlink("link", "../.."), rar::Entry::file("link/z", "evil"), rar::Entry::symlink("abs", "/tmp")}},
      {"everything under ..", {rar::Entry::dir(".."), rar::Entry::file("../Lib/a", "evil")}},
      {"a link up that would stay inside", {rar::Entry::symlink("ok/sub/up", "../x")}},
  };
  for (auto format : {rar::Format::Rar5, rar::Format::Rar4}) {
    for (const auto& c : cases) {
      TempDir work;
      // A member after the refused ones is still checked against its own
      // record and unpacked.
      auto entries = c.entries;
      entries.push_back(rar::Entry::file("ok/after", "fine"));
      auto archive = rar::write_rar(work / "", "bad", entries, {format})[0];
      // The destination lies one level down in a folder of its own, so a member that climbs out
      // with a single ".." lands in "sandbox", where the tree below shows it. The archive itself
      // is kept outside that folder.
      auto dest = work / "sandbox" / "dest";
      auto outcome = unrar_extract(test::standin_unrar(), archive, dest, ignore_extract_progress);
      EXPECT_FALSE(outcome.ok()) << c.what;
      // Because tree() resolves links, this also catches a link that was created and leads out:
      // "link" to "../.." would be listed as ".." and not as "dest/link".
      for (const auto& p : tree(work / "sandbox")) EXPECT_EQ(p.rfind("dest", 0), 0u) << c.what << ": " << p;
      EXPECT_EQ(tree(dir.path()), std::vector<std::string>{}) << c.what;
      auto after = dest / "ok" / "after";
      // The type is tested first, so the file is read only if it is there.
      EXPECT_TRUE(fs::is_regular_file(after) && test::read_file(after) == "fine") << c.what;
    }
  }
}

// Symbolic links already in the destination lead nowhere: one on the way
// fails the member, one in a member's place is replaced by the member.
TEST(UnrarExtract, LinksAlreadyInTheDestinationAreNotFollowed) {
  TempDir dir;
  test::write_file(dir / "outside" / "kept", "old");
  // The two members meet the two kinds of link prepared below: L/kept has a link exactly in its
  // place, while M/a would have to pass through a linked folder.
  auto archive = rar::write_rar(dir.path(), "lib", {rar::Entry::file("L/kept", "new"), rar::Entry::file("M/a", "new")})[0];
  auto dest = dir / "out";
  fs::create_directories(dest / "L");
  fs::create_symlink(dir / "outside" / "kept", dest / "L" / "kept");
  fs::create_symlink(dir / "outside", dest / "M");
  auto outcome = unrar_extract(test::standin_unrar(), archive, dest, ignore_extract_progress);
  // The run as a whole fails because of M/a, yet L/kept must have been unpacked, as the last two
  // checks show. One refused member does not undo the others.
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("M/a"), std::string::npos) << outcome.error();
  EXPECT_EQ(test::read_file(dir / "outside" / "kept"), "old");
  EXPECT_FALSE(fs::exists(dir / "outside" / "a"));
  // The link itself must be gone. Reading "new" alone would not prove that, since writing through
  // the link would give the same text.
  EXPECT_FALSE(fs::is_symlink(dest / "L" / "kept"));
  EXPECT_EQ(test::read_file(dest / "L" / "kept"), "new");
}

TEST(UnrarExtract, FailureTextsOfTheTool) {
  TempDir dir;
  // No archive is created at this path. The scripted tools do not open it, and the path only has
  // to turn up in the messages.
  auto archive = dir / "a.rar";
  // The code tells the cause: the local disk, or an archive that cannot be
  // read whole.
  struct Case {
    std::string script;
    std::string expected;
    ErrorCode code;
  };
  // The message is built from the exit status, the tool's error text if it is readable, and the
  // last percentage seen. "  5%" followed by " 12%" gives "12% into", and output without a
  // percentage gives "nothing extracted from". Error text that is not valid UTF-8, like the byte
  // 377 octal before "bad", is left out. Codes 5 and 9 mean the disk, 2, 3 and 6 a bad archive; 7
  // and death by a signal stay a plain failure.
  std::vector<Case> cases = {
      {"printf '  5%%\\b\\b\\b\\b 12%%'; printf 'disk full\\n' >&2; exit 5",
       "unrar exited with exit status: 5: disk full (12% into " + archive.string() + ")", ErrorCode::Disk},
      {"exit 9", "unrar exited with exit status: 9 (nothing extracted from " + archive.string() + ")", ErrorCode::Disk},
      {"printf 'nothing'; exit 3", "unrar exited with exit status: 3 (nothing extracted from " + archive.string() + ")",
       ErrorCode::BadInput},
      {"printf '50%%'; printf '\\377bad' >&2; exit 2",
       "unrar exited with exit status: 2 (50% into " + archive.string() + ")", ErrorCode::BadInput},
      {"exit 6", "unrar exited with exit status: 6 (nothing extracted from " + archive.string() + ")",
       ErrorCode::BadInput},
      {"printf ' 7%%'; kill -9 $$", "unrar exited with signal: 9 (SIGKILL) (7% into " + archive.string() + ")",
       ErrorCode::Failed},
      {"exit 7", "unrar exited with exit status: 7 (nothing extracted from " + archive.string() + ")",
       ErrorCode::Failed},
  };
  for (const auto& c : cases) {
    TempDir tools;
    auto outcome = unrar_extract(test::fake_tool(tools.path(), c.script), archive, dir / "out", ignore_extract_progress);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.expected);
    EXPECT_EQ(outcome.code(), c.code) << c.expected;
  }
  test::write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so the destination cannot be made. That
  // must be reported as a disk error with the system's own text, not as an exit status of the
  // tool.
  auto blocked = unrar_extract(test::standin_unrar(), archive, dir / "file" / "out", ignore_extract_progress);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "cannot create " + (dir / "file" / "out").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(blocked.code(), ErrorCode::Disk);
}

TEST(UnrarExtract, ExactCommandLineAndExistingFilesOverwritten) {
  TempDir dir;
  auto archive = rar::write_rar(dir.path(), "-lib", {rar::Entry::file("L/a", "new")})[0];
  // The old content is longer than the new one, so a file overwritten without being cut to length
  // would keep a visible tail.
  test::write_file(dir / "out" / "L" / "a", "old and longer");
  // No member has this name; unpacking into a folder already in use must leave other files alone.
  test::write_file(dir / "out" / "keep", "kept");
  auto outcome = unrar_extract(test::standin_unrar(), archive, dir / "out", ignore_extract_progress);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(test::read_file(dir / "out" / "L" / "a"), "new");
  EXPECT_EQ(test::read_file(dir / "out" / "keep"), "kept");

  TempDir tools;
  // The script compares its whole argument list with the expected one and ends with 99 if they
  // differ. "read" succeeds only when standard input delivers a line, so 98 would mean that the
  // tool could wait for an answer from a terminal; with empty input it goes on to exit 0.
  auto tool = test::fake_tool(tools.path(), "[ \"$*\" = \"x -o+ -p- -- " + archive.string() + " " +
                                                (dir / "o2").string() + "\" ] || exit 99; read line && exit 98; exit 0");
  auto checked = unrar_extract(tool, archive, dir / "o2", ignore_extract_progress);
  EXPECT_TRUE(checked.ok()) << checked.error();
  EXPECT_FALSE(checked->library_dir);  // the fake lists nothing
}

TEST(ExtractArchiveCommand, AnswersTheOutcomeJson) {
  test::CommandHarness h;
  TempDir dir;
  auto archive = rar::write_rar(dir.path(), "lib", {rar::Entry::file("Lib/a", "1"), rar::Entry::file("Lib/b", "2")})[0];
  test::ScopedEnv env("VKCM_UNRAR_PATH", test::standin_unrar().string());
  auto a = h.call("extract_archive", nlohmann::json{{"path", archive.string()}, {"destDir", (dir / "d").string()}});
  ASSERT_TRUE(a.ok) << a.error();
  // The whole object is compared, so a missing, renamed or additional key fails as well as a wrong
  // value.
  EXPECT_EQ(a.value, (nlohmann::json{{"archive", archive.string()},
                                     {"destDir", (dir / "d").string()},
                                     {"libraryDir", (dir / "d" / "Lib").string()},
                                     {"status", "UNPACKED"}}));
  // A single file at the top level has no folder around it. The command still succeeds, but there
  // is no library folder to name.
  auto loose = rar::write_rar(dir.path(), "loose", {rar::Entry::file("a", "1")})[0];
  auto b = h.call("extract_archive", nlohmann::json{{"path", loose.string()}, {"destDir", (dir / "e").string()}});
  ASSERT_TRUE(b.ok) << b.error();
  EXPECT_TRUE(b.value["libraryDir"].is_null());
  auto c = h.call("extract_archive", nlohmann::json{{"path", loose.string()}});
  EXPECT_FALSE(c.ok);
}

namespace {

// Changes one byte of a file in place.
void flip_byte(const fs::path& file, std::uint64_t at) {
  std::string bytes = test::read_file(file);
  // A failed ASSERT leaves only this helper, not the test that called it, so the file is then left
  // unchanged and the test goes on.
  ASSERT_LT(at, bytes.size());
  // XOR with a value other than zero changes the byte whatever it was: 0x00 becomes 0x5A and 0x5A
  // becomes 0x00. Storing a fixed value could hit a byte that already had it.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  test::write_file(file, bytes);
}

// Tells whether this machine lets an ordinary user open a new user and mount namespace. The trial
// runs once and its result is kept in the static; a missing program or a refusal by the system
// both give false.
bool unshare_works() {
  static const bool works = std::system("unshare -rm true >/dev/null 2>&1") == 0;
  return works;
}

}  // namespace

// A set whose data does not match the archive's record never extracts as a
// success, and the damaged file is not left behind.
TEST(UnrarExtract, DamagedSetsFailAndLeaveNoDamagedFile) {
  std::string big(200000, '\0');
  rar::pattern_content(0, big.data(), big.size());
  // Every byte differs from the first content while the length stays the same. With equal member
  // names and volume sizes, the foreign set has the same layout, so only a check of the data can
  // tell its middle volume from the right one.
  std::string other = big;
  for (auto& c : other) c = static_cast<char>(c + 1);
  struct Case {
    const char* what;
    std::function<void(const std::vector<fs::path>& ours, const std::vector<fs::path>& foreign)> damage;
  };
  // Each damage hits the data of L/big and leaves the first volume as it was, which is where
  // L/a.txt is stored. That is why the small file can be expected intact after every case.
  std::vector<Case> cases = {
      {"a flipped byte in the last volume",
       [](const auto& v, const auto&) { flip_byte(v.back(), fs::file_size(v.back()) - 300); }},
      {"a flipped byte in a middle volume", [](const auto& v, const auto&) { flip_byte(v[1], 20000); }},
      {"a volume from another archive", [](const auto& v, const auto& f) { fs::copy_file(f[1], v[1], fs::copy_options::overwrite_existing); }},
      {"a truncated last volume",
       [](const auto& v, const auto&) { fs::resize_file(v.back(), fs::file_size(v.back()) - 1000); }},
  };
  for (auto format : {rar::Format::Rar5, rar::Format::Rar4}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (format == rar::Format::Rar5 ? " (RAR5)" : " (RAR4)"));
      TempDir dir;
      fs::create_directories(dir / "foreign");
      auto ours = rar::write_rar(dir.path(), "set", {rar::Entry::file("L/a.txt", "fine"), rar::Entry::file("L/big", big)},
                                 {format, 70000});
      auto foreign = rar::write_rar(dir / "foreign", "set",
                                    {rar::Entry::file("L/a.txt", "fine"), rar::Entry::file("L/big", other)}, {format, 70000});
      // 200000 bytes in parts of 70000 fill two volumes and leave 60000 for a third. The cases
      // depend on this: v[1] has to be a middle volume and v.back() another one.
      ASSERT_EQ(ours.size(), 3u);
      c.damage(ours, foreign);
      auto outcome = unrar_extract(test::standin_unrar(), ours[0], dir / "out", ignore_extract_progress);
      // A success is noted and the loop goes on, so that the other cases still run; the checks
      // below read an error that a success does not have.
      if (outcome.ok()) {
        ADD_FAILURE() << "extracted as a success";
        continue;
      }
      EXPECT_EQ(outcome.error().rfind("unrar exited with exit status: ", 0), 0u) << outcome.error();
      EXPECT_NE(outcome.error().find("L/big"), std::string::npos) << outcome.error();
      EXPECT_FALSE(fs::exists(dir / "out" / "L" / "big"));
      EXPECT_EQ(test::read_file(dir / "out" / "L" / "a.txt"), "fine");
    }
  }
}

// Each member is written under a temporary name beside its path and takes
// that place only whole and checked: what stood there before (a good file
// of an earlier install, a user's own file) stays when the member fails, a
// folder there is never replaced, and no temporary file is left behind.
TEST(UnrarExtract, AFailedMemberLeavesWhatWasAtItsPath) {
  std::string big(200000, '\0');
  rar::pattern_content(0, big.data(), big.size());
  struct Case {
    const char* what;
    bool damaged;                                   // a byte of L/big's data changed
    std::function<void(const fs::path&)> before;    // what the destination holds
    ErrorCode code;
    std::function<void(const fs::path&)> after;     // checks what it holds then
  };
  // The middle case differs from a good member meeting a link, which replaces the link: here the
  // member fails its check, so the link stays and so does the file it leads to. In the last case
  // the archive is sound and the fault lies at the destination, hence the Disk code instead of
  // BadInput.
  const std::vector<Case> cases = {
      {"a damaged member over a good file", true,
       [](const fs::path& d) { test::write_file(d / "L" / "big", "the good file of the last install"); },
       ErrorCode::BadInput,
       [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "L" / "big"), "the good file of the last install"); }},
      {"a damaged member over a link to a user's file", true,
       [](const fs::path& d) {
         test::write_file(d / "mine", "my own notes");
         fs::create_directories(d / "L");
         fs::create_symlink(d / "mine", d / "L" / "big");
       },
       ErrorCode::BadInput,
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "L" / "big"));
         EXPECT_EQ(test::read_file(d / "mine"), "my own notes");
       }},
      {"a good member where a folder of the user's stands", false,
       [](const fs::path& d) { test::write_file(d / "L" / "big" / "notes.txt", "my own notes"); }, ErrorCode::Disk,
       [](const fs::path& d) { EXPECT_EQ(test::read_file(d / "L" / "big" / "notes.txt"), "my own notes"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto archive = rar::write_rar(dir.path(), "lib", {rar::Entry::file("L/a.txt", "fine"), rar::Entry::file("L/big", big)})[0];
    // L/a.txt has only four bytes and comes first, so the middle of the archive, near byte 100000,
    // lies well inside the data of L/big.
    if (c.damaged) flip_byte(archive, fs::file_size(archive) / 2);
    const fs::path dest = dir / "out";
    c.before(dest);
    auto outcome = unrar_extract(test::standin_unrar(), archive, dest, ignore_extract_progress);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.code(), c.code) << outcome.error();
    EXPECT_NE(outcome.error().find("L/big"), std::string::npos) << outcome.error();
    c.after(dest);
    EXPECT_EQ(test::read_file(dest / "L" / "a.txt"), "fine");
    // rfind with position 0 looks at the start of the name only, so npos means that the name does
    // not begin with the temporary prefix.
    for (const auto& entry : fs::recursive_directory_iterator(dest))
      EXPECT_EQ(entry.path().filename().string().rfind(".unrar-", 0), std::string::npos) << entry.path();
  }
}

// The stop signal (the application stopping the unpacking, or ending
// itself) takes the member in hand with it: its temporary file goes, what
// stood at its path stays, and the tool ends with exit code 255. The tool
// is held (SIGSTOP) while its temporary file is there, so that the stop
// reaches it in the middle of the member; should the member have been
// finished in between, the run is tried again.
TEST(UnrarExtract, AStopSignalTakesBackTheMemberInHand) {
  // 64 MiB keep the tool busy long enough for a loop that looks every millisecond to see the
  // temporary file.
  std::string big(64u << 20, '\0');
  rar::pattern_content(0, big.data(), big.size());
  TempDir dir;
  const auto archive = rar::write_rar(dir.path(), "lib", {rar::Entry::file("L/big", big)})[0];
  // The tool creates and renames files while this looks, and the folder may not be readable at
  // some moment. With the error code such a look ends without a result instead of an exception.
  auto temporary_in = [](const fs::path& folder) -> std::optional<fs::path> {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().rfind(".unrar-", 0) == 0) return it->path();
    return std::nullopt;
  };
  bool stopped_in_the_member = false;
  // Every attempt gets its own destination with a fresh old file, so a member finished in a missed
  // attempt cannot disturb the next one.
  for (int attempt = 0; attempt < 5 && !stopped_in_the_member; ++attempt) {
    const fs::path dest = dir / ("out" + std::to_string(attempt));
    test::write_file(dest / "L" / "big", "the good file of the last install");
    // The tool is started directly, with the arguments unrar_extract would pass, because the test
    // needs the child's pid to hold it and signal it.
    auto child = ChildProcess::spawn(test::standin_unrar(), {"x", "-o+", "-p-", "--", archive.string(), dest.string()});
    ASSERT_TRUE(child.ok()) << child.error();
    // Waits for the member's temporary file, or for the tool's end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::optional<fs::path> temporary;
    siginfo_t info{};
    while (!(temporary = temporary_in(dest / "L"))) {
      // With WNOHANG, waitid returns 0 even when the child is still running, and only si_pid tells
      // the two apart; it is cleared so that no old value is read. WNOWAIT leaves the ended child
      // to be collected, so that child->wait() can still get its status.
      info.si_pid = 0;
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
      if (info.si_pid != 0 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The tool ended, or the deadline passed, before a temporary file was seen. The child is
    // collected and the next attempt begins.
    if (!temporary) {
      (void)child->wait();
      continue;
    }
    ::kill(child->pid(), SIGSTOP);
    // The file may have taken its final name between the look and the stop. Only if it is still
    // there now is the tool held in the middle of the member.
    stopped_in_the_member = fs::exists(*temporary);
    // A stopped process does not handle the signal yet; it stays pending until SIGCONT. The tool
    // therefore meets it on waking up, before it can finish the member.
    child->terminate();
    ::kill(child->pid(), SIGCONT);
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    // The checks below hold only for a stop in mid-member, so a missed attempt leaves here, after
    // the child has been collected.
    if (!stopped_in_the_member) continue;
    EXPECT_TRUE(status->exited && status->code == 255) << status->text();
    EXPECT_FALSE(fs::exists(*temporary));
    EXPECT_EQ(test::read_file(dest / "L" / "big"), "the good file of the last install");
  }
  EXPECT_TRUE(stopped_in_the_member) << "the tool never was in the middle of the member when looked at";
}

// A write that fails while unpacking (a full disk, a file size limit) fails
// the extraction with the system's text and removes the half-written file.
TEST(UnrarExtract, FailedWritesFailAndRemoveTheFile) {
  // 3 MiB are more than either limit below allows, while L/a.txt fits easily and is written first.
  std::string big(3 << 20, '\0');
  rar::pattern_content(0, big.data(), big.size());
  TempDir dir;
  auto archive = rar::write_rar(dir.path(), "lib", {rar::Entry::file("L/a.txt", "fine"), rar::Entry::file("L/big", big)})[0];
  struct Case {
    const char* what;
    bool needs_unshare;
    std::string wrapper;  // runs the real tool; $D is the destination, "$@" the arguments
    std::string error_text;
  };
  const std::string tool = test::standin_unrar().string();
  // In the first script the tool's path is the word after the sh -c text and so becomes $0, which
  // makes "$0" "$@" the original call. The listing is taken inside, since the tmpfs is gone when
  // the namespace ends, and is written beside the mount. In the second, ulimit counts 512-byte
  // blocks in a POSIX shell, so 2048 is 1 MiB; ignoring XFSZ turns a deadly signal into a failed
  // write. Both keep the status in rc, because ls would replace it.
  std::vector<Case> cases = {
      {"a full disk (a 1 MiB tmpfs over the destination)", true,
       "exec unshare -rm sh -c 'mount -t tmpfs -o size=1m none \"$D\" || exit 99; \"$0\" \"$@\"; rc=$?; "
       "ls -A \"$D/L\" > \"$D/../listing\"; exit $rc' \"" + tool + "\" \"$@\"",
       "No space left on device"},
      {"a file size limit", false,
       "ulimit -f 2048; trap '' XFSZ; \"" + tool + "\" \"$@\"; rc=$?; ls -A \"$D/L\" > \"$D/../listing\"; exit $rc",
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_unshare && !unshare_works()) {
      std::fprintf(stderr, "skipped (no unprivileged mount namespace here): %s\n", c.what);
      continue;
    }
    TempDir tools;
    auto dest = dir / "out";
    fs::remove_all(dest);
    // A listing left by the first case must not pass for the second one's.
    fs::remove(dir / "listing");
    // The destination is the sixth argument: x, -o+, -p-, --, the archive, the destination. It is
    // exported so that the inner shell of the first case sees it too.
    auto wrapper = test::fake_tool(tools.path(), "export D=\"$6\"\n" + c.wrapper);
    auto outcome = unrar_extract(wrapper, archive, dest, ignore_extract_progress);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().rfind("unrar exited with exit status: 5: Cannot write " + dest.string() + "/L/big: " +
                                        c.error_text,
                                    0),
              0u)
        << outcome.error();
    // ls -A also shows names that begin with a dot, so this one line excludes both a half-written
    // L/big and a leftover temporary file.
    EXPECT_EQ(test::read_file(dir / "listing"), "a.txt\n");
  }
}

// The hash RAR5 archives may record besides the CRC32.
TEST(Blake2sp, KnownAnswers) {
  // Reference values of BLAKE2sp (unkeyed, 32 bytes).
  auto hex = [](const std::string& bytes) {
    unrar::Blake2sp h;
    // Fed in uneven pieces: the result must not depend on them.
    for (std::size_t at = 0; at < bytes.size();) {
      // The piece size depends on the offset: 1 byte at 0, 2 at 1, 4 at 3, 8 at 7, up to 512 at
      // 511, then 324 at 1023. The pieces therefore start and end at many places within the hash's
      // blocks, and min cuts the last one to what is left.
      std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + at % 700);
      h.update(reinterpret_cast<const unsigned char*>(bytes.data()) + at, n);
      at += n;
    }
    std::string out;
    // Two hex digits and the terminating zero that snprintf writes.
    char two[3];
    for (unsigned char c : h.finish()) {
      std::snprintf(two, sizeof two, "%02x", c);
      out += two;
    }
    return out;
  };
  // The bytes run from 0 to 250 and start again. 251 shares no factor with the power-of-two block
  // sizes, so neighbouring blocks differ and a mix-up of their order would change the digest.
  auto counting = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
  };
  // For the empty input the loop does not run, so this checks finish() without any update() before
  // it.
  EXPECT_EQ(hex(""), "dd0e891776933f43c7d032b08a917e25741f8aa9a12c12e1cac8801500f2ca4f");
  EXPECT_EQ(hex("abc"), "70f75b58f1fecab821db43c88ad84edde5a52600616cd22517b7bb14d440a7d5");
  EXPECT_EQ(hex(counting(1000)), "611f1af6610cdaf674ec2c9178f6376ebe234ef50998a3be3f1fa698fb779274");
  EXPECT_EQ(hex(counting(100000)), "eb7050ea034453a75de798404d87f5568c4c0c6a7cccba79bd5863a40a33d10b");
}

// The same digests whatever threading settings the process was started
// with: OpenMP's, which shrink the team that libb2's own BLAKE2sp hands its
// leaves to, are read as a program starts, so the check runs in a program
// started with them.
TEST(Blake2sp, KnownAnswersUnderOpenMpSettings) {
  test::ScopedEnv limit("OMP_THREAD_LIMIT", "1");
  test::ScopedEnv dynamic("OMP_DYNAMIC", "true");
  // The test program starts itself again. The filter has no wildcard, so it selects that one test
  // and not this one, and the second program does not start a third.
  auto run = test::run_program(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=Blake2sp.KnownAnswers"});
  // A child that could not start or was killed by a signal leaves the code at -1, so it fails here
  // too.
  EXPECT_EQ(run.code, 0) << run.out << run.err;
}

// A member whose BLAKE2sp record does not match fails, one that matches is
// written.
TEST(UnrarExtract, Blake2spRecordsAreChecked) {
  std::string big(150000, '\0');
  rar::pattern_content(0, big.data(), big.size());
  std::vector<rar::Entry> entries = {rar::Entry::file("L/a.txt", "fine"), rar::Entry::file("L/big", big)};
  struct Case {
    const char* what;
    std::string wrong_hash_for;
    bool ok;
  };
  // Split into volumes (small blocks, hashed in place) and in one volume
  // (64 KiB blocks, hashed on the helper thread).
  for (const auto& c : std::vector<Case>{{"matching hashes", "", true}, {"a hash that does not match", "L/big", false}}) {
    // 150000 bytes in parts of 60000 make three volumes; 0 puts everything in one.
    for (std::uint64_t volume_size : {60000, 0}) {
      SCOPED_TRACE(std::string(c.what) + (volume_size ? " (volumes)" : " (one volume)"));
      TempDir dir;
      rar::Options options{rar::Format::Rar5, volume_size};
      options.blake2sp = true;
      options.wrong_hash_for = c.wrong_hash_for;
      auto volumes = rar::write_rar(dir.path(), "set", entries, options);
      auto outcome = unrar_extract(test::standin_unrar(), volumes[0], dir / "out", ignore_extract_progress);
      EXPECT_EQ(outcome.ok(), c.ok) << (outcome.ok() ? "" : outcome.error());
      if (c.ok) {
        EXPECT_EQ(test::read_file(dir / "out" / "L" / "big"), big);
      } else {
        // The text has to name BLAKE2sp, so a failure found by some other check does not pass for
        // this one.
        EXPECT_NE(outcome.error().find("L/big: checksum error (BLAKE2sp)"), std::string::npos) << outcome.error();
        EXPECT_FALSE(fs::exists(dir / "out" / "L" / "big"));
      }
    }
  }
}

// OpenMP settings in the environment the tool inherits from the
// application change nothing of its checks.
TEST(UnrarExtract, Blake2spChecksIgnoreOpenMpSettings) {
  // 150000 bytes are two blocks of 65536 and a tail of 18928, so one member goes through both ways
  // of hashing.
  std::string big(150000, '\0');
  rar::pattern_content(0, big.data(), big.size());
  TempDir dir;
  rar::Options options{rar::Format::Rar5, 0};
  options.blake2sp = true;
  // One volume: 64 KiB blocks hashed on the helper thread, the tail in place.
  auto archive = rar::write_rar(dir.path(), "set", {rar::Entry::file("L/big", big)}, options)[0];
  // The archive is already written at this point, so the settings are in place for the unpacking
  // alone, and the tool inherits them when it is started.
  test::ScopedEnv limit("OMP_THREAD_LIMIT", "1");
  test::ScopedEnv dynamic("OMP_DYNAMIC", "true");
  auto outcome = unrar_extract(test::standin_unrar(), archive, dir / "out", ignore_extract_progress);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(test::read_file(dir / "out" / "L" / "big"), big);
}
