/*
 * Works out the names of a multi-volume RAR set from the first volume's name, without looking at
 * the disk. The constructor picks the naming style and splits the name into fixed parts; at()
 * writes the name for an index and index_of() reverses it. Index 0 is the first volume as given,
 * and the other indices count from it.
 */
#include "volumes/volume_names.hpp"

#include <strings.h>

namespace vkcm {

namespace {

constexpr std::size_t kMaxDigits = 18;  // a part number longer than this names no further volume
constexpr std::size_t kOldPerLetter = 100;  // .r00 to .r99

bool ends_with_nocase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// For "film.part01.rar" the two digits before the extension follow ".part", giving prefix
// "film.part", width 2, number 1 and suffix ".rar". "film2.rar" has digits but no ".part", so it
// takes the old style with prefix "film2.". A name not ending in ".rar" leaves the fields at their
// initial values.
VolumeNames::VolumeNames(std::string first) : first_(std::move(first)) {
  std::string_view name = first_;
  if (!ends_with_nocase(name, ".rar")) return;
  const std::string_view stem = name.substr(0, name.size() - 4);
  std::size_t digits = 0;
  while (digits < stem.size() && is_digit(stem[stem.size() - 1 - digits])) ++digits;
  const std::string_view before = stem.substr(0, stem.size() - digits);
  // At most 18 digits fit in 64 bits, so stoull below cannot overflow. A longer run of digits
  // falls through to the old style.
  if (digits > 0 && digits <= kMaxDigits && ends_with_nocase(before, ".part")) {
    style_ = Style::Parts;
    prefix_ = std::string(before);
    suffix_ = std::string(name.substr(name.size() - 4));
    width_ = digits;
    number_ = std::stoull(std::string(stem.substr(before.size())));
    return;
  }
  style_ = Style::Old;
  prefix_ = std::string(name.substr(0, name.size() - 3));  // up to and with the dot
  // Later names follow the case of the extension: "A.RAR" continues with "A.R00".
  letter_ = name[name.size() - 3] == 'R' ? 'R' : 'r';
}

std::optional<std::string> VolumeNames::at(std::size_t index) const {
  if (index == 0) return first_;
  switch (style_) {
    case Style::Parts: {
      std::string num = std::to_string(number_ + index);
      // The width is a minimum: after "part01" comes "part02", and after "part9" comes "part10".
      if (num.size() < width_) num.insert(0, width_ - num.size(), '0');
      return prefix_ + num + suffix_;
    }
    case Style::Old: {
      const std::size_t k = index - 1;
      const std::size_t letter = k / kOldPerLetter;
      // Nine letters, r to z, with 100 names each cover indices 1 to 900. Index 101 gives k = 100
      // and so ".s00"; index 901 has no name.
      if (letter > static_cast<std::size_t>('z' - 'r')) return std::nullopt;
      const std::size_t n = k % kOldPerLetter;
      std::string name = prefix_;
      name += static_cast<char>(letter_ + letter);
      name += static_cast<char>('0' + n / 10);
      name += static_cast<char>('0' + n % 10);
      return name;
    }
    case Style::Single:
      break;
  }
  return std::nullopt;
}

std::optional<std::size_t> VolumeNames::index_of(std::string_view name) const {
  if (name == first_) return 0;
  if (name.size() <= prefix_.size() || name.substr(0, prefix_.size()) != prefix_) return std::nullopt;
  std::optional<std::size_t> index;
  switch (style_) {
    case Style::Parts: {
      // The length test keeps prefix and suffix from overlapping in a short name.
      if (name.size() < prefix_.size() + suffix_.size() || name.substr(name.size() - suffix_.size()) != suffix_)
        return std::nullopt;
      const std::string_view digits = name.substr(prefix_.size(), name.size() - prefix_.size() - suffix_.size());
      if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
      unsigned long long number = 0;
      for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        number = number * 10 + static_cast<unsigned long long>(c - '0');
      }
      // Refuses volumes before the first, for which the unsigned subtraction below would wrap, and
      // the first volume's number in another spelling.
      if (number <= number_) return std::nullopt;
      // After "part01", "part002" also yields index 1 here, but at(1) writes "part02", so the
      // final comparison refuses it.
      index = static_cast<std::size_t>(number - number_);
      break;
    }
    case Style::Old: {
      const std::string_view rest = name.substr(prefix_.size());
      if (rest.size() != 3 || rest[0] < letter_ || rest[0] > letter_ + ('z' - 'r') || !is_digit(rest[1]) ||
          !is_digit(rest[2]))
        return std::nullopt;
      // ".s05" gives 1 * 100 + 5 + 1 = 106; the added one is there because index 0 is the ".rar"
      // file itself.
      index = static_cast<std::size_t>(rest[0] - letter_) * kOldPerLetter +
              static_cast<std::size_t>((rest[1] - '0') * 10 + (rest[2] - '0')) + 1;
      break;
    }
    case Style::Single:
      return std::nullopt;
  }
  // Only the name the rule writes for that index (digit width and all).
  if (at(*index) != name) return std::nullopt;
  return index;
}

}  // namespace vkcm
