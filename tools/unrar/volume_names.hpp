#pragma once
// The file names of a volume set, derived from its first volume's name as
// it was given (same folder text): name.partN.rar with the first number's
// digit width (name.part1.rar, name.part2.rar, ... or name.part01.rar,
// name.part02.rar, ...), or the old style name.rar, name.r00, name.r01, ...
#include <cstddef>
#include <optional>
#include <string>

namespace unrar {

class VolumeNames {
 public:
  explicit VolumeNames(std::string first);
  // The name of the volume at `index` (0: the first one), or none when the
  // first one's name gives no name for it.
  std::optional<std::string> at(std::size_t index) const;

 private:
  std::string first_;
  enum class Style { Single, Parts, Old } style_ = Style::Single;
  std::string prefix_, suffix_;  // around the number
  unsigned long number_ = 0;     // the first volume's part number
  std::size_t width_ = 0;
};

}  // namespace unrar
