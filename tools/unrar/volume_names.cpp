/*
 * Works out once, in the constructor, how a set is numbered from its first volume's name, and then
 * builds the name for an index on request. Nothing is looked up on disk, so a returned name does
 * not mean that the volume exists.
 */
#include "volume_names.hpp"

#include <strings.h>

#include <cstdio>
#include <regex>

namespace unrar {

namespace {
constexpr std::size_t kOldStyleVolumes = 1001;  // name.rar, then name.r00 to name.r999
}

VolumeNames::VolumeNames(std::string first) : first_(std::move(first)) {
  static const std::regex part(R"(^(.*\.part)([0-9]+)(\.rar)$)", std::regex::icase);
  std::smatch m;
  // A part number too long to count on names no further volume.
  if (std::regex_match(first_, m, part) && m[2].length() <= 18) {
    style_ = Style::Parts;
    prefix_ = m[1].str();
    suffix_ = m[3].str();
    width_ = static_cast<std::size_t>(m[2].length());
    number_ = std::stoul(m[2].str());
  } else if (first_.size() > 4 && strcasecmp(first_.c_str() + first_.size() - 4, ".rar") == 0) {
    style_ = Style::Old;
    prefix_ = first_.substr(0, first_.size() - 4);
  }
}

std::optional<std::string> VolumeNames::at(std::size_t index) const {
  if (index == 0) return first_;
  switch (style_) {
    case Style::Parts: {
      std::string num = std::to_string(number_ + index);
      // From part01, index 1 gives 02 and index 9 gives 10; a number that outgrows the width is
      // written in full.
      if (num.size() < width_) num.insert(0, width_ - num.size(), '0');
      return prefix_ + num + suffix_;
    }
    case Style::Old: {
      if (index >= kOldStyleVolumes) return std::nullopt;
      char suffix[8];
      // The first volume carries no number in this style, so index 1 is .r00 and index 11 is .r10.
      std::snprintf(suffix, sizeof suffix, ".r%02zu", index - 1);
      return prefix_ + suffix;
    }
    case Style::Single:
      break;
  }
  return std::nullopt;
}

}  // namespace unrar
