/*
 * Builds the member and volume lists of a set by reading each volume's headers in turn. A volume
 * passes an identity check and a continuity check before it is recorded; its members are then
 * merged into the list, and its end-of-archive header, an open member or the next file name
 * decides whether the walk goes on. The member left open at a volume's end is carried to the next
 * one as an index. The first problem stops the walk and leaves the results gathered so far in
 * place.
 */
#include "rar_records.hpp"

#include <cerrno>
#include <cstring>

#include "volume_file.hpp"
#include "volumes/volume_names.hpp"

namespace unrar {

using vkcm::VolumeNames;

namespace {

std::string format_name(Format f) { return f == Format::Rar5 ? "RAR 5" : "RAR 4"; }

// Volume numbers as people count them: the first volume is volume 1.
std::string number_problem(std::uint64_t number, std::size_t index) {
  // Both values count from 0 inside: number 2 found at index 1 prints "(volume number 3, expected
  // 2)".
  std::string numbers = "(volume number " + std::to_string(number + 1) + ", expected " + std::to_string(index + 1) + ")";
  if (index == 0) return "is not the first volume of its set " + numbers;
  // The caller has ruled out equality, so whatever gets past this test is a number above the
  // index.
  if (number < index) return "duplicates an earlier volume, or is out of order " + numbers;
  return "belongs to another volume set, or is out of order " + numbers;
}

// Whether the volume at `index` can be the set's next one, by its main
// header and end-of-archive header.
std::optional<std::string> identity_problem(const VolumeHeaders& h, std::size_t index, const SetRecords& set) {
  // The first volume has nothing to be compared with: the set's format and solid flag were just
  // taken from it. Only its volume number, where it has one, can speak against it.
  if (index > 0) {
    if (h.format != set.format)
      return "belongs to another volume set (a " + format_name(h.format) + " volume in a " + format_name(set.format) +
             " set)";
    if (!h.is_volume) return "belongs to another volume set (an archive of its own, no volume of a set)";
    if (h.solid != set.solid)
      return std::string("belongs to another volume set (") + (h.solid ? "solid, the set is not" : "not solid, the set is") +
             ")";
    if (h.first_volume_flag) return "is the first volume of a set (expected volume " + std::to_string(index + 1) + ")";
  }
  // A volume without a number passes here, and its place then rests on the continuity check.
  if (h.volume_number && *h.volume_number != index) return number_problem(*h.volume_number, index);
  return std::nullopt;
}

// Whether the volume's members fit the member left open by the volume
// before it (`pending`).
std::optional<std::string> continuity_problem(const VolumeHeaders& h, const Member* pending) {
  // A continuation may only come first in a volume, and a member that goes on may only come last.
  // So at most one member crosses each volume end, which is why a single `pending` is enough.
  for (std::size_t k = 0; k < h.files.size(); ++k) {
    const FileHeader& f = h.files[k];
    if (f.split_before) {
      if (k > 0) return "damaged headers (member " + f.name + " continues another volume after the first member)";
      if (!pending)
        return "begins with the rest of member " + f.name +
               ", which the volume before it does not start (out of order, or a volume of another set)";
      if (pending->name != f.name)
        return "does not continue member " + pending->name + " of the volume before it but member " + f.name +
               " (out of order, or a volume of another set)";
    } else if (k == 0 && pending) {
      return "does not continue member " + pending->name +
             " of the volume before it (out of order, or a volume of another set)";
    }
    if (f.split_after && k + 1 < h.files.size())
      return "damaged headers (member " + f.name + " continues in the next volume, yet more members follow it)";
  }
  // With a problem in the headers themselves, the missing continuation may just be a result of it;
  // the walk then reports that problem instead.
  if (h.files.empty() && pending && !h.problem)
    return "does not continue member " + pending->name +
           " of the volume before it (out of order, or a volume of another set)";
  return std::nullopt;
}

// Adds the volume's members (taking their names); answers the one that
// continues in the next volume, if any.
std::optional<std::size_t> add_members(VolumeHeaders& h, std::size_t index, std::optional<std::size_t> pending,
                                       std::vector<Member>& members) {
  members.reserve(members.size() + h.files.size());
  for (std::size_t k = 0; k < h.files.size(); ++k) {
    FileHeader& f = h.files[k];
    std::size_t at;
    if (f.split_before && pending) {
      at = *pending;
      Member& m = members[at];
      // Parts of 700, 700 and 200 bytes in volumes 0 to 2 add up to packed 1600, with volume 0 and
      // last_volume 2.
      m.packed += f.packed;
      m.last_volume = index;
      // Until the last part is met, the member holds its first part's record and stays incomplete.
      if (!f.split_after) {
        m.record = f.record;
        m.complete = true;
      }
    } else {
      at = members.size();
      Member m;
      // The header's name is moved out, so after this call names must be read from the member
      // list, not from `h.files`.
      m.name = std::move(f.name);
      m.kind = f.kind;
      m.packed = f.packed;
      m.record = f.record;
      m.mtime = f.mtime;
      m.mode = f.mode;
      m.target = std::move(f.target);
      m.solid = f.solid;
      m.volume = index;
      m.last_volume = index;
      // When a volume begins with a continuation, k == 0 went to the branch above, so none of its
      // members is marked. The extraction restarts only at a marked member.
      m.opens_volume = k == 0;
      m.complete = !f.split_after;
      members.push_back(std::move(m));
    }
    pending = f.split_after ? std::optional<std::size_t>(at) : std::nullopt;
  }
  return pending;
}

}  // namespace

std::string SetProblem::line() const {
  switch (kind) {
    case Kind::CannotOpen: return "Cannot open " + volume + ": " + why;
    case Kind::NotRar: return volume + " is not RAR archive";
    case Kind::Volume: return "Volume " + volume + ": " + why;
    case Kind::Set: break;
  }
  return volume + ": " + why;
}

SetRecords read_set_records(const std::string& first) {
  SetRecords out;
  const VolumeNames names(first);
  std::optional<std::size_t> pending;  // the member that continues in the next volume
  bool by_name = false;                // the volume before ended without an end-of-archive header
  // This only records the problem; each caller has to leave the loop itself.
  auto fail = [&](SetProblem::Kind kind, const std::string& volume, std::string why, bool unreadable = false) {
    out.problem = SetProblem{kind, volume, std::move(why), unreadable};
  };
  for (std::size_t index = 0;; ++index) {
    std::optional<std::string> path = names.at(index);
    if (!path) {
      fail(SetProblem::Kind::Set, first,
           "the set continues after " + out.volumes.back() + ", but no name for its next volume follows from " + first);
      break;
    }
    VolumeFile file(*path);
    if (int why = file.error()) {
      if (index == 0) {
        fail(SetProblem::Kind::CannotOpen, *path, std::strerror(why), true);
      } else {
        fail(SetProblem::Kind::Volume, *path,
             why == ENOENT ? "missing" : std::string("cannot be read: ") + std::strerror(why), true);
      }
      break;
    }
    VolumeHeaders h = read_volume_headers(file);
    if (!h.signature) {
      if (index == 0) {
        fail(SetProblem::Kind::NotRar, *path, "");
      } else {
        fail(SetProblem::Kind::Volume, *path, "not a RAR volume");
      }
      break;
    }
    if (index == 0) {
      out.format = h.format;
      out.solid = h.solid;
    }
    if (auto why = identity_problem(h, index, out)) {
      fail(SetProblem::Kind::Volume, *path, *why);
      break;
    }
    if (h.encrypted_headers) {
      fail(SetProblem::Kind::Set, first, "the archive's headers are encrypted");
      break;
    }
    // Reached by name: a volume that continues a member the one before it
    // does not start shows that one cut short rather than this one wrong.
    if (by_name && !pending && !h.files.empty() && h.files.front().split_before) {
      fail(SetProblem::Kind::Volume, out.volumes.back(),
           "truncated or damaged (it ends without an end-of-archive header, and the next volume " + *path +
               " continues member " + h.files.front().name + ", which it does not start)");
      break;
    }
    // The pointer holds only for this call: add_members may move the vector's storage, so an index
    // is kept between volumes.
    if (auto why = continuity_problem(h, pending ? &out.members[*pending] : nullptr)) {
      fail(SetProblem::Kind::Volume, *path, *why);
      break;
    }
    out.volumes.push_back(*path);
    // An end at 900 in a file of 1000 bytes gives 900; an end beyond the file is cut to the file's
    // size.
    out.lengths.push_back(h.end_found && h.end_at <= file.size() ? h.end_at : file.size());
    out.ended.push_back(h.end_found);
    // The three lists grow together with this count; the extraction uses it to slice and index
    // them.
    out.usable = out.volumes.size();
    pending = add_members(h, index, pending, out.members);
    // Checked after the volume was added, so the members listed before the damage can still be
    // extracted.
    if (h.problem) {
      fail(SetProblem::Kind::Volume, *path, *h.problem);
      break;
    }
    if (!h.end_found && h.files.empty()) {
      fail(SetProblem::Kind::Volume, *path,
           "truncated or damaged (it ends after its archive header, without members or an end-of-archive header)");
      break;
    }
    by_name = false;
    bool more = h.end_found ? h.more_volumes : pending.has_value();
    // An archive that is no volume and leaves no member open simply ends here.
    if (!h.end_found && (h.is_volume || pending)) {
      // A RAR 4 volume without an end-of-archive header: the set goes on
      // where the next volume is found by name.
      const std::optional<std::string> next = names.at(index + 1);
      // If the next file cannot be opened while a member is open, `more` stays true and the next
      // round reports that volume. With no open member, a later volume ends the set quietly, but
      // the first one is reported.
      if (next && VolumeFile(*next).error() == 0) {
        more = true;
        by_name = true;
        out.notices.push_back(*path + " ends without an end-of-archive header; reading on in " + *next);
      } else if (!pending && index == 0) {
        // The first volume of a set cannot be its last one.
        fail(SetProblem::Kind::Volume, *path,
             "truncated or damaged (a volume of a set that ends without an end-of-archive header, and " +
                 (next ? "its next volume " + *next + " is missing)" : "no name for its next volume follows from it)"));
        break;
      }
    }
    // A member still open here stays in the list as incomplete.
    if (!more) {
      if (pending)
        fail(SetProblem::Kind::Volume, *path,
             "ends its set, but member " + out.members[*pending].name + " continues beyond it (truncated or damaged)");
      break;
    }
  }
  return out;
}

}  // namespace unrar
