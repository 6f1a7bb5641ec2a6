// The stand-in tool follows a volume set through its volumes, whether its
// volumes end inside a member or between members, and names the volume
// that is missing or out of place.
#include <gtest/gtest.h>

#include <functional>

#include "extract_fixtures.hpp"
#include "rar/rar_writer.hpp"

using namespace vkcm;
using vkcm::test::TempDir;
namespace rar = vkcm::test::rar;
namespace fs = std::filesystem;

namespace {

std::string pattern(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  rar::pattern_content(seed * 100000, s.data(), s.size());
  return s;
}

// Four files of 1500 to 1800 bytes under one folder.
std::vector<rar::Entry> library(const std::string& prefix, std::uint64_t seed) {
  return {rar::Entry::dir("Lib"), rar::Entry::file("Lib/" + prefix + "a.wav", pattern(1500, seed)),
          rar::Entry::file("Lib/" + prefix + "b.wav", pattern(1800, seed + 1)),
          rar::Entry::file("Lib/" + prefix + "c.wav", pattern(1600, seed + 2)),
          rar::Entry::file("Lib/" + prefix + "d.wav", pattern(1700, seed + 3))};
}

struct Layout {
  const char* what;
  std::uint64_t volume_size;
  bool whole_members;
};

// What is done to the set's four volumes (`foreign`: the same position of
// another set), and the volume the tool must name.
struct Damage {
  const char* what;
  std::function<void(const std::vector<fs::path>& ours, const std::vector<fs::path>& foreign)> apply;
  int named;  // -1: the set is complete
};

void copy_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(VolumeSet, ReadWholeOrTheVolumeNamed) {
  const std::vector<Layout> layouts = {
      {"members ending at volume ends", 1000, true},  // one file a volume
      {"members split across volumes", 1700, false},
  };
  const std::vector<Damage> damages = {
      {"complete", [](const auto&, const auto&) {}, -1},
      {"last volume missing", [](const auto& v, const auto&) { fs::remove(v[3]); }, 3},
      {"middle volume missing", [](const auto& v, const auto&) { fs::remove(v[1]); }, 1},
      {"a volume of another set", [](const auto& v, const auto& f) { copy_over(f[1], v[1]); }, 1},
      {"a volume twice", [](const auto& v, const auto&) { copy_over(v[1], v[2]); }, 2},
      {"two volumes swapped",
       [](const auto& v, const auto&) {
         fs::rename(v[1], v[1].string() + ".tmp");
         fs::rename(v[2], v[1]);
         fs::rename(v[1].string() + ".tmp", v[2]);
       },
       1},
  };
  const auto entries = library("", 1);
  for (auto format : {rar::Format::Rar4, rar::Format::Rar5}) {
    for (const auto& layout : layouts) {
      for (const auto& damage : damages) {
        SCOPED_TRACE(std::string(format == rar::Format::Rar4 ? "RAR4, " : "RAR5, ") + layout.what + ", " + damage.what);
        TempDir dir;
        fs::create_directories(dir / "sub");
        fs::create_directories(dir / "other");
        rar::Options options{format, layout.volume_size};
        options.whole_members = layout.whole_members;
        auto ours = rar::write_rar(dir.path(), "set", entries, options);
        ASSERT_EQ(ours.size(), 4u);
        // Another set's volume that holds whole members can only be told
        // apart by a header field: there it is solid.
        rar::Options other = options;
        other.solid = layout.whole_members;
        auto foreign = rar::write_rar(dir / "other", "set", library("x", 7), other);
        ASSERT_EQ(foreign.size(), 4u);
        damage.apply(ours, foreign);

        // The volumes are named from the argument as given, folder text
        // and all.
        const std::string given = (dir / "sub" / ".." / "set.part1.rar").string();
        auto listed = test::run_unrar({"lt", "-p-", "-c-", "--", given});
        auto extracted = test::run_unrar({"x", "-o+", "-p-", "--", given, (dir / "out").string()});
        if (damage.named < 0) {
          EXPECT_EQ(listed.code, 0) << listed.err;
          EXPECT_EQ(extracted.code, 0) << extracted.err;
          EXPECT_NE(extracted.out.find("All OK"), std::string::npos);
          for (const auto& e : entries) {
            EXPECT_NE(listed.out.find("Name: " + e.name + "\n"), std::string::npos) << e.name;
            if (e.kind == rar::Entry::Kind::File) {
              EXPECT_NE(listed.out.find("Name: " + e.name + "\n        Type: File\n        Size: " +
                                        std::to_string(e.data.size()) + "\n Packed size: " +
                                        std::to_string(e.data.size()) + "\n"),
                        std::string::npos)
                  << e.name;
              EXPECT_TRUE(fs::exists(dir / "out" / e.name) && test::read_file(dir / "out" / e.name) == e.data) << e.name;
            }
          }
          continue;
        }
        const std::string line = "Volume " + (dir / "sub" / ".." / ours[damage.named].filename()).string() + ": ";
        for (const auto* run : {&listed, &extracted}) {
          EXPECT_NE(run->code, 0);
          EXPECT_NE(run->err.find(line), std::string::npos) << run->err;
          EXPECT_EQ(run->out.find("All OK"), std::string::npos);
        }
      }
    }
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

// Old-style names: name.rar, then name.r00, name.r01, ...
TEST(VolumeSet, OldStyleVolumeNamesAreFollowed) {
  TempDir dir;
  rar::Options options{rar::Format::Rar4, 1000};
  options.whole_members = true;
  const auto entries = library("", 5);
  auto volumes = rar::write_rar(dir.path(), "set", entries, options);
  ASSERT_EQ(volumes.size(), 4u);
  fs::rename(volumes[0], dir / "set.rar");
  for (std::size_t i = 1; i < volumes.size(); ++i) fs::rename(volumes[i], dir / ("set.r0" + std::to_string(i - 1)));
  auto extracted = test::run_unrar({"x", (dir / "set.rar").string(), (dir / "out").string()});
  EXPECT_EQ(extracted.code, 0) << extracted.err;
  EXPECT_EQ(test::read_file(dir / "out" / "Lib" / "d.wav"), entries.back().data);
  fs::remove(dir / "set.r01");
  auto listed = test::run_unrar({"lt", (dir / "set.rar").string()});
  EXPECT_NE(listed.code, 0);
  EXPECT_NE(listed.err.find("Volume " + (dir / "set.r01").string() + ": missing"), std::string::npos) << listed.err;
}
