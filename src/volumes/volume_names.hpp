#pragma once
// The file names of a RAR volume set, derived from its first volume's name:
// the one rule by which the unrar tool follows a set from volume to volume
// and the application tells which downloaded files belong to a set. Names
// are compared byte for byte; a name given with a folder keeps that folder
// text in every volume's name.
//   name.partN.rar ("part" and "rar" in any case): the numbers count up
//     from the first one's, written with at least as many digits as it has
//     (name.part1.rar, name.part2.rar, ..., name.part10.rar, or
//     name.part01.rar, name.part02.rar, ..., name.part100.rar);
//   name.rar, the old style: name.r00 to name.r99, then name.s00 to
//     name.s99, and so on up to name.z99, the letter in the case of the
//     first one's "r".
// Any other name is a single volume.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vkcm {

class VolumeNames {
 public:
  explicit VolumeNames(std::string first);

  // The name of the volume at `index` (0: the first one), or none when the
  // first one's name gives no name for it.
  std::optional<std::string> at(std::size_t index) const;

  // Where `name` stands in the set: 0 for the first volume's own name, the
  // volume's index for a further volume, none for any other name.
  std::optional<std::size_t> index_of(std::string_view name) const;

 private:
  enum class Style { Single, Parts, Old };

  std::string first_;
  Style style_ = Style::Single;
  std::string prefix_, suffix_;  // around the part number, or before the old-style letter
  unsigned long long number_ = 0;  // the first volume's part number
  std::size_t width_ = 0;          // its digits
  char letter_ = 'r';              // the old style's first letter, in the first one's case
};

}  // namespace vkcm
