// The fixture writer checked against independent readers (bsdtar, unar).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extract_fixtures.hpp"
#include "lib/child_process.hpp"
#include "rar/rar_writer.hpp"

using namespace vkcm;
using vkcm::test::TempDir;
namespace rar = vkcm::test::rar;

// Writes the same members in both formats, as one file and as a volume set, and compares what
// bsdtar unpacks with the data that went in.
TEST(RarWriter, BsdtarReadsTheSetsByteExact) {
  std::string big(40000, '\0');
  rar::pattern_content(7, big.data(), big.size());
  std::vector<rar::Entry> entries = {rar::Entry::dir("Lib"), rar::Entry::file("Lib/big.bin", big),
                                     rar::Entry::file("Lib/ü.txt", "text"), rar::Entry::symlink("Lib/l", "ü.txt"),
                                     rar::Entry::file("Lib/empty", "")};
  for (auto format : {rar::Format::Rar5, rar::Format::Rar4}) {
    // A volume size of 0 means a single file. With 9000, the 40000 bytes of big.bin fill four
    // volumes and leave 4000 bytes for a fifth.
    for (std::uint64_t volume : {std::uint64_t{0}, std::uint64_t{9000}}) {
      TempDir dir;
      auto volumes = rar::write_rar(dir.path(), "set", entries, {format, volume});
      EXPECT_EQ(volumes.size(), volume ? 5u : 1u);
      // bsdtar reads a multi-volume set as one stream of its volumes.
      std::string cat = "cat";
      for (const auto& v : volumes) cat += " '" + v.string() + "'";
      // The UTF-8 locale lets bsdtar create the name with the umlaut. A pipeline returns the
      // status of its last command, so the script's exit code is bsdtar's.
      auto tool = test::fake_tool(dir.path(), "mkdir -p \"$1\" && " + cat + " | LC_ALL=C.UTF-8 bsdtar -xf - -C \"$1\"",
                                  "extract.sh");
      auto child = ChildProcess::spawn(tool, {(dir / "out").string()});
      ASSERT_TRUE(child.ok());
      // Both pipes are drained before the wait, since a child that fills one of them would
      // otherwise block and never exit.
      auto out = child->read_both();
      ASSERT_TRUE(out.ok());
      EXPECT_TRUE(child->wait()->success()) << out->err;
      EXPECT_EQ(test::read_file(dir / "out" / "Lib" / "big.bin"), big);
      EXPECT_EQ(test::read_file(dir / "out" / "Lib" / "ü.txt"), "text");
      EXPECT_EQ(test::read_file(dir / "out" / "Lib" / "empty"), "");
      // Reads the link's own target without following it.
      EXPECT_EQ(std::filesystem::read_symlink(dir / "out" / "Lib" / "l"), "ü.txt");
    }
  }
}

// unar's lister (another independent reader) tests every member of the
// writer's sets: volumes that hold whole members, members split across
// volumes, and RAR4's encoded Unicode names.
TEST(RarWriter, LsarReadsAndTestsEveryMemberOfTheSets) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/lsar")) << "unar is not installed (scripts/setup.sh)";
  // The last character of the long name lies beyond 16 bits and takes two UTF-16 units, the hard
  // case for RAR4's encoded names.
  std::vector<rar::Entry> entries = {rar::Entry::dir("Lib"), rar::Entry::file("Lib/a.wav", std::string(1500, 'a')),
                                     rar::Entry::file("Lib/Ünïcødé Дом 日本 𝄞.txt", std::string(1800, 'u')),
                                     rar::Entry::file("Lib/c.wav", std::string(1600, 'c'))};
  struct Case {
    const char* what;
    rar::Format format;
    std::uint64_t volume_size;
    bool whole_members;
    std::size_t volumes;
  };
  // Each pair reaches three volumes by another way. Every file is larger than 1000 bytes, so whole
  // members take one volume each. When split, the 4900 bytes in total fill two volumes of 1700 and
  // leave 1500 for the third.
  std::vector<Case> cases = {
      {"RAR4, whole members", rar::Format::Rar4, 1000, true, 3},
      {"RAR5, whole members", rar::Format::Rar5, 1000, true, 3},
      {"RAR4, split members", rar::Format::Rar4, 1700, false, 3},
      {"RAR5, split members", rar::Format::Rar5, 1700, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    rar::Options options{c.format, c.volume_size};
    options.whole_members = c.whole_members;
    options.rar4_encoded_names = true;
    auto volumes = rar::write_rar(dir.path(), "set", entries, options);
    ASSERT_EQ(volumes.size(), c.volumes);
    auto run = test::run_program("/usr/bin/lsar", {"-t", "-j", volumes[0].string()});
    ASSERT_EQ(run.code, 0) << run.err;
    // With exceptions off, bad JSON gives a discarded value, which the next line turns into a
    // plain test failure.
    auto listing = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(listing.is_discarded());
    std::vector<std::string> read_volumes;
    for (const auto& v : listing["lsarProperties"]["XADVolumes"]) read_volumes.push_back(v.get<std::string>());
    // Shows that the lister, given only the first volume, found the rest of the set.
    EXPECT_EQ(read_volumes.size(), volumes.size());
    const auto& members = listing["lsarContents"];
    ASSERT_EQ(members.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& m = members[i];
      // The default makes a missing key fail the comparison instead of throwing.
      EXPECT_EQ(m.value("XADFileName", ""), entries[i].name);
      // Only files have data to test; for the folder the name is enough.
      if (entries[i].kind == rar::Entry::Kind::File) {
        EXPECT_EQ(m.value("XADFileSize", std::uint64_t{0}), entries[i].data.size()) << entries[i].name;
        EXPECT_EQ(m.value("lsarTestResult", ""), "ok") << entries[i].name;
      }
    }
  }
}
