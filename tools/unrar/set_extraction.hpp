#pragma once
// Unpacks a volume set (`x`) through libarchive, with the member list and
// checksum records of the header walk: every member's data is checked as
// it is written, a file that fails is removed again, and "All OK" is
// printed only when every member the headers list was written.
#include <filesystem>
#include <string>

namespace unrar {

// Unpacks the set whose first volume is `first` (the path as given) below
// `dest`; answers the exit code.
int extract_set(const std::string& first, const std::filesystem::path& dest);

}  // namespace unrar
