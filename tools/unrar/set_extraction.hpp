#pragma once
// Unpacks a volume set (`x`) through libarchive, with the member list and
// checksum records of the header walk: every member's data is checked as
// it is written under a temporary name, the file takes its place only when
// whole (one that fails never replaces what stood there), each volume is
// named as it is reached ("Extracting from {volume}"), and "All OK" is
// printed only when every member the headers list was written.
#include <filesystem>
#include <string>

namespace unrar {

// Unpacks the set whose first volume is `first` (the path as given) below
// `dest`; answers the exit code.
int extract_set(const std::string& first, const std::filesystem::path& dest);

}  // namespace unrar
