// The names of a volume set: the rule the unrar tool follows from volume
// to volume, and by which the application tells a set's files.
#include <gtest/gtest.h>

#include "volumes/volume_names.hpp"

using vkcm::VolumeNames;

TEST(VolumeNames, NamesEachVolumeFromTheFirstOne) {
  struct Case {
    const char* first;
    std::size_t index;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"lib.part1.rar", 1, "lib.part2.rar"},
      {"lib.part1.rar", 9, "lib.part10.rar"},
      {"lib.part01.rar", 1, "lib.part02.rar"},
      {"lib.part01.rar", 99, "lib.part100.rar"},
      {"lib.part001.rar", 102, "lib.part103.rar"},
      {"Lib.PART1.RAR", 2, "Lib.PART3.RAR"},
      {"/dl/my lib.part1.rar", 1, "/dl/my lib.part2.rar"},
      {"old.rar", 1, "old.r00"},
      {"old.rar", 100, "old.r99"},
      {"old.rar", 101, "old.s00"},
      {"old.rar", 103, "old.s02"},
      {"old.rar", 900, "old.z99"},
      {"old.rar", 901, std::nullopt},
      {"OLD.RAR", 101, "OLD.S00"},
      {"a.part.rar", 1, "a.part.r00"},
      {"manual.pdf", 1, std::nullopt},
      {"lib.part1.rar", 0, "lib.part1.rar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " #" + std::to_string(c.index));
    const VolumeNames names(c.first);
    EXPECT_EQ(names.at(c.index), c.name);
    if (c.name) {
      EXPECT_EQ(names.index_of(*c.name), c.index);
    }
  }
}

// Only the name the rule would give: another width, case or stem is no
// volume of the set.
TEST(VolumeNames, OtherNamesAreNoVolumesOfTheSet) {
  struct Case {
    const char* first;
    const char* other;
  };
  const std::vector<Case> cases = {
      {"lib.part1.rar", "lib.part02.rar"},  {"lib.part01.rar", "lib.part2.rar"}, {"lib.part2.rar", "lib.part1.rar"},
      {"Lib.PART1.RAR", "Lib.part2.rar"},   {"lib.part1.rar", "other.part2.rar"}, {"lib.part1.rar", "lib.part2.rar.txt"},
      {"old.rar", "old.r100"},              {"old.rar", "old.R00"},               {"old.rar", "old.rtf"},
      {"old.rar", "old.r0"},                {"old.rar", "older.r00"},             {"manual.pdf", "manual.r00"},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeNames(c.first).index_of(c.other), std::nullopt) << c.first << " " << c.other;
}
