// The stand-in tool follows a volume set through its volumes, whether its
// volumes end inside a member or between members, and names the volume
// that is missing or out of place.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extract_fixtures.hpp"
#include "rar/rar_writer.hpp"
#include "volume_layouts.hpp"

using namespace vkcm;
using vkcm::test::TempDir;
namespace rar = vkcm::test::rar;
namespace layouts = vkcm::test::layouts;
namespace fs = std::filesystem;

namespace {

using layouts::Expect;
using layouts::library;

// The "Extracting from {volume}" lines of `x`, in order.
std::vector<std::string> volumes_read(const std::string& out) {
  std::vector<std::string> read;
  const std::string line = "\nExtracting from ";
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
    std::size_t start = at + line.size();
    read.push_back(out.substr(start, out.find('\n', start) - start));
  }
  return read;
}

// What unar's lister, an independent reader, makes of a set: each file it
// lists, in order, with its test result ("ok", "wrong_checksum", ...), and
// whether it ran without an error.
struct LsarView {
  bool ran = false;
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t volumes = 0;
};

LsarView lsar_view(const fs::path& first) {
  LsarView view;
  auto run = test::run_program("/usr/bin/lsar", {"-t", "-j", first.string()});
  auto listing = nlohmann::json::parse(run.out, nullptr, false);
  if (listing.is_discarded()) return view;
  view.ran = run.code == 0;
  for (const auto& m : listing["lsarContents"])
    if (m.value("lsarTestResult", "") != "not_tested")
      view.files.emplace_back(m.value("XADFileName", ""), m.value("lsarTestResult", ""));
  view.volumes = listing["lsarProperties"]["XADVolumes"].size();
  return view;
}

// The first `n` files of the set, each tested whole.
std::vector<std::pair<std::string, std::string>> files_ok(const std::vector<rar::Entry>& entries, std::size_t n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : entries)
    if (e.kind == rar::Entry::Kind::File && out.size() < n) out.emplace_back(e.name, "ok");
  return out;
}

}  // namespace

// The table of layouts and damages, each fixture read by unar's lister
// first: what the tool does must be what an independent reader makes of
// the same bytes (where a set is whole, it reads all of it; where not, it
// does not), and a fault is named by the volume it is in.
TEST(VolumeSet, ReadWholeOrTheVolumeNamed) {
  ASSERT_TRUE(fs::exists("/usr/bin/lsar")) << "unar is not installed (scripts/setup.sh)";
  const auto entries = library("", 1);
  for (auto format : {rar::Format::Rar4, rar::Format::Rar5}) {
    for (const auto& layout : layouts::all_layouts()) {
      for (const auto& damage : layouts::all_damages()) {
        SCOPED_TRACE(std::string(format == rar::Format::Rar4 ? "RAR4, " : "RAR5, ") + layout.what + ", " + damage.what);
        TempDir dir;
        fs::create_directories(dir / "sub");
        auto fixture = layouts::make_fixture(dir.path(), "set", format, layout, damage);
        ASSERT_EQ(fixture.ours.size(), 4u);
        const Expect expect = damage.expect(format);
        const std::size_t members_read = expect.kind == Expect::Short ? 3 : entries.size();

        // The independent reader, once per fixture. Where the headers end
        // the set early it reads on by name in RAR4 sets, but it reads the
        // members of the first two volumes whole.
        const LsarView independent = lsar_view(fixture.ours[0]);
        if (expect.kind == Expect::Whole) {
          EXPECT_TRUE(independent.ran);
          EXPECT_EQ(independent.files, files_ok(entries, 4));
          EXPECT_EQ(independent.volumes, 4u);
        } else if (expect.kind == Expect::Short) {
          ASSERT_GE(independent.files.size(), 2u);
          EXPECT_EQ(std::vector(independent.files.begin(), independent.files.begin() + 2), files_ok(entries, 2));
        } else {
          EXPECT_FALSE(independent.ran && independent.files == files_ok(entries, 4)) << "unar reads the set whole";
        }

        // The volumes are named from the argument as given, folder text
        // and all.
        auto given = [&](std::size_t i) { return (dir / "sub" / ".." / fixture.ours[i].filename()).string(); };
        auto listed = test::run_unrar({"lt", "-p-", "-c-", "--", given(0)});
        auto extracted = test::run_unrar({"x", "-o+", "-p-", "--", given(0), (dir / "out").string()});
        if (expect.kind == Expect::Whole || expect.kind == Expect::Short) {
          EXPECT_EQ(listed.code, 0) << listed.err;
          EXPECT_EQ(extracted.code, 0) << extracted.err;
          EXPECT_NE(extracted.out.find("All OK"), std::string::npos);
          std::vector<std::string> expected_volumes;
          for (std::size_t i = 0; i < (expect.kind == Expect::Whole ? 4u : 2u); ++i) expected_volumes.push_back(given(i));
          EXPECT_EQ(volumes_read(extracted.out), expected_volumes);
          for (std::size_t i = 0; i < members_read; ++i) {
            const auto& e = entries[i];
            if (e.kind != rar::Entry::Kind::File) continue;
            EXPECT_NE(listed.out.find("Name: " + e.name + "\n        Type: File\n        Size: " +
                                      std::to_string(e.data.size()) + "\n"),
                      std::string::npos)
                << e.name;
            EXPECT_EQ(layouts::content_of(dir / "out" / e.name), e.data) << e.name;
          }
          continue;
        }
        for (const auto* run : {&listed, &extracted}) {
          if (expect.kind == Expect::DataError && run == &listed) continue;  // the listing reads no data
          EXPECT_NE(run->code, 0);
          EXPECT_EQ(run->out.find("All OK"), std::string::npos);
          const std::string named =
              expect.kind == Expect::Names ? "Volume " + given(expect.volume) + ": " : expect.member + ": checksum error";
          EXPECT_NE(run->err.find(named), std::string::npos) << run->err;
        }
        if (expect.kind == Expect::DataError) {
          EXPECT_FALSE(fs::exists(dir / "out" / expect.member));
        }
      }
    }
  }
}

// A RAR4 volume without its end-of-archive header: the tool says that it
// read on by the next volume's name.
TEST(VolumeSet, ReadingOnWithoutAnEndHeaderIsSaid) {
  TempDir dir;
  rar::Options options{rar::Format::Rar4, 1000};
  options.whole_members = true;
  std::vector<std::vector<std::uint64_t>> blocks;
  options.block_starts = &blocks;
  auto volumes = rar::write_rar(dir.path(), "set", library("", 2), options);
  fs::resize_file(volumes[1], blocks[1].back());
  for (const std::string command : {"lt", "x"}) {
    std::vector<std::string> args = {command, volumes[0].string()};
    if (command == "x") args.push_back((dir / "out").string());
    auto run = test::run_unrar(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find(volumes[1].string() + " ends without an end-of-archive header; reading on in " +
                           volumes[2].string()),
              std::string::npos)
        << command << ": " << run.err;
  }
}

// A single archive cut at a block boundary passes where nothing in it
// says that more should follow; its volume flag (a set's first volume
// cannot be its last) or a member split at its end say so.
TEST(VolumeSet, ASingleArchiveCutAtABlockBoundary) {
  struct Case {
    const char* what;
    std::uint64_t volume_size;
    std::size_t keep_blocks;  // file headers kept in the first volume
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"an archive of its own, cut after a member", 0, 2, false},
      {"a first volume, cut after a member", 1000, 2, true},
      {"a first volume, cut after a split member's first part", 3200, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    rar::Options options{rar::Format::Rar4, c.volume_size};
    options.whole_members = c.volume_size == 1000;
    std::vector<std::vector<std::uint64_t>> blocks;
    options.block_starts = &blocks;
    auto volumes = rar::write_rar(dir.path(), "one", library("", 3), options);
    ASSERT_GT(blocks[0].size(), c.keep_blocks);
    fs::resize_file(volumes[0], blocks[0][c.keep_blocks]);
    for (std::size_t i = 1; i < volumes.size(); ++i) fs::remove(volumes[i]);
    auto run = test::run_unrar({"x", volumes[0].string(), (dir / "out").string()});
    if (!c.damaged) {
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_EQ(test::read_file(dir / "out" / "Lib" / "a.wav"), library("", 3)[1].data);
      continue;
    }
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.out.find("All OK"), std::string::npos);
    EXPECT_NE(run.err.find("Volume "), std::string::npos) << run.err;
  }
}

// The header walk only moves forward and stays inside the volume: sizes
// that wrap, overflow or point past the end end it with the volume's
// line, and so does a damaged header.
TEST(VolumeSet, CraftedSizesEndTheWalkWithTheVolumesLine) {
  using rar::rar5_vint, rar::rar_le;
  const std::string rar5 = std::string("Rar!\x1a\x07\x01\x00", 8) + rar::rar5_block(1, 0, "", 0, rar5_vint(0));
  const std::string rar4 = std::string("Rar!\x1a\x07\x00", 7) + rar::rar4_block(0x73, 0, rar_le(0, 6));
  const std::string rar5_end = rar::rar5_block(5, 0, "", 0, rar5_vint(0));
  const std::string rar4_end = rar::rar4_block(0x7B, 0, "");
  // A stored file "x" of 10 bytes whose data size is `data_size`.
  auto rar5_file = [&](std::uint64_t data_size) {
    std::string fields = rar5_vint(0) + rar5_vint(10) + rar5_vint(0644) + rar5_vint(0) + rar5_vint(1) + rar5_vint(1) + "x";
    return rar::rar5_block(2, 0x0002, "", data_size, fields);
  };
  auto rar4_file = [&](std::uint64_t pack_size) {
    std::string fields = rar_le(pack_size & 0xFFFFFFFF, 4) + rar_le(10, 4) + rar_le(3, 1) + rar_le(0, 4) +
                         rar_le(0, 4) + rar_le(29, 1) + rar_le(0x30, 1) + rar_le(1, 2) + rar_le(0100644, 4) +
                         rar_le(pack_size >> 32, 4) + rar_le(0, 4) + "x";
    return rar::rar4_block(0x74, 0x8000 | 0x0100, fields);
  };
  const std::string filler(64, 'z');
  // The last byte of a block (a file header's name) changed.
  auto flipped = [](std::string block) {
    block.back() = static_cast<char>(block.back() ^ 1);
    return block;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"RAR5: a data size that wraps to an earlier position",
       rar5 + rar5_file(UINT64_MAX - 40) + filler + rar5_end},
      {"RAR5: a data size past the end", rar5 + rar5_file(1 << 20) + filler + rar5_end},
      {"RAR5: a header size past the end", rar5 + rar_le(0, 4) + rar5_vint(5000) + filler},
      {"RAR5: a header size of more than three bytes", rar5 + rar_le(0, 4) + std::string(9, '\xff') + filler},
      {"RAR4: a data size that wraps to an earlier position", rar4 + rar4_file(UINT64_MAX - 40) + filler + rar4_end},
      {"RAR4: a header size past the end", rar4 + rar_le(0, 2) + rar_le(0x74, 1) + rar_le(0x8000, 2) +
                                               rar_le(0xFFFF, 2) + filler},
      {"RAR4: a header size of zero", rar4 + rar_le(0, 2) + rar_le(0x74, 1) + rar_le(0, 2) + rar_le(0, 2) + filler},
      {"RAR5: a file header that fails its checksum", rar5 + flipped(rar5_file(10)) + filler + rar5_end},
      {"RAR4: a file header that fails its checksum", rar4 + flipped(rar4_file(10)) + filler + rar4_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto archive = dir / "crafted.rar";
    test::write_file(archive, c.bytes);
    for (const std::string command : {"lt", "x"}) {
      std::vector<std::string> args = {command, "-p-", "--", archive.string()};
      if (command == "x") args.push_back((dir / "out").string());
      auto run = test::run_unrar(args);
      EXPECT_NE(run.code, 0) << command;
      EXPECT_NE(run.err.find("Volume " + archive.string() + ": "), std::string::npos) << command << ": " << run.err;
      EXPECT_EQ(run.out.find("All OK"), std::string::npos) << command;
    }
  }
}

// libarchive's RAR4 reader stops at a volume end that no member continues
// over; a solid set cannot be taken up again there, so it fails, naming
// the member it could not reach, and never ends in "All OK". Listing it
// needs no member data and succeeds.
TEST(VolumeSet, SolidRar4SetOfWholeMembersFailsAtTheFirstVolumeEnd) {
  TempDir dir;
  rar::Options options{rar::Format::Rar4, 1000};
  options.whole_members = true;
  options.solid = true;
  auto volumes = rar::write_rar(dir.path(), "set", library("", 3), options);
  ASSERT_EQ(volumes.size(), 4u);
  auto listed = test::run_unrar({"lt", volumes[0].string()});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("Name: Lib/d.wav\n"), std::string::npos);
  auto extracted = test::run_unrar({"x", volumes[0].string(), (dir / "out").string()});
  EXPECT_NE(extracted.code, 0);
  EXPECT_EQ(extracted.out.find("All OK"), std::string::npos);
  EXPECT_NE(extracted.err.find("cannot unpack Lib/b.wav"), std::string::npos) << extracted.err;
  EXPECT_FALSE(fs::exists(dir / "out" / "Lib" / "b.wav"));
}

// Old-style names: name.rar, then name.r00 to name.r99, name.s00, ...: a
// set of more than 101 volumes goes on past name.r99.
TEST(VolumeSet, OldStyleVolumeNamesAreFollowed) {
  TempDir dir;
  const auto entries = library("", 5);
  auto volumes = rar::write_rar(dir.path(), "set", entries, {rar::Format::Rar4, 64});
  ASSERT_GT(volumes.size(), 102u);
  auto old_name = [&](std::size_t i) {
    if (i == 0) return dir / "set.rar";
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%c%02zu", static_cast<char>('r' + (i - 1) / 100), (i - 1) % 100);
    return dir / ("set" + std::string(suffix));
  };
  for (std::size_t i = 0; i < volumes.size(); ++i) fs::rename(volumes[i], old_name(i));
  ASSERT_TRUE(fs::exists(dir / "set.s01"));
  auto extracted = test::run_unrar({"x", (dir / "set.rar").string(), (dir / "out").string()});
  EXPECT_EQ(extracted.code, 0) << extracted.err;
  for (const auto& e : entries)
    if (e.kind == rar::Entry::Kind::File) {
      EXPECT_EQ(test::read_file(dir / "out" / e.name), e.data) << e.name;
    }
  fs::remove(dir / "set.r01");
  auto listed = test::run_unrar({"lt", (dir / "set.rar").string()});
  EXPECT_NE(listed.code, 0);
  EXPECT_NE(listed.err.find("Volume " + (dir / "set.r01").string() + ": missing"), std::string::npos) << listed.err;
}
