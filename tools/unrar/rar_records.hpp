#pragma once
// One walk over the block headers of a whole volume set (no member data):
// the volume chain, the member list and each member's checksum record.
// The listing prints the members; the extraction checks every member's
// data against its record and counts the members it wrote against them.
//
// The set is followed by the set itself: the next volume is opened
// whenever the current one's end-of-archive header says another follows,
// whether or not a member continues into it. A RAR 4 volume may end
// without that header (cut there, or written without it): the set then
// goes on where a member continues, or where the next volume exists by
// name (said in a notice), and ends there otherwise, unless the volume is
// the first of a set and so cannot be its last. What the headers give is
// checked on the way: the format and the solid flag agree across the set,
// the volume numbers (RAR 5: every main header; RAR 4: the end-of-archive
// header where it carries one, and the first-volume flag) count up from
// the first volume, a member split over volumes continues at the start of
// the next volume under the same name, and a continuation never comes
// without a member to continue. A missing, foreign, duplicated or out of
// order volume is found that way, as far as the headers tell: the format
// has no set identity, so a volume of another set that holds whole
// members and agrees in every header field (format, flags, volume number)
// cannot be told from the set's own. Its members' data still has to match
// their own checksum records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volume_headers.hpp"

namespace unrar {

// One member of the set, its parts over volumes taken together.
struct Member {
  std::string name;
  MemberKind kind = MemberKind::File;
  std::uint64_t packed = 0;  // the data of all its parts
  FileRecord record;         // of the whole content, from its last part
  std::optional<std::int64_t> mtime;
  std::uint32_t mode = 0;
  std::optional<std::string> target;
  bool solid = false;
  std::size_t volume = 0;      // the volume its first part is in
  std::size_t last_volume = 0; // the volume its last part found is in
  bool opens_volume = false;   // the first member of that volume
  bool complete = true;        // its last part was found
};

// Why the set cannot be read whole.
struct SetProblem {
  enum class Kind {
    CannotOpen,  // the first volume cannot be opened
    NotRar,      // the first volume is no RAR archive
    Volume,      // a problem of one volume (missing, foreign, damaged, ...)
    Set,         // a problem of the whole set (encrypted headers)
  };
  Kind kind;
  std::string volume;  // the volume's path as derived from the first one's
  std::string why;
  bool unreadable = false;  // missing or not readable, rather than wrong
  // The line that reports it, without a line feed.
  std::string line() const;
};

struct SetRecords {
  Format format = Format::Rar5;
  bool solid = false;
  // The volumes read, in order; those from `usable` on are not to be read
  // for member data (missing, foreign or out of place).
  std::vector<std::string> volumes;
  // The bytes of each volume read that belong to the set: up to the end of
  // its end-of-archive header (what follows it is not the set's), or the
  // whole file when it has none.
  std::vector<std::uint64_t> lengths;
  std::vector<bool> ended;  // each volume read ends with its end-of-archive header
  std::size_t usable = 0;
  std::vector<Member> members;
  // The first problem met; the walk ends there, keeping what it read before.
  std::optional<SetProblem> problem;
  // What the walk did that the headers did not say, one line each: going
  // on to a volume after one without an end-of-archive header.
  std::vector<std::string> notices;
};

// Walks the set whose first volume is `first`, the path as it was given.
SetRecords read_set_records(const std::string& first);

}  // namespace unrar
