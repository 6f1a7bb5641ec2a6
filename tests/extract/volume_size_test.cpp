// Every valid set unpacks, whatever the sizes of its volumes: a last
// volume a member spills into by a few bytes, a small volume at the start
// or in the middle, bytes after a volume's end-of-archive header. Each set
// is first read by unar's lister, an independent reader: the stand-in tool
// must unpack byte-exact every set that reader tests whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extract_fixtures.hpp"
#include "extract/archive_listing.hpp"
#include "rar/rar_writer.hpp"

using namespace vkcm;
using vkcm::test::TempDir;
namespace rar = vkcm::test::rar;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  rar::pattern_content(seed * 7919, s.data(), s.size());
  return s;
}

// unar's lister tests every member of the set as "ok".
bool independent_reader_reads_whole(const fs::path& first, std::size_t files) {
  auto run = test::run_program("/usr/bin/lsar", {"-t", "-j", first.string()});
  auto listing = nlohmann::json::parse(run.out, nullptr, false);
  if (run.code != 0 || listing.is_discarded()) return false;
  std::size_t ok = 0;
  for (const auto& m : listing["lsarContents"])
    if (m.value("lsarTestResult", "") == "ok") ++ok;
  return ok == files;
}

struct SizeCase {
  std::string what;
  std::vector<std::size_t> files;  // sizes of the members under "Lib"
  std::uint64_t volume_size;
  bool whole_members;
  // Bytes written after the end-of-archive header of this volume (counted
  // from 0), when set.
  std::optional<std::size_t> trailing_after;
};

std::vector<SizeCase> size_cases() {
  std::vector<SizeCase> cases;
  // A member that spills into the last volume by a few bytes.
  for (std::size_t spill : {1u, 5u, 20u, 100u, 300u, 600u})
    cases.push_back({"last volume with " + std::to_string(spill) + " bytes of its member", {3000 + spill}, 1000, false, {}});
  // Volumes of whole members: a small member alone in the first or a
  // middle volume, between members that fill theirs.
  for (std::size_t small : {1u, 20u, 200u}) {
    cases.push_back({"first volume of a " + std::to_string(small) + "-byte member", {small, 990, 990}, 1000, true, {}});
    cases.push_back({"middle volume of a " + std::to_string(small) + "-byte member", {990, small, 990}, 1000, true, {}});
    cases.push_back({"last volume of a " + std::to_string(small) + "-byte member", {990, 990, small}, 1000, true, {}});
  }
  cases.push_back({"bytes after the end header of a middle volume", {3500, 700}, 1000, false, 1});
  cases.push_back({"bytes after the end header of the first volume, members whole", {900, 900, 900}, 1000, true, 0});
  return cases;
}

}  // namespace

TEST(VolumeSizes, EverySetTheIndependentReaderReadsWholeUnpacksByteExact) {
  ASSERT_TRUE(fs::exists("/usr/bin/lsar")) << "unar is not installed (scripts/setup.sh)";
  for (const auto format : {rar::Format::Rar4, rar::Format::Rar5}) {
    for (const auto& c : size_cases()) {
      SCOPED_TRACE(std::string(format == rar::Format::Rar4 ? "RAR4: " : "RAR5: ") + c.what);
      TempDir dir;
      std::vector<rar::Entry> entries{rar::Entry::dir("Lib")};
      for (std::size_t i = 0; i < c.files.size(); ++i)
        entries.push_back(rar::Entry::file("Lib/f" + std::to_string(i) + ".wav", bytes_of(c.files[i], i + 1)));
      rar::Options options{format, c.volume_size};
      options.whole_members = c.whole_members;
      auto volumes = rar::write_rar(dir.path(), "set", entries, options);
      ASSERT_GE(volumes.size(), 2u);
      if (c.trailing_after) {
        ASSERT_LT(*c.trailing_after + 1, volumes.size());
        std::string bytes = test::read_file(volumes[*c.trailing_after]);
        test::write_file(volumes[*c.trailing_after], bytes + std::string(300, 'J'));
      }
      std::string sizes;
      for (const auto& v : volumes) sizes += std::to_string(fs::file_size(v)) + " ";
      SCOPED_TRACE("volume sizes: " + sizes);
      ASSERT_TRUE(independent_reader_reads_whole(volumes[0], c.files.size()));

      auto run = test::run_unrar({"x", "-o+", "-p-", "--", volumes[0].string(), (dir / "out").string()});
      EXPECT_EQ(run.code, 0) << run.err;
      for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_EQ(test::read_file(dir / "out" / entries[i].name), entries[i].data) << entries[i].name;
    }
  }
}

// The listing says which volumes hold each member's data, so that damaged
// member data can be traced to its volumes.
TEST(VolumeSizes, TheListingGivesTheVolumesOfEachMember) {
  for (const auto format : {rar::Format::Rar4, rar::Format::Rar5}) {
    SCOPED_TRACE(format == rar::Format::Rar4 ? "RAR4" : "RAR5");
    TempDir dir;
    std::vector<rar::Entry> entries{rar::Entry::dir("Lib"), rar::Entry::file("Lib/a", bytes_of(990, 1)),
                                    rar::Entry::file("Lib/b", bytes_of(20, 2)),
                                    rar::Entry::file("Lib/c", bytes_of(2500, 3))};
    auto volumes = rar::write_rar(dir.path(), "set", entries, {format, 1000});
    ASSERT_EQ(volumes.size(), 4u);
    auto run = test::run_unrar({"lt", "-p-", "-c-", "--", volumes[0].string()});
    ASSERT_EQ(run.code, 0) << run.err;
    auto listed = extract::parse_unrar_listing(run.out);
    ASSERT_EQ(listed.size(), 4u);
    using Span = std::optional<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(listed[0].volumes, Span());  // a folder has no data
    EXPECT_EQ(listed[1].volumes, Span({0, 0}));
    EXPECT_EQ(listed[2].volumes, Span({0, 1}));
    EXPECT_EQ(listed[3].volumes, Span({1, 3}));
  }
}
